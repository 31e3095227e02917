#pragma once

#include <functional>
#include <memory>

#include <quenda/encode/encoder.hpp>
#include <quenda/muxer/muxer.hpp>

namespace quenda::muxer::detail {

using EncoderFactory = std::function<base::Result<std::unique_ptr<encode::Encoder>>(encode::EncoderOptions)>;

// `mux` with the encoder made by `factory` (create_encoder for `mux` itself).
base::Status mux_with(MuxOptions options, const EncoderFactory& factory);

}  // namespace quenda::muxer::detail

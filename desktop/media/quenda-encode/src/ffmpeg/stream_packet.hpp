#pragma once

#include <quenda/avbridge/format_context.hpp>
#include <quenda/avbridge/packet.hpp>
#include <quenda/avbridge/rational.hpp>
#include <quenda/base/error.hpp>

namespace quenda::encode::ffmpeg {

// Writes one of a stream's encoded packets into the output, interleaved with the other
// stream's: its times go from the codec's time base to the stream's, and an empty packet is
// refused (`InvalidData`). The packet is empty afterwards.
base::Status write_stream_packet(avbridge::OutputContext& output, avbridge::Packet& packet,
                                 avbridge::Rational codec_time_base, avbridge::Rational stream_time_base);

}  // namespace quenda::encode::ffmpeg

#pragma once

#include <quenda/base/error.hpp>

#include <cstdint>
#include <filesystem>

namespace quenda::whisper::testing {

// Hyper-parameters of a generated model: the multilingual vocabulary, 80 mel filters and an
// audio context of 1500 like every real model, with tiny layers so runs stay fast.
struct TestModelShape {
    std::int32_t n_vocab = 51865;
    std::int32_t n_audio_ctx = 1500;
    std::int32_t n_audio_state = 64;
    std::int32_t n_audio_head = 2;
    std::int32_t n_audio_layer = 1;
    std::int32_t n_text_ctx = 448;
    std::int32_t n_text_state = 64;
    std::int32_t n_text_head = 2;
    std::int32_t n_text_layer = 1;
    std::int32_t n_mels = 80;
};

// Writes a model file in the library's format (16-bit float matrices, 32-bit vectors, random
// with `seed`).
// The file's vocabulary holds the 50257 text tokens (printable ASCII characters, then "w<i>"
// and " w<i>"); the library adds the special tokens itself.
base::Status write_test_model(const std::filesystem::path& path, std::uint32_t seed = 1,
                              const TestModelShape& shape = {});

}  // namespace quenda::whisper::testing

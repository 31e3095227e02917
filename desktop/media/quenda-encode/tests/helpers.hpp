/*
 * Shared shorthand for the encoder tests: it builds option sets, opens the FFmpeg encoder
 * directly, asserts on returned statuses and looks into the written bytes.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <quenda/encode/encoder.hpp>
#include <quenda/media_testing/samples.hpp>

#include "../src/ffmpeg/router.hpp"

namespace quenda::encode::testing {

inline EncoderOptions options(std::filesystem::path path, bool video, std::optional<AudioCodec> audio,
                              bool fragmented = false, std::uint8_t quality = 2) {
    EncoderOptions o;
    o.path = std::move(path);
    o.video = video;
    o.audio = audio;
    o.fragmented = fragmented;
    o.quality_level = quality;
    return o;
}

// The FFmpeg encoder itself, for the checks that look inside it.
inline std::unique_ptr<ffmpeg::FFmpegEncoder> ffmpeg_encoder(EncoderOptions o) {
    // A failure is recorded with its detailed error and the caller gets null, so a test asserts
    // the pointer before using it.
    auto e = ffmpeg::FFmpegEncoder::create(std::move(o));
    EXPECT_TRUE(e) << (e ? "" : e.error().detailed());
    return e ? std::move(*e) : nullptr;
}

// The expression is evaluated once and its status kept, so the message belongs to that same call.
// ASSERT_TRUE returns from the enclosing function, which therefore has to return void.
#define QUENDA_ASSERT_OK(expr)                                                     \
    do {                                                                           \
        const auto quenda_status_ = (expr);                                        \
        ASSERT_TRUE(quenda_status_) << quenda_status_.error().detailed();          \
    } while (false)

inline std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the file holds an ISO box of the type (movie fragments: "moof").
inline bool has_box(const std::filesystem::path& file, const std::string& type) {
    // Searches the raw bytes at any offset instead of walking the box tree.
    return read_bytes(file).find(type) != std::string::npos;
}

}  // namespace quenda::encode::testing

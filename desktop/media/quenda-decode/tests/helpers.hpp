#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/decode/decoder.hpp>

namespace quenda::decode::testing {

inline std::vector<sample::VideoSampleRef> videos(const std::vector<DecodedSample>& all) {
    std::vector<sample::VideoSampleRef> out;
    for (const auto& s : all)
        if (const auto* v = std::get_if<DecodedVideo>(&s)) out.push_back(v->sample);
    return out;
}

inline std::vector<sample::AudioSampleRef> audios(const std::vector<DecodedSample>& all) {
    std::vector<sample::AudioSampleRef> out;
    for (const auto& s : all)
        if (const auto* a = std::get_if<DecodedAudio>(&s)) out.push_back(a->sample);
    return out;
}

// Reads until the decoder answers nothing (or `limit` samples); a read error fails the test.
inline std::vector<DecodedSample> read_all(Decoder& d, std::size_t limit = 100000) {
    std::vector<DecodedSample> out;
    while (out.size() < limit) {
        auto s = d.read_sample();
        EXPECT_TRUE(s) << (s ? "" : s.error().detailed());
        if (!s || !*s) break;
        out.push_back(std::move(**s));
    }
    return out;
}

inline std::optional<DecodedSample> read_one(Decoder& d) {
    auto s = d.read_sample();
    EXPECT_TRUE(s) << (s ? "" : s.error().detailed());
    if (!s) return std::nullopt;
    return std::move(*s);
}

inline DecoderOptions make_options(std::filesystem::path path, DecoderBackend backend = DecoderBackend::Auto,
                                   DecodeStreams streams = DecodeStreams::Both) {
    DecoderOptions o;
    o.path = std::move(path);
    o.backend = backend;
    o.streams = streams;
    return o;
}


inline std::unique_ptr<Decoder> open_ok(DecoderOptions options) {
    auto d = open_decoder(std::move(options));
    EXPECT_TRUE(d) << (d ? "" : d.error().detailed());
    if (!d) return nullptr;
    return std::move(*d);
}

}  // namespace quenda::decode::testing

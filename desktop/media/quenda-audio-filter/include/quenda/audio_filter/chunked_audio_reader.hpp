#pragma once

#include <quenda/audio_filter/audio_graph_node.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quenda::audio_filter {

// Turns the inner node's reads of any size into chunks of exactly the number of frames asked
// for, except a shorter last chunk before the end of the stream. The inner node is always
// offered a full block of 4096 samples, so that small chunks cost few inner reads.
// Used by one caller at a time; every filter owns its own reader.
class ChunkedAudioReader {
public:
    static constexpr std::size_t kBlockSamples = 4096;

    explicit ChunkedAudioReader(AudioGraphNodePtr inner);

    ReadResult read(std::size_t chunk_frames, std::size_t channels, std::span<float> buffer);
    base::Status seek(std::uint64_t position);

private:
    struct Block {
        std::array<float, kBlockSamples> samples{};
        std::uint64_t position = 0;
        std::uint64_t frames = 0;
        std::uint64_t consumed = 0;
    };

    AudioGraphNodePtr inner_;
    Block block_;
    bool block_valid_ = false;
    bool ended_ = false;
};

}  // namespace quenda::audio_filter

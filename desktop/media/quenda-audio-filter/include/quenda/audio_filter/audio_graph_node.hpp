#pragma once

#include <quenda/base/error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace quenda::audio_filter {

// What a successful read wrote: `frames` frames (frames × channels interleaved samples from
// the start of the buffer), the first of them at frame index `position` of the graph's rate.
struct AudioData {
    std::uint64_t position = 0;
    std::size_t frames = 0;
    friend bool operator==(const AudioData&, const AudioData&) = default;
};

struct EndOfStream {
    friend bool operator==(const EndOfStream&, const EndOfStream&) = default;
};

using ReadOutcome = std::variant<AudioData, EndOfStream>;
using ReadResult = base::Result<ReadOutcome>;

// A node of the audio graph. Filters pull from their inner node, change the samples and hand
// them on. A node never reports more frames than fit in the buffer it was given. Nodes are
// driven by one thread at a time and are not re-entrant.
class AudioGraphNode {
public:
    virtual ~AudioGraphNode() = default;

    // Moves the stream to a frame index at the graph's rate.
    virtual base::Status seek(std::uint64_t position) = 0;

    // Fills `buffer` with interleaved 32-bit float samples of `channels` channels.
    virtual ReadResult read(std::size_t channels, std::span<float> buffer) = 0;
};

using AudioGraphNodePtr = std::shared_ptr<AudioGraphNode>;

}  // namespace quenda::audio_filter

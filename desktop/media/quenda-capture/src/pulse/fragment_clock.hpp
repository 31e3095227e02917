#pragma once

// The times of a recording stream's fragments on the capture clock. A fragment read at `now`
// was captured before it, at least as long before as the audio the stream holds from its
// start on, and at most a source's own buffer longer: the latency the stream reports is used
// within those bounds, and what the stream holds outside them, whatever the source says.
// Consecutive fragments follow each other by their sample count; a new anchor is taken only
// when that count falls behind the bounds (samples were lost). A source ahead of the clock
// goes on by its count: times never run back.

#include <cstdint>
#include <optional>

namespace quenda::capture::pulse {

// How much older than what its stream holds a fragment may be: the source's own buffer.
inline constexpr std::uint64_t kSourceLatencyAllowanceNs = 100'000'000;
// How far the sample count may wander from the bounds before it is re-anchored: the
// scheduling of the reading thread.
inline constexpr std::uint64_t kContinuitySlackNs = 20'000'000;

struct FragmentRead {
    std::int64_t now_ns = 0;        // when it was read, on the capture clock
    std::uint64_t frames = 0;       // its length
    std::uint64_t held_frames = 0;  // what the stream held from its start on, itself included
    std::optional<std::uint64_t> reported_latency_ns;  // none when the stream has no timing yet
};

struct FragmentStamp {
    std::int64_t time_ns = 0;  // of its first frame
    // The reported latency lay outside the bounds; this is the one used instead.
    std::optional<std::uint64_t> corrected_latency_ns;
    // The sample count fell behind the bounds (samples were lost): the fragment starts a new
    // run; by how much the count was behind.
    std::optional<std::int64_t> re_anchored_by_ns;
};

class FragmentClock {
public:
    explicit FragmentClock(std::uint32_t sample_rate) : rate_(sample_rate) {}

    FragmentStamp stamp(const FragmentRead& read);

private:
    [[nodiscard]] std::int64_t frames_ns(std::uint64_t frames) const;

    std::uint32_t rate_;
    std::optional<std::int64_t> anchor_ns_;
    std::uint64_t frames_since_anchor_ = 0;
};

}  // namespace quenda::capture::pulse

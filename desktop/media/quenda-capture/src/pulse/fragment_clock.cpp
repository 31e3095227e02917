#include "fragment_clock.hpp"

#include <algorithm>
#include <cstdint>

#include <quenda/time/time.hpp>

namespace quenda::capture::pulse {

std::int64_t FragmentClock::frames_ns(std::uint64_t frames) const {
    if (rate_ == 0) return 0;
    // In 128 bits: a long run's count times 1e9 does not fit in 64.
    return static_cast<std::int64_t>((time::Int128(frames) * 1'000'000'000) / rate_);
}

FragmentStamp FragmentClock::stamp(const FragmentRead& read) {
    FragmentStamp out;
    const std::int64_t held = frames_ns(std::max(read.held_frames, read.frames));
    const std::int64_t shortest = held;
    const std::int64_t longest = held + static_cast<std::int64_t>(kSourceLatencyAllowanceNs);
    std::int64_t latency = shortest;
    if (read.reported_latency_ns) {
        const auto reported = static_cast<std::int64_t>(std::min<std::uint64_t>(*read.reported_latency_ns, INT64_MAX));
        // Beyond what a source's own buffer could add, the report measures something else (a
        // monitor of a sink reports the sink's playback latency, which delays nothing it
        // hands over): what the stream holds is then the one bound known.
        if (reported >= shortest && reported <= longest) latency = reported;
        if (latency != reported) out.corrected_latency_ns = static_cast<std::uint64_t>(latency);
    }
    const std::int64_t measured = read.now_ns - latency;
    if (anchor_ns_) {
        const std::int64_t expected = *anchor_ns_ + frames_ns(frames_since_anchor_);
        const auto slack = static_cast<std::int64_t>(kContinuitySlackNs);
        const std::int64_t earliest = read.now_ns - longest - slack;
        // Ahead of the clock (more samples than the time since the anchor holds): they still
        // follow on by count. Moving the anchor back would stamp them over samples already
        // stamped, and a stream's times never run backwards.
        if (expected >= earliest) {
            out.time_ns = expected;
            frames_since_anchor_ += read.frames;
            return out;
        }
        out.re_anchored_by_ns = measured - expected;
    }
    anchor_ns_ = measured;
    frames_since_anchor_ = read.frames;
    out.time_ns = measured;
    return out;
}

}  // namespace quenda::capture::pulse

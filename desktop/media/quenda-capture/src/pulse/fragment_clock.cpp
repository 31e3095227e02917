#include "fragment_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <quenda/time/time.hpp>

namespace quenda::capture::pulse {
namespace {

constexpr double kLoopOmega = 2 * std::numbers::pi * kLoopBandwidthHz;
// A fragment's weight in the loop is its length up to this: the dozens of fragments of a block
// read at once (a source that hands over seconds at a time) carry one measurement between
// them, not dozens.
constexpr double kLongestLoopStepSeconds = 0.02;

}  // namespace

std::int64_t FragmentClock::frames_ns(std::uint64_t frames) const {
    if (rate_ == 0) return 0;
    // In 128 bits: a long run's count times 1e9 does not fit in 64.
    return static_cast<std::int64_t>((time::Int128(frames) * 1'000'000'000) / rate_);
}

std::int64_t FragmentClock::latency_of(const FragmentRead& read) const {
    const std::int64_t shortest = frames_ns(std::max(read.held_frames, read.frames));
    const std::int64_t longest = shortest + static_cast<std::int64_t>(kSourceLatencyAllowanceNs);
    if (!read.reported_latency_ns) return shortest;
    const auto reported = static_cast<std::int64_t>(std::min<std::uint64_t>(*read.reported_latency_ns, INT64_MAX));
    // Beyond what a source's own buffer could add, the report measures something else (a buffer
    // the audio does not pass through, an answer gone wrong): what the stream holds is then the
    // one bound known.
    return reported >= shortest && reported <= longest ? reported : shortest;
}

std::optional<std::uint64_t> FragmentClock::corrected_latency(const FragmentRead& read) const {
    if (!read.reported_latency_ns) return std::nullopt;
    const auto used = static_cast<std::uint64_t>(latency_of(read));
    if (used == *read.reported_latency_ns) return std::nullopt;
    return used;
}

std::uint64_t FragmentClock::held_frames() const {
    std::uint64_t frames = 0;
    for (const Held& h : held_) frames += h.frames;
    return frames;
}

bool FragmentClock::Beyond::count(std::int64_t now_ns, double by, std::int64_t lasting_ns) {
    if (reads == 0) {
        since_ns = now_ns;
        least_ns = by;
    }
    least_ns = std::abs(by) < std::abs(least_ns) ? by : least_ns;
    reads += 1;
    return reads >= kConfirmReads && now_ns - since_ns >= lasting_ns;
}

std::vector<FragmentStamp> FragmentClock::stamp(const FragmentRead& read) {
    const double measured = static_cast<double>(read.now_ns - latency_of(read));
    const std::optional<std::uint64_t> corrected = corrected_latency(read);
    if (started_) return follow(read, measured, corrected);
    if (held_.empty()) first_read_ns_ = read.now_ns;
    held_.push_back({read.frames, corrected});
    return start(read, measured);
}

std::vector<FragmentStamp> FragmentClock::start(const FragmentRead& read, double measured) {
    // A read that leaves the stream empty while the source reports no more than its own
    // buffer: nothing of a backlog is still to come.
    const bool emptied = read.held_frames <= read.frames;
    const auto longest =
        static_cast<std::uint64_t>(frames_ns(std::max(read.held_frames, read.frames))) + kSourceLatencyAllowanceNs;
    const bool nothing_hidden = !read.reported_latency_ns || *read.reported_latency_ns <= longest;
    if (!nothing_hidden && (!lowest_report_ns_ || *read.reported_latency_ns + kReportFallNs < *lowest_report_ns_)) {
        lowest_report_ns_ = *read.reported_latency_ns;
        report_fell_ns_ = read.now_ns;
    }
    const bool report_stays = read.now_ns - report_fell_ns_ >= static_cast<std::int64_t>(kSettleLimitNs);
    const bool waited_most = read.now_ns - first_read_ns_ >= static_cast<std::int64_t>(kSettleMostNs);
    const bool settling = start_reads_ > 0;
    if (!settling && !(emptied && (nothing_hidden || report_stays)) && !waited_most) return {};
    // The held fragments lead up to this one by count, this one at its measured time.
    const double first_ns = measured - static_cast<double>(frames_ns(held_frames() - read.frames));
    // A stream that starts at its first read has nothing to move; after a backlog, the earliest
    // of kConfirmReads reads, when the source hands its audio over in short fragments. One that
    // hands over long blocks reads again only a block later: its first audio is not held back by
    // blocks for that.
    const bool after_backlog =
        settling || (held_.size() > 1 && frames_ns(read.frames) <= static_cast<std::int64_t>(kShortFragmentNs));
    if (after_backlog) {
        if (!settling) settle_started_ns_ = read.now_ns;
        start_estimate_ns_ = std::min(first_ns, start_estimate_ns_.value_or(first_ns));
        const bool settled = ++start_reads_ >= kConfirmReads ||
                             read.now_ns - settle_started_ns_ >= static_cast<std::int64_t>(kSettleLimitNs);
        if (!settled && !waited_most) return {};
    }
    started_ = true;
    next_ns_ = after_backlog ? *start_estimate_ns_ : first_ns;
    last_start_ns_ = last_end_ns_ = std::numeric_limits<double>::lowest();
    std::vector<FragmentStamp> out;
    release(0, false, out);
    return out;
}

void FragmentClock::release(double offset, bool re_anchored, std::vector<FragmentStamp>& out) {
    next_ns_ += offset;
    for (const Held& h : held_) {
        FragmentStamp stamp{place(next_ns_, static_cast<double>(frames_ns(h.frames))), h.corrected_latency_ns,
                            std::nullopt};
        if (re_anchored && out.empty()) stamp.re_anchored_by_ns = static_cast<std::int64_t>(std::llround(offset));
        out.push_back(stamp);
    }
    held_.clear();
}

std::int64_t FragmentClock::place(double at, double length) {
    // Never before the start of the one before, nor before its end by more than the padder
    // crops from this one.
    at = std::max({at, last_end_ns_ - length / 2, last_start_ns_});
    last_start_ns_ = at;
    last_end_ns_ = at + length;
    next_ns_ = at + length * (1 + period_error_);
    return static_cast<std::int64_t>(std::llround(at));
}

double FragmentClock::loop_correction(double difference, double length) {
    const double slack = static_cast<double>(kContinuitySlackNs);
    const double clipped = std::clamp(difference, -slack, slack);
    const double step = std::min(length / 1e9, kLongestLoopStepSeconds);
    // The standard second-order loop (critically damped, gains sqrt(2)*w*T and (w*T)^2 per
    // update of length T): the phase moves by a fraction of the difference, the rate by a
    // smaller one, so a steady drift is followed with no lasting phase error.
    period_error_ += kLoopOmega * kLoopOmega * step * clipped / 1e9;
    period_error_ = std::clamp(period_error_, -kMaxRateError, kMaxRateError);
    return std::numbers::sqrt2 * kLoopOmega * step * clipped;
}

std::vector<FragmentStamp> FragmentClock::follow(const FragmentRead& read, double measured,
                                                 std::optional<std::uint64_t> corrected) {
    std::vector<FragmentStamp> out;
    const double slack = static_cast<double>(kContinuitySlackNs);
    const double length = static_cast<double>(frames_ns(read.frames));
    // Where the count puts this fragment: after the ones held back, if any.
    const double predicted = next_ns_ + static_cast<double>(frames_ns(held_frames()));
    const double difference = measured - predicted;
    if (difference > slack) {
        // Behind: samples were lost, or these reads were measured late. Held back until it is
        // known which.
        ahead_ = {};
        held_.push_back({read.frames, corrected});
        if (behind_.count(read.now_ns, difference, static_cast<std::int64_t>(kConfirmNs))) {
            release(behind_.least_ns, true, out);
            behind_ = {};
        }
        return out;
    }
    // Not behind after all: what was held follows on by count.
    release(0, false, out);
    behind_ = {};
    double correction = 0;
    if (difference < -slack && ahead_.count(read.now_ns, difference, 0)) {
        // Ahead: back by what the padder can crop from this fragment.
        correction = std::max(difference, -length / 2);
    } else {
        if (difference >= -slack) ahead_ = {};
        correction = loop_correction(difference, length);
    }
    out.push_back({place(next_ns_ + correction, length), corrected, std::nullopt});
    return out;
}

}  // namespace quenda::capture::pulse

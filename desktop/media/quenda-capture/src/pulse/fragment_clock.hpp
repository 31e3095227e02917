#pragma once

// The times of a recording stream's fragments on the capture clock.
//
// A fragment read at `now` was captured before it, at least as long before as the audio the
// stream holds from its start on, and at most a source's own buffer longer: the latency the
// stream reports is used within those bounds, and what the stream holds outside them, whatever
// the source says. `now` minus that latency is the fragment's measured time.
//
// Measured times jitter (the reading thread's scheduling, the server handing a source's audio
// over in blocks) and a microphone's crystal runs off the capture clock by tens to hundreds of
// ppm, so neither the measured times nor the bare sample count can be the stamps. The stamps
// follow the sample count through a delay-locked loop: a second-order loop that estimates the
// source's rate and phase against the measured times and slews the stamps by a fraction of the
// difference at every fragment. While the count stays within kContinuitySlackNs of the measured
// time the stamps only slew; the audio padder then keeps the amount of audio in step with them
// in steps of a few milliseconds, as it does for any source that runs a little fast or slow.
// Beyond that bound, once the count has stayed there for a few reads (one read measured late
// by the scheduler moves nothing), it is corrected in either direction:
// - behind (samples were lost): a new anchor by the least it was behind; the fragments read
//   meanwhile are held back and then timed from the new anchor, and the padder fills the gap;
// - ahead (more samples than time: a backlog that came in a burst): the stamps move back by at
//   most half a fragment per fragment, the most the padder crops from one sample, and never
//   before the start of the fragment before.
//
// The start of a stream that connects to a backlog (a source that has buffered audio while
// nobody recorded, as a pipe source does) is not known from its first fragments: the stream
// holds only part of the backlog at first, and the source reports the rest as a latency beyond
// the bounds. Those first fragments are held back until a read empties the stream with nothing
// more hidden behind it (or with a report that has stopped coming down), and are then timed
// backwards by count: each gets the time it was captured at, not a count that began too late.
// The time they are counted back from is the earliest that the read and the next two give (for
// a source that hands its audio over in short fragments, whose next reads come soon; at most
// kSettleLimitNs later): a read measured late (its thread held up between the read and the
// clock's reading) moves the whole backlog, and a read is measured late far more often and by
// far more than early.

#include <cstdint>
#include <optional>
#include <vector>

namespace quenda::capture::pulse {

// How much older than what its stream holds a fragment may be: the source's own buffer.
inline constexpr std::uint64_t kSourceLatencyAllowanceNs = 100'000'000;
// How far the stamps may stray from the measured times before they are corrected rather than
// slewed: two poll periods of the reading thread, which a loaded machine delays by that much,
// and the 10 ms blocks in which a source's audio reaches the stream.
inline constexpr std::uint64_t kContinuitySlackNs = 20'000'000;
// A count beyond the bound is corrected once kConfirmReads fragments in a row were beyond it,
// and, behind, only once that has lasted kConfirmNs: longer than one read held up by the
// scheduler, which makes every fragment of a block that reached the stream at once seem late.
// Ahead needs no such wait (a late read never makes a fragment seem early), and a burst of
// samples is all read at once.
inline constexpr std::uint64_t kConfirmNs = 30'000'000;
inline constexpr int kConfirmReads = 3;
// How long the first fragments of a stream wait for a report beyond the bounds to come down: a
// backlog reaches the stream faster than real time, so its report falls read after read while
// it comes in (for as long as that takes); a source that always reports more than its stream
// holds (its report counts a buffer its audio does not pass through) keeps its report, and must
// not hold its audio back for long. kSettleMostNs bounds the wait whatever the reports do.
inline constexpr std::uint64_t kSettleLimitNs = 250'000'000;
inline constexpr std::uint64_t kSettleMostNs = 5'000'000'000;
// The longest fragment of a source that hands its audio over as it captures it (a pipe, a
// device): after a backlog, its start is settled over the next few reads, which come that soon.
inline constexpr std::uint64_t kShortFragmentNs = 20'000'000;
// How much a report must fall to count as a backlog coming in.
inline constexpr std::uint64_t kReportFallNs = 10'000'000;
// The loop's bandwidth: a time constant of about eight seconds follows any crystal's drift with
// a phase error of a few milliseconds, and averages away the measured times' jitter: reads held
// up by the scheduler, audio a source held without reporting it (a device's block), and blocks
// that reach the stream at once, whose frames the count spaces evenly.
inline constexpr double kLoopBandwidthHz = 0.03;
// The largest rate error the loop estimates: far beyond any crystal; a source that strays more
// is corrected by the bound, not followed.
inline constexpr double kMaxRateError = 0.005;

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

    // The stamps of the fragments this read times, oldest first: usually this fragment's alone;
    // nothing while its time is in doubt (the stream's start is not known yet, or the count has
    // just fallen behind), and then every fragment held back with this one.
    std::vector<FragmentStamp> stamp(const FragmentRead& read);
    // The latency the read is timed with when it is not the one reported (which lies outside the
    // bounds); none when the report is used or there is none.
    [[nodiscard]] std::optional<std::uint64_t> corrected_latency(const FragmentRead& read) const;

private:
    struct Held {
        std::uint64_t frames = 0;
        std::optional<std::uint64_t> corrected_latency_ns;
    };
    // Reads in a row beyond the bound on one side: since when, and by how little.
    struct Beyond {
        int reads = 0;
        std::int64_t since_ns = 0;
        double least_ns = 0;

        // Counts a read beyond the bound by `by`; true once it is confirmed, having lasted at
        // least `lasting_ns`.
        bool count(std::int64_t now_ns, double by, std::int64_t lasting_ns);
    };

    [[nodiscard]] std::int64_t frames_ns(std::uint64_t frames) const;
    [[nodiscard]] std::int64_t latency_of(const FragmentRead& read) const;
    [[nodiscard]] std::uint64_t held_frames() const;
    std::vector<FragmentStamp> start(const FragmentRead& read, double measured);
    std::vector<FragmentStamp> follow(const FragmentRead& read, double measured,
                                      std::optional<std::uint64_t> corrected);
    // The held fragments at the count's next times moved by `offset`, the first of them marked
    // as a new run when `re_anchored`.
    void release(double offset, bool re_anchored, std::vector<FragmentStamp>& out);
    // Stamps a fragment of `length` at `at` or as little later as keeps the stamps from running
    // back, and moves the count on past it.
    std::int64_t place(double at, double length);
    // The loop's phase correction for `difference`; updates the rate.
    double loop_correction(double difference, double length);

    std::uint32_t rate_;
    bool started_ = false;
    std::int64_t first_read_ns_ = 0;
    // Before the start: the lowest report beyond the bounds so far, and when it last fell.
    std::optional<std::uint64_t> lowest_report_ns_;
    std::int64_t report_fell_ns_ = 0;
    // After a backlog: the earliest time of the first held fragment that the reads since the
    // stream emptied have given, and how many have.
    std::optional<double> start_estimate_ns_;
    int start_reads_ = 0;
    std::int64_t settle_started_ns_ = 0;
    // Fragments whose times are in doubt, oldest first.
    std::vector<Held> held_;
    // The stamp the next fragment follows on to, and where the last one began and ended by count.
    double next_ns_ = 0;
    double last_start_ns_ = 0;
    double last_end_ns_ = 0;
    // How much longer than its nominal length a sample lasts on the capture clock, as a
    // fraction: negative for a source that runs fast.
    double period_error_ = 0;
    Beyond behind_;
    Beyond ahead_;
};

}  // namespace quenda::capture::pulse

/*
 * Gives the video picture for a requested time out of a small buffer of decoded samples, fed by a
 * decode worker through a request channel. A request is first looked up in the buffer; on a miss
 * the source either reads on or seeks, then looks once more and settles for the nearest picture.
 * Whether the media has ended is remembered until the next seek, because it decides if the last
 * picture may stand in for later times.
 */
#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>
#include <quenda/render/decoded_video_source.hpp>

#include <cmath>

namespace quenda::render {

namespace {

constexpr std::string_view kDecodedVideoTarget = "quenda_render::video::pipeline::source::video";

}  // namespace

double sample_seconds(const sample::NativeVideoSample& sample) {
    return sample.time().as_seconds();
}

// Expects samples in ascending time, as front and back are taken for the earliest and latest. With
// samples at 1.00, 1.04 and 1.08, a time of 1.05 finds 1.04, 1.20 lags by 0.12, and 0.50 is ahead
// by 0.50, given tolerances smaller than those gaps. An empty buffer is an error.
base::Result<SampleLookup> classify_sample_time(const std::deque<sample::VideoSampleRef>& samples, bool ended,
                                                double time) {
    if (!samples.empty()) {
        // A time on a sample's own time is that sample, whichever place it holds in the
        // buffer: the same instant reached through another timescale may differ by a
        // rounding.
        for (const auto& sample : samples) {
            if (std::abs(sample_seconds(*sample) - time) <= kSampleTimeTolerance) return SampleLookup{SampleLookup::Found{sample}};
        }
        const double first = sample_seconds(*samples.front());
        // A time slightly before the first sample still gets it, which spares a seek when the
        // media's first picture does not start exactly at the requested time.
        if (std::abs(first - time) < kFirstSampleTolerance) return SampleLookup{SampleLookup::Found{samples.front()}};
        if (time < first) return SampleLookup{SampleLookup::Ahead{first - time, samples.front()}};
        const double last = sample_seconds(*samples.back());
        if (time >= last) {
            // The last picture is held after the end of the media.
            if (ended) return SampleLookup{SampleLookup::Found{samples.back()}};
            return SampleLookup{SampleLookup::Lagging{time - last, samples.back()}};
        }
        // Here the time lies strictly between the first and last samples, so a neighbouring pair
        // encloses it, and the earlier of the two is the picture on show.
        for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
            if (sample_seconds(*samples[i]) <= time && time <= sample_seconds(*samples[i + 1])) {
                return SampleLookup{SampleLookup::Found{samples[i]}};
            }
        }
    }
    return base::fail("Unable to find sample at or before requested time");
}

base::Result<SampleLookup> DecodedVideoSource::find_sample_at_or_before(double time) {
    auto lookup = classify_sample_time(samples_, ended_, time);
    if (!lookup) dump_debug_information("find_sample_at_or_before", time);
    return lookup;
}

// Every await below stands in a plain statement of its own: the co_await rule
// (CONTRIBUTING.md).
rt::Task<base::Result<sample::VideoSampleRef>> DecodedVideoSource::sample_at(double time) {
    if (time < 0) {
        QLOG_WARN(kDecodedVideoTarget, "Time must be >= 0 for video source, but received {}", base::format_plain_shortest(time));
        time = 0;
    }
    // With nothing buffered there is no position to compare with, so the source seeks at once. If
    // that brings no picture either, the lookup below fails.
    if (samples_.empty()) {
        auto loaded = co_await seek_and_load(time);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    }
    auto lookup = find_sample_at_or_before(time);
    if (!lookup) {
        co_return std::unexpected(
            std::move(lookup.error()).context("Unable to find sample at or before requested time for frame_at"));
    }
    if (auto* found = std::get_if<SampleLookup::Found>(&lookup->value)) co_return found->sample;
    // Points into `lookup`, which lives in the coroutine's frame and is not reassigned, so the
    // pointer holds across the awaits below.
    const auto* lagging = std::get_if<SampleLookup::Lagging>(&lookup->value);
    // A short lag is cheaper to close by decoding forward from where the worker stands. A longer
    // one, or a time before the buffer, needs a seek, which also empties the buffer.
    const bool read_on = lagging != nullptr && lagging->by <= kMaxReadOnLag;
    base::Status loaded;
    if (read_on) {
        loaded = co_await load_frames_until(time);
    } else {
        loaded = co_await seek_and_load(time);
    }
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (lagging != nullptr) co_return settle(time, "lagging", "Unable to get frame at-or-before after lagging seek");
    co_return settle(time, "ahead", "Unable to get frame at-or-before after ahead seek");
}

// The second and last look: a miss is logged and answered with the nearest buffered picture, not
// with an error, so a request cannot loop between seeks. It fails only when the lookup itself
// does.
base::Result<sample::VideoSampleRef> DecodedVideoSource::settle(double time, std::string_view after,
                                                                std::string_view context) {
    auto lookup = find_sample_at_or_before(time);
    if (!lookup) return std::unexpected(lookup.error().context(std::string(context)));
    if (auto* found = std::get_if<SampleLookup::Found>(&lookup->value)) return found->sample;
    const bool lagging = std::holds_alternative<SampleLookup::Lagging>(lookup->value);
    const auto& nearest = lagging ? std::get<SampleLookup::Lagging>(lookup->value).sample
                                  : std::get<SampleLookup::Ahead>(lookup->value).sample;
    // "still" when the second look found the same direction as the first.
    const bool same = lagging == (after == "lagging");
    const std::string_view state = same ? (lagging ? "still lagging" : "still ahead")
                                        : (lagging ? "now lagging" : "now ahead");
    QLOG_WARN(kDecodedVideoTarget, "Unable to get frame after {} seek, {}: {} (requested time: {})", after, state,
              base::format_debug_float(sample_seconds(*nearest)), base::format_plain_shortest(time));
    dump_debug_information("sample_at", time);
    return nearest;
}

rt::Task<base::Status> DecodedVideoSource::seek_and_load(double time) {
    auto sought = co_await seek(time);
    if (!sought) co_return sought;
    auto loaded = co_await load_frames_until(time);
    co_return loaded;
}

// Each read carries its own one-shot channel, so an answer cannot be mistaken for that of another
// read.
rt::Task<base::Result<DecodeReply>> DecodedVideoSource::read_sample() {
    // Named halves, not a structured binding: the co_await rule (CONTRIBUTING.md).
    auto ends = rt::oneshot::channel<DecodeReply>();
    auto answer = std::move(ends.second);
    DecodeRequest request{DecodeRequest::ReadSample{std::move(ends.first)}};
    auto sent = co_await requests_.send(std::move(request));
    if (!sent) co_return base::fail("Decode worker read sample request error", sent.error().to_error());
    // A worker that fails while reading drops its sender unanswered; that wakes this await with an
    // error instead of leaving it waiting.
    auto got = co_await answer;
    if (!got) co_return std::unexpected(got.error().to_error());
    co_return std::move(*got);
}

rt::Task<base::Status> DecodedVideoSource::load_frames_until(double target) {
    for (;;) {
        auto received = co_await read_sample();
        if (!received) {
            co_return std::unexpected(std::move(received.error())
                                          .context("Failed to read video sample")
                                          .context("Failed to read video sample when loading frames until the "
                                                   "specified time"));
        }
        if (!received->has_value()) {
            // From now on the lookup holds the last picture for later times instead of reporting a
            // lag, so they cause no further reads.
            ended_ = true;
            co_return base::Status{};
        }
        // The worker hands on whatever the decoder read; only pictures are kept.
        auto* video = std::get_if<decode::DecodedVideo>(&**received);
        if (video == nullptr) continue;
        auto sample = std::move(video->sample);
        const double pushed = sample_seconds(*sample);
        samples_.push_back(std::move(sample));
        // Checked after every push, so the buffer stays within its limit and loses its oldest
        // picture first. On a long read towards the target, the latest pictures are the ones kept.
        if (samples_.size() > kDecodedSampleBuffer) {
            auto dropped = std::move(samples_.front());
            samples_.pop_front();
            QLOG_TRACE(kDecodedVideoTarget, "Dropped video sample in renderer source due to buffer overflow. Frame time: Some({})",
                       base::format_debug_float(sample_seconds(*dropped)));
        }
        // Must be strictly later: were the newest picture exactly at the target, a slightly later
        // request would already lag.
        if (pushed > target) co_return base::Status{};
    }
}

// Returns once the request is queued, without waiting for the worker. Requests are taken in order,
// so later reads come from the new position; a seek that fails in the decoder ends the worker and
// surfaces as a failed read.
rt::Task<base::Status> DecodedVideoSource::seek(double time) {
    // Also turns NaN into 0.
    const double to = time > 0 ? time : 0.0;
    DecodeRequest seek{DecodeRequest::Seek{to}};
    auto sent = co_await requests_.send(std::move(seek));
    if (!sent) {
        co_return base::fail(base::Error("Decode worker seek request error", sent.error().to_error())
                                 .context("Failed to seek to time " + base::format_plain_shortest(to)));
    }
    // Reset only after the request was accepted, so a failed send leaves the buffer and the end
    // flag as they were.
    ended_ = false;
    samples_.clear();
    co_return base::Status{};
}

// Logs the buffer, then asks the worker for the decoder's own diagnostics. That request is sent
// without waiting and its result is ignored, so a full or closed channel neither blocks nor fails
// the lookup being reported.
void DecodedVideoSource::dump_debug_information(std::string_view request, double time) {
    QLOG_INFO(kDecodedVideoTarget,
              "Dumping information to debug failed `{}` request (requested time: {}, EOF: {}, buffered samples: {})",
              request, base::format_plain_shortest(time), ended_, samples_.size());
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        QLOG_INFO(kDecodedVideoTarget, "-> {} at time {}", i, base::format_plain_shortest(sample_seconds(*samples_[i])));
    }
    (void)requests_.try_send(DecodeRequest{DecodeRequest::DumpDiagnostics{}});
}

}  // namespace quenda::render

#pragma once

// The lookup of a decoded clip: a short buffer of the samples its decode worker delivered
// last, answering per-frame requests and seeking only when reading on cannot reach the time.

#include <quenda/base/error.hpp>
#include <quenda/render/decode_worker.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sample/video.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <variant>

namespace quenda::render {

inline constexpr std::size_t kDecodedSampleBuffer = 10;
// Up to this far behind the newest buffered sample the source reads on instead of seeking.
inline constexpr double kMaxReadOnLag = 0.05;
// A request this close to the first buffered sample is that sample.
inline constexpr double kFirstSampleTolerance = 0.0001;
// A request this close to any buffered sample's time is on that sample: far below a frame's
// length, far above the rounding of one instant between timescales (a frame index over the
// frame rate, 100-nanosecond or stream units).
inline constexpr double kSampleTimeTolerance = 0.5e-6;

// A sample's time in seconds of its media.
double sample_seconds(const sample::NativeVideoSample& sample);

struct SampleLookup {
    struct Found {
        sample::VideoSampleRef sample;
    };
    // The buffer ends `by` seconds before the time; the newest sample.
    struct Lagging {
        double by = 0;
        sample::VideoSampleRef sample;
    };
    // The buffer starts `by` seconds after the time; the oldest sample.
    struct Ahead {
        double by = 0;
        sample::VideoSampleRef sample;
    };
    std::variant<Found, Lagging, Ahead> value;
};

// Classifies a time against the buffer; fails only on a buffer out of order (or empty),
// "Unable to find sample at or before requested time".
base::Result<SampleLookup> classify_sample_time(const std::deque<sample::VideoSampleRef>& samples, bool ended,
                                                double time);

class DecodedVideoSource {
public:
    // `worker` may be empty where the requests reach something else than a worker thread.
    DecodedVideoSource(std::optional<rt::ThreadJoinHandle<void>> worker, rt::mpsc::Sender<DecodeRequest> requests)
        : worker_(std::move(worker)), requests_(std::move(requests)) {}

    // The sample to show at a time (seconds of the media). The caller keeps the source
    // alive and to itself for the whole call.
    rt::Task<base::Result<sample::VideoSampleRef>> sample_at(double time);

    [[nodiscard]] const std::deque<sample::VideoSampleRef>& samples() const { return samples_; }
    [[nodiscard]] bool ended() const { return ended_; }

private:
    base::Result<SampleLookup> find_sample_at_or_before(double time);
    rt::Task<base::Result<DecodeReply>> read_sample();
    rt::Task<base::Status> load_frames_until(double target);
    rt::Task<base::Status> seek(double time);
    rt::Task<base::Status> seek_and_load(double time);
    // The answer after one correction: the right sample, or the nearest with a warning.
    base::Result<sample::VideoSampleRef> settle(double time, std::string_view after, std::string_view context);
    void dump_debug_information(std::string_view request, double time);

    std::deque<sample::VideoSampleRef> samples_;
    std::optional<rt::ThreadJoinHandle<void>> worker_;
    rt::mpsc::Sender<DecodeRequest> requests_;
    bool ended_ = false;
};

}  // namespace quenda::render

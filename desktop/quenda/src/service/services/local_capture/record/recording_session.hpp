#pragma once

// One take: the recorded sources' samples, with paused time taken out of their times, go to
// one encode worker per source, the cursor events of tracked screens to one cursor encode
// worker each; start offsets are reported while recording, durations once finalised.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/capture/capture_handle.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/store/model/services.hpp>
#include <quenda/store_core/patch_ops.hpp>
#include <quenda/time/time.hpp>

#include "service/services/local_capture/audio_meter/audio_meter.hpp"
#include "service/services/local_capture/record/encode_worker.hpp"

namespace quenda::service::services::local_capture {

inline constexpr const char* kRecordTarget = "quenda::service::services::local_capture::record";

// The newest frame of each screen source and the instant it was received.
struct LatestFrame {
    sample::VideoSampleRef frame;
    rt::Instant received_at;
};
using LatestFrames = std::unordered_map<std::string, LatestFrame, base::FxHash, std::equal_to<>>;

void store_source_entry(LatestFrames& table, std::string_view source_id, sample::VideoSampleRef frame,
                        rt::Instant now);
std::optional<LatestFrame> lookup_source_entry(const LatestFrames& table, std::string_view source_id);

// How much of each microphone's sound before the end of its newest sample stays at hand: three
// times the furthest back a screen's recent picture moves a take's start (see
// RecordingSession::start).
inline constexpr double kRecentAudioSeconds = 0.1;

// The sound each microphone handed over last, as the handler took it: every sample that ends
// less than kRecentAudioSeconds before the end of the newest (and the newest). A take whose
// start moves back to a screen's recent picture finds here the sound captured since then,
// which the handler took before the take began.
class RecentAudio {
public:
    void add(std::string_view source_id, sample::AudioSampleRef sample);
    // Oldest first; none for a source that handed over nothing.
    [[nodiscard]] std::vector<sample::AudioSampleRef> of(std::string_view source_id) const;

private:
    std::unordered_map<std::string, std::deque<sample::AudioSampleRef>, base::FxHash, std::equal_to<>> samples_;
};

// Recorded time of a session, in seconds, from the monotonic clock, for its status.
class PauseClock {
public:
    explicit PauseClock(rt::Instant now) : recording_since_(now) {}

    void pause(rt::Instant now);
    void resume(rt::Instant now);
    [[nodiscard]] bool is_paused() const { return paused_since_.has_value(); }
    // The time a status reports.
    [[nodiscard]] double recorded_seconds(rt::Instant now) const;

private:
    double recorded_seconds_ = 0;
    std::optional<rt::Instant> recording_since_;
    std::optional<rt::Instant> paused_since_;
};

// The take's pauses on the capture clock, the clock the samples' own times are on. A sample is
// judged by when it was captured, not by when it reached the session: audio a source hands over
// late still lands on its own side of a pause.
class CapturePauses {
public:
    void pause(time::Time at);
    void resume(time::Time at);
    // The seconds of pause before `time`, to be taken out of it; none when `time` lies in a pause.
    [[nodiscard]] std::optional<double> paused_before(const time::Time& time) const;

private:
    struct Span {
        double from = 0;
        double to = 0;
    };
    std::vector<Span> spans_;
    std::optional<double> paused_since_;
};

// "Worker crashed", "Unexpected termination", "Finalization error " + the error.
base::Error worker_crashed();
base::Error unexpected_termination();
base::Error finalization_error(const base::Error& error);

struct SessionRequest {
    std::vector<capture::SourceRef> sources;  // in the start request's order
    store::LocalCaptureRecordingContext context;
    store_core::Map<std::string> destination_ids;
    store_core::Map<std::filesystem::path> destination_paths;
    store_core::Map<std::filesystem::path> destination_cursor_tracking_paths;
    store::VideoEncoderKind preferred_video_encoder = store::VideoEncoderKind::Hardware;
    rt::mpsc::Sender<store::MediaUpdate> media_updates;
    // The instant on the capture clock the take begins: a source's audio from before it (a
    // source that hands its audio over in blocks delivers some) is left out of the take, and
    // a screen's cached frame is its first frame at that instant; one grabbed less than two
    // frame periods before keeps its own time, and the take begins with it instead.
    std::optional<time::Time> begins_at = std::nullopt;
    // The microphones' sound the handler took last: the part of it from the take's first
    // instant on begins their recordings.
    RecentAudio recent_audio = {};
};

class RecordingSession {
public:
    struct Counters {
        std::uint64_t total = 0;
        std::uint64_t paused = 0;
        std::uint64_t out_of_order = 0;
        std::uint64_t encoder_skipped = 0;
    };

    // Starts every worker and waits for each one's first answer, then jump-starts the
    // screens that have a latest frame.
    static rt::Task<base::Result<std::unique_ptr<RecordingSession>>> start(SessionRequest request, LatestFrames latest,
                                                                          rt::Clock clock);
    // Finishes every file and gives one update per recorded source, in request order.
    static rt::Task<base::Result<std::vector<store::MediaUpdate>>> finalize(std::unique_ptr<RecordingSession> session,
                                                                           LatestFrames latest, AudioStatsMap stats);

    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;
    // Closes every worker's queue: each finishes its file on its own.
    ~RecordingSession();

    base::Status push_video_sample(std::string_view source_id, sample::VideoSampleRef sample);
    base::Status push_audio_sample(std::string_view source_id, sample::AudioSampleRef sample);
    base::Status push_cursor_event(const capture::CursorCaptureEvent& event);

    // Pauses and resumes now, on both clocks.
    void pause();
    void resume();
    // The same at an instant of the capture clock, as a test's samples give it.
    void pause(time::Time at);
    void resume(time::Time at);
    // The take ends at `at` on the capture clock: audio captured after it is cut off, pictures
    // taken after it are left out, and a screen's last picture lasts up to it (not up to when
    // the session is finalised).
    void end_at(time::Time at);
    // Every recorded microphone has handed over its audio up to the end: a source that hands its
    // audio over in blocks delivers the end of a take a while after it.
    [[nodiscard]] bool microphones_reached_end() const;
    [[nodiscard]] bool is_paused() const { return pause_clock_.is_paused(); }
    [[nodiscard]] double recorded_seconds() const { return pause_clock_.recorded_seconds(clock_.now()); }
    [[nodiscard]] const store::LocalCaptureRecordingContext& context() const { return context_; }
    [[nodiscard]] Counters counters(std::string_view source_id) const;

    void log_metrics() const;

    // The encode workers' threads, for an owner that wants to see them end after dropping the
    // session.
    std::vector<rt::ThreadJoinHandle<void>> take_worker_threads();

private:
    template <class Request>
    struct Worker {
        std::string source_id;
        std::optional<rt::mpsc::Sender<Request>> requests;
        rt::mpsc::Receiver<EncodeWorkerResponse> answers;
        std::optional<rt::ThreadJoinHandle<void>> thread;
    };
    struct Source {
        std::string id;
        std::string media_id;
        std::uint32_t frame_rate = 1;
        bool microphone = false;
        // The end of the last audio it handed over, on the capture clock.
        std::optional<time::Time> captured_until;
        std::size_t encode_worker = 0;
        std::optional<std::size_t> cursor_worker;
        std::optional<time::Time> start_time;
        std::optional<time::Time> last_time;
        std::optional<time::Time> last_original_time;
        std::optional<time::Time> end_time;
        // The newest video sample, when a full queue skipped it: the one the end time counts.
        std::optional<sample::VideoSampleRef> skipped_last;
        std::uint32_t sample_logs = 0;
        Counters counters;
    };

    RecordingSession(store::LocalCaptureRecordingContext context, rt::mpsc::Sender<store::MediaUpdate> media_updates,
                     rt::Clock clock);

    Source* find(std::string_view source_id);
    // Counts the sample and gives its time with the pauses taken out; none when it was captured
    // during a pause.
    base::Result<std::optional<time::Time>> admit(Source& source, time::Time time);
    base::Status record_time(Source& source, time::Time adjusted, double length_seconds);
    // Queues without waiting: a full queue skips the sample (false), a closed one is a crashed
    // worker.
    base::Result<bool> queue_sample(Source& source, EncodeWorkerRequest request, const char* kind);
    void send_media_start_times();
    base::Status send_synthetic_last_samples(const LatestFrames& latest);

    store::LocalCaptureRecordingContext context_;
    rt::mpsc::Sender<store::MediaUpdate> media_updates_;
    rt::Clock clock_;
    PauseClock pause_clock_;
    CapturePauses pauses_;
    std::optional<time::Time> begins_at_;
    std::optional<time::Time> ends_at_;
    std::optional<rt::Instant> ended_;
    std::vector<Source> sources_;
    std::vector<Worker<EncodeWorkerRequest>> encode_workers_;
    std::vector<Worker<CursorEncodeWorkerRequest>> cursor_workers_;
};

}  // namespace quenda::service::services::local_capture

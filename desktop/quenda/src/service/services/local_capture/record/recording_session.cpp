/*
 * Turns the samples of several sources into one file per source, on time lines with the pauses
 * taken out. Starting launches the workers one after another, waits for each to report ready and
 * then pushes the cached first frames and recent sound. Each later sample is held against the
 * start, the end and the pauses, moved to its adjusted time and queued without waiting. Finalizing
 * extends the videos to the end, asks the workers to finish and gathers the durations. Sample
 * times lie on the capture clock, while elapsed time is measured on a separate runtime clock, so
 * the two are never compared directly.
 */
#include "service/services/local_capture/record/recording_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

namespace quenda::service::services::local_capture {
namespace {

using Response = EncodeWorkerResponse;


double seconds_between(rt::Instant from, rt::Instant to) { return std::chrono::duration<double>(to - from).count(); }

// Zero, negative and NaN input all give an empty duration, since the comparison is written so that
// NaN fails it. Fractions of a nanosecond are cut off.
time::Duration duration_of_seconds(double seconds) {
    if (!(seconds > 0)) return {};
    return time::Duration::from_nanos(static_cast<std::uint64_t>(seconds * 1e9));
}

// A screen's cached frame younger than this many of its frame periods may show a screen still
// changing (see RecordingSession::start).
constexpr double kRecentFramePeriods = 2.0;

// The nominal rate gives a frame its length: a screen frame counts for 1/60 s, about 16.7 ms, and
// a camera frame for 1/30 s. The encoder's last frame length and the source's end time both come
// from it and must agree.
std::uint32_t frame_rate_of(const capture::SourceKind& kind) {
    if (kind.is<capture::SourceKind::Camera>()) return 30;
    if (kind.is<capture::SourceKind::Screen>()) return 60;
    return 1;
}

std::string ids_text(const std::vector<capture::SourceRef>& sources) {
    std::string out = "[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + sources[i]->id() + "\"";
    }
    return out + "]";
}

std::string stats_text(const std::optional<store::CaptureMediaAudioStats>& stats) {
    if (!stats) return "None";
    return fmt::format("Some(MediaAudioStats {{ overall_lufs_db: {}, max_peak: {}, max_lufs_db: {} }})",
                       stats->overall_lufs_db, stats->max_peak, stats->max_lufs_db);
}

// Waits for a worker's first answer; fails with its error or `exited` when it ended first.
rt::Task<base::Status> initialization_answer(rt::mpsc::Receiver<Response>* answers, std::string exited) {
    auto received = co_await answers->recv();
    if (!received) co_return base::fail(std::move(exited));
    if (received->kind == Response::Kind::InitializationSuccess) co_return base::Status{};
    if (received->kind == Response::Kind::InitializationError) co_return std::unexpected(std::move(received->error));
    co_return base::fail("Unexpected response: " + received->debug_text());
}

// Makes both queues, moves the worker's ends into the thread and returns the session's ends with
// the thread handle. The body owns its ends, so when it returns or fails they close and the
// session's recv and send stop waiting.
template <class Request, class Body>
base::Result<std::pair<rt::mpsc::Sender<Request>, std::pair<rt::mpsc::Receiver<Response>, rt::ThreadJoinHandle<void>>>>
start_worker(rt::ThreadOptions options, std::size_t request_capacity, Body body) {
    auto [request_tx, request_rx] = rt::mpsc::channel<Request>(request_capacity);
    auto [answer_tx, answer_rx] = rt::mpsc::channel<Response>(kWorkerQueueCapacity);
    auto thread = rt::spawn_thread(std::move(options), [body = std::move(body), answer_tx = std::move(answer_tx),
                                                        request_rx = std::move(request_rx)]() mutable {
        body(std::move(answer_tx), std::move(request_rx));
    });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return std::pair{std::move(request_tx), std::pair{std::move(answer_rx), std::move(*thread)}};
}

// Both times on the capture clock in nanoseconds, the first earlier.
bool before(const time::Time& time, const time::Time& other) {
    // False also when either time has another timescale. Callers then take the first time as not
    // earlier; audio_from, for one, leaves such a sample whole.
    return time.timescale == time::Time::kNanosTimescale && other.timescale == time::Time::kNanosTimescale &&
           time.value < other.value;
}

// Frames [first, first + count) of `sample`, at their own time.
sample::AudioSampleRef audio_part(const sample::AudioSampleRef& sample, std::uint64_t first, std::uint64_t count) {
    constexpr std::int32_t kNanos = time::Time::kNanosTimescale;
    const std::uint32_t channels = sample->channel_layout().channels();
    const auto data = sample->data();
    const auto values = data->samples();
    // Samples are interleaved, so a frame index is multiplied by the channel count: frame 480 of
    // stereo sound starts at value 960. Both ends are clamped to the data, so a range past the end
    // gives a shorter or empty part.
    const std::size_t from = std::min(static_cast<std::size_t>(first) * channels, values.size());
    const std::size_t to = std::min(from + static_cast<std::size_t>(count) * channels, values.size());
    // Moves the start by the skipped frames: 480 frames at 48000 Hz add 10,000,000 ns. The 128-bit
    // product cannot overflow as a 64-bit one could.
    auto at = time::Time::from_nanos(time::Int128(sample->time().value) +
                                     time::Int128(first) * kNanos / sample->sample_rate());
    // A start that cannot be expressed as a time leaves the sample uncut.
    if (!at) return sample;
    return std::make_shared<const sample::MemoryAudioSample>(std::vector<float>(values.begin() + from, values.begin() + to),
                                                             sample->channel_layout(), sample->sample_rate(), *at);
}

// How many of `sample`'s frames begin before `instant`, which lies after its start: rounded up.
std::uint64_t frames_before(const sample::AudioSampleRef& sample, time::Time instant) {
    // Adding one less than the divisor rounds up. At 48000 Hz, an instant 10,000,000 ns after the
    // start gives 480 frames, and one nanosecond more gives 481, as frame 480 then begins before
    // it.
    constexpr std::int32_t kNanos = time::Time::kNanosTimescale;
    const time::Int128 early = time::Int128(instant.value) - sample->time().value;
    return static_cast<std::uint64_t>((early * sample->sample_rate() + kNanos - 1) / kNanos);
}

// The part of `sample` from `begin` on, whole frames, at its own time; none when it ends
// before `begin`.
std::optional<sample::AudioSampleRef> audio_from(sample::AudioSampleRef sample, time::Time begin) {
    // A sample that starts at or after `begin` needs no cut, and without a rate frames cannot be
    // placed in time, so it stays whole.
    if (!before(sample->time(), begin) || sample->sample_rate() == 0) return sample;
    const std::uint64_t frames = sample->frame_count();
    // For 480 frames at 48000 Hz starting 2.5 ms before `begin`, 120 frames are skipped and 360
    // kept. A sample that ends exactly at `begin` has nothing left and gives none.
    const std::uint64_t skip = frames_before(sample, begin);
    if (skip >= frames) return std::nullopt;
    return audio_part(sample, skip, frames - skip);
}

// The part of `sample` before `end`, whole frames; none when it begins at `end` or later.
std::optional<sample::AudioSampleRef> audio_until(sample::AudioSampleRef sample, time::Time end) {
    if (!before(sample->time(), end)) return std::nullopt;
    if (sample->sample_rate() == 0) return sample;
    const std::uint64_t frames = sample->frame_count();
    const std::uint64_t kept = frames_before(sample, end);
    // A sample that ends by `end` is passed on as it is, which saves copying its data.
    if (kept >= frames) return sample;
    return audio_part(sample, 0, kept);
}

// Runs as a task of its own and so takes its arguments by value: the caller has returned by the
// time it waits for room in the channel. A failed send is logged and does not stop the recording.
rt::Task<void> send_media_start_time(store::MediaUpdate update, rt::mpsc::Sender<store::MediaUpdate> sender) {
    auto sent = co_await sender.send(std::move(update));
    if (!sent) QLOG_ERROR(kRecordTarget, "Failed to send media start time: {}", sent.error().to_error().message());
}

}  // namespace

// Keeps one frame per source, the newest stored. `now` is the moment of receipt on the runtime
// clock, from which send_synthetic_last_samples later measures how long the picture stood.
void store_source_entry(LatestFrames& table, std::string_view source_id, sample::VideoSampleRef frame,
                        rt::Instant now) {
    table.insert_or_assign(std::string(source_id), LatestFrame{std::move(frame), now});
}

std::optional<LatestFrame> lookup_source_entry(const LatestFrames& table, std::string_view source_id) {
    const auto found = table.find(source_id);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

namespace {

// Where a sample's sound ends, in seconds of its clock.
double end_seconds(const sample::AudioSampleRef& sample) {
    // A sample without a rate counts as having no length, which avoids a division by zero.
    const double rate = sample->sample_rate();
    return sample->time().as_seconds() + (rate > 0 ? static_cast<double>(sample->frame_count()) / rate : 0.0);
}

}  // namespace

// Adds a sample and drops old ones from the front until the oldest ends no more than
// kRecentAudioSeconds before the new one does. The new sample itself stays, however long it is.
void RecentAudio::add(std::string_view source_id, sample::AudioSampleRef sample) {
    auto found = samples_.find(source_id);
    if (found == samples_.end()) found = samples_.emplace(std::string(source_id), std::deque<sample::AudioSampleRef>{}).first;
    auto& kept = found->second;
    const double newest = end_seconds(sample);
    kept.push_back(std::move(sample));
    while (kept.size() > 1 && end_seconds(kept.front()) < newest - kRecentAudioSeconds) kept.pop_front();
}

// Oldest first, the order in which start must push them. The list is a copy, empty for an unknown
// source.
std::vector<sample::AudioSampleRef> RecentAudio::of(std::string_view source_id) const {
    const auto found = samples_.find(source_id);
    if (found == samples_.end()) return {};
    return {found->second.begin(), found->second.end()};
}

// A second pause in a row is ignored, so the first one's time stands. The running span is added to
// the total before it is closed, otherwise its seconds would be lost.
void PauseClock::pause(rt::Instant now) {
    if (paused_since_) return;
    if (recording_since_) recorded_seconds_ += seconds_between(*recording_since_, now);
    recording_since_.reset();
    paused_since_ = now;
}

void PauseClock::resume(rt::Instant now) {
    // Already running: restarting the span here would drop the seconds since it began.
    if (recording_since_) return;
    paused_since_.reset();
    recording_since_ = now;
}

// Closed spans plus the open one: 5 s recorded, 3 s paused and 2 s recorded since give 7.
double PauseClock::recorded_seconds(rt::Instant now) const {
    return recorded_seconds_ + (recording_since_ ? seconds_between(*recording_since_, now) : 0.0);
}

void CapturePauses::pause(time::Time at) {
    if (paused_since_) return;
    paused_since_ = at.as_seconds();
}

// Without an open pause there is nothing to close. A resume time earlier than the pause gives a
// span of zero length instead of a negative one, which would move later samples forward.
void CapturePauses::resume(time::Time at) {
    if (!paused_since_) return;
    spans_.push_back({*paused_since_, std::max(*paused_since_, at.as_seconds())});
    paused_since_.reset();
}

// Tells how many seconds of pause lie before `time`, or none when `time` falls inside a pause.
// With pauses from 10 to 12 and from 20 to 25, time 15 gives 2, time 22 gives none and time 30
// gives 7. A span holds its start but not its end, so a sample at exactly 12 is recorded.
std::optional<double> CapturePauses::paused_before(const time::Time& time) const {
    const double at = time.as_seconds();
    // The pause still open has no end yet and so covers everything from its start on.
    if (paused_since_ && at >= *paused_since_) return std::nullopt;
    double paused = 0;
    for (const auto& span : spans_) {
        if (at >= span.to) {
            paused += span.to - span.from;
        } else if (at >= span.from) {
            return std::nullopt;
        }
    }
    return paused;
}

// Used when a worker's request queue is closed or its thread failed; the next one is for a thread
// that ended normally but left no answer.
base::Error worker_crashed() { return base::Error("Worker crashed"); }
base::Error unexpected_termination() { return base::Error("Unexpected termination"); }
base::Error finalization_error(const base::Error& error) { return base::Error("Finalization error " + error.message()); }

// The pause clock is built from clock_, so clock_ must be declared before it in the class. start
// sets the pause clock anew once the workers are ready.
RecordingSession::RecordingSession(store::LocalCaptureRecordingContext context,
                                   rt::mpsc::Sender<store::MediaUpdate> media_updates, rt::Clock clock)
    : context_(std::move(context)),
      media_updates_(std::move(media_updates)),
      clock_(std::move(clock)),
      pause_clock_(clock_.now()) {}

RecordingSession::~RecordingSession() = default;

namespace {

// Now on the capture clock, for `action` ("pause", "resume"); none (logged) when it cannot be read.
std::optional<time::Time> capture_now(const char* action) {
    auto now = time::Time::now();
    if (!now) {
        QLOG_ERROR(kRecordTarget, "Failed to read the capture clock to {}: {}", action, now.error().message());
        return std::nullopt;
    }
    return *now;
}

}  // namespace

// When the capture clock cannot be read nothing is changed, so the pause clock and the pause spans
// stay in step. The same holds for resume.
void RecordingSession::pause() {
    if (const auto now = capture_now("pause")) pause(*now);
}

void RecordingSession::resume() {
    if (const auto now = capture_now("resume")) resume(*now);
}

// Both records must change together: pause_clock_ counts the recorded time on the runtime clock,
// while pauses_ holds capture times to compare with those of the samples.
void RecordingSession::pause(time::Time at) {
    pause_clock_.pause(clock_.now());
    pauses_.pause(at);
}

void RecordingSession::resume(time::Time at) {
    pause_clock_.resume(clock_.now());
    pauses_.resume(at);
}

// Any failure returns early and destroys the session. Its request queues then close, which makes
// the workers started so far finish their files by themselves.
rt::Task<base::Result<std::unique_ptr<RecordingSession>>> RecordingSession::start(SessionRequest request,
                                                                                   LatestFrames latest,
                                                                                   rt::Clock clock) {
    QLOG_INFO(kRecordTarget, "Starting recording session with sources {}. Preferred video encoder: {}",
              ids_text(request.sources),
              request.preferred_video_encoder == store::VideoEncoderKind::Hardware ? "Hardware" : "HardwareLegacy");
    std::unique_ptr<RecordingSession> session(
        new RecordingSession(std::move(request.context), std::move(request.media_updates), clock));
    session->begins_at_ = request.begins_at;
    for (const auto& source : request.sources) {
        const auto id = source->id();
        const auto kind = source->kind();
        // Paths are found in two steps, from source id to media id and from media id to path.
        // Either one missing fails the start.
        const auto media = request.destination_ids.find(id);
        if (media == request.destination_ids.end()) co_return base::fail("No destination ID for source " + id);
        const auto path = request.destination_paths.find(media->second);
        if (path == request.destination_paths.end())
            co_return base::fail("No destination path for media ID " + media->second);
        const bool microphone = kind.is<capture::SourceKind::Microphone>();
        EncoderConfig config{.path = path->second,
                             .prefers_hardware_encoder =
                                 request.preferred_video_encoder == store::VideoEncoderKind::Hardware,
                             .video = !microphone,
                             .fragmented = true,
                             .quality_level = 2,
                             // Recordings keep their capture times.
                             .frame_rate = std::nullopt,
                             .audio = microphone ? std::optional(encode::AudioCodec::Wav) : std::nullopt,
                             .video_end = std::nullopt,
                             // The file's last frame lasts as long as the end time counts it.
                             .last_frame_length =
                                 microphone ? std::nullopt : std::optional(1.0 / frame_rate_of(kind))};
        auto started = start_worker<EncodeWorkerRequest>(
            {.name = "encode-worker-" + id, .priority = rt::ThreadPriority::Highest},
            microphone ? kAudioWorkerQueueCapacity : kWorkerQueueCapacity,
            [config = std::move(config), id](rt::mpsc::Sender<Response> answers,
                                             rt::mpsc::Receiver<EncodeWorkerRequest> requests) mutable {
                encode_worker(std::move(config), id, std::move(answers), std::move(requests));
            });
        if (!started) co_return std::unexpected(std::move(started.error()));
        Worker<EncodeWorkerRequest> worker{id, std::move(started->first), std::move(started->second.first),
                                           std::move(started->second.second)};
        {
            // The task holds a pointer to the worker's receiver, so `worker` must stay where it is
            // until the await is over; it is moved into the session only after that.
            auto answered = initialization_answer(&worker.answers, "Encode worker thread exited before initialization response");
            if (auto ok = co_await std::move(answered); !ok) co_return std::unexpected(std::move(ok.error()));
        }
        Source entry;
        entry.id = id;
        entry.media_id = media->second;
        entry.frame_rate = frame_rate_of(kind);
        entry.microphone = microphone;
        // Looked up by media id, not source id. A source without such a path simply gets no cursor
        // worker.
        const auto cursor_path = request.destination_cursor_tracking_paths.find(media->second);
        if (cursor_path != request.destination_cursor_tracking_paths.end()) {
            auto cursor_started = start_worker<CursorEncodeWorkerRequest>(
                {.name = "cursor-encode-worker-" + id}, kWorkerQueueCapacity,
                [path = cursor_path->second, id](rt::mpsc::Sender<Response> answers,
                                                 rt::mpsc::Receiver<CursorEncodeWorkerRequest> requests) mutable {
                    cursor_encode_worker(std::move(path), id, std::move(answers), std::move(requests));
                });
            if (!cursor_started) co_return std::unexpected(std::move(cursor_started.error()));
            Worker<CursorEncodeWorkerRequest> cursor{id, std::move(cursor_started->first),
                                                     std::move(cursor_started->second.first),
                                                     std::move(cursor_started->second.second)};
            auto answered =
                initialization_answer(&cursor.answers, "Cursor encode worker thread exited before initialization response");
            if (auto ok = co_await std::move(answered); !ok) co_return std::unexpected(std::move(ok.error()));
            // The size before the push is the index the worker is about to get. Indices stay right
            // when the vector grows, where pointers would not.
            entry.cursor_worker = session->cursor_workers_.size();
            session->cursor_workers_.push_back(std::move(cursor));
        }
        entry.encode_worker = session->encode_workers_.size();
        session->encode_workers_.push_back(std::move(worker));
        session->sources_.push_back(std::move(entry));
    }
    // Restarted here so that the time spent waiting for the workers does not count as recorded.
    session->pause_clock_ = PauseClock(clock.now());
    // The screens' cached frames, the take's first ones. A frame grabbed less than two frame
    // periods before the take began is the latest picture of a screen that may still be
    // changing: it keeps the time it was grabbed at, as every later frame does, and the take
    // begins there (with the microphones' sound from then on). An older one shows a screen
    // that has not changed since, as the capture grabs every change within a period: it is
    // the take's first frame at the instant the take began.
    std::vector<std::pair<std::string, sample::VideoSampleRef>> firsts;
    // Nothing is pushed in this loop, because begins_at_ can move back until the last screen has
    // been looked at, and the frames and sound pushed later are held against it.
    for (const auto& source : request.sources) {
        if (!source->kind().is<capture::SourceKind::Screen>()) continue;
        const auto cached = lookup_source_entry(latest, source->id());
        if (!cached) continue;
        const time::Time grabbed = cached->frame->time();
        // With several screens the earliest recent frame wins. At 60 frames per second the window
        // is 33.3 ms: for a take requested at 10.000 s, a frame from 9.980 moves the start there,
        // while one from 9.900 leaves it alone. The window is measured from the requested time, so
        // several screens cannot push the start back further than that.
        if (request.begins_at && before(grabbed, *session->begins_at_)) {
            const Source* entry = session->find(source->id());
            const auto recent = request.begins_at->checked_sub_duration(
                duration_of_seconds(kRecentFramePeriods / double(std::max<std::uint32_t>(entry->frame_rate, 1))));
            if (recent && !before(grabbed, *recent)) session->begins_at_ = grabbed;
        }
        firsts.emplace_back(source->id(), cached->frame);
    }
    if (session->begins_at_)
        QLOG_INFO(kRecordTarget, "The take begins at {} on the capture clock", session->begins_at_->as_seconds());
    for (auto& [id, frame] : firsts) {
        QLOG_INFO(kRecordTarget, "Jump-starting recorded source {} with cached frame at {}", id, frame->time().as_seconds());
        sample::VideoSampleRef first = std::move(frame);
        // Only frames older than the final start are moved to it. If one screen set the start to
        // 9.980, another's frame from 9.900 is shown from 9.980 too.
        if (session->begins_at_ && before(first->time(), *session->begins_at_))
            first = sample::retime_video_sample(std::move(first), *session->begins_at_);
        if (auto pushed = session->push_video_sample(id, std::move(first)); !pushed)
            co_return std::unexpected(std::move(pushed.error()));
    }
    // A start moved back to a screen's picture reaches sound the handler took before the take
    // began: each microphone's recording begins with what of it lies from the start on (the
    // rest is left out as sound from before the start always is).
    for (const auto& source : request.sources) {
        if (!source->kind().is<capture::SourceKind::Microphone>()) continue;
        // Pushed oldest first, since only samples before the first one kept are cut against the
        // start.
        for (auto& recent : request.recent_audio.of(source->id()))
            if (auto pushed = session->push_audio_sample(source->id(), std::move(recent)); !pushed)
                co_return std::unexpected(std::move(pushed.error()));
    }
    co_return session;
}

// A linear search returning a pointer into sources_, or null for an unknown id. start fills the
// vector before its first call here, so the pointer is not upset by growth.
RecordingSession::Source* RecordingSession::find(std::string_view source_id) {
    for (auto& source : sources_) {
        if (source.id == source_id) return &source;
    }
    return nullptr;
}

// An unknown source gives default counters, not an error.
RecordingSession::Counters RecordingSession::counters(std::string_view source_id) const {
    for (const auto& source : sources_) {
        if (source.id == source_id) return source.counters;
    }
    return {};
}

// Has three outcomes: an error when the subtraction fails, an empty value for a sample taken
// during a pause, and otherwise the time less the pauses before it. A sample at 30 s after 7 s of
// pauses becomes 23 s. The total counts paused samples too.
base::Result<std::optional<time::Time>> RecordingSession::admit(Source& source, time::Time time) {
    source.counters.total += 1;
    const auto paused = pauses_.paused_before(time);
    if (!paused) {
        source.counters.paused += 1;
        return std::optional<time::Time>();
    }
    auto adjusted = time.checked_sub_duration(duration_of_seconds(*paused));
    if (!adjusted) return base::fail("Failed to subtract pause duration from sample time", std::move(adjusted.error()));
    return std::optional<time::Time>(*adjusted);
}

// Takes the adjusted time, so start and end leave out the pauses. The first call for a source
// fixes its start; later ones move only its last time and end.
base::Status RecordingSession::record_time(Source& source, time::Time adjusted, double length_seconds) {
    if (!source.start_time) {
        source.start_time = adjusted;
        QLOG_INFO(kRecordTarget, "Setting start time for source {} to {} - Media {}", source.id, adjusted.as_seconds(),
                  source.media_id);
        // Called at each source's first sample, but it sends nothing until the last source has
        // started.
        send_media_start_times();
    }
    if (source.sample_logs < 5) {
        source.sample_logs += 1;
        QLOG_INFO(kRecordTarget, "Received sample for source {} at time {}", source.id, adjusted.as_seconds());
    }
    const auto previous = source.last_time;
    source.last_time = adjusted;
    // A step backwards is logged and counted, and the sample is recorded all the same.
    if (previous && adjusted.as_seconds() < previous->as_seconds()) {
        QLOG_WARN(kRecordTarget, "Detected jump in start times for source {}, current {}, previous {}", source.id,
                  adjusted.as_seconds(), previous->as_seconds());
        source.counters.out_of_order += 1;
    }
    // The end follows the latest sample and its length: a screen frame at 5 s puts it at about
    // 5.017 s.
    auto end = adjusted.checked_add_duration(duration_of_seconds(length_seconds));
    if (!end) return std::unexpected(std::move(end.error()));
    source.end_time = *end;
    return {};
}

// True means queued and false means skipped because the queue was full. An error means that the
// worker has gone, which callers pass on as fatal to the recording.
base::Result<bool> RecordingSession::queue_sample(Source& source, EncodeWorkerRequest request, const char* kind) {
    auto queued = encode_workers_[source.encode_worker].requests->try_send(std::move(request));
    if (queued) return true;
    if (queued.error().is_full()) {
        // A slow encoder loses the sample rather than holding up the capture.
        QLOG_WARN(kRecordTarget, "Skipped {} sample for source {}", kind, source.id);
        source.counters.encoder_skipped += 1;
        return false;
    }
    return std::unexpected(worker_crashed());
}

// Keeps the end on both clocks: ends_at_ limits the samples, and ended_ stops the measure of
// elapsed time, so that waiting for late sound does not lengthen the videos.
void RecordingSession::end_at(time::Time at) {
    ends_at_ = at;
    ended_ = clock_.now();
}

// True without microphones or before end_at is called. Otherwise a microphone that has delivered
// nothing yet, or nothing reaching the end, holds it at false.
bool RecordingSession::microphones_reached_end() const {
    return std::ranges::all_of(sources_, [this](const Source& source) {
        return !source.microphone || !ends_at_ || (source.captured_until && !before(*source.captured_until, *ends_at_));
    });
}

base::Status RecordingSession::push_video_sample(std::string_view source_id, sample::VideoSampleRef sample) {
    Source* source = find(source_id);
    if (source == nullptr) return {};
    // A frame at exactly the end is kept, which the synthetic last frame depends on.
    if (ends_at_ && before(*ends_at_, sample->time())) return {};
    // Pictures older than the take's first frame (still queued when the take began) are no
    // part of it.
    if (source->start_time && begins_at_ && before(sample->time(), *begins_at_)) return {};
    const time::Time original = sample->time();
    auto admitted = admit(*source, original);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (!*admitted) return {};
    const time::Time adjusted = **admitted;
    auto retimed = sample::retime_video_sample(std::move(sample), adjusted);
    // The capture time before pauses are taken out. Only video sets it, which is how
    // send_synthetic_last_samples passes over the microphones.
    source->last_original_time = original;
    // Done before queueing, so a frame the full queue refuses still counts in the end time. That
    // is why such a frame is kept in skipped_last for finalize.
    if (auto recorded = record_time(*source, adjusted, 1.0 / source->frame_rate); !recorded) return recorded;
    auto queued = queue_sample(*source, EncodeVideo{retimed}, "video");
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (*queued) {
        // A later frame reached the worker, so the skipped one is no longer the last.
        source->skipped_last.reset();
    } else {
        source->skipped_last = std::move(retimed);
    }
    return {};
}

base::Status RecordingSession::push_audio_sample(std::string_view source_id, sample::AudioSampleRef sample) {
    Source* source = find(source_id);
    if (source == nullptr) return {};
    // Cut only until the source has its first recorded sample.
    if (!source->start_time && begins_at_) {
        auto kept = audio_from(std::move(sample), *begins_at_);
        if (!kept) return {};
        sample = std::move(*kept);
    }
    // Noted before the cut at the end and the pause check, so that microphones_reached_end can
    // become true from sound that is itself left out. 480 frames at 48000 Hz reach 10,000,000 ns
    // past the sample's start.
    if (sample->sample_rate() > 0) {
        auto end = sample->time().checked_add_duration(time::Duration::from_nanos(
            static_cast<std::uint64_t>(time::Int128(sample->frame_count()) * 1'000'000'000 / sample->sample_rate())));
        if (end) source->captured_until = *end;
    }
    if (ends_at_) {
        // What the microphone captured up to the end, and no more.
        auto kept = audio_until(std::move(sample), *ends_at_);
        if (!kept) return {};
        sample = std::move(*kept);
    }
    // The start of the sample alone decides whether it is paused, so one that begins just before a
    // pause is kept whole.
    auto admitted = admit(*source, sample->time());
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (!*admitted) return {};
    const time::Time adjusted = **admitted;
    const double length = sample->sample_rate() == 0 ? 0.0
                                                      : static_cast<double>(sample->frame_count()) /
                                                            static_cast<double>(sample->sample_rate());
    auto retimed = sample::retime_audio_sample(std::move(sample), adjusted);
    if (auto recorded = record_time(*source, adjusted, length); !recorded) return recorded;
    // Unlike a video frame, a packet skipped by a full queue is not kept for later.
    auto queued = queue_sample(*source, EncodeAudio{std::move(retimed)}, "audio");
    if (!queued) return std::unexpected(std::move(queued.error()));
    return {};
}

base::Status RecordingSession::push_cursor_event(const capture::CursorCaptureEvent& event) {
    if (!event.source) return {};
    Source* source = find(event.source->id());
    // Event times are relative to the source's first sample, so events that come before it have no
    // time to be given and are dropped.
    if (source == nullptr || !source->start_time) return {};
    const auto paused = pauses_.paused_before(event.time);
    if (!paused) return {};
    auto relative = event.time.difference(*source->start_time);
    if (!relative) {
        return base::fail("Failed to difference cursor event time from first associated sample time",
                          std::move(relative.error()));
    }
    // For a source started at 100 s, an event at 112 s after a 2 s pause is written at 10 s.
    auto time = relative->checked_sub_duration(duration_of_seconds(*paused));
    if (!time) return base::fail("Failed to subtract pause duration from sample time", std::move(time.error()));
    if (!source->cursor_worker) return base::fail("Unknown source for cursor event");
    auto cursor_event = event.cursor_event();
    cursor_event.time = *time;
    auto queued = cursor_workers_[*source->cursor_worker].requests->try_send(CursorEventRequest{cursor_event});
    if (queued) return {};
    if (queued.error().is_full()) {
        QLOG_WARN(kRecordTarget, "Skipped cursor event for source {}", source->id);
        return {};
    }
    return std::unexpected(worker_crashed());
}

// Sends how far each source's start lies before the latest one. With a screen started at 10.00 and
// a microphone at 10.25, the screen gets 0.25 and the microphone 0.
void RecordingSession::send_media_start_times() {
    if (sources_.empty()) {
        QLOG_WARN(kRecordTarget, "Unable to send media start times, no sources registered");
        return;
    }
    double latest = 0;
    for (const auto& source : sources_) {
        // One source without a start is enough to wait, as it may turn out to be the latest.
        if (!source.start_time) return;
        latest = std::max(latest, source.start_time->as_seconds());
    }
    for (const auto& source : sources_) {
        const double offset = latest - source.start_time->as_seconds();
        QLOG_INFO(kRecordTarget, "Sending media start time for source {} with offset {}", source.id, offset);
        (void)rt::spawn(send_media_start_time(store::MediaUpdate{source.id, source.media_id, offset, std::nullopt,
                                                                 std::nullopt},
                                              media_updates_));
    }
}

void RecordingSession::log_metrics() const {
    QLOG_INFO(kRecordTarget, "Recording session metrics:");
    for (const auto& source : sources_) {
        const auto& c = source.counters;
        QLOG_INFO(kRecordTarget, "- [{}] total: {}, paused: {}, out of order: {}, encoder skipped: {}", source.id,
                  c.total, c.paused, c.out_of_order, c.encoder_skipped);
    }
}

// Repeats a source's cached frame near the end, because a picture that stopped changing would
// otherwise end its video at the last frame received.
base::Status RecordingSession::send_synthetic_last_samples(const LatestFrames& latest) {
    const auto now = ended_ ? *ended_ : clock_.now();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const auto& source = sources_[i];
        if (!source.last_original_time) continue;
        const auto cached = lookup_source_entry(latest, source.id);
        if (!cached) continue;
        // How long the picture has stood since it was received. A last frame at 50 s received 3 s
        // before the end gives a synthetic one at 53 s.
        const double elapsed = seconds_between(cached->received_at, now);
        auto synthetic = source.last_original_time->checked_add_duration(duration_of_seconds(elapsed));
        if (!synthetic) return std::unexpected(std::move(synthetic.error()));
        // Held to the end, since push_video_sample drops anything later.
        if (ends_at_ && before(*ends_at_, *synthetic)) synthetic = *ends_at_;
        // Left out when the recorded frames already reach that far.
        if (!source.end_time || !(source.end_time->as_seconds() < synthetic->as_seconds())) continue;
        QLOG_INFO(kRecordTarget,
                  "Sending synthetic last sample for source {} at {}. Last original sample start time: {} with "
                  "elapsed time {}",
                  source.id, synthetic->as_seconds(), source.last_original_time->as_seconds(), elapsed);
        const auto id = source.id;
        if (auto pushed = push_video_sample(id, sample::retime_video_sample(cached->frame, *synthetic)); !pushed)
            return pushed;
    }
    return {};
}

// Hands over the encode threads only. finalize joins these same handles, so it must not run on a
// session whose threads were taken.
std::vector<rt::ThreadJoinHandle<void>> RecordingSession::take_worker_threads() {
    std::vector<rt::ThreadJoinHandle<void>> threads;
    for (auto& worker : encode_workers_) {
        if (worker.thread) threads.push_back(std::move(*worker.thread));
        // Moving out of an optional leaves it filled, so it is emptied explicitly to keep the
        // handle from being taken twice.
        worker.thread.reset();
    }
    return threads;
}

// Owns the session until it ends, so nothing can be pushed meanwhile. The order matters: synthetic
// frames first, then skipped ones, then Finalize, as a worker reads nothing after that. The first
// failure ends it without any updates.
rt::Task<base::Result<std::vector<store::MediaUpdate>>> RecordingSession::finalize(
    std::unique_ptr<RecordingSession> session, LatestFrames latest, AudioStatsMap stats) {
    session->log_metrics();
    QLOG_INFO(kRecordTarget, "Finalizing recording session...");
    // Comes before the skipped frames are sent, because a full queue can refuse the synthetic
    // frame too and leave it in skipped_last.
    if (auto sent = session->send_synthetic_last_samples(latest); !sent) co_return std::unexpected(std::move(sent.error()));
    // A video file ends with the frame its end time counts: one a full queue skipped goes to
    // its worker after all, waiting for room.
    for (auto& source : session->sources_) {
        if (!source.skipped_last) continue;
        QLOG_INFO(kRecordTarget, "Queueing the skipped last video sample of source {} at {}", source.id,
                  (*source.skipped_last)->time().as_seconds());
        EncodeWorkerRequest last{EncodeVideo{std::move(*source.skipped_last)}};
        source.skipped_last.reset();
        auto sent = co_await session->encode_workers_[source.encode_worker].requests->send(std::move(last));
        if (!sent) co_return std::unexpected(worker_crashed());
    }
    // Every encoder is told to finish before any answer is awaited, so they can finish side by
    // side.
    for (auto& worker : session->encode_workers_) {
        Finalize finalize;
        auto sent = co_await worker.requests->send(std::move(finalize));
        if (!sent) co_return std::unexpected(worker_crashed());
    }
    // Each cursor file is closed before the updates leave.
    for (auto& worker : session->cursor_workers_) {
        Finalize finalize;
        auto sent = co_await worker.requests->send(std::move(finalize));
        // A cursor worker that has already gone does not fail the recording: a refused request is
        // passed over, and recv also returns when the worker ends without an answer.
        if (sent) (void)co_await worker.answers.recv();
        worker.requests.reset();
    }
    std::vector<store::MediaUpdate> updates;
    for (auto& worker : session->encode_workers_) {
        QLOG_INFO(kEncoderTarget, "Waiting for finalization of encode worker for source {}", worker.source_id);
        // start already took the initialization answer, so the next one is about the finish. The
        // thread is joined before the answer is judged, and a failed thread counts as crashed
        // whatever it answered.
        auto answer = co_await worker.answers.recv();
        auto joined = co_await std::move(*worker.thread);
        worker.thread.reset();
        if (!joined) {
            QLOG_ERROR(kEncoderTarget, "Encode worker thread panicked: {}", joined.error().message());
            co_return std::unexpected(worker_crashed());
        }
        if (!answer) co_return std::unexpected(unexpected_termination());
        const Source* source = session->find(worker.source_id);
        if (source == nullptr) co_return base::fail("Unable to find media id");
        if (answer->kind == Response::Kind::FinalizationError) {
            // A source that never delivered a sample leaves an encoder that cannot finish; that
            // it never started is the cause to report.
            if (!source->start_time) co_return base::fail("Unable to find start time for encoder");
            co_return std::unexpected(finalization_error(answer->error));
        }
        if (answer->kind != Response::Kind::FinalizationSuccess) {
            co_return std::unexpected(finalization_error(base::Error("Unexpected response: " + answer->debug_text())));
        }
        QLOG_INFO(kRecordTarget, "Finalized worker for source {}", worker.source_id);
        if (!source->start_time) co_return base::fail("Unable to find start time for encoder");
        if (!source->end_time) co_return base::fail("Unable to find end time for encoder");
        const double start = source->start_time->as_seconds();
        const double end = source->end_time->as_seconds();
        // Both times have the pauses taken out, so a take from 10 s to 45 s with 5 s paused ends
        // at 40 and lasts 30.
        const double duration = end - start;
        std::optional<store::CaptureMediaAudioStats> audio;
        if (const auto found = stats.find(source->id); found != stats.end()) audio = found->second;
        QLOG_INFO(kRecordTarget, "Finalized recording for source {} with duration {} (start: {}, end: {}). AS: {}",
                  source->id, duration, start, end, stats_text(audio));
        // The start offset stays empty here, as send_media_start_times already sent it in an
        // update that left duration and audio empty.
        updates.push_back(store::MediaUpdate{source->id, source->media_id, std::nullopt, duration, audio});
    }
    co_return updates;
}

}  // namespace quenda::service::services::local_capture

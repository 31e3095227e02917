// The recording session over real encode and cursor encode workers writing into a temporary
// folder, on a manual clock: pause removal by capture time, end times, the end of a take whose audio
// comes late, start offsets, jump-start, the
// synthetic last sample, cursor times, a microphone's burst behind a held-up worker, and how
// workers end.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/media_testing/samples.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/services.hpp>

#include <quenda/capture/testing/scripted_sources.hpp>
#include "service/services/local_capture/record/recording_session.hpp"

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace lc = quenda::service::services::local_capture;
namespace mt = quenda::media_testing;
using quenda::log::Level;
using quenda::sample::VideoSampleFormat;
using quenda::time::Time;
using Updates = std::vector<store::MediaUpdate>;

namespace {

Time at(double seconds) { return Time{static_cast<std::int64_t>(seconds * 1e9), Time::kNanosTimescale}; }

quenda::sample::VideoSampleRef frame(double seconds, int index = 0) {
    return mt::moving_video_sample(VideoSampleFormat::BGRA, 64, 48, at(seconds), index);
}

quenda::sample::AudioSampleRef audio(double seconds, std::uint64_t frames) {
    return mt::audio_sample(mt::sine_values(0, frames, 1, 48000, 440, 0.5F), 1, 48000, at(seconds));
}

struct Rig {
    quenda::testing::TempDir dir;
    rt::ManualClock clock{rt::Instant{} + std::chrono::hours(1)};
    std::optional<rt::mpsc::Receiver<store::MediaUpdate>> media_rx;

    fs::path file(const std::string& id) const {
        return dir.path() / (id + (id.starts_with("mic") ? ".wav" : ".mp4"));
    }
    fs::path cursor_file(const std::string& id) const { return dir.path() / (id + ".cursor"); }

    // Every source gets a media "m-" + id; screens in `tracked` a cursor file.
    lc::SessionRequest request(std::vector<quenda::capture::SourceRef> sources,
                               const std::vector<std::string>& tracked = {}) {
        auto [tx, rx] = rt::mpsc::channel<store::MediaUpdate>(16);
        media_rx.emplace(std::move(rx));
        quenda::store_core::Map<std::string> ids;
        quenda::store_core::Map<fs::path> paths;
        quenda::store_core::Map<fs::path> cursors;
        for (const auto& source : sources) {
            const auto id = source->id();
            ids.insert_or_assign(id, "m-" + id);
            paths.insert_or_assign("m-" + id, file(id));
        }
        for (const auto& id : tracked) cursors.insert_or_assign("m-" + id, cursor_file(id));
        return {std::move(sources), {"p", "s", "t"}, std::move(ids), std::move(paths), std::move(cursors),
                store::VideoEncoderKind::Hardware, std::move(tx)};
    }

    template <class T>
    T run(rt::Task<T> task) {
        auto runtime = rt::Runtime::current_thread(clock);
        EXPECT_TRUE(runtime);
        return runtime->block_on(std::move(task));
    }
};

using SessionResult = quenda::base::Result<std::unique_ptr<lc::RecordingSession>>;
using Finalized = quenda::base::Result<Updates>;

double duration_of(const Finalized& updates, const std::string& media) {
    if (!updates) return -1;
    for (const auto& update : *updates) {
        if (update.media_id == media) return update.duration.value_or(-1);
    }
    return -1;
}

// A video file's stated length, its stream's and its container's, is the media's duration, to
// the 1/120 s the file keeps its times in; in its fragments every frame lasts until the next
// one, and the last one a frame of its source's rate.
void expect_file_lasts(const fs::path& file, double duration, double frame_length) {
    constexpr double kTick = 1.0 / 240 + 1e-6;
    EXPECT_NEAR(std::stod(mt::probe_stream_entry(file, "v", "duration")), duration, kTick) << file;
    EXPECT_NEAR(std::stod(mt::probe_format_entry(file, "duration")), duration, kTick) << file;
    const auto times = mt::probe_video_frame_times(file);
    const auto lengths = mt::fragment_sample_durations(file);
    ASSERT_EQ(lengths.size(), times.size()) << file;
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
        EXPECT_NEAR(lengths[i], times[i + 1] - times[i], 1e-6) << "frame " << i << " of " << file;
    EXPECT_NEAR(lengths.back(), frame_length, 1e-6) << file;
}

rt::Task<Finalized> pause_then_finalize(Rig* rig, lc::SessionRequest request) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    EXPECT_TRUE(session.push_video_sample("cam", frame(20.0)));
    session.pause(at(20.5));
    rig->clock.advance(std::chrono::seconds(4));
    EXPECT_TRUE(session.push_video_sample("cam", frame(24.0)));  // paused: counted, dropped
    rig->clock.advance(std::chrono::seconds(6));
    session.resume(at(30.5));
    EXPECT_TRUE(session.push_video_sample("cam", frame(31.0, 1)));  // 10 s paused: 21.0
    EXPECT_TRUE(session.push_video_sample("other", frame(31.0)));   // not recorded: no counter
    const auto counters = session.counters("cam");
    EXPECT_EQ(counters.total, 3u);
    EXPECT_EQ(counters.paused, 1u);
    EXPECT_EQ(session.counters("other").total, 0u);
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, APauseOfTenSecondsMovesLaterSamplesTenSecondsEarlier) {
    Rig rig;
    const auto updates = rig.run(pause_then_finalize(&rig, rig.request({capture_test::camera("cam")})));
    ASSERT_TRUE(updates) << updates.error().detailed();
    // From 20.0 to 21.0, plus a camera frame's 1/30 s.
    EXPECT_NEAR(duration_of(updates, "m-cam"), 1.0 + 1.0 / 30, 1e-6);
    EXPECT_EQ(mt::probe_video_frame_times(rig.file("cam")).size(), 2u);
    // The frame before the pause lasts up to the one after it, the last one a camera frame's
    // 1/30 s.
    expect_file_lasts(rig.file("cam"), duration_of(updates, "m-cam"), 1.0 / 30);
}

// A microphone whose audio reaches the session late: what it captured before the pause comes
// during the pause, what it captured during the pause comes after the resume.
rt::Task<Finalized> late_audio_around_a_pause(Rig* rig, lc::SessionRequest request) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    EXPECT_TRUE(session.push_audio_sample("mic", audio(20.0, 4800)));
    session.pause(at(20.2));
    EXPECT_TRUE(session.push_audio_sample("mic", audio(20.1, 4800)));  // captured before: kept
    session.resume(at(30.2));
    EXPECT_TRUE(session.push_audio_sample("mic", audio(25.0, 4800)));  // captured paused: dropped
    EXPECT_TRUE(session.push_audio_sample("mic", audio(30.2, 4800)));  // 10 s paused: 20.2
    const auto counters = session.counters("mic");
    EXPECT_EQ(counters.total, 4u);
    EXPECT_EQ(counters.paused, 1u);
    EXPECT_EQ(counters.out_of_order, 0u);
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, ASampleIsJudgedByItsCaptureTimeNotByWhenItArrives) {
    Rig rig;
    const auto updates = rig.run(late_audio_around_a_pause(&rig, rig.request({capture_test::microphone("mic")})));
    ASSERT_TRUE(updates) << updates.error().detailed();
    // From 20.0 to 20.3: no pause audio in the file, none of the take's audio lost.
    EXPECT_NEAR(duration_of(updates, "m-mic"), 0.3, 1e-6);
    EXPECT_NEAR(std::stod(mt::probe_format_entry(rig.file("mic"), "duration")), 0.3, 0.01);
}

TEST(CapturePauses, TakesOutThePausesBeforeATimeAndRefusesTimesInsideOne) {
    lc::CapturePauses pauses;
    pauses.pause(at(10));
    pauses.resume(at(12));
    pauses.resume(at(13));  // not paused: nothing
    pauses.pause(at(20));
    struct Case {
        double time;
        std::optional<double> paused;
    };
    for (const auto& [time, paused] : std::vector<Case>{
             {9.5, 0.0}, {10.0, std::nullopt}, {11.9, std::nullopt}, {12.0, 2.0}, {19.9, 2.0}, {20.0, std::nullopt}}) {
        EXPECT_EQ(pauses.paused_before(at(time)), paused) << time;
    }
    pauses.resume(at(25));
    pauses.pause(at(30));
    pauses.pause(at(31));  // already paused: the pause still began at 30
    pauses.resume(at(32));
    for (const auto& [time, paused] :
         std::vector<Case>{{24.0, std::nullopt}, {25.0, 7.0}, {30.5, std::nullopt}, {31.5, std::nullopt}, {32.0, 9.0}}) {
        EXPECT_EQ(pauses.paused_before(at(time)), paused) << time;
    }
}

rt::Task<Finalized> jump_start_then_finalize(Rig* rig, lc::SessionRequest request) {
    lc::LatestFrames latest;
    lc::store_source_entry(latest, "scr", frame(3.0), rig->clock.now());
    auto started = co_await lc::RecordingSession::start(std::move(request), latest, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto offset = co_await rig->media_rx->recv();
    EXPECT_TRUE(offset && offset->offset == 0.0);
    // The screen shows the same picture for 2 s more: the stop adds it as the last frame.
    rig->clock.advance(std::chrono::seconds(2));
    co_return co_await lc::RecordingSession::finalize(std::move(*started), latest, {});
}

TEST(RecordingSession, AScreenStartsFromItsCachedFrameAndEndsWithASyntheticLastSample) {
    Rig rig;
    quenda::testing::LogCapture logs;
    const auto updates = rig.run(jump_start_then_finalize(&rig, rig.request({capture_test::display("scr")})));
    ASSERT_TRUE(updates) << updates.error().detailed();
    EXPECT_NEAR(duration_of(updates, "m-scr"), 2.0 + 1.0 / 60, 1e-6);
    EXPECT_EQ(logs.matching("Jump-starting recorded source scr with cached frame at 3").size(), 1u);
    EXPECT_EQ(logs.matching("Sending synthetic last sample for source scr at 5").size(), 1u);
    // The still picture lasts up to the stop, and its repeat at the stop a screen frame's 1/60
    // s, not the two seconds before it.
    expect_file_lasts(rig.file("scr"), duration_of(updates, "m-scr"), 1.0 / 60);
}

// A screen that changed for a sixth of a second, then stayed still for two before the stop.
rt::Task<Finalized> still_before_the_stop(Rig* rig, lc::SessionRequest request) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    lc::LatestFrames latest;
    for (int i = 0; i < 10; ++i) {
        auto picture = frame(3.0 + i / 60.0, i);
        EXPECT_TRUE((*started)->push_video_sample("scr", picture));
        lc::store_source_entry(latest, "scr", std::move(picture), rig->clock.now());
        rig->clock.advance(std::chrono::microseconds(16'667));
    }
    rig->clock.advance(std::chrono::seconds(2));
    co_return co_await lc::RecordingSession::finalize(std::move(*started), latest, {});
}

TEST(RecordingSession, AScreenStillBeforeTheStopEndsItsFileWhereItsDurationSays) {
    Rig rig;
    const auto updates = rig.run(still_before_the_stop(&rig, rig.request({capture_test::display("scr")})));
    ASSERT_TRUE(updates) << updates.error().detailed();
    // The last frame changed at 3.15 s and was repeated at the stop, two seconds and a frame
    // later.
    EXPECT_NEAR(duration_of(updates, "m-scr"), 9 / 60.0 + 2.0 + 1 / 60.0 + 1.0 / 60, 1e-5);
    EXPECT_EQ(mt::probe_video_frame_times(rig.file("scr")).size(), 11u);
    expect_file_lasts(rig.file("scr"), duration_of(updates, "m-scr"), 1.0 / 60);
}

// A take that begins at 3.02 s over a screen whose cached frame was grabbed at `cached`: a
// picture grabbed at 3.01 s, still queued when the take began, comes after the start, and a
// microphone's sound from 2.99 s to 3.09 s.
rt::Task<Finalized> begin_after_a_cached_frame(Rig* rig, lc::SessionRequest request, double cached) {
    lc::LatestFrames latest;
    lc::store_source_entry(latest, "scr", frame(cached), rig->clock.now());
    request.begins_at = at(3.02);
    auto started = co_await lc::RecordingSession::start(std::move(request), latest, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    EXPECT_TRUE(session.push_video_sample("scr", frame(3.01, 1)));
    EXPECT_TRUE(session.push_audio_sample("mic", audio(2.99, 4800)));
    EXPECT_TRUE(session.push_video_sample("scr", frame(3.04, 2)));
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, AScreensRecentCachedFrameKeepsItsTimeAndTheTakeBeginsWithIt) {
    struct Case {
        double cached;
        std::vector<double> frames;  // the screen file's frame times from its first
        double microphone;           // the microphone file's seconds
    };
    const std::vector<Case> cases{
        // 20 ms before the take (a 60 fps screen's two periods are 33 ms): the take begins with
        // it, and the later picture and the sound from then on are kept.
        {3.0, {0.0, 0.01, 0.04}, 0.09},
        // Two seconds before: a still screen's picture, the first frame at the take's start;
        // the picture from before the start is left out.
        {1.0, {0.0, 0.02}, 0.07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cached at " + std::to_string(c.cached));
        Rig rig;
        const auto updates = rig.run(begin_after_a_cached_frame(
            &rig, rig.request({capture_test::display("scr"), capture_test::microphone("mic")}), c.cached));
        ASSERT_TRUE(updates) << updates.error().detailed();
        const auto times = mt::probe_video_frame_times(rig.file("scr"));
        ASSERT_EQ(times.size(), c.frames.size());
        // The file keeps its frames' times to the nearest 1/120 s.
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(times[i] - times[0], c.frames[i], 1.0 / 240 + 1e-6) << i;
        EXPECT_NEAR(duration_of(updates, "m-mic"), c.microphone, 1e-6);
    }
}

// A take that begins at 3.02 s over a screen whose cached frame was grabbed at `cached`, and a
// microphone whose sound up to 3.02 s the handler took before the take began (10 ms blocks
// from 2.95 s on); its sound from then on comes after the start.
rt::Task<Finalized> begin_after_recent_sound(Rig* rig, lc::SessionRequest request, double cached, Updates* offsets) {
    lc::LatestFrames latest;
    lc::store_source_entry(latest, "scr", frame(cached), rig->clock.now());
    request.begins_at = at(3.02);
    for (int i = 0; i < 7; ++i) request.recent_audio.add("mic", audio(2.95 + i * 0.01, 480));
    auto started = co_await lc::RecordingSession::start(std::move(request), latest, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    EXPECT_TRUE((*started)->push_audio_sample("mic", audio(3.02, 4800)));
    for (int i = 0; i < 2; ++i) {
        auto update = co_await rig->media_rx->recv();
        if (update) offsets->push_back(*update);
    }
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, AMicrophoneBeginsWhereTheTakeDoesWithTheSoundTakenBeforeTheStart) {
    struct Case {
        double cached;
        double microphone;  // the microphone file's seconds
    };
    const std::vector<Case> cases{
        // A recent picture moves the start back to 3.0 s: the sound since then was taken before
        // the take began, and still begins the microphone's recording.
        {3.0, 0.12},
        // An old one leaves it at 3.02 s: the sound before is no part of the take.
        {1.0, 0.10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cached at " + std::to_string(c.cached));
        Rig rig;
        Updates offsets;
        const auto updates = rig.run(begin_after_recent_sound(
            &rig, rig.request({capture_test::display("scr"), capture_test::microphone("mic")}), c.cached, &offsets));
        ASSERT_TRUE(updates) << updates.error().detailed();
        ASSERT_EQ(offsets.size(), 2u);
        for (const auto& update : offsets) EXPECT_NEAR(*update.offset, 0.0, 1e-6) << update.source_id;
        EXPECT_NEAR(duration_of(updates, "m-mic"), c.microphone, 1e-6);
        EXPECT_NEAR(std::stod(mt::probe_format_entry(rig.file("mic"), "duration")), c.microphone, 1e-3);
    }
}

TEST(RecentAudio, KeepsWhatEndsWithinATenthOfASecondOfTheNewestForEachMicrophone) {
    lc::RecentAudio recent;
    EXPECT_TRUE(recent.of("mic").empty());
    // 30 ms blocks: those ending 0, 30, 60 and 90 ms before the newest's end stay.
    for (int i = 0; i < 10; ++i) recent.add("mic", audio(1.0 + i * 0.03, 1440));
    recent.add("other", audio(5.0, 96000));  // two seconds at once, as some sources hand it over
    recent.add("other", audio(7.0, 480));
    std::vector<double> times;
    for (const auto& sample : recent.of("mic")) times.push_back(sample->time().as_seconds());
    ASSERT_EQ(times.size(), 4u);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 1.18 + 0.03 * double(i), 1e-6) << i;
    EXPECT_EQ(recent.of("other").size(), 2u);
}

// A stop at 3.25 s whose microphone hands over the end of the take afterwards, in blocks, and
// whose session is finalised two seconds after the stop.
rt::Task<Finalized> end_then_late_audio(Rig* rig, lc::SessionRequest request) {
    lc::LatestFrames latest;
    lc::store_source_entry(latest, "scr", frame(3.0), rig->clock.now());
    auto started = co_await lc::RecordingSession::start(std::move(request), latest, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    EXPECT_TRUE(session.push_audio_sample("mic", audio(3.0, 4800)));
    rig->clock.advance(std::chrono::milliseconds(250));
    session.end_at(at(3.25));
    EXPECT_FALSE(session.microphones_reached_end());
    EXPECT_TRUE(session.push_audio_sample("mic", audio(3.1, 4800)));
    EXPECT_FALSE(session.microphones_reached_end());
    EXPECT_TRUE(session.push_audio_sample("mic", audio(3.2, 4800)));  // its second half is after the end
    EXPECT_TRUE(session.microphones_reached_end());
    EXPECT_TRUE(session.push_audio_sample("mic", audio(3.3, 4800)));  // after the end: left out
    EXPECT_TRUE(session.push_video_sample("scr", frame(3.3, 1)));     // taken after the end: left out
    rig->clock.advance(std::chrono::seconds(2));
    co_return co_await lc::RecordingSession::finalize(std::move(*started), latest, {});
}

TEST(RecordingSession, ATakeEndsAtItsStopForEverySourceHoweverLateItsAudioComes) {
    Rig rig;
    const auto updates =
        rig.run(end_then_late_audio(&rig, rig.request({capture_test::display("scr"), capture_test::microphone("mic")})));
    ASSERT_TRUE(updates) << updates.error().detailed();
    // The screen's last picture lasts up to the stop, not up to the finalisation.
    EXPECT_NEAR(duration_of(updates, "m-scr"), 0.25 + 1.0 / 60, 1e-6);
    EXPECT_NEAR(duration_of(updates, "m-mic"), 0.25, 1e-6);
    EXPECT_NEAR(std::stod(mt::probe_format_entry(rig.file("mic"), "duration")), 0.25, 0.005);
    EXPECT_EQ(mt::probe_video_frame_times(rig.file("scr")).size(), 2u);
    expect_file_lasts(rig.file("scr"), duration_of(updates, "m-scr"), 1.0 / 60);
}

rt::Task<Finalized> offsets_then_finalize(Rig* rig, lc::SessionRequest request, Updates* offsets) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    EXPECT_TRUE(session.push_video_sample("cam", frame(5.0)));
    EXPECT_TRUE(session.push_video_sample("cam", frame(5.6, 1)));
    EXPECT_TRUE(session.push_video_sample("cam", frame(5.55, 2)));  // earlier than the last: counted
    EXPECT_EQ(session.counters("cam").out_of_order, 1u);
    // No offsets before every source has started.
    EXPECT_FALSE(rig->media_rx->try_recv());
    EXPECT_TRUE(session.push_audio_sample("mic", audio(5.5, 4800)));
    for (int i = 0; i < 2; ++i) {
        auto update = co_await rig->media_rx->recv();
        if (update) offsets->push_back(*update);
    }
    lc::AudioStatsMap stats;
    stats.emplace("mic", store::CaptureMediaAudioStats{-20.0F, 0.5F, -18.0F});
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, std::move(stats));
}

TEST(RecordingSession, OffsetsGoOutWhenTheLastSourceStartsAndDurationsCoverEachSource) {
    Rig rig;
    quenda::testing::LogCapture logs;
    Updates offsets;
    const auto updates = rig.run(offsets_then_finalize(
        &rig, rig.request({capture_test::camera("cam"), capture_test::microphone("mic")}), &offsets));
    ASSERT_EQ(offsets.size(), 2u);
    for (const auto& update : offsets) {
        EXPECT_FALSE(update.duration);
        EXPECT_DOUBLE_EQ(*update.offset, update.source_id == "cam" ? 0.5 : 0.0) << update.source_id;
    }
    EXPECT_EQ(logs.matching("Detected jump in start times for source cam, current 5.55, previous 5.6").size(), 1u);
    ASSERT_TRUE(updates) << updates.error().detailed();
    EXPECT_NEAR(duration_of(updates, "m-mic"), 0.1, 1e-6);
    ASSERT_EQ(updates->size(), 2u);
    EXPECT_FALSE((*updates)[0].audio_stats);
    EXPECT_EQ((*updates)[1].audio_stats, (store::CaptureMediaAudioStats{-20.0F, 0.5F, -18.0F}));
    // Every frame is in the file, the one out of order too.
    EXPECT_EQ(mt::probe_video_frame_times(rig.file("cam")).size(), 3u);
    EXPECT_NEAR(std::stod(mt::probe_format_entry(rig.file("mic"), "duration")), 0.1, 0.01);
}

// Audio whose values can be read only once the test opens its gate: the encode worker that
// reads them is held up the way a starved thread would be. The gate learns when the worker
// is held, so the queue behind it is known to be empty.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    std::promise<void> reached_promise;
    std::future<void> reached = reached_promise.get_future();
    std::once_flag reached_once;
    bool open = false;
    void release() {
        if (!open) promise.set_value();
        open = true;
    }
    // What a sample behind the gate does before its values are read: says it was reached, then
    // waits for the gate to open.
    void pass() {
        std::call_once(reached_once, [this] { reached_promise.set_value(); });
        opened.wait();
    }
    // Opens on leaving the test whatever happened, so no worker stays held.
    ~Gate() { release(); }
};

class GatedAudioSample final : public quenda::sample::NativeAudioSample {
public:
    GatedAudioSample(quenda::sample::AudioSampleRef inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    void prepare() const override { inner_->prepare(); }
    [[nodiscard]] std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
    [[nodiscard]] quenda::sample::ChannelLayout channel_layout() const override { return inner_->channel_layout(); }
    [[nodiscard]] Time time() const override { return inner_->time(); }
    [[nodiscard]] std::uint64_t frame_count() const override { return inner_->frame_count(); }
    [[nodiscard]] std::unique_ptr<quenda::sample::AudioSampleData> data() const override {
        gate_->pass();
        return inner_->data();
    }

private:
    quenda::sample::AudioSampleRef inner_;
    std::shared_ptr<Gate> gate_;  // the worker may still hold the sample when the test is done
};

struct BurstCase {
    const char* name;
    int packets;  // queued behind the held packet
    std::uint64_t skipped;
};

rt::Task<Finalized> burst_behind_a_held_worker(Rig* rig, lc::SessionRequest request, std::shared_ptr<Gate> gate,
                                               BurstCase c) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    EXPECT_TRUE(session.push_audio_sample("mic", std::make_shared<GatedAudioSample>(audio(1.0, 480), gate)));
    // A guard against hanging, not a pause: the worker takes the first packet at once.
    EXPECT_EQ(gate->reached.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    for (int i = 1; i <= c.packets; ++i) EXPECT_TRUE(session.push_audio_sample("mic", audio(1.0 + i * 0.01, 480)));
    const auto counters = session.counters("mic");
    gate->release();
    EXPECT_EQ(counters.total, c.packets + 1u) << c.name;
    EXPECT_EQ(counters.encoder_skipped, c.skipped) << c.name;
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, AMicrophonesBurstBehindAHeldWorkerIsKeptUpToTheQueueAndDroppedBeyondIt) {
    constexpr int kCapacity = int(lc::kAudioWorkerQueueCapacity);
    const BurstCase cases[] = {
        // a late poll: a microphone's whole one-second buffer of 10 ms packets
        {"one second", 100, 0},
        {"a full queue", kCapacity, 0},
        {"beyond the queue", kCapacity + 30, 30},
    };
    for (const auto& c : cases) {
        Rig rig;
        quenda::testing::LogCapture logs;
        auto gate = std::make_shared<Gate>();
        const auto updates =
            rig.run(burst_behind_a_held_worker(&rig, rig.request({capture_test::microphone("mic")}), gate, c));
        ASSERT_TRUE(updates) << c.name << ": " << updates.error().detailed();
        EXPECT_EQ(logs.matching("Skipped audio sample for source mic").size(), c.skipped) << c.name;
        // The reported duration reaches the last packet pushed; the file holds those kept, the
        // dropped ones being the last.
        EXPECT_NEAR(duration_of(updates, "m-mic"), (c.packets + 1) * 0.01, 1e-6) << c.name;
        const double kept = double(c.packets + 1 - int(c.skipped)) * 0.01;
        EXPECT_NEAR(std::stod(mt::probe_format_entry(rig.file("mic"), "duration")), kept, 0.001) << c.name;
    }
}

class GatedVideoSample final : public quenda::sample::NativeVideoSample {
public:
    GatedVideoSample(quenda::sample::VideoSampleRef inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    [[nodiscard]] std::uint32_t width() const override { return inner_->width(); }
    [[nodiscard]] std::uint32_t height() const override { return inner_->height(); }
    [[nodiscard]] Time time() const override { return inner_->time(); }
    [[nodiscard]] std::unique_ptr<quenda::sample::VideoSampleData> data() const override {
        gate_->pass();
        return inner_->data();
    }

private:
    quenda::sample::VideoSampleRef inner_;
    std::shared_ptr<Gate> gate_;
};

// A camera whose worker is held on its first frame while 20 more fill its queue; the take's
// last frame, a second later, finds the queue full.
rt::Task<Finalized> last_frame_behind_a_full_queue(Rig* rig, lc::SessionRequest request, std::shared_ptr<Gate> gate) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    EXPECT_TRUE(session.push_video_sample("cam", std::make_shared<GatedVideoSample>(frame(1.0), gate)));
    // A guard against hanging, not a pause: the worker takes the first frame at once.
    EXPECT_EQ(gate->reached.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 1; i <= int(lc::kWorkerQueueCapacity); ++i)
        EXPECT_TRUE(session.push_video_sample("cam", frame(1.0 + i / 30.0, i)));
    EXPECT_TRUE(session.push_video_sample("cam", frame(2.0 + 20 / 30.0, 21)));
    EXPECT_EQ(session.counters("cam").encoder_skipped, 1u);
    gate->release();
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, ALastFrameAFullQueueSkippedStillEndsTheFile) {
    Rig rig;
    quenda::testing::LogCapture logs;
    auto gate = std::make_shared<Gate>();
    const auto updates = rig.run(last_frame_behind_a_full_queue(&rig, rig.request({capture_test::camera("cam")}), gate));
    ASSERT_TRUE(updates) << updates.error().detailed();
    EXPECT_EQ(logs.matching("Skipped video sample for source cam").size(), 1u);
    EXPECT_NEAR(duration_of(updates, "m-cam"), 1.0 + 20 / 30.0 + 1.0 / 30, 1e-6);
    // The frame the end time counts is the file's last.
    const auto times = mt::probe_video_frame_times(rig.file("cam"));
    ASSERT_EQ(times.size(), 22u);
    EXPECT_NEAR(times.back() - times.front(), 1.0 + 20 / 30.0, 1.0 / 240 + 1e-6);
    expect_file_lasts(rig.file("cam"), duration_of(updates, "m-cam"), 1.0 / 30);
}

// A camera whose worker is held on its first frame while 20 more fill its queue, the second of
// them held as well; a black frame finds the queue full. Once the worker has taken the second
// frame, a white one, the take's last, finds room.
rt::Task<Finalized> frame_skipped_mid_take(Rig* rig, lc::SessionRequest request, std::shared_ptr<Gate> first,
                                           std::shared_ptr<Gate> second) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    EXPECT_TRUE(session.push_video_sample("cam", std::make_shared<GatedVideoSample>(frame(1.0), first)));
    // Guards against hanging, not pauses: the worker takes each held frame at once.
    EXPECT_EQ(first->reached.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(session.push_video_sample("cam", std::make_shared<GatedVideoSample>(frame(1.0 + 1 / 30.0, 1), second)));
    for (int i = 2; i <= int(lc::kWorkerQueueCapacity); ++i)
        EXPECT_TRUE(session.push_video_sample("cam", frame(1.0 + i / 30.0, i)));
    EXPECT_TRUE(session.push_video_sample("cam", mt::solid_video_sample(VideoSampleFormat::BGRA, 64, 48,
                                                                        at(1.0 + 21 / 30.0), 0, 0, 0)));
    EXPECT_EQ(session.counters("cam").encoder_skipped, 1u);
    first->release();
    // The worker has taken the second frame off the queue: there is room for one.
    EXPECT_EQ(second->reached.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(session.push_video_sample("cam", mt::solid_video_sample(VideoSampleFormat::BGRA, 64, 48,
                                                                        at(1.0 + 22 / 30.0), 255, 255, 255)));
    EXPECT_EQ(session.counters("cam").encoder_skipped, 1u);
    second->release();
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, AFrameSkippedMidTakeIsNotSentAfterALaterOne) {
    Rig rig;
    quenda::testing::LogCapture logs;
    auto first = std::make_shared<Gate>();
    auto second = std::make_shared<Gate>();
    const auto updates =
        rig.run(frame_skipped_mid_take(&rig, rig.request({capture_test::camera("cam")}), first, second));
    ASSERT_TRUE(updates) << updates.error().detailed();
    EXPECT_EQ(logs.matching("Skipped video sample for source cam").size(), 1u);
    EXPECT_TRUE(logs.matching("Queueing the skipped last video sample of source cam").empty());
    // The take ends with the white frame, 22/30 s after the first, plus a camera frame.
    EXPECT_NEAR(duration_of(updates, "m-cam"), 22 / 30.0 + 1.0 / 30, 1e-6);
    const auto file = rig.file("cam");
    const auto times = mt::probe_video_frame_times(file);
    ASSERT_FALSE(times.empty());
    // The file ends on the white picture, and holds no frame beyond it.
    EXPECT_GT(mt::probe_frame_luma(file, int(times.size()) - 1), 200.0);
    ASSERT_EQ(times.size(), 22u);
    EXPECT_NEAR(times.back() - times.front(), 22 / 30.0, 1.0 / 240 + 1e-6);
    expect_file_lasts(file, duration_of(updates, "m-cam"), 1.0 / 30);
}

rt::Task<Finalized> finalize_at_once(Rig* rig, lc::SessionRequest request) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, AStopBeforeAnySampleHasNoStartTime) {
    // The camera's encoder cannot finish without a frame, the microphone's can: either way the
    // missing start is what is reported.
    for (const auto& source : {capture_test::camera("cam"), capture_test::microphone("mic")}) {
        Rig rig;
        const auto updates = rig.run(finalize_at_once(&rig, rig.request({source})));
        ASSERT_FALSE(updates) << source->id();
        EXPECT_EQ(updates.error().message(), "Unable to find start time for encoder") << source->id();
    }
}

TEST(RecordingSession, AMissingDestinationFailsTheStart) {
    Rig rig;
    auto request = rig.request({capture_test::camera("cam")});
    request.destination_ids = {};
    const auto updates = rig.run(finalize_at_once(&rig, std::move(request)));
    ASSERT_FALSE(updates);
    EXPECT_EQ(updates.error().message(), "No destination ID for source cam");
    auto missing_path = rig.request({capture_test::camera("cam")});
    missing_path.destination_paths = {};
    const auto second = rig.run(finalize_at_once(&rig, std::move(missing_path)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "No destination path for media ID m-cam");
}

rt::Task<Finalized> cursor_take(Rig* rig, lc::SessionRequest request) {
    const auto screen = request.sources.front();
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    auto& session = **started;
    const auto event = [&](double seconds, float x) {
        return quenda::capture::CursorCaptureEvent{screen, at(seconds), x, 20, 640, 360, 0, 2};
    };
    EXPECT_TRUE(session.push_cursor_event(event(9.0, 1)));  // before the first frame: dropped
    EXPECT_TRUE(session.push_video_sample("scr", frame(10.0)));
    EXPECT_TRUE(session.push_cursor_event(event(12.0, 2)));
    session.pause(at(12.2));
    EXPECT_TRUE(session.push_cursor_event(event(12.5, 3)));  // paused: dropped
    rig->clock.advance(std::chrono::seconds(1));
    session.resume(at(13.2));
    EXPECT_TRUE(session.push_cursor_event(event(14.0, 4)));
    EXPECT_TRUE(session.push_video_sample("scr", frame(14.0, 1)));
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, CursorTimesCountFromTheScreensFirstFrameWithoutPauses) {
    Rig rig;
    const auto updates = rig.run(cursor_take(&rig, rig.request({capture_test::display("scr")}, {"scr"})));
    ASSERT_TRUE(updates) << updates.error().detailed();
    auto file = quenda::cursor_records::File::open_read(rig.cursor_file("scr"));
    ASSERT_TRUE(file);
    auto reader = quenda::cursor_records::CursorFileReader::open(std::move(*file));
    ASSERT_TRUE(reader);
    std::vector<std::pair<float, double>> events;
    for (;;) {
        auto next = reader->next_event();
        ASSERT_TRUE(next);
        if (!*next) break;
        events.emplace_back((*next)->x, static_cast<double>((*next)->time.value) / (*next)->time.timescale);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 2.0F);
    EXPECT_NEAR(events[0].second, 2.0, 1e-9);
    EXPECT_EQ(events[1].first, 4.0F);
    EXPECT_NEAR(events[1].second, 3.0, 1e-9);
}

rt::Task<Finalized> crash_a_worker(Rig* rig, lc::SessionRequest request) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    if (!started) co_return std::unexpected(started.error());
    // A microphone's encoder has no video stream: the worker ends on the sample.
    EXPECT_TRUE((*started)->push_video_sample("mic", frame(1.0)));
    co_return co_await lc::RecordingSession::finalize(std::move(*started), {}, {});
}

TEST(RecordingSession, AnEncoderErrorEndsTheWorkerAndFinalizationReportsWorkerCrashed) {
    Rig rig;
    const auto updates = rig.run(crash_a_worker(&rig, rig.request({capture_test::microphone("mic")})));
    ASSERT_FALSE(updates);
    EXPECT_EQ(updates.error().message(), "Worker crashed");
}

rt::Task<std::unique_ptr<lc::RecordingSession>> started_session(Rig* rig, lc::SessionRequest request) {
    auto started = co_await lc::RecordingSession::start(std::move(request), {}, rig->clock);
    EXPECT_TRUE(started);
    if (!started) co_return nullptr;
    EXPECT_TRUE((*started)->push_video_sample("scr", frame(1.0)));
    co_return std::move(*started);
}

TEST(RecordingSession, ADroppedSessionsWorkersFinishTheirFilesOnTheirOwn) {
    Rig rig;
    quenda::testing::LogCapture logs;
    auto session = rig.run(started_session(&rig, rig.request({capture_test::display("scr"), capture_test::microphone("mic")}, {"scr"})));
    ASSERT_TRUE(session);
    auto threads = session->take_worker_threads();
    session.reset();
    for (auto& thread : threads) EXPECT_TRUE(thread.join());
    constexpr const char* kEncoder = "quenda::service::services::local_capture::record::encoder";
    for (const std::string& id : std::vector<std::string>{"scr", "mic"}) {
        EXPECT_TRUE(logs.contains(Level::Warn, kEncoder,
                                  "Recording session terminated before asking encoder '" + id +
                                      "' to finalize, attempting forced finalization"));
    }
    EXPECT_TRUE(logs.contains(Level::Info, kEncoder, "Encoder 'scr' forced-finalized successfully"));
    // The microphone never had a sample: its encoder cannot finish.
    EXPECT_EQ(logs.matching("Encoder 'mic' forced-finalization failed: ").size(), 1u);
    EXPECT_EQ(mt::probe_video_frame_times(rig.file("scr")).size(), 1u);
}

}  // namespace

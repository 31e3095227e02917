// The transcribe_media body in a real task-worker child (the quenda executable) run through
// the task actor, with a generated speech model and speech spoken by espeak-ng; and the
// sample reader over real AAC audio beside the ffmpeg command line.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/helpers/decoder_sample_source.hpp"
#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/scripted.hpp>
#include "tasks/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>

#include <quenda/vad/testing/speech_fixture.hpp>
#include <quenda/whisper/testing/test_model.hpp>

#include <quenda/log/log.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/async_fd.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace ipc = quenda::ipc;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace actors = quenda::process::main::runtime::actors::task;
namespace helpers = quenda::process::main::runtime::helpers;
using qtask::testing::Driver;
using quenda::testing::children;
using quenda::testing::process_end;

fs::path log_root;

std::string session_log() { return service_rig::session_log(log_root); }

using service_rig::count_of;

// An inotify descriptor watching `paths` for `events`, for a wait on the runtime's reactor.
int watch_paths(const std::vector<fs::path>& paths, std::uint32_t events) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) base::fatal("inotify_init1 failed");
    for (const auto& path : paths)
        if (::inotify_add_watch(fd, path.c_str(), events) < 0) base::fatal("inotify_add_watch failed: " + path.string());
    return fd;
}

// Waits until the watch reports events, then takes them all.
rt::Task<void> next_events(const rt::AsyncFd* watch) {
    auto ready = watch->readable();
    (void)co_await ready;
    char events[4096];
    while (::read(watch->fd(), events, sizeof events) > 0) {
    }
}

// The session's log once it holds `part`: a child's lines come when they come, and each write
// to a log file wakes the wait to look again.
rt::Task<std::string> session_log_with(std::string part) {
    std::vector<fs::path> dirs{log_root};
    for (const auto& entry : fs::recursive_directory_iterator(log_root))
        if (entry.is_directory()) dirs.push_back(entry.path());
    const int fd = watch_paths(dirs, IN_MODIFY | IN_CREATE);
    std::string log = session_log();
    {
        auto watch = rt::AsyncFd::create(fd);
        if (!watch) base::fatal(watch.error().message());
        while (log.find(part) == std::string::npos) {
            auto waiting = next_events(&*watch);
            co_await std::move(waiting);
            log = session_log();
        }
    }
    ::close(fd);
    co_return log;
}

rt::Task<std::optional<float>> next_progress(actors::TaskUpdateReceiver* updates) {
    auto receiving = updates->recv();
    auto next = co_await std::move(receiving);
    if (!next) co_return std::nullopt;
    const auto* update = next->get_if<store::TranscribeMediaTaskUpdate>();
    if (update == nullptr) co_return std::nullopt;
    co_return std::get<store::TranscribeMediaTaskUpdate::Progress>(update->value).percentage;
}

// Speech of a couple of seconds (espeak-ng, half a second of silence each side), the
// generated model and the shipped voice-activity model, shared by the suite.
struct Speech {
    quenda::media_testing::MediaFixtures media;
    fs::path wav;
    fs::path model;
};
Speech* g_speech = nullptr;

class TranscribeMediaTask : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        quenda::tasks::register_task_types();
        g_speech = new Speech();
        auto spoken = quenda::vad::testing::speak("Hello there, this is a test.", g_speech->media.dir());
        ASSERT_TRUE(spoken) << spoken.error().message();
        std::vector<float> samples(8000, 0.0f);
        samples.insert(samples.end(), spoken->begin(), spoken->end());
        samples.resize(samples.size() + 8000, 0.0f);
        g_speech->wav = g_speech->media.float_wav("speech.wav", samples, 16000);
        g_speech->model = g_speech->media.dir() / "model.bin";
        ASSERT_TRUE(quenda::whisper::testing::write_test_model(g_speech->model));
    }
    static void TearDownTestSuite() {
        delete g_speech;
        g_speech = nullptr;
    }

    void SetUp() override {
        workers.start(d);
        handle = &*workers.handle;
    }
    void TearDown() override { workers.stop(d); }

    qtask::SharedTaskRequest request(store::TranscribeMediaTaskArgs args) {
        auto created = d.wait(d.spawn(handle->create_request(std::move(args), qtask::TaskPriority::Low)));
        if (!created) base::fatal(created.error().message());
        return *created;
    }
    store::TranscribeMediaTaskArgs args(fs::path media, fs::path model) const {
        return {"p", std::move(media), std::move(model), QUENDA_VAD_MODEL};
    }
    // The run's failure text (TaskError Other), or a note why there is none.
    static std::string failure(const qtask::TaskExecution& outcome) {
        if (outcome) return "succeeded";
        const auto* error = outcome.error().task_error();
        if (error == nullptr || error->other_message() == nullptr) return "not Other: " + outcome.error().message();
        return *error->other_message();
    }

    Driver d;
    quenda::testing::RealTaskWorkers workers;
    actors::TaskActorHandle* handle = nullptr;
};

TEST_F(TranscribeMediaTask, TranscribesWithProgressBetweenZeroAndOne) {
    const auto r = request(args(g_speech->wav, g_speech->model));
    auto updates = d.wait(d.spawn(handle->subscribe_task_updates(r->id)));
    const auto outcome = d.wait(d.spawn(handle->execute(r)));
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto* result = outcome->get_if<store::TranscribeMediaTaskResult>();
    ASSERT_NE(result, nullptr);
    for (const auto& segment : result->transcription.segments)
        for (const auto& token : segment.tokens) {
            EXPECT_GE(token.start, 0.0);
            EXPECT_LE(token.end, 3.5);
        }
    std::vector<float> fractions;
    for (auto p = d.wait(d.spawn(next_progress(&updates))); p; p = d.wait(d.spawn(next_progress(&updates))))
        fractions.push_back(*p);
    ASSERT_FALSE(fractions.empty());
    for (float f : fractions) {
        EXPECT_GE(f, 0.0f);
        EXPECT_LE(f, 1.0f);
    }
    EXPECT_EQ(fractions.back(), 1.0f);
}

TEST_F(TranscribeMediaTask, EachFailingStepNamesItself) {
    const fs::path garbage = g_speech->media.garbage("noise.mp4");
    const auto undecodable = d.wait(d.spawn(handle->execute(request(args(garbage, g_speech->model)))));
    EXPECT_TRUE(failure(undecodable).starts_with("Failed to create decoder: ")) << failure(undecodable);

    const auto no_model =
        d.wait(d.spawn(handle->execute(request(args(g_speech->wav, g_speech->media.dir() / "missing.bin")))));
    EXPECT_TRUE(failure(no_model).starts_with("Failed to create transcriber: ")) << failure(no_model);
}

// The media file is a named pipe holding the whole speech file, which the worker reads at
// once; its end comes only when the test closes its side, after the cancellation has set the
// abort flag, so the transcriber surely sees the flag, however fast the machine.
TEST_F(TranscribeMediaTask, CancellingWhileTheWorkerRunsEndsCancelled) {
    const fs::path held = g_speech->media.dir() / "held.wav";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    std::ifstream in(g_speech->wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both ends, so that no open waits; room for the whole file, so that one write holds it.
    // Closed however the test ends, so that the worker always gets to the end of the file.
    std::unique_ptr<int, void (*)(int*)> pipe(new int(::open(held.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)),
                                              [](int* fd) {
                                                  if (*fd >= 0) ::close(*fd);
                                                  delete fd;
                                              });
    ASSERT_GE(*pipe, 0);
    ASSERT_GE(::fcntl(*pipe, F_SETPIPE_SZ, 1 << 20), static_cast<int>(bytes.size()));
    ASSERT_EQ(::write(*pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const int opened = watch_paths({held}, IN_OPEN);

    const auto r = request(args(held, g_speech->model));
    auto run = d.spawn(handle->execute(r));
    bool watched = false;
    {
        // The worker opens the media file: the run, and its watcher with it, has started.
        auto watch = rt::AsyncFd::create(opened, d.runtime.handle());
        if (watch) d.runtime.block_on(next_events(&*watch));
        watched = watch.has_value();
    }
    ::close(opened);
    ASSERT_TRUE(watched);
    const auto cancelled = d.wait(d.spawn(handle->cancel(r->id)));
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    const std::string line = "Transcribe media task cancelled, updating abort atomic";
    (void)d.runtime.block_on(session_log_with(line));
    pipe.reset();

    const auto outcome = d.wait(std::move(run));
    ASSERT_FALSE(outcome);
    ASSERT_NE(outcome.error().task_error(), nullptr) << outcome.error().message();
    EXPECT_TRUE(outcome.error().task_error()->is_cancelled()) << outcome.error().message();
    EXPECT_EQ(count_of(d.runtime.block_on(session_log_with(line)), line), 1u);
}

// ------------------------------------------------------------------ the sample reader

std::unique_ptr<quenda::decode::Decoder> open_16k(const fs::path& path) {
    auto decoder = helpers::open_transcription_decoder(path);
    if (!decoder) base::fatal(decoder.error().detailed());
    return std::move(*decoder);
}

// The 32-bit float samples of `ffmpeg -ac 1 -ar 16000 -f f32le`.
std::size_t ffmpeg_sample_count(const fs::path& path) {
    const std::string command = "ffmpeg -v error -i '" + path.string() + "' -ac 1 -ar 16000 -f f32le -";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    std::size_t bytes = 0;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes += n;
    ::pclose(pipe);
    return bytes / sizeof(float);
}

TEST(DecoderSampleSource, ReadsAsManySamplesAsTheCommandLineAndEndsShort) {
    quenda::media_testing::MediaFixtures media;
    const fs::path aac = media.make("tone.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10",
                                                 "-ac", "2", "-c:a", "aac"});
    helpers::DecoderSampleSource source(open_16k(aac));
    std::vector<float> chunk(480000);
    std::size_t total = 0;
    std::vector<std::size_t> reads;
    for (;;) {
        auto n = source.read(chunk);
        ASSERT_TRUE(n) << n.error().detailed();
        reads.push_back(*n);
        total += *n;
        if (*n < chunk.size()) break;
    }
    // Every value the decoder hands out, in full chunks, then the short one.
    auto decoder = open_16k(aac);
    std::size_t decoded = 0;
    for (auto next = decoder->read_sample(); next && *next; next = decoder->read_sample())
        if (const auto* audio = std::get_if<quenda::decode::DecodedAudio>(&**next)) decoded += audio->sample->frame_count();
    EXPECT_EQ(total, decoded);
    // The resampler's last samples included, as the command line gives them.
    const std::size_t expected = ffmpeg_sample_count(aac);
    ASSERT_GT(expected, 150000u);
    EXPECT_NEAR(static_cast<double>(total), static_cast<double>(expected), 1.0) << total << " read, ffmpeg " << expected;
    EXPECT_LT(reads.back(), chunk.size());
    for (std::size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i], chunk.size());
}

// Audio, a video sample between, then a failure.
class FailingDecoder final : public quenda::decode::Decoder {
public:
    base::Status seek(double) override { return {}; }
    base::Result<std::optional<quenda::decode::DecodedSample>> read_sample() override {
        using quenda::decode::DecodedSample;
        switch (step_++) {
            case 0:
            case 2:
                return std::optional<DecodedSample>(quenda::decode::DecodedAudio{std::make_shared<quenda::sample::MemoryAudioSample>(
                    std::vector<float>(300, 0.5f), quenda::sample::ChannelLayout::mono(), 16000, quenda::time::Time{})});
            case 1: return std::optional<DecodedSample>(quenda::decode::DecodedVideo{});
            default: return base::fail("decoding failed", base::Error("corrupt packet"));
        }
    }
    [[nodiscard]] base::Result<double> duration() const override { return 1.0; }
    void log_diagnostics() const override {}

private:
    int step_ = 0;
};

TEST(DecoderSampleSource, ADecoderErrorIsReturnedAtOnce) {
    helpers::DecoderSampleSource source(std::make_unique<FailingDecoder>());
    std::vector<float> chunk(500);
    auto first = source.read(chunk);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 500u);  // the first sample and part of the second, past the video
    auto second = source.read(chunk);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), base::Error("decoding failed", base::Error("corrupt packet")));
}

}  // namespace

int main(int argc, char** argv) {
    // One BLAS thread in the children: on a busy machine spinning BLAS threads slow the tiny
    // model's run down many times over.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    return service_rig::run_test_parent(argc, argv, "transcribe-media-task", log_root);
}

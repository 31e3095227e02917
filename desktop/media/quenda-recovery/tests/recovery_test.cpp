#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/encode/encoder.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/media_testing/samples.hpp>
#include <quenda/recovery/recovery.hpp>
#include <quenda/testing/temp_dir.hpp>

extern char** environ;

namespace quenda::recovery {
namespace {

using media_testing::probe_packet_times;
using media_testing::probe_stream_entry;
using media_testing::probe_video_frame_times;
using sample::VideoSampleFormat;

#define QUENDA_ASSERT_OK(expr)                                            \
    do {                                                                  \
        const auto quenda_status_ = (expr);                               \
        ASSERT_TRUE(quenda_status_) << quenda_status_.error().detailed(); \
    } while (false)

RecoveryArgs args(std::filesystem::path in, std::filesystem::path out) {
    RecoveryArgs a;
    a.input_path = std::move(in);
    a.output_path = std::move(out);
    return a;
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A recording of `frames` NV12 frames `step` seconds apart, left unfinished unless `finish`.
void record(const std::filesystem::path& path, int frames, double step, bool fragmented, bool finish) {
    encode::EncoderOptions o;
    o.path = path;
    o.video = true;
    o.fragmented = fragmented;
    auto e = encode::create_encoder(o);
    ASSERT_TRUE(e) << e.error().detailed();
    for (int i = 0; i < frames; ++i)
        QUENDA_ASSERT_OK((*e)->send_video_sample(media_testing::moving_video_sample(
            VideoSampleFormat::NV12, 96, 64, {static_cast<std::int64_t>(std::llround(i * step * 1000)), 1000}, i)));
    if (finish) QUENDA_ASSERT_OK((*e)->finish());
}

// The duration rule, from what ffprobe reads in the recovered file.
double expected_duration(const std::filesystem::path& recovered, const std::string& type) {
    const auto times = probe_packet_times(recovered, type);
    if (times.empty()) return 0;
    return times.back() + times.back() / static_cast<double>(times.size());
}

// A WAV whose one stream has a format tag that no decoder knows.
std::filesystem::path unknown_codec_wav(media_testing::MediaFixtures& fx) {
    const auto wav = fx.wav({.seconds = 0.2});
    std::string bytes = read_bytes(wav);
    EXPECT_EQ(bytes.substr(12, 4), "fmt ");
    bytes[20] = 0x77;
    bytes[21] = 0x77;
    const auto out = fx.dir() / "unknown_codec.wav";
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out;
}

TEST(Recovery, TheInputMustExistAndNothingIsCreatedOtherwise) {
    quenda::testing::TempDir dir;
    const auto out = dir / "out.mp4";
    const auto r = recover_file(args(dir / "missing.mp4", out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Input file does not exist");
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Recovery, RefusesWhatItCannotRecover) {
    quenda::testing::TempDir dir;
    media_testing::MediaFixtures fx;
    record(dir / "rec.mp4", 5, 0.5, true, true);
    std::filesystem::copy_file(dir / "rec.mp4", dir / "rec.MP4");
    std::filesystem::copy_file(dir / "rec.mp4", dir / "rec.mkv");

    struct Case {
        std::filesystem::path input;
        std::string message;
    };
    const std::vector<Case> cases{
        {dir / "rec.MP4", "Unsupported file type"},
        {dir / "rec.mkv", "Unsupported file type"},
        {fx.h264("mp4", {.width = 64, .height = 64, .seconds = 0.5}), "Expected a single stream, found 2"},
        {fx.make("audio_only.mp4", {"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "aac"}), "No video stream found"},
        {unknown_codec_wav(fx), "No audio stream found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.filename().string());
        const auto out = dir / ("out_" + c.input.filename().string());
        const auto r = recover_file(args(c.input, out));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        // The output was opened before the input was judged.
        EXPECT_TRUE(std::filesystem::exists(out));
    }
}

TEST(Recovery, AFinishedRecordingOfThreeHundredFramesLastsTenSeconds) {
    quenda::testing::TempDir dir;
    record(dir / "rec.mp4", 300, 1.0 / 30, true, true);
    const auto r = recover_file(args(dir / "rec.mp4", dir / "out.mp4"));
    ASSERT_TRUE(r) << r.error().detailed();
    // The muxer counts in 1/15360 s: the last frame at 153088 is 9.9667 s, and 300 frames
    // make it 9.9667 + 9.9667 / 300.
    EXPECT_EQ(probe_stream_entry(dir / "rec.mp4", "v", "time_base"), "1/15360");
    EXPECT_NEAR(*r, 153088.0 / 15360 * (1 + 1.0 / 300), 1e-9);
    EXPECT_EQ(probe_video_frame_times(dir / "out.mp4").size(), 300u);
}

TEST(Recovery, AFragmentedRecordingCutInHalfKeepsWhatWasWhole) {
    quenda::testing::TempDir dir;
    media_testing::MediaFixtures fx;
    record(dir / "rec.mp4", 120, 1.0 / 30, true, true);
    const auto cut = fx.truncated(dir / "rec.mp4", 0.5);
    const auto out = dir / "recovered.mp4";
    const auto r = recover_file(args(cut, out));
    ASSERT_TRUE(r) << r.error().detailed();

    // An ordinary file now: its index at the end, no fragments.
    const auto frames = probe_video_frame_times(out);
    EXPECT_GT(frames.size(), 20u);
    EXPECT_LT(frames.size(), 120u);
    EXPECT_FALSE(media_testing::ffprobe({"-show_entries", "format=format_name", out.string()}).empty());
    EXPECT_NEAR(*r, expected_duration(out, "v"), 1e-4);
    // Every frame that was copied decodes.
    const auto decoded = media_testing::ffprobe(
        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
         "csv=p=0", out.string()});
    EXPECT_EQ(std::stoul(decoded), frames.size());
}

// Killed before its first fragment: only the empty index was written, and a copy of it
// would be a file without a single picture.
TEST(Recovery, ARecordingCutBeforeItsFirstFragmentIsNotRecovered) {
    quenda::testing::TempDir dir;
    record(dir / "rec.mp4", 30, 1.0 / 30, true, true);
    std::string bytes = read_bytes(dir / "rec.mp4");
    const auto moof = bytes.find("moof");
    ASSERT_NE(moof, std::string::npos);
    bytes.resize(moof + 16);
    const auto cut = dir / "cut.mp4";
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    const auto r = recover_file(args(cut, dir / "out.mp4"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No packets found");
}

TEST(Recovery, AnUnfinishedWavIsCompleted) {
    quenda::testing::TempDir dir;
    const auto path = dir / "mic.wav";
    {
        encode::EncoderOptions o;
        o.path = path;
        o.audio = encode::AudioCodec::Wav;
        o.fragmented = true;
        auto e = encode::create_encoder(o);
        ASSERT_TRUE(e);
        for (std::int64_t i = 0; i < 150; ++i)
            QUENDA_ASSERT_OK((*e)->send_audio_sample(
                media_testing::audio_sample(std::vector<float>(480, 0.25f), 1, 48000, {i * 480, 48000})));
        // Dropped without finish: the header's sizes were never written.
    }
    const auto out = dir / "recovered.wav";
    const auto r = recover_file(args(path, out));
    ASSERT_TRUE(r) << r.error().detailed();
    EXPECT_EQ(probe_stream_entry(out, "a", "codec_name,sample_rate,channels"), "pcm_f32le,48000,1");
    // The demuxer reads an unfinished WAV in blocks of 4096 bytes and marks the short last
    // one as damaged; the copy stops before it.
    const double seconds = std::stod(media_testing::probe_format_entry(out, "duration"));
    EXPECT_LE(seconds, 1.5);
    EXPECT_GT(seconds, 1.5 - 1024.0 / 48000);
    EXPECT_NEAR(*r, expected_duration(out, "a"), 1e-9);
}

TEST(Recovery, ProgressIsPacedByTheClockAndNeverStopsTheCopy) {
    quenda::testing::TempDir dir;
    record(dir / "plain.mp4", 60, 1.0 / 30, false, true);

    // A clock that moves a second per reading: a value for every packet after the first.
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<float> values;
    RecoveryArgs a = args(dir / "plain.mp4", dir / "out.mp4");
    a.clock = [&] { return now += std::chrono::seconds(1); };
    a.progress = [&](float v) -> base::Status {
        values.push_back(v);
        return base::fail("no receiver");
    };
    ASSERT_TRUE(recover_file(std::move(a)));
    // Packets come in decoding order, so the values follow the presentation times up and down.
    ASSERT_EQ(values.size(), 60u);
    for (const float v : values) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    EXPECT_GT(*std::max_element(values.begin(), values.end()), 0.95f);

    // A clock that stands still: the copy ends within half a second and reports nothing.
    values.clear();
    RecoveryArgs still = args(dir / "plain.mp4", dir / "out2.mp4");
    still.clock = [] { return std::chrono::steady_clock::time_point{}; };
    still.progress = [&](float v) -> base::Status {
        values.push_back(v);
        return {};
    };
    ASSERT_TRUE(recover_file(std::move(still)));
    EXPECT_TRUE(values.empty());
}

// The child process of the crash test, with its standard input and output as pipes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
    }

    // Asks for one frame and returns the child's answer (empty when it has gone).
    std::string next() {
        std::fputs("frame\n", to_);
        std::fflush(to_);
        char line[64];
        if (!std::fgets(line, sizeof line, from_)) return {};
        std::string s(line);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    int kill_and_wait() {
        ::kill(pid_, SIGKILL);
        return wait();
    }

private:
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

TEST(Recovery, ARecordingKilledMidwayKeepsEveryFrameUpToTheLastKeyFrame) {
    quenda::testing::TempDir dir;
    const auto path = dir / "screen.mp4";
    Child child({QUENDA_ENCODE_CHILD, path.string()});
    std::string answer;
    for (int i = 0; i < 100 && answer != "29.5"; ++i) {
        answer = child.next();
        ASSERT_FALSE(answer.empty()) << "the child stopped";
    }
    ASSERT_EQ(answer, "29.5");
    const int status = child.kill_and_wait();
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto out = dir / "recovered.mp4";
    const auto r = recover_file(args(path, out));
    ASSERT_TRUE(r) << r.error().detailed();
    // Key frames every 2 s: the fragment that began at 28 s was still being written.
    const auto frames = probe_video_frame_times(out);
    ASSERT_EQ(frames.size(), 56u);
    EXPECT_DOUBLE_EQ(frames.back(), 27.5);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_NEAR(frames[i], 0.5 * static_cast<double>(i), 1e-6);
    EXPECT_NEAR(*r, 27.5 + 27.5 / 56, 1e-6);
}

}  // namespace
}  // namespace quenda::recovery

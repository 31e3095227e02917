// The countdown sounds: the embedded clips and their reader, the playback worker over a null
// device the test pumps, the actor on a runtime, and the settings reactions.

#include <quenda/app_testing/actor_fixture.hpp>
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"
#include "process/main/runtime/actors/sound_effect/wav.hpp"

#include <quenda/audio_output/null_host.hpp>
#include <quenda/audio_sink/output_resampler.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quenda::process::main::runtime::actors::sound_effect {
namespace {

using namespace std::chrono_literals;
namespace ao = quenda::audio_output;
using log::Level;
using store::CountdownSound;
namespace K = store::variants::CommandKind;

// ---------------------------------------------------------------- clips and reader

std::vector<float> clip(CountdownSound sound) {
    // The failure is recorded without stopping the test, since a function that returns a value
    // can't use the ASSERT macros. The caller then goes on with an empty clip.
    auto decoded = decode_wav(sound_bytes(sound));
    if (!decoded) ADD_FAILURE() << decoded.error().message();
    return decoded ? decoded->samples : std::vector<float>{};
}

// What one embedded clip must look like: the size of the whole file, the number of mono samples in
// it, and the height and zero-based position of its loudest sample.
struct ClipCase {
    CountdownSound sound;
    std::size_t bytes;
    std::size_t frames;
    float peak;
    std::size_t peak_frame;
};

// The sizes agree with each other: Beep's 4872 frames of 4 bytes make 19488 bytes of samples, and
// its headers and other chunks add 324 to reach 19812. Sticks has 7574 * 4 = 30296 bytes of
// samples and 80 bytes around them, 30376 in all.
TEST(CountdownClips, DecodeToTheirLengthsAndPeaks) {
    for (const ClipCase& c : {ClipCase{CountdownSound::Beep, 19812, 4872, 0.312F, 322},
                              ClipCase{CountdownSound::Sticks, 30376, 7574, 0.598F, 393}}) {
        SCOPED_TRACE(describe_sound(c.sound));
        EXPECT_EQ(sound_bytes(c.sound).size(), c.bytes);
        auto decoded = decode_wav(sound_bytes(c.sound));
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->sample_rate, 44100u);
        ASSERT_EQ(decoded->samples.size(), c.frames);
        // Samples swing both ways around zero, so loudness is compared by magnitude. Of equally
        // loud samples max_element returns the first, which makes the expected frame unambiguous.
        // The length assertion above has already ruled out an empty range, so the iterator can be
        // dereferenced.
        const auto loudest = std::max_element(decoded->samples.begin(), decoded->samples.end(),
                                              [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_EQ(static_cast<std::size_t>(loudest - decoded->samples.begin()), c.peak_frame);
        EXPECT_FLOAT_EQ(std::fabs(*loudest), c.peak);
    }
}

// Reads four bytes as a little-endian number, from the highest byte down: 10 00 00 00 in hex gives
// 16. It does no bounds check, so the caller must know that at + 4 lies within the bytes.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// The chunks of each clip in order, with the fields a player reads from them.
TEST(CountdownClips, CarryTheirChunksInOrder) {
    using Chunks = std::vector<std::pair<std::string, std::uint32_t>>;
    // With 8 bytes of header per chunk and 12 bytes in front, these sizes account for the whole
    // file. For Sticks that is 12 + 24 + 12 + 24 + 30304 = 30376.
    const Chunks beep{{"fmt ", 16}, {"fact", 4}, {"PEAK", 16}, {"data", 19488}, {"LIST", 114}, {"id3 ", 114}};
    const Chunks sticks{{"fmt ", 16}, {"fact", 4}, {"PEAK", 16}, {"data", 30296}};
    for (const auto& [sound, expected, frames, peak_frame] :
         {std::tuple{CountdownSound::Beep, beep, 4872u, 322u}, std::tuple{CountdownSound::Sticks, sticks, 7574u, 393u}}) {
        SCOPED_TRACE(describe_sound(sound));
        const auto bytes = sound_bytes(sound);
        ASSERT_GE(bytes.size(), 12u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 4), "RIFF");
        // The RIFF size leaves out its own 8 bytes of id and length, so Beep's 19812 bytes must
        // store 19804.
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        Chunks found;
        // Chunks start after the 12 bytes of "RIFF", size and "WAVE". The condition asks for a
        // full 8-byte chunk header, so the id and the size can be read without passing the end.
        for (std::size_t at = 12; at + 8 <= bytes.size();) {
            const std::string id(reinterpret_cast<const char*>(bytes.data() + at), 4);
            const std::uint32_t size = le32(bytes, at + 4);
            found.emplace_back(id, size);
            if (id == "fmt ") {
                // One 32-bit read covers two 16-bit fields here: the format tag in the low half
                // and the channel count in the high half. The block align and bits below are
                // checked the same way, packed into one number.
                EXPECT_EQ(le32(bytes, at + 8) & 0xffff, 3u);  // IEEE float
                EXPECT_EQ(le32(bytes, at + 8) >> 16, 1u);  // one channel
                EXPECT_EQ(le32(bytes, at + 12), 44100u);  // rate
                EXPECT_EQ(le32(bytes, at + 16), 176400u);  // bytes per second
                EXPECT_EQ(le32(bytes, at + 20), 4u | 32u << 16);  // block align, bits
            }
            if (id == "fact") {
                // For these mono clips the frame count must equal the data size divided by 4, so a
                // player that trusts this field stops at the right sample.
                EXPECT_EQ(le32(bytes, at + 8), frames);
            }
            if (id == "PEAK") {
                // The chunk's body begins with a version and a timestamp, then holds a value and a
                // position for the one channel. The position is the fourth word, 8 + 12 = 20 bytes
                // from the chunk's start.
                EXPECT_EQ(le32(bytes, at + 20), peak_frame);
            }
            // RIFF pads a chunk of odd size with one byte that its size doesn't count, so a 3-byte
            // chunk takes 8 + 3 + 1 = 12 bytes. The chunks listed above all have even sizes.
            at += 8 + size + size % 2;
        }
        EXPECT_EQ(found, expected);
    }
}

// The inverse of le32: the lowest byte goes first, so 44100, which is AC44 in hex, is appended as
// 44 AC 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The defaults describe a file the reader accepts, 32-bit float and mono with samples, so a test
// names just the one field it wants to break.
struct WavShape {
    std::uint16_t format = 3;
    std::uint16_t channels = 1;
    bool data = true;
    std::size_t cut = 0;  // bytes taken off the end
};

// A small WAV of 8 frames shaped as asked, with an unknown chunk before the samples.
std::vector<std::uint8_t> wav(const WavShape& shape) {
    // The four zeros after "RIFF" hold the place of the file's size, which is filled in at the end
    // when the length is known.
    std::vector<std::uint8_t> out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};
    // The format and the channel count are written as a low byte followed by a fixed zero, so the
    // shape can carry values up to 255.
    out.insert(out.end(), {static_cast<std::uint8_t>(shape.format), 0, static_cast<std::uint8_t>(shape.channels), 0});
    put_u32(out, 44100);
    put_u32(out, 44100 * 4u * shape.channels);
    out.insert(out.end(), {static_cast<std::uint8_t>(4 * shape.channels), 0, 32, 0});
    // The unknown chunk has an odd size, 3 bytes and a pad byte. A reader that skips just the
    // stated size would land one byte early and miss the chunk after it.
    out.insert(out.end(), {'j', 'u', 'n', 'k', 3, 0, 0, 0, 1, 2, 3, 0});
    if (shape.data) {
        out.insert(out.end(), {'d', 'a', 't', 'a'});
        put_u32(out, 8 * 4);
        for (int i = 0; i < 8; ++i) {
            // Steps of one eighth from 0 to 0.875 are exact in binary floating point, so they
            // survive the round trip through bytes unchanged.
            const float value = 0.125F * static_cast<float>(i);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            put_u32(out, bits);
        }
    }
    // The cut comes after the data chunk's size was written and before the RIFF size is. With a
    // cut of 5 the full 88 bytes become 83 and the RIFF size is 75, which is consistent, while the
    // data chunk still claims 32 bytes and has 27. That leaves the chunk as the one fault to
    // report.
    out.resize(out.size() - shape.cut);
    const auto riff = static_cast<std::uint32_t>(out.size() - 8);
    std::memcpy(out.data() + 4, &riff, sizeof riff);
    return out;
}

// Finding 0.875 in the last place shows that the reader stepped over the odd-sized chunk with its
// pad byte and read all eight samples from the right offset.
TEST(CountdownClips, ReaderSkipsUnknownChunks) {
    auto decoded = decode_wav(wav({}));
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->samples.size(), 8u);
    EXPECT_FLOAT_EQ(decoded->samples[7], 0.875F);
}

TEST(CountdownClips, ReaderErrorsNameTheFault) {
    struct Case {
        const char* name;
        WavShape shape;
        const char* error;
    };
    // Each shape differs from the accepted file in one field, so the message can come from no
    // other fault. The texts are compared whole, with the offending value in them.
    for (const Case& c : {Case{"data chunk cut short", {.cut = 5}, "chunk \"data\" runs past the end of the file"},
                          Case{"integer samples", {.format = 1}, "unsupported sample format: format tag 1, 32 bits"},
                          Case{"two channels", {.channels = 2}, "unsupported channel count: 2"},
                          Case{"no data chunk", {.data = false}, "no \"data\" chunk"}}) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_wav(wav(c.shape));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), c.error);
    }
}

// ---------------------------------------------------------------- the worker on a null device

std::shared_ptr<ao::NullHost> null_host(bool with_device = true) {
    // A host with an empty device list and no default device, for the path where no stream can be
    // opened.
    if (!with_device) return std::make_shared<ao::NullHost>(std::vector<ao::NullDeviceSpec>{}, std::nullopt);
    // The device takes mono float samples at 44,100 Hz and nothing else, which is the clips' own
    // format. Rendered output can therefore be compared with a decoded clip frame by frame.
    const ao::SupportedStreamConfigRange mono{
        1, 44100, 44100, {ao::SupportedBufferSize::Range{0, 4294967295U}}, ao::SampleFormat::F32, 5ms};
    return std::make_shared<ao::NullHost>(std::vector{ao::NullDeviceSpec{"Speakers", true, std::vector{mono}}}, 0);
}

// The bytes are copied rather than reinterpreted, which avoids alignment and aliasing trouble. A
// trailing part of a sample is dropped by the division.
std::vector<float> floats(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// A countdown's worker on a thread of its own, over a null device, on a manual clock.
struct Countdown {
    // The thread starts in the constructor's body, when the members it uses exist. It keeps a
    // pointer to this object for the callback and the done flag, so a Countdown must stay where it
    // was built. The receiver moves to the worker, and the one sender stays in ticks, which lets a
    // test end the countdown by resetting it.
    explicit Countdown(std::shared_ptr<ao::NullHost> device = null_host(),
                       CountdownSound sound = CountdownSound::Sticks)
        : host(std::move(device)) {
        auto [sender, receiver] = rt::mpsc::channel<Tick>(kTickCapacity);
        ticks.emplace(std::move(sender));
        PlaybackSettings settings{host, clock, [this] { added.release(); }};
        worker = std::thread([this, receiver = std::move(receiver), sound, settings = std::move(settings)]() mutable {
            play_countdown(std::move(receiver), sound_bytes(sound), settings);
            done = true;
        });
    }
    // Dropping the sender tells the worker that no more ticks will come, but it then lingers on
    // the manual clock. The clock is advanced again at each poll because an advance made before
    // the worker has armed its timer would not count towards it. A test that has already joined
    // the worker leaves nothing to do here.
    ~Countdown() {
        ticks.reset();
        if (!worker.joinable()) return;
        if (!testing::eventually([&] {
                clock.advance(kLinger);
                return done.load();
            })) {
            ADD_FAILURE() << "the countdown's worker never ended once its ticks were gone";
            std::abort();  // joining would hang, and the worker still uses this object
        }
        worker.join();
    }

    // A tick, and the wait until its sound is in the mix.
    void tick() {
        // The assertions return from this helper and not from the test that called it, which goes
        // on with the failure recorded. Waiting for the semaphore matters because a pump made
        // right after the send could render a block before the worker has taken the tick.
        ASSERT_TRUE(ticks->blocking_send(Tick{}));
        ASSERT_TRUE(added.try_acquire_for(testing::kWaitLimit)) << "the tick's sound never reached the mix";
    }
    // The stream the worker opened on the null device; none when it never opens one.
    std::optional<ao::NullRenderer> renderer() {
        std::optional<ao::NullRenderer> made;
        // The worker opens its stream on its own thread at a moment of its choosing, so the lookup
        // is repeated. The predicate keeps the renderer it found as well as testing for it.
        EXPECT_TRUE(testing::eventually([&] { return (made = host->renderer(0)).has_value(); }))
            << "the worker never opened a stream on the null device";
        return made;
    }

    std::shared_ptr<ao::NullHost> host;
    // The worker gets this clock through its settings, so advancing it here is what makes the
    // linger pass. No real time is spent on it.
    rt::ManualClock clock;
    // Released by the worker's callback when a sound has joined the mix and taken back once by
    // each tick() call, so a leftover release can't satisfy a later tick.
    std::counting_semaphore<kTickCapacity> added{0};
    std::optional<TickSender> ticks;
    // Set by the worker's thread and polled from the destructor, hence atomic. It turns true after
    // play_countdown has returned, when a join can no longer block for long.
    std::atomic<bool> done{false};
    std::thread worker;
};

// The expected output at one frame when copies of the sound begin at the given frames. With starts
// 100 and 600, frame 700 is sound[600] + sound[100]. The sum is clamped to full scale, so two
// peaks of 0.598 on top of each other give 1.0 and not 1.196. Testing frame >= start first keeps
// the unsigned subtraction from wrapping.
float mixed(const std::vector<float>& sound, std::size_t frame, std::initializer_list<std::size_t> starts) {
    float sum = 0;
    for (const std::size_t start : starts)
        if (frame >= start && frame - start < sound.size()) sum += sound[frame - start];
    return std::clamp(sum, -1.0F, 1.0F);
}

// Where the sound first starts in the output: its first audible frame, moved back by the
// silence the clip itself begins with.
std::size_t start_of(const std::vector<float>& output, const std::vector<float>& sound) {
    // If the clip begins with 3 silent frames and the output is first audible at frame 515, the
    // sound started at 512. A silent output yields a position near or at its end, which the
    // callers' checks on the start then reject.
    auto audible = [](float v) { return v != 0.0F; };
    const auto heard = std::find_if(output.begin(), output.end(), audible) - output.begin();
    const auto lead = std::find_if(sound.begin(), sound.end(), audible) - sound.begin();
    return static_cast<std::size_t>(heard - lead);
}

// The test decides when blocks are rendered, so it knows how much output existed when the second
// tick was sent. It then looks for the one shift of the clip that explains all the output.
TEST(SoundEffectWorker, ASecondTickOverlapsTheFirstSound) {
    const auto sticks = clip(CountdownSound::Sticks);
    constexpr std::size_t kBlock = audio_sink::kBlockFrames;
    Countdown countdown;
    auto renderer = countdown.renderer();
    ASSERT_TRUE(renderer);
    countdown.tick();
    ASSERT_TRUE(renderer->pump(2 * kBlock));
    // The output is counted in bytes, and with one channel a float is a frame, so this is the
    // frame at which the second tick is sent.
    const std::size_t second_tick = renderer->output().size() / sizeof(float);
    countdown.tick();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(renderer->pump(kBlock));

    const auto output = floats(renderer->output());
    const std::size_t first = start_of(output, sticks);
    EXPECT_LE(first, kBlock);
    // The second copy begins within one block of its tick, and the output is the sum.
    std::optional<std::size_t> second;
    // The exact frame where the second sound joins depends on where the worker is in its block, so
    // each start from the tick to one block later is tried. A candidate counts if it predicts the
    // whole output, including the silence around the sounds, and the first that does is kept.
    for (std::size_t at = second_tick; at <= second_tick + kBlock && !second; ++at) {
        bool matches = true;
        for (std::size_t f = 0; f < output.size() && matches; ++f)
            matches = std::fabs(output[f] - mixed(sticks, f, {first, at})) < 1e-6F;
        if (matches) second = at;
    }
    ASSERT_TRUE(second) << "the output is not the clip plus the clip shifted";
    EXPECT_LT(*second, first + sticks.size());  // the copies really overlap
}

// Checks both sides of the deadline: one millisecond before it the stream still renders, and at
// the deadline the worker closes it and ends.
TEST(SoundEffectWorker, StaysOpenOneSecondAfterTheLastTickSender) {
    Countdown countdown;
    auto renderer = countdown.renderer();
    ASSERT_TRUE(renderer);
    countdown.tick();
    countdown.ticks.reset();
    // The worker must have armed its linger timer before the clock moves. Otherwise the deadline
    // would be counted from the later time, and the final advance would not reach it.
    countdown.clock.wait_for_armed_timers(1);
    countdown.clock.advance(kLinger - 1ms);
    EXPECT_TRUE(renderer->pump(256));
    countdown.clock.advance(1ms);
    // Joining first makes sure the worker has finished with the stream before the next pump, which
    // must fail. The destructor then finds nothing left to join.
    countdown.worker.join();
    EXPECT_FALSE(renderer->pump(256));
}

TEST(SoundEffectWorker, NoDefaultDeviceEndsTheCountdown) {
    testing::LogCapture logs;
    auto [sender, receiver] = rt::mpsc::channel<Tick>(kTickCapacity);
    // The worker's function runs on the test's own thread here. It has to return by itself
    // although a sender is still alive, or the test would hang.
    play_countdown(std::move(receiver), sound_bytes(CountdownSound::Beep), {null_host(false)});
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget,
                              "Failed to create audio stream: Default output device is not available"));
    // The receiver went into the call and is gone with it. A sender learns that the countdown is
    // over from its failing ticks.
    EXPECT_FALSE(sender.try_send(Tick{}));
}

TEST(SoundEffectWorker, AnUndecodableClipEndsTheCountdown) {
    testing::LogCapture logs;
    auto [sender, receiver] = rt::mpsc::channel<Tick>(kTickCapacity);
    // A tick is already waiting when the worker starts, which shows that a pending tick doesn't
    // keep a countdown alive whose clip can't be decoded.
    ASSERT_TRUE(sender.try_send(Tick{}));
    const auto broken = wav({.channels = 2});
    play_countdown(std::move(receiver), broken, {null_host()});
    EXPECT_TRUE(logs.contains(Level::Error, kLogTarget, "Failed to decode sound effect: unsupported channel count: 2"));
    EXPECT_FALSE(sender.try_send(Tick{}));
}

// ---------------------------------------------------------------- the actor on a runtime

struct ActorRun {
    // Two worker threads let the actor run while the test's thread waits on the semaphore or polls
    // outside block_on. The runtime and the actor share the test's manual clock, so one advance
    // reaches both.
    ActorRun() {
        rt::RuntimeOptions options;
        options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
        options.worker_threads = 2;
        options.clock = clock;
        auto built = rt::Runtime::build(std::move(options));
        if (!built) ADD_FAILURE() << "no runtime";
        runtime.emplace(std::move(*built));
    }

    // The spawn is wrapped in a coroutine so that block_on runs it on the runtime. The stored
    // handle is the one that keeps the actor's request channel open.
    rt::Task<void> start() {
        handle = spawn_sound_effect_actor({host, clock, [this] { added.release(); }});
        co_return;
    }

    std::shared_ptr<ao::NullHost> host = null_host();
    rt::ManualClock clock;
    std::counting_semaphore<kTickCapacity> added{0};
    std::optional<SoundEffectActorHandle> handle;
    // Members are destroyed in reverse order, so the runtime goes first, while the semaphore, the
    // clock and the host used by its actor still exist.
    std::optional<rt::Runtime> runtime;
};

// This and the two wrappers below take their arguments by value, so the coroutine's frame owns
// them until the reply arrives. The copies go with the task and don't hold a channel open after
// the test has dropped its own end.
rt::Task<base::Result<TickSender>> start_countdown(SoundEffectActorHandle handle) {
    auto starting = handle.start_countdown_sound();
    co_return co_await std::move(starting);
}

// An empty sound is a real choice, meaning that countdowns make no sound. It doesn't mean that the
// setting is left as it was.
rt::Task<base::Status> update(SoundEffectActorHandle handle, std::optional<CountdownSound> sound) {
    auto updating = handle.update_countdown_sound(sound);
    co_return co_await std::move(updating);
}

rt::Task<base::Status> tick(TickSender ticks) {
    auto sending = send_countdown_tick(ticks);
    co_return co_await std::move(sending);
}

// Sends one tick and waits until the worker has its sound in the mix, then renders it whole.
std::vector<float> play_one(ActorRun& run, const TickSender& ticks) {
    auto sent = run.runtime->block_on(tick(ticks));
    EXPECT_TRUE(sent);
    // Rendering must wait for the sound to join the mix. Pumping earlier would spend the ten
    // blocks below on silence. The empty result of a failed wait makes the caller's length check
    // fail too.
    if (!run.added.try_acquire_for(testing::kWaitLimit)) {
        ADD_FAILURE() << "the tick's sound never reached the mix";
        return {};
    }
    std::optional<ao::NullRenderer> renderer;
    if (!testing::eventually([&] { return (renderer = run.host->renderer(0)).has_value(); })) {
        ADD_FAILURE() << "the actor's worker never opened a stream on the null device";
        return {};
    }
    for (int i = 0; i < 10; ++i) renderer->pump(audio_sink::kBlockFrames);
    return floats(renderer->output());
}

// No sound is chosen before the countdown starts, so this covers the default as well. The change
// to Beep is answered before the tick is sent, yet the tick must still play Sticks.
TEST(SoundEffectActor, PlaysSticksUntilToldOtherwiseAndKeepsACountdownsSound) {
    ActorRun run;
    run.runtime->block_on(run.start());
    auto ticks = run.runtime->block_on(start_countdown(*run.handle));
    ASSERT_TRUE(ticks);
    // Chosen during the countdown: the running countdown keeps its sound.
    ASSERT_TRUE(run.runtime->block_on(update(*run.handle, CountdownSound::Beep)));
    const auto output = play_one(run, *ticks);
    const auto sticks = clip(CountdownSound::Sticks);
    const std::size_t start = start_of(output, sticks);
    // Makes sure the whole clip fits in what was rendered. The comparison below then covers the
    // silence before it, the clip itself and the silence after it.
    ASSERT_LT(start + sticks.size(), output.size());
    for (std::size_t f = 0; f < output.size(); ++f) ASSERT_NEAR(output[f], mixed(sticks, f, {start}), 1e-6F) << f;
    // Moving the sender into an optional lets the test destroy it before the scope ends. The
    // worker then arms its linger timer, and the advance lets it finish before the runtime is torn
    // down.
    std::optional<TickSender> last(std::move(*ticks));
    last.reset();
    run.clock.wait_for_armed_timers(1);
    run.clock.advance(kLinger);
}

TEST(SoundEffectActor, NoSoundChosenSkipsTheCountdown) {
    testing::LogCapture logs;
    ActorRun run;
    run.runtime->block_on(run.start());
    ASSERT_TRUE(run.runtime->block_on(update(*run.handle, std::nullopt)));
    auto ticks = run.runtime->block_on(start_countdown(*run.handle));
    // Having no sound is not an error for the caller: the start succeeds and hands out a sender.
    // The skip shows later, when that sender's channel closes.
    ASSERT_TRUE(ticks);
    // A tick sent before the actor has dropped the receiver is taken and discarded; once it
    // is dropped, ticks fail.
    (void)run.runtime->block_on(tick(*ticks));
    ASSERT_TRUE(testing::eventually([&] { return ticks->is_closed(); })) << "the actor never dropped the ticks' receiver";
    auto late = run.runtime->block_on(tick(*ticks));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "channel closed");
    EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, "Updating countdown sound to None"));
    EXPECT_TRUE(logs.contains(Level::Debug, kLogTarget, "No countdown sound selected, skipping"));
    // The skipped countdown never opened a stream, so the device has nothing to render.
    EXPECT_FALSE(run.host->renderer(0));
}

TEST(SoundEffectActor, EndsWhenEveryHandleIsGone) {
    // Declared before the run, so the capture outlives the runtime and still hears what the actor
    // logs while it stops.
    testing::LogCapture logs;
    ActorRun run;
    run.runtime->block_on(run.start());
    run.handle.reset();
    EXPECT_TRUE(testing::eventually(
        [&] { return logs.contains(Level::Debug, kLogTarget, "Sound effect actor request channel closed"); }))
        << "the actor never logged the end of its request channel";
}

// ---------------------------------------------------------------- the settings reactions

// The real command actor whose context holds a sound effect handle; the test reads the
// handle's queue instead of an actor.
class SettingsReactions : public command_testing::ActorTest {
protected:
    // The test keeps the receiving end of the handle's channel, so requests stay queued until it
    // reads them. The handle must be in the context before the command actor starts, because the
    // context is moved into it.
    SettingsReactions() {
        auto [sender, receiver] = rt::mpsc::channel<SoundEffectRequest>(kRequestCapacity);
        sound_effect.emplace(SoundEffectActorHandle{std::move(sender)});
        requests.emplace(std::move(receiver));
        auto with_sound = context(queue.first);
        with_sound.sound_effect = sound_effect;
        actor = runtime.block_on(command_testing::start_actor(std::move(with_sound), manager, std::move(queue.second)));
    }

    // Takes the next request without waiting, so the caller has to settle the runtime first. An
    // empty result can also be a valid update to no sound, which is why a missing or different
    // request is reported as a failure here.
    std::optional<CountdownSound> next_update() {
        auto next = requests->try_recv();
        if (!next || !std::holds_alternative<UpdateCountdownSound>(*next)) {
            ADD_FAILURE() << "no update";
            return std::nullopt;
        }
        return std::get<UpdateCountdownSound>(*next).sound;
    }

    std::optional<SoundEffectActorHandle> sound_effect;
    std::optional<rt::mpsc::Receiver<SoundEffectRequest>> requests;
};

// The order of the requests matters: the update comes before the start, so the preview plays the
// new sound. The same requests are sent for no sound, as leaving out the playback is up to the
// sound effect actor.
TEST_F(SettingsReactions, ANewCountdownSoundIsUpdatedStartedAndTickedOnce) {
    for (const std::optional<CountdownSound> sound : {std::optional{CountdownSound::Sticks}, std::optional<CountdownSound>{}}) {
        SCOPED_TRACE(describe_sound(sound));
        // Clears the first round's messages, so the second round can't pass on them.
        logs.clear();
        send(command_testing::scoped(K::SettingsCountdownSoundUpdate{sound}));
        settle();
        EXPECT_TRUE(logs.contains(Level::Info, command::kLogTarget, "Updating countdown sound to " + describe_sound(sound)));
        EXPECT_EQ(state().root.settings.countdown_sound, sound);
        EXPECT_EQ(next_update(), sound);
        auto start = requests->try_recv();
        ASSERT_TRUE(start && std::holds_alternative<StartCountdownSound>(*start));
        auto& ticks = std::get<StartCountdownSound>(*start).ticks;
        EXPECT_TRUE(ticks.try_recv());
        auto after = ticks.try_recv();  // one tick, then the sender is gone
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), rt::mpsc::TryRecvError::Disconnected);
        // Nothing else may follow, or one change of the setting would be heard more than once.
        EXPECT_FALSE(requests->try_recv());
    }
}

// Replacing the whole settings passes the sound on without a start request, so it plays no
// preview, unlike the command for the sound alone.
TEST_F(SettingsReactions, WholeSettingsOnlyUpdateTheSound) {
    store::Settings settings = state().root.settings;
    settings.countdown_sound = CountdownSound::Beep;
    send(command_testing::scoped(K::SettingsUpdate{settings}));
    settle();
    EXPECT_EQ(next_update(), CountdownSound::Beep);
    EXPECT_FALSE(requests->try_recv());
}

TEST_F(SettingsReactions, FailWithChannelClosedWithoutTheActor) {
    // The handle stays in the context, but the receiver behind it is gone, as it is after the
    // actor has ended. Both commands must then fail when they send their request.
    requests.reset();
    send(command_testing::scoped(K::SettingsUpdate{state().root.settings}));
    send(command_testing::scoped(K::SettingsCountdownSoundUpdate{CountdownSound::Beep}));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: channel closed"), 2u);
}

// A command actor made without a sound effect actor (as a test's may be) says so, and never
// that the reaction is missing from the build.
class SettingsReactionsWithoutTheActor : public command_testing::ActorTest {};

TEST_F(SettingsReactionsWithoutTheActor, FailWithTheActorNotRunning) {
    // The fixture's plain start gives the command actor a context without a sound effect handle,
    // so the failure comes before there is any channel to send on.
    start();
    send(command_testing::scoped(K::SettingsUpdate{state().root.settings}));
    send(command_testing::scoped(K::SettingsCountdownSoundUpdate{CountdownSound::Beep}));
    settle();
    EXPECT_EQ(log_count("Failed to dispatch command: the sound effect actor is not running"), 2u);
    EXPECT_EQ(log_count("is not available in this build"), 0u);
    // The store has changed although the reaction failed: a missing sound actor doesn't undo the
    // setting.
    EXPECT_EQ(state().root.settings.countdown_sound, CountdownSound::Beep);
}

// ---------------------------------------------------------------- a real sound server

rt::Task<SoundEffectActorHandle> spawn_on_pulse(rt::Clock clock) {
    // Run as a coroutine so that the spawn happens on the sound runtime. No callback is passed for
    // added sounds, since this test listens to the server's output instead.
    co_return spawn_sound_effect_actor({audio_output::pulse_host(), std::move(clock)});
}

class RealSoundServer : public command_testing::ActorTest {};

// Three seconds of the mono sink's monitor, as floats at 44,100 Hz, recorded while `play`
// runs; `then` runs once the recording is complete.
template <class Play, class Then>
std::vector<float> record_monitor(const testing::PulseDaemon& daemon, Play play, Then then) {
    constexpr std::size_t kRecorded = 3 * 44100;
    testing::PipedChild recorder({"/bin/sh", "-c",
                                  "exec parec --device=mono.monitor --format=float32le --channels=1 --rate=44100 "
                                  "--raw --latency-msec=10 | head -c " + std::to_string(kRecorded * sizeof(float))});
    // Playing before the recorder is connected would lose the start of the sound, so the server is
    // polled until it lists a recording stream.
    if (!testing::eventually([&] { return !daemon.pactl({"list", "short", "source-outputs"}).out.empty(); })) {
        ADD_FAILURE() << "the monitor's recorder never connected to the sound server";
        return {};
    }
    play();
    // head ends the pipe after 132300 samples, or 529200 bytes, so this read returns once three
    // seconds are recorded, whether or not a sound was heard.
    const std::string raw = recorder.read_to_end();
    then();
    EXPECT_EQ(raw.size(), kRecorded * sizeof(float)) << recorder.err();
    std::vector<float> heard(raw.size() / sizeof(float));
    std::memcpy(heard.data(), raw.data(), heard.size() * sizeof(float));
    return heard;
}

struct Heard {
    double seconds = 0;  // from the first audible sample to the last
    float peak = 0;
};

Heard audible_part(const std::vector<float>& heard) {
    // A small threshold stands in for exact silence, so faint residue in the recording doesn't
    // stretch the measured length.
    auto audible = [](float v) { return std::fabs(v) > 0.001F; };
    const auto first = std::find_if(heard.begin(), heard.end(), audible);
    if (first == heard.end()) return {};
    // The base of the reverse iterator is one past the last audible sample, so the difference
    // counts both ends: 4410 samples give 0.1 s. Silence between two sounds is included, which
    // makes a repeated sound measure longer.
    const auto last = std::find_if(heard.rbegin(), heard.rend(), audible).base();
    Heard part{static_cast<double>(last - first) / 44100.0, 0};
    for (auto at = first; at != last; ++at) part.peak = std::max(part.peak, std::fabs(*at));
    return part;
}

TEST_F(RealSoundServer, ANewCountdownSoundIsHeardOnTheDefaultOutput) {
    const testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    // A mono output at the clip's own rate: the sound reaches it without being spread over
    // channels or resampled.
    const auto loaded = daemon.pactl({"load-module", "module-null-sink", "sink_name=mono", "channels=1",
                                      "rate=44100", "format=float32le"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const auto made_default = daemon.pactl({"set-default-sink", "mono"});
    ASSERT_EQ(made_default.status, 0) << made_default.err;

    // The server does not always deliver a stream sample for sample: some runs hear the clip
    // at its own peak, others a little lower (0.86 of it here). Its own player gives the floor
    // of this run; ours is heard at least that loud and never louder than the clip.
    const testing::TempDir dir;
    {
        const auto bytes = sound_bytes(CountdownSound::Beep);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the player opens it.
        std::ofstream(dir / "beep.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const Heard reference = audible_part(record_monitor(
        daemon,
        [&] {
            const auto played = testing::run_child({"/usr/bin/paplay", "--device=mono", (dir / "beep.wav").string()});
            EXPECT_EQ(played.status, 0) << played.err;
        },
        [] {}));
    // The floor for our own sound is a fraction of this peak, so a silent reference would let
    // almost anything pass.
    ASSERT_GT(reference.peak, 0.2F) << "the reference clip was not heard";
    EXPECT_LE(reference.peak, 0.312F * 1.01F);

    // The sound actor gets a runtime and a manual clock of its own. Its worker thread keeps
    // running while the test drives the fixture's runtime, and its stream stays open until the
    // test advances this clock.
    const rt::ManualClock sound_clock;
    rt::RuntimeOptions options;
    options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
    options.worker_threads = 1;
    options.clock = sound_clock;
    auto sound_runtime = rt::Runtime::build(std::move(options));
    ASSERT_TRUE(sound_runtime);
    auto with_sound = context(queue.first);
    with_sound.sound_effect = sound_runtime->block_on(spawn_on_pulse(sound_clock));
    actor = runtime.block_on(command_testing::start_actor(std::move(with_sound), manager, std::move(queue.second)));

    // The stream is held open for the whole recording and released afterwards, so closing it can't
    // cut off the end of the sound.
    const Heard ours = audible_part(record_monitor(
        daemon,
        [&] {
            send(command_testing::scoped(K::SettingsCountdownSoundUpdate{CountdownSound::Beep}));
            settle();
            sound_clock.wait_for_armed_timers(1);  // the countdown is over; its stream lingers
        },
        [&] { sound_clock.advance(kLinger); }));
    ASSERT_GT(ours.peak, 0.0F) << "nothing was heard";
    // Beep lasts 4872 / 44100 = 0.11 s. The lower bound leaves room for quiet edges under the
    // audible threshold, and the upper one stays below the length of two sounds in a row.
    EXPECT_GT(ours.seconds, 0.09);
    EXPECT_LT(ours.seconds, 0.2);  // one sound, not two (two would last at least 0.22 s)
    // If the server's own player was heard at 0.27, ours must reach about 0.256. The ceiling is
    // the clip's own peak with 5% to spare, about 0.328.
    EXPECT_GE(ours.peak, 0.95F * reference.peak);
    EXPECT_LE(ours.peak, 0.312F * 1.05F);
    EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, "Updating countdown sound to Some(Beep)"));
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::sound_effect

// The tempo filter: speed snapping and changes, pass-through at speed 1, and real atempo
// graphs at other speeds.

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include <quenda/playback/tempo_filter.hpp>

#include "playback_test_support.hpp"

namespace {

using namespace playback_test;

class QueueSource : public quenda::audio_sink::PlaybackAudioSource {
public:
    base::Result<std::optional<sample::AudioSampleRef>> read(std::chrono::nanoseconds ahead) override {
        const std::lock_guard lock(mutex_);
        ++reads;
        aheads.push_back(ahead);
        if (samples.empty()) return std::nullopt;
        auto next = samples.front();
        samples.pop_front();
        return next;
    }
    // 1024-frame stereo blocks of a 440 Hz tone at 48 kHz.
    void push_tone(int blocks, double start = 0.0) {
        for (int b = 0; b < blocks; ++b) {
            std::vector<float> values(2048);
            for (int i = 0; i < 1024; ++i) {
                const double t = start + (b * 1024 + i) / 48000.0;
                values[2 * i] = values[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
            }
            samples.push_back(std::make_shared<sample::MemoryAudioSample>(
                std::move(values), sample::ChannelLayout::stereo(), 48000, at(start + b * 1024 / 48000.0)));
        }
    }

    std::deque<sample::AudioSampleRef> samples;
    std::size_t reads = 0;
    std::vector<std::chrono::nanoseconds> aheads;

private:
    std::mutex mutex_;
};

struct TempoFixture {
    std::shared_ptr<QueueSource> source = std::make_shared<QueueSource>();
    pb::TempoFilter filter{source};
    void set_speed(float speed) { filter.state().blocking_lock()->set_speed(speed); }
    float speed() { return filter.state().blocking_lock()->speed; }
    bool has_graph() { return filter.state().blocking_lock()->graph != nullptr; }
};

TEST(TempoFilter, SpeedsNextToOneSnapAndPassThrough) {
    TempoFixture f;
    f.set_speed(0.99999994F);
    EXPECT_EQ(f.speed(), 1.0F);
    f.source->push_tone(1);
    auto first = f.source->samples.front();
    // What the output holds in front of the sample reaches the source unchanged.
    auto got = f.filter.read(7ms);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value(), first);
    EXPECT_FALSE(f.has_graph());
    EXPECT_EQ(f.source->aheads, (std::vector<std::chrono::nanoseconds>{7ms}));
}

TEST(TempoFilter, TheSmallestStepAboveOne) {
    TempoFixture f;
    f.set_speed(1.0000001F);
    EXPECT_EQ(f.speed(), 1.0F);

    f.set_speed(1.5F);
    f.set_speed(1.0000001F);
    EXPECT_EQ(f.speed(), 1.0000001F);
    EXPECT_EQ(f.filter.state().blocking_lock()->description(), "atempo=1.0000001");
    f.source->push_tone(4);
    auto got = f.filter.read({});
    ASSERT_TRUE(got) << got.error().detailed();
    EXPECT_TRUE(f.has_graph());
}

TEST(TempoFilter, DescriptionsOfWholeAndFractionalSpeeds) {
    const std::pair<float, const char*> cases[] = {{2.0F, "atempo=2"}, {0.5F, "atempo=0.5"}, {1.25F, "atempo=1.25"}};
    for (const auto& [speed, text] : cases) {
        TempoFixture f;
        f.set_speed(speed);
        EXPECT_EQ(f.filter.state().blocking_lock()->description(), text);
    }
}

TEST(TempoFilter, DoubleSpeedHalvesTheDurationAndAChangeDropsTheGraph) {
    TempoFixture f;
    f.set_speed(2.0F);
    // Nothing to read: no graph yet.
    auto none = f.filter.read({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(f.has_graph());

    f.source->push_tone(40);
    std::uint64_t frames = 0;
    double last_time = -1.0;
    for (;;) {
        auto got = f.filter.read(7ms);
        ASSERT_TRUE(got) << got.error().detailed();
        if (!*got) break;
        const auto& s = **got;
        EXPECT_EQ(s->sample_rate(), 48000u);
        EXPECT_EQ(s->channel_layout(), sample::ChannelLayout::stereo());
        EXPECT_EQ(s->data()->samples().size(), s->frame_count() * 2);
        EXPECT_GT(s->time().as_seconds(), last_time);
        last_time = s->time().as_seconds();
        frames += s->frame_count();
    }
    // 40 blocks in, about half of them out (the stretcher keeps some audio back).
    EXPECT_GT(frames, 40u * 1024 / 2 - 4096);
    EXPECT_LE(frames, 40u * 1024 / 2 + 1024);
    EXPECT_TRUE(f.has_graph());
    // Every source read, the one that built the graph and those that fed it, passed on what
    // the output holds in front.
    ASSERT_EQ(f.source->aheads.size(), f.source->reads);
    ASSERT_GT(f.source->reads, 2u);
    for (std::size_t i = 1; i < f.source->aheads.size(); ++i) EXPECT_EQ(f.source->aheads[i], 7ms) << i;

    // The next float above 2 is a change: the graph goes.
    f.set_speed(std::nextafter(2.0F, 3.0F));
    EXPECT_FALSE(f.has_graph());

    // Back to 1: the source's own samples with their own times.
    f.set_speed(1.0F);
    f.source->push_tone(1, 7.0);
    auto own = f.source->samples.front();
    auto got = f.filter.read({});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value(), own);
    EXPECT_DOUBLE_EQ((*got)->get()->time().as_seconds(), 7.0);
}

TEST(TempoFilter, ASpeedOutsideTheFilterRangeFailsEachBuildAndConsumesOneSample) {
    TempoFixture f;
    f.set_speed(0.25F);
    f.source->push_tone(3);
    for (int i = 0; i < 2; ++i) {
        auto got = f.filter.read({});
        EXPECT_FALSE(got);
        EXPECT_FALSE(f.has_graph());
    }
    EXPECT_EQ(f.source->samples.size(), 1u);
}

}  // namespace

// The channel layer, the audio channel's pacing and the mixer.

#include <gtest/gtest.h>

#include <quenda/playback/audio_mixer.hpp>

#include "playback_test_support.hpp"

namespace {

using namespace playback_test;

std::vector<std::uint32_t> ids(const std::vector<pb::AudioSampleMessage>& messages) {
    std::vector<std::uint32_t> out;
    for (const auto& m : messages) out.push_back(m.request_id());
    return out;
}

// A peeked message still counts as buffered, and peeking again gives the same one; only take()
// moves on to the next.
TEST(PlaybackChannel, PeekKeepsTheMessageUntilTaken) {
    auto [tx, rx] = pb::channel::channel<pb::AudioSampleMessage>(4);
    ASSERT_TRUE(tx.try_send(audio(1.0, 1)));
    ASSERT_TRUE(tx.try_send(audio(2.0, 2)));
    EXPECT_EQ((*rx.peek())->request_id(), 1u);
    EXPECT_EQ((*rx.peek())->request_id(), 1u);
    EXPECT_EQ(rx.buffered(), 2u);
    EXPECT_EQ(rx.take()->request_id(), 1u);
    EXPECT_EQ((*rx.peek())->request_id(), 2u);
}

// Skipping stops at the first message of request 5 or later and leaves it queued. A queue holding
// only older messages ends up empty, which is still a success.
TEST(PlaybackChannel, SkipUntilDropsOlderRequests) {
    struct Case {
        std::vector<std::uint32_t> waiting;
        std::vector<std::uint32_t> left;
    };
    const Case cases[] = {{{4, 4, 5, 6}, {5, 6}}, {{4, 4}, {}}, {{5}, {5}}};
    for (const auto& c : cases) {
        auto [tx, rx] = pb::channel::channel<pb::AudioSampleMessage>(8);
        for (auto id : c.waiting) ASSERT_TRUE(tx.try_send(audio(0.0, id)));
        ASSERT_TRUE(rx.skip_until(5));
        auto rest = rx.drain();
        ASSERT_TRUE(rest);
        EXPECT_EQ(ids(*rest), c.left);
    }
}

// Moving the sender into a block that ends at once destroys it and so closes the channel. The two
// halves show that drain and peek treat messages left behind differently.
TEST(PlaybackChannel, ClosedChannelReportsDisconnected) {
    auto [tx, rx] = pb::channel::channel<pb::AudioSampleMessage>(4);
    ASSERT_TRUE(tx.try_send(audio(1.0, 1)));
    ASSERT_TRUE(tx.try_send(audio(2.0, 2)));
    { auto gone = std::move(tx); }
    // Drain drops what waited and reports the end.
    auto drained = rx.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "channel disconnected");

    auto [tx2, rx2] = pb::channel::channel<pb::AudioSampleMessage>(4);
    ASSERT_TRUE(tx2.try_send(audio(1.0, 1)));
    { auto gone = std::move(tx2); }
    // Unlike drain, peek still hands out what was queued before the sender went away; the error
    // appears only when the queue is empty.
    EXPECT_EQ((*rx2.peek())->request_id(), 1u);
    rx2.take();
    auto after = rx2.peek();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "channel disconnected");
}

TEST(PlaybackChannel, TrySendTellsFullFromClosed) {
    auto [tx, rx] = pb::channel::channel<pb::AudioSampleMessage>(1);
    // Fills the only slot, so the next send has to be refused.
    ASSERT_TRUE(tx.try_send(audio(1.0)));
    auto full = tx.try_send(audio(2.0));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "failed to send value on channel: no available capacity");
    { auto gone = std::move(rx); }
    // The slot is still taken by the first message, yet the error names the closed channel, not
    // the missing capacity.
    auto closed = tx.try_send(audio(3.0));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "failed to send value on channel: channel closed");
}

// An audio channel with its sender and a clock that moves only when a test advances it, so
// expected times can be exact.
struct AudioChannelFixture {
    rt::ManualClock clock{rt::Instant{} + 100s};
    pb::PlaybackAudioChannelRef channel;
    // Must stay the last member. Its initialiser calls make(), which reads clock and assigns
    // channel, and members are initialised in declaration order.
    pb::channel::Sender<pb::AudioSampleMessage> tx;

    AudioChannelFixture() : tx(make()) {}
    pb::channel::Sender<pb::AudioSampleMessage> make() {
        auto [s, r] = pb::channel::channel<pb::AudioSampleMessage>(pb::kAudioChannelCapacity);
        channel = pb::PlaybackAudioChannel::create(std::move(r), pb::kAudioChannelCapacity, clock.clock());
        return s;
    }
    // Stamps the position with the manual clock's present instant. Advancing the clock afterwards
    // makes that position age, as it does between two steps of the session.
    void set_clock(double time, bool playing, double speed = 1.0) {
        channel->state().blocking_lock()->update_clock(clock.now(), time, speed, playing);
    }
};

TEST(PlaybackAudioChannel, PacesSamplesAgainstTheClock) {
    struct Case {
        double sample_time;
        bool answered;
        std::size_t left;
    };
    // Clock 2.0 s written 40 ms ago: expected 2.04; early beyond 2.12, late before 2.03.
    const Case cases[] = {{2.13, false, 1}, {2.10, true, 0}, {2.02, false, 0}, {2.035, true, 0}};
    // A sample at 2.13 is 0.09 ahead and stays queued for a later read, so one is left. One at
    // 2.02 is 0.02 behind and is removed without being answered, so none is left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample_time);
        AudioChannelFixture f;
        f.set_clock(2.0, true);
        f.clock.advance(40ms);
        ASSERT_TRUE(f.tx.try_send(audio(c.sample_time)));
        auto got = f.channel->next_sample();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->has_value(), c.answered);
        if (c.answered) {
            EXPECT_DOUBLE_EQ((**got)->time().as_seconds(), c.sample_time);
        }
        // The delta is recorded for refused samples as well, measured from the expected 2.04.
        EXPECT_NEAR(f.channel->sync_delta(), c.sample_time - 2.04, 1e-9);
        EXPECT_EQ(f.channel->state().blocking_lock()->receiver.buffered(), c.left);
    }
}

// The output still holds audio in front of the sample: the sample is judged, and its delta
// measured, against the clock at the moment the output reaches it.
TEST(PlaybackAudioChannel, JudgesTheSampleWhereTheOutputReachesIt) {
    struct Case {
        double speed;
        std::chrono::nanoseconds ahead;
        double sample_time;
        bool answered;
        double delta;
    };
    // Clock 2.0 s written 40 ms ago; 20 ms of output in front count 20 ms of clock at speed 1
    // and 40 ms at speed 2.
    const Case cases[] = {{1.0, 20ms, 2.06, true, 0.0},
                          {1.0, 20ms, 2.045, false, -0.015},
                          {1.0, 0ms, 2.045, true, 0.005},
                          {2.0, 20ms, 2.08, true, 0.0}};
    // The second and third case use the same sample: with 20 ms in front it is reached at 2.06 and
    // is 15 ms late, so it is refused; with nothing in front it is 5 ms early and is answered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample_time);
        AudioChannelFixture f;
        f.set_clock(2.0, true, c.speed);
        f.clock.advance(40ms);
        ASSERT_TRUE(f.tx.try_send(audio(c.sample_time)));
        // Going through the mixer also checks that it passes the lead time on to its input
        // unchanged.
        pb::AudioMixer mixer;
        mixer.inputs()->blocking_lock()->push_back({"a", f.channel});
        auto got = mixer.read(c.ahead);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->has_value(), c.answered);
        EXPECT_NEAR(f.channel->sync_delta(), c.delta, 1e-9);
    }
}

// The sample matches the clock exactly, so only the paused state can hold it back. It has to stay
// queued to be there when playback starts.
TEST(PlaybackAudioChannel, NotPlayingLeavesTheReceiverAlone) {
    AudioChannelFixture f;
    f.set_clock(0.0, false);
    ASSERT_TRUE(f.tx.try_send(audio(0.0)));
    auto got = f.channel->next_sample();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(f.channel->state().blocking_lock()->receiver.buffered(), 1u);
}

TEST(PlaybackAudioChannel, NeedsSamplesBelowHalfTheCapacityUntilEnded) {
    AudioChannelFixture f;
    f.set_clock(0.0, true);
    // The sixth waiting message still leaves the channel below its threshold; the seventh, sent
    // below, reaches it.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.tx.try_send(audio(10.0 + i)));
    EXPECT_TRUE(f.channel->state().blocking_lock()->needs_samples());
    ASSERT_TRUE(f.tx.try_send(audio(20.0)));
    EXPECT_FALSE(f.channel->state().blocking_lock()->needs_samples());

    AudioChannelFixture ending;
    ending.set_clock(0.0, true);
    ASSERT_TRUE(ending.tx.try_send(audio_end()));
    // The end counts only once a read has consumed the marker. It yields no sample, but the call
    // itself succeeds.
    ASSERT_TRUE(ending.channel->next_sample());
    auto state = ending.channel->state().blocking_lock();
    EXPECT_TRUE(state->is_ended());
    // The queue is empty here, which would normally ask for more; having ended overrides that, or
    // the session would go on requesting and never leave Buffering.
    EXPECT_FALSE(state->needs_samples());
}

// Queues a sample and an end marker of request 0 ahead of a sample of request 1, then seeks to 1.
// The read must get past both leftovers and answer with the new sample.
TEST(PlaybackAudioChannel, OlderRequestsAreDroppedAndSeekClearsTheEnd) {
    AudioChannelFixture f;
    f.set_clock(1.0, true);
    ASSERT_TRUE(f.tx.try_send(audio(1.0, 0)));
    ASSERT_TRUE(f.tx.try_send(audio_end(0)));
    ASSERT_TRUE(f.tx.try_send(audio(1.0, 1)));
    ASSERT_TRUE(f.channel->state().blocking_lock()->seek(1));
    auto got = f.channel->next_sample();
    ASSERT_TRUE(got && *got);
    // Both samples carry the time 1.0, so it is this check that shows the old end marker did not
    // end the new request.
    EXPECT_FALSE(f.channel->state().blocking_lock()->is_ended());
}

TEST(AudioMixer, ReadsOnlyItsFirstInput) {
    pb::AudioMixer mixer;
    // Without inputs the read succeeds with no sample, so silence is not mistaken for a failure.
    auto empty = mixer.read({});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());

    AudioChannelFixture first;
    AudioChannelFixture second;
    first.set_clock(1.0, true);
    second.set_clock(1.0, true);
    mixer.inputs()->blocking_lock()->push_back({"first", first.channel});
    mixer.inputs()->blocking_lock()->push_back({"second", second.channel});
    // The second input is filled first, so order of arrival cannot explain why the first one is
    // read.
    ASSERT_TRUE(second.tx.try_send(audio(1.0)));
    ASSERT_TRUE(first.tx.try_send(audio(1.0)));
    auto got = mixer.read({});
    ASSERT_TRUE(got && *got);
    // The second input's sample is neither mixed in nor thrown away.
    EXPECT_EQ(second.channel->state().blocking_lock()->receiver.buffered(), 1u);

    // An error of the first input comes back unchanged and the next read still works.
    { auto gone = std::move(first.tx); }
    auto failed = mixer.read({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "channel disconnected");
    // Fails again instead of falling back to the second input, which still has a sample. That it
    // returns at all shows the failed read released the inputs lock.
    EXPECT_FALSE(mixer.read({}));
}

}  // namespace

// The audio graph: the 48 kHz rule, which setters a seek calls, the source node's reads,
// and a whole graph over a real file with a video and an audio stream.

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/media_testing/samples.hpp>
#include <quenda/render/audio_graph.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

namespace quenda::render {
namespace {

namespace nc = audio_filter_noise_cancelling;

// The model paths lead to no file. The whole-graph test below still opens and reads with them, so
// a graph at its default filter settings does not depend on the models being present.
nc::NoiseCancellingModels no_models() { return nc::NoiseCancellingModels::create("/nowhere/a.onnx", "/nowhere/b.bin"); }

// Both the rate and the path are wrong, so getting the message about the rate shows that it is
// checked before the file is opened.
TEST(AudioGraph, OnlyFortyEightKilohertzAndNothingOpenedOtherwise) {
    const auto graph = AudioGraph::create("/nowhere/missing.wav", 44100, sample::ChannelLayout::mono(), no_models(),
                                          nc::NoiseCancellingModelKind::DeepFilterNet, std::nullopt);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().message(),
              "AudioGraph only supports 48kHz sample rate, because the noise removal filter currently only supports 48kHz");
}

TEST(AudioGraph, ASeekCallsOnlyTheSettersWhoseSettingChanged) {
    using Kind = nc::NoiseCancellingModelKind;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const AudioFilters initial{};
    struct Step {
        AudioFilters wanted;
        AudioFilterChanges expected;
    };
    // Each row is compared with what the rows before it left behind, so their order matters.
    // Repeating the initial settings changes nothing. Going from Speed to Quality changes only the
    // model, from LullNet to DeepFilterNet, and the last row changes everything except the volume.
    const std::vector<Step> steps{
        // The first seek sets all four, even to the filters' own starting values.
        {initial, {1.0F, 0.0F, Kind::LullNet, false}},
        {initial, {}},
        {{1.0F, NoiseCancellingMode::Quality, 0.0F, false}, {std::nullopt, std::nullopt, Kind::DeepFilterNet, std::nullopt}},
        {{1.0F, NoiseCancellingMode::Speed, 0.5F, true}, {std::nullopt, 0.5F, Kind::LullNet, true}},
    };
    // Starts with nothing applied and lives through all steps: it is the memory against which the
    // wanted settings are compared.
    AppliedAudioFilters applied;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(apply_audio_filters(applied, steps[i].wanted, Kind::LullNet), steps[i].expected) << i;
    }
    // NaN never equals itself, so it goes to the filter on every seek.
    const AudioFilters not_a_number{nan, NoiseCancellingMode::Speed, 0.5F, true};
    // Two passes are needed, as the first would report a change from 1.0 anyway; only the second
    // shows NaN being sent again. The other settings equal those of the last step, so none of them
    // may appear. The check uses isnan because comparing with NaN is false even for NaN.
    for (int i = 0; i < 2; ++i) {
        const auto changes = apply_audio_filters(applied, not_a_number, Kind::LullNet);
        ASSERT_TRUE(changes.volume.has_value());
        EXPECT_TRUE(std::isnan(*changes.volume));
        EXPECT_FALSE(changes.noise_cancelling_strength || changes.model || changes.voice_enhancement_enabled);
    }
}

// Hands out a fixed list of decoded items; only what the source node's own checks need.
class ListDecoder : public decode::Decoder {
public:
    explicit ListDecoder(std::deque<decode::DecodedSample> items) : items_(std::move(items)) {}
    base::Status seek(double) override { return {}; }
    // An item leaves the queue before the caller sees it, so one that the caller refuses is not
    // delivered again. Once the queue is empty, each further call returns an empty optional, which
    // stands for the end of the stream.
    base::Result<std::optional<decode::DecodedSample>> read_sample() override {
        if (items_.empty()) return std::optional<decode::DecodedSample>{};
        auto item = std::move(items_.front());
        items_.pop_front();
        return std::optional<decode::DecodedSample>{std::move(item)};
    }
    [[nodiscard]] base::Result<double> duration() const override { return 0.0; }
    void log_diagnostics() const override {}

private:
    std::deque<decode::DecodedSample> items_;
};

// `floats` counts samples over all channels, so 2048 floats in two channels are 1024 frames. `at`
// is the start time in units of 1/48000 s, the same as a frame position at 48 kHz.
decode::DecodedSample audio(std::size_t floats, std::uint32_t channels, std::int64_t at) {
    return decode::DecodedAudio{media_testing::audio_sample(std::vector<float>(floats, 0.25F), channels, 48000,
                                                            time::Time{at, 48000})};
}

TEST(AudioGraphSource, SkipsPicturesAndRefusesASampleLargerThanTheBuffer) {
    std::deque<decode::DecodedSample> items;
    items.push_back(decode::DecodedVideo{media_testing::solid_video_sample(sample::VideoSampleFormat::BGRA, 2, 2,
                                                                           time::Time{0, 48000}, 0, 0, 0)});
    items.push_back(audio(2048, 2, 960));
    items.push_back(audio(8200, 1, 2000));
    AudioGraphSource node(std::make_unique<ListDecoder>(std::move(items)), 48000);
    // The limit is in floats: the 2048 of the first audio sample fit into 8192, the 8200 of the
    // second do not.
    std::vector<float> buffer(8192);
    // One read passes over the picture and returns the first audio sample. Its position, 960,
    // comes from the sample's timestamp and not from a count of the frames read so far.
    const auto first = node.read(2, buffer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<audio_filter::AudioData>(*first), (audio_filter::AudioData{960, 1024}));
    const auto large = node.read(1, buffer);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().message(), "Sample is larger than buffer");
    // The refused sample was already taken from the decoder, so reading on after the error reaches
    // the end instead of failing on it again.
    const auto end = node.read(1, buffer);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(std::holds_alternative<audio_filter::EndOfStream>(*end));
}

TEST(AudioGraph, ReadsOnlyTheSoundOfAFileWithPicturesToo) {
    media_testing::MediaFixtures media;
    const auto file = media.h264("mp4", {.width = 64, .height = 48, .seconds = 0.5}, true, {.seconds = 0.5});
    auto graph = AudioGraph::create(file, 48000, sample::ChannelLayout::mono(), no_models(),
                                    nc::NoiseCancellingModelKind::DeepFilterNet, std::nullopt);
    ASSERT_TRUE(graph.has_value()) << graph.error().detailed();
    // The seek sets position and filters before the first read.
    ASSERT_TRUE((*graph)->seek(0, AudioFilters{}).has_value());
    std::vector<float> buffer(8192);
    std::uint64_t frames = 0;
    // The bound keeps the test from hanging if the end of the stream never comes.
    for (int i = 0; i < 1000; ++i) {
        const auto read = (*graph)->read(buffer);
        ASSERT_TRUE(read.has_value()) << read.error().detailed();
        if (std::holds_alternative<audio_filter::EndOfStream>(*read)) break;
        const auto data = std::get<audio_filter::AudioData>(*read);
        // Each block has to start where the one before it ended, counting from 0, so a gap or an
        // overlap fails here.
        EXPECT_EQ(data.position, frames);
        frames += data.frames;
    }
    // Half a second at 48 kHz is 24000 frames. The total may differ by up to 2048, as the test
    // does not require the decoded sound to have exactly the requested length.
    EXPECT_NEAR(static_cast<double>(frames), 24000.0, 2048.0);
}

}  // namespace
}  // namespace quenda::render

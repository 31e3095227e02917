/*
 * Runs audio through FFmpeg filter graphs and checks what comes out. A shared helper builds and
 * validates a graph with a source named "in", a parsed description and a sink named "out". The
 * tests then push generated tones into the source, drain the sink after each one, and flush to
 * collect the rest. The remaining tests build small graphs by hand to check wrong names, broken
 * descriptions and setters on other filters.
 */
#include <quenda/avbridge/filter.hpp>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace av = quenda::avbridge;
namespace filter = quenda::avbridge::filter;

const av::SampleFormat kF32 = av::SampleFormat::packed(av::SampleType::F32);
const av::SampleFormat kS16 = av::SampleFormat::packed(av::SampleType::I16);

// The shape every audio user builds: abuffer "in" → description → abuffersink "out".
filter::Graph conversion_graph(std::uint32_t in_rate, int in_channels, av::SampleFormat out_format,
                               int out_channels, std::uint32_t out_rate, const std::string& description) {
    filter::Graph graph;
    const auto layout = av::ChannelLayout::default_for_channels(static_cast<std::uint32_t>(in_channels));
    // For 48000 Hz mono this gives
    // "time_base=1/48000:sample_rate=48000:sample_fmt=flt:channel_layout=mono". The time base is
    // one sample, so timestamps count samples.
    const std::string args = "time_base=1/" + std::to_string(in_rate) + ":sample_rate=" + std::to_string(in_rate) +
                             ":sample_fmt=" + kF32.ffmpeg_name() + ":channel_layout=" + layout.describe().value();
    // The helper returns a Graph, which rules out ASSERT macros, so its checks are EXPECTs.
    EXPECT_TRUE(graph.add(*filter::find("abuffer"), "in", args));
    EXPECT_TRUE(graph.add(*filter::find("abuffersink"), "out", ""));
    auto out = graph.get("out");
    // The sink's demands have to be in place before validate(), which settles the formats and puts
    // in the conversions needed to meet them.
    out->set_sample_format(out_format);
    out->set_channel_layout(av::ChannelLayout::default_for_channels(static_cast<std::uint32_t>(out_channels)));
    out->set_sample_rate(out_rate);
    // The open start of the description is tied to the output of "in" and its open end to the
    // input of "out".
    auto parser = graph.output("in", 0);
    EXPECT_TRUE(parser);
    EXPECT_TRUE(parser->input("out", 0));
    // Parsing consumes the parser, so both ends have to be named before it.
    EXPECT_TRUE(std::move(*parser).parse(description));
    EXPECT_TRUE(graph.validate());
    return graph;
}

av::AudioFrame tone(int samples, int channels, std::uint32_t rate, std::int64_t pts) {
    av::AudioFrame f(kF32, samples, av::ChannelLayout::default_for_channels(static_cast<std::uint32_t>(channels)), rate);
    EXPECT_TRUE(f.allocate());
    auto* values = reinterpret_cast<float*>(f.data(0));
    // Packed samples lie interleaved in the first plane, so the loop covers samples times channels
    // values: 2048 for 1024 stereo samples.
    for (int i = 0; i < samples * channels; ++i) values[i] = 0.25f * std::sin(static_cast<float>(i) * 0.01f);
    f.set_pts(pts);
    return f;
}

TEST(AvbridgeFilterGraph, ConvertsFormatLayoutRateAndFrameSize) {
    // anull passes audio through unchanged, so every difference in the output comes from what the
    // sink asks for.
    auto graph = conversion_graph(48000, 1, kS16, 2, 44100, "anull");
    auto in = *graph.get("in");
    auto out = *graph.get("out");
    // Makes the sink regroup the audio into blocks of 1000 samples, whatever size the frames going
    // in have.
    out.set_frame_size(1000);

    std::vector<int> sizes;
    // Empties the sink and checks the reason it stopped: Again while more input may follow, Eof
    // once the source has been flushed.
    auto pull = [&](av::ErrorKind until) {
        while (true) {
            av::AudioFrame f;
            const auto st = out.get_frame(f);
            if (!st) {
                EXPECT_EQ(st.error(), until);
                return;
            }
            EXPECT_EQ(f.format(), kS16);
            EXPECT_EQ(f.channels(), 2);
            EXPECT_EQ(f.rate(), 44100u);
            sizes.push_back(f.samples());
        }
    };
    for (int i = 0; i < 10; ++i) {
        // Each frame starts where the one before it ended: 0, 960, 1920 and so on.
        auto frame = tone(960, 1, 48000, i * 960);
        ASSERT_TRUE(in.add_frame(frame));
        pull(av::ErrorKind::Again);
    }
    // Marks the end of the input, which lets the resampler and the sink release what they still
    // hold.
    ASSERT_TRUE(in.flush());
    pull(av::ErrorKind::Eof);

    ASSERT_FALSE(sizes.empty());
    int total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Only the last block may be short, as it carries what is left over.
        if (i + 1 < sizes.size()) {
            EXPECT_EQ(sizes[i], 1000);
        }
        total += sizes[i];
    }
    // 9600 input samples at 48 kHz are 8820 at 44.1 kHz, give or take the resampler's edge.
    EXPECT_NEAR(total, 8820, 32);
}

TEST(AvbridgeFilterGraph, UnknownInstanceNameIsInvalidData) {
    filter::Graph graph;
    ASSERT_TRUE(graph.add(*filter::find("anullsrc"), "in", ""));
    // The source name is checked when the parser is made, and the sink name when it is added to
    // the parser, so each mistake is reported at its own call.
    EXPECT_EQ(graph.output("nobody", 0).error(), av::ErrorKind::InvalidData);
    auto parser = graph.output("in", 0);
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->input("nobody", 0).error(), av::ErrorKind::InvalidData);
}

TEST(AvbridgeFilterGraph, SyntaxErrorFailsTheParseAndFreesTheLists) {
    filter::Graph graph;
    ASSERT_TRUE(graph.add(*filter::find("anullsrc"), "in", ""));
    ASSERT_TRUE(graph.add(*filter::find("anullsink"), "out", ""));
    auto parser = graph.output("in", 0);
    ASSERT_TRUE(parser->input("out", 0));
    // The link label is never closed, so the description cannot be parsed. The test asks only for
    // a negative code, not for a certain one.
    const auto st = std::move(*parser).parse("anull[[");
    ASSERT_FALSE(st);
    EXPECT_LT(st.error().code(), 0);
}

TEST(AvbridgeFilterGraph, OptionSettersOnOtherFiltersAreSilent) {
    filter::Graph graph;
    auto src = graph.add(*filter::find("anullsrc"), "in", "");
    ASSERT_TRUE(src);
    // These setters return nothing to check. What counts is that calling them on a filter other
    // than the sink does not stop the graph from validating.
    src->set_sample_rate(8000);
    src->set_sample_format(kS16);
    ASSERT_TRUE(graph.add(*filter::find("anullsink"), "out", ""));
    auto parser = graph.output("in", 0);
    ASSERT_TRUE(parser->input("out", 0));
    ASSERT_TRUE(std::move(*parser).parse("anull"));
    EXPECT_TRUE(graph.validate());
}

TEST(AvbridgeFilterGraph, TempoGraphShortensTheAudio) {
    auto graph = conversion_graph(48000, 2, kF32, 2, 48000, "atempo=2.0");
    auto in = *graph.get("in");
    auto out = *graph.get("out");
    int total = 0;
    for (int i = 0; i < 20; ++i) {
        auto frame = tone(1024, 2, 48000, i * 1024);
        ASSERT_TRUE(in.add_frame(frame));
        av::AudioFrame f;
        // A result other than a frame ends the loop, here usually that more input is needed. The
        // frame is emptied after each turn so that it can be filled again.
        while (out.get_frame(f)) {
            total += f.samples();
            f.unref();
        }
    }
    // The tempo filter works on overlapping windows and holds some audio back, so the total is
    // complete only after the flush and the second drain.
    ASSERT_TRUE(in.flush());
    av::AudioFrame f;
    while (out.get_frame(f)) {
        total += f.samples();
        f.unref();
    }
    // 20 frames of 1024 samples are 20480, and at double tempo about 10240 remain. The margin of
    // one frame allows for the filter's edges.
    EXPECT_NEAR(total, 20 * 1024 / 2, 1024);
}

}  // namespace

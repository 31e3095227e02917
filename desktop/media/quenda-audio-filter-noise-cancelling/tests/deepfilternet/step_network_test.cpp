/*
 * Checks that a network built for whole sequences gives the same output when rewritten to take one
 * frame per call. ONNX graphs are built in memory and prepared twice: SequenceNetwork runs the
 * full input at once as the reference, and StepNetwork gets the same input cut along the time
 * axis. What must be remembered between calls lives in the StepNetwork object, so frames have to
 * arrive in order. Graphs that depend on later frames must fail in prepare, before a frame is run.
 */
#include <quenda/audio_filter_noise_cancelling/deepfilternet/step_network.hpp>

#include "deepfilter_fixture.hpp"

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace {

using namespace quenda::audio_filter_noise_cancelling::deepfilternet;
using quenda::deepfilter_fixture::GraphBuilder;
namespace fx = quenda::deepfilter_fixture;

// Needs a fixed size on each axis, since a -1 would become a huge unsigned value. An empty shape
// counts as 1.
std::size_t count(const std::vector<std::int64_t>& shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// The step network run frame by frame equals ONNX Runtime over the whole sequence.
void expect_streams(const fx::Bytes& onnx, const NetworkSpec& spec, std::size_t frames, std::size_t states) {
    auto step = StepNetwork::prepare(onnx, spec);
    ASSERT_TRUE(step) << step.error().detailed();
    EXPECT_EQ(step->state_count(), states);
    auto whole = SequenceNetwork::prepare(onnx, spec);
    ASSERT_TRUE(whole) << whole.error().detailed();

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
    std::vector<std::vector<float>> sequences;
    for (const auto& fact : spec.inputs) {
        auto shape = fact.shape;
        // The spec describes a single frame, so the time axis is widened in a copy to hold the
        // whole sequence.
        shape[fact.time_axis] = static_cast<std::int64_t>(frames);
        std::vector<float> v(count(shape));
        for (auto& x : v) x = dist(rng);
        sequences.push_back(std::move(v));
    }
    std::vector<std::span<const float>> inputs(sequences.begin(), sequences.end());
    auto expected = whole->run(inputs, frames);
    ASSERT_TRUE(expected) << expected.error().detailed();

    float largest = 0.0F;
    for (std::size_t t = 0; t < frames; ++t) {
        std::vector<std::vector<float>> frame_inputs;
        for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
            const auto& fact = spec.inputs[i];
            std::size_t outer = 1;
            std::size_t inner = 1;
            for (std::size_t a = 0; a < fact.time_axis; ++a) outer *= static_cast<std::size_t>(fact.shape[a]);
            for (std::size_t a = fact.time_axis + 1; a < fact.shape.size(); ++a) inner *= static_cast<std::size_t>(fact.shape[a]);
            std::vector<float> f;
            // Cuts frame t out of row-major data: outer counts the blocks before the time axis,
            // inner the values per frame in a block. For shape {1, 2, 12, 6} and t = 3, block 1
            // starts at (1 * 12 + 3) * 6 = 90.
            for (std::size_t o = 0; o < outer; ++o) {
                const auto* p = sequences[i].data() + (o * frames + t) * inner;
                f.insert(f.end(), p, p + inner);
            }
            frame_inputs.push_back(std::move(f));
        }
        std::vector<std::span<const float>> frame_spans(frame_inputs.begin(), frame_inputs.end());
        auto got = step->run(frame_spans);
        ASSERT_TRUE(got) << got.error().detailed();
        ASSERT_EQ(got->size(), expected->size());
        for (std::size_t o = 0; o < got->size(); ++o) {
            const auto& whole_out = (*expected)[o];
            // Outputs of these networks keep time on the axis where the sequence has `frames`.
            std::size_t axis = 0;
            while (axis < whole_out.shape.size() && static_cast<std::size_t>(whole_out.shape[axis]) != frames) ++axis;
            ASSERT_LT(axis, whole_out.shape.size());
            std::size_t outer = 1;
            std::size_t inner = 1;
            for (std::size_t a = 0; a < axis; ++a) outer *= static_cast<std::size_t>(whole_out.shape[a]);
            for (std::size_t a = axis + 1; a < whole_out.shape.size(); ++a) inner *= static_cast<std::size_t>(whole_out.shape[a]);
            ASSERT_EQ((*got)[o].data.size(), outer * inner);
            for (std::size_t k = 0; k < outer * inner; ++k) {
                // Maps value k of one frame to its place in the whole output. With inner = 6,
                // frames = 12 and t = 3, k = 8 is value 2 of block 1, hence (1 * 12 + 3) * 6 + 2 =
                // 92.
                const float want = whole_out.data[((k / inner) * frames + t) * inner + k % inner];
                largest = std::max(largest, std::abs(want - (*got)[o].data[k]));
            }
        }
    }
    // The largest error over the run is compared with a small tolerance, since the two ways of
    // running may round differently.
    EXPECT_LE(largest, 1e-4F);
}

// Each input has a name, a shape holding one frame and the index of its time axis. expect_streams
// passes inputs by position, so the order here is also the order of the spans given to run.
NetworkSpec encoder_spec(const fx::FixtureSizes& z) {
    const auto erb = static_cast<std::int64_t>(z.nb_erb);
    const auto df = static_cast<std::int64_t>(z.nb_df);
    return {"encoder", {{"feat_erb", {1, 1, 1, erb}, 2}, {"feat_spec", {1, 2, 1, df}, 2}},
            {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}};
}
NetworkSpec erb_spec(const fx::FixtureSizes& z) {
    const auto erb = static_cast<std::int64_t>(z.nb_erb);
    const auto ch = static_cast<std::int64_t>(z.conv_ch);
    // emb holds as many values per frame as e3, ch * erb / 4, but in one flat axis, so its time
    // axis is 1 and not 2. The integer divisions give exact sizes only for an nb_erb divisible by
    // 4.
    return {"ERB decoder",
            {{"emb", {1, 1, erb * ch / 4}, 1}, {"e3", {1, ch, 1, erb / 4}, 2}, {"e2", {1, ch, 1, erb / 4}, 2},
             {"e1", {1, ch, 1, erb / 2}, 2}, {"e0", {1, ch, 1, erb}, 2}},
            {}};
}
NetworkSpec df_spec(const fx::FixtureSizes& z) {
    const auto erb = static_cast<std::int64_t>(z.nb_erb);
    const auto ch = static_cast<std::int64_t>(z.conv_ch);
    return {"DF decoder", {{"emb", {1, 1, erb * ch / 4}, 1}, {"c0", {1, ch, 1, static_cast<std::int64_t>(z.nb_df)}, 2}},
            {"coefs"}};
}

TEST(StepNetwork, FullSizeNetworksStreamFrameByFrame) {
    const fx::FixtureSizes z;
    // A long run of 200 frames gives an error in the carried state time to build up past the
    // tolerance.
    expect_streams(fx::encoder_onnx(z), encoder_spec(z), 200, 3);  // two pads and a GRU
    expect_streams(fx::erb_decoder_onnx(z), erb_spec(z), 200, 1);
    expect_streams(fx::df_decoder_onnx(z), df_spec(z), 200, 2);
}

NetworkSpec single_input(std::vector<std::int64_t> shape, std::size_t time_axis) {
    // An empty output list still returns the graph's output: the tests read y at index 0 without
    // naming it in the spec.
    return {"test network", {{"x", std::move(shape), time_axis}}, {}};
}

TEST(StepNetwork, EachRewriteRuleAlone) {
    {
        SCOPED_TRACE("causal pad before a time convolution");
        GraphBuilder g;
        const auto x = g.input("x", {1, 2, -1, 6});
        // Two frames of padding ahead of a time kernel of 3 keep 12 frames in and 12 out. When
        // streaming, the padding turns into the one carried state.
        g.output(g.conv(g.causal_pad(x, 2), 2, 3, 3, 3, 1), "y");
        expect_streams(g.bytes(), single_input({1, 2, 1, 6}, 2), 12, 1);
    }
    {
        SCOPED_TRACE("causal pad that also pads frequency");
        GraphBuilder g;
        const auto x = g.input("x", {1, 2, -1, 6});
        // ONNX lists the pads as the begins of the axes, then their ends: one frame before time,
        // two bins before frequency and one after. Only the time part can become state; the
        // frequency part, from 6 to 9 bins, is needed in each step.
        const auto padded = g.op("Pad", {x, g.int64s({0, 0, 1, 2, 0, 0, 0, 1})});
        g.output(g.conv(padded, 2, 2, 2, 1, 1), "y");
        expect_streams(g.bytes(), single_input({1, 2, 1, 6}, 2), 12, 1);
    }
    for (const std::string op : {"GRU", "LSTM", "RNN"}) {
        SCOPED_TRACE(op);
        GraphBuilder g;
        const auto x = g.input("x", {1, -1, 5});
        g.output(g.gru(x, 5, 4, "forward", op), "y");
        // An LSTM carries a hidden and a cell state, the other two a hidden state only.
        expect_streams(g.bytes(), single_input({1, 1, 5}, 1), 12, op == "LSTM" ? 2 : 1);
    }
    {
        SCOPED_TRACE("frame-wise nodes stay as they are");
        GraphBuilder g;
        const auto x = g.input("x", {1, -1, 8});
        // Neither node mixes frames, so nothing has to be carried and the state count is 0.
        g.output(g.op("Tanh", {g.grouped_linear(x, 8, 4, 2)}), "y");
        expect_streams(g.bytes(), single_input({1, 1, 8}, 1), 12, 0);
    }
}

TEST(StepNetwork, ReverseRecurrentLayerFailsNamingTheNode) {
    GraphBuilder g;
    const auto x = g.input("x", {1, -1, 5});
    // ONNX recurrent layers take time first by default, so {1, time, 5} becomes {time, 1, 5}. The
    // weights below have 12 rows because a GRU stacks 3 gates of hidden size 4.
    const auto seq = g.op("Transpose", {x}, {GraphBuilder::ints("perm", {1, 0, 2})});
    const auto y = g.node("GRU", {seq, g.random({1, 12, 5}, 0.3F), g.random({1, 12, 4}, 0.3F)},
                          {GraphBuilder::i("hidden_size", 4), GraphBuilder::s("direction", "reverse")}, 1,
                          "backwards_gru")
                       .front();
    g.output(y, "y");
    // A reverse layer starts from the last frame, which has not arrived yet when streaming, so the
    // graph has to be refused here.
    auto step = StepNetwork::prepare(g.bytes(), single_input({1, 1, 5}, 1));
    ASSERT_FALSE(step);
    EXPECT_THAT(step.error().message(), testing::HasSubstr("\"backwards_gru\" (GRU)"));
}

TEST(StepNetwork, PaddingAtTheEndOfTimeFailsNamingTheNode) {
    GraphBuilder g;
    const auto x = g.input("x", {1, 1, -1, 4});
    // The 2 is the end pad of the time axis. It adds two frames after the last input, for which a
    // frame-by-frame run has no call.
    g.output(g.node("Pad", {x, g.int64s({0, 0, 0, 0, 0, 0, 2, 0})}, {}, 1, "future_pad").front(), "y");
    auto step = StepNetwork::prepare(g.bytes(), single_input({1, 1, 1, 4}, 2));
    ASSERT_FALSE(step);
    EXPECT_THAT(step.error().message(), testing::HasSubstr("\"future_pad\" (Pad)"));
}

TEST(StepNetwork, MeanOverTimeCannotBeStreamed) {
    GraphBuilder g;
    const auto x = g.input("x", {1, 1, -1, 4});
    // keepdims leaves a time axis of size 1, so Sub can spread the mean over the frames and y
    // depends on the whole sequence at each of them.
    const auto mean = g.op("ReduceMean", {x}, {GraphBuilder::ints("axes", {2}), GraphBuilder::i("keepdims", 1)});
    g.output(g.op("Sub", {x, mean}), "y");
    auto step = StepNetwork::prepare(g.bytes(), single_input({1, 1, 1, 4}, 2));
    ASSERT_FALSE(step);
    // Here the message gives the network and the affected output, not a node as in the two tests
    // above.
    EXPECT_EQ(step.error().message(), "Network cannot be streamed: test network y");
}

TEST(StepNetwork, CopiesShareTheSessionButNotTheState) {
    GraphBuilder g;
    const auto x = g.input("x", {1, -1, 3});
    g.output(g.gru(x, 3, 2), "y");
    auto a = StepNetwork::prepare(g.bytes(), single_input({1, 1, 3}, 1));
    ASSERT_TRUE(a) << a.error().detailed();
    // Copied before the first run, so it holds the initial state.
    StepNetwork fresh = *a;
    const std::vector<float> frame{0.5F, -0.25F, 1.0F};
    const std::array<std::span<const float>, 1> in{frame};
    auto first = a->run(in);
    auto second = a->run(in);
    auto from_copy = fresh.run(in);
    ASSERT_TRUE(first && second && from_copy);
    // The copy runs after a has run twice, yet matches a's first result exactly; a shared state
    // would have made it a third step. The same frame gives a different second result in a because
    // the GRU state has moved on.
    EXPECT_EQ((*from_copy)[0].data, (*first)[0].data);
    EXPECT_NE((*second)[0].data, (*first)[0].data);
}

// The runtime's own telemetry stays off: a process that prepares and runs networks leaves
// nothing in its temporary folder or its home.
TEST(StepNetwork, RunningNetworksLeavesNoFilesBehind) {
    quenda::testing::TempDir tmp;
    quenda::testing::TempDir home;
    // Starts this same test binary, found through /proc/self/exe on Linux, with a filter for
    // another test; selecting this one would start children without end. A cache folder set
    // through XDG_CACHE_HOME could take files outside the two folders checked.
    const auto run = quenda::testing::run_child(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=StepNetwork.CopiesShareTheSessionButNotTheState"},
        {{"TMPDIR", tmp.path().string()}, {"HOME", home.path().string()}, {"XDG_CACHE_HOME", std::nullopt}});
    // Checked first, because a child that failed at startup would also leave both folders empty.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace

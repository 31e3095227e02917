/*
 * Checks the recurrent network from its file bytes up to its outputs. Made-up weights are
 * serialised and parsed back, whole or damaged in one place, and parse must return an empty result
 * for each damaged form. Single layers and activation functions are then compared with the same
 * arithmetic written out by hand. Last, RecurrentState is run over several frames, where each
 * evaluate call starts from the state that the previous one left.
 */
#include <quenda/recurrent_denoiser/network.hpp>
#include <quenda/recurrent_denoiser_testing/weights_file.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace quenda::recurrent_denoiser;
using namespace quenda::recurrent_denoiser_testing;

// Byte offsets in the file of a tiny network, to break it in known places.
const NetworkShape kTiny{.input_neurons = 2, .activity_neurons = 2, .noise_neurons = 3, .gain_neurons = 2};

TEST(RecurrentWeights, FileRoundTrip) {
    const auto weights = random_weights(7, {});
    const auto bytes = serialise(weights);
    const auto parsed = RecurrentWeights::parse(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, weights);
    EXPECT_EQ(parsed->gain_layer.neuron_count, 22u);
    // The gain layer's recurrent input joins 48 noise outputs, 24 activity outputs and the 42
    // features.
    EXPECT_EQ(parsed->gain_gru.input_count, 48u + 24u + 42u);
}

TEST(RecurrentWeights, EveryTruncationAndAnyExtraByteFails) {
    const auto bytes = serialise(random_weights(3, kTiny));
    ASSERT_TRUE(RecurrentWeights::parse(bytes).has_value());
    // Each proper prefix is tried, the empty one included, so no cut may look like a complete
    // file, not even one on a border between layers.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        ASSERT_FALSE(RecurrentWeights::parse(std::span(bytes).first(n)).has_value()) << "cut at " << n;
    }
    auto longer = bytes;
    // Parsing must use up the input exactly; a valid file followed by one zero byte is refused.
    longer.push_back(0);
    EXPECT_FALSE(RecurrentWeights::parse(longer).has_value());
}

// Most edits resize a layer's vectors along with its counts, so each record still has the length
// its header promises. The failure then has to come from checking layers against each other or
// against the fixed sizes, not from running out of bytes.
TEST(RecurrentWeights, InconsistentFilesFail) {
    const struct {
        const char* name;
        std::function<void(RecurrentWeights&)> edit;
    } cases[] = {
        {"gain layer of 21 neurons",
         [](RecurrentWeights& w) {
             w.gain_layer.neuron_count = 21;
             w.gain_layer.input_weights.resize(w.gain_layer.input_count * 21);
             w.gain_layer.bias.resize(21);
         }},
        {"input layer taking 41 inputs",
         [](RecurrentWeights& w) {
             w.input_layer.input_count = 41;
             w.input_layer.input_weights.resize(41 * w.input_layer.neuron_count);
         }},
        {"activity layer of 2 neurons",
         [](RecurrentWeights& w) {
             w.activity_layer.neuron_count = 2;
             w.activity_layer.input_weights.resize(w.activity_layer.input_count * 2);
             w.activity_layer.bias.resize(2);
         }},
        {"noise layer not fed the features",
         [](RecurrentWeights& w) {
             auto& l = w.noise_estimate_gru;
             // In the tiny shape this input is 2 + 2 + 42 = 46 wide. The edit makes it 45, and the
             // weights shrink from 46 * 3 * 3 = 414 to 405.
             l.input_count -= 1;
             l.input_weights.resize(l.input_count * 3 * l.neuron_count);
         }},
        {"empty hidden layer",
         [](RecurrentWeights& w) {
             // Everything still chains, but the activity layer has no neurons.
             w.activity_gru = {w.input_layer.neuron_count, 0, LayerActivation::Relu, {}, {}, {}};
             // The neighbours are narrowed to fit the missing activity outputs: the noise layer
             // takes 2 + 0 + 42 = 44 inputs and the gain layer 3 + 0 + 42 = 45. Only the zero
             // neuron count is left as a reason to refuse the file.
             auto& n = w.noise_estimate_gru;
             n.input_count = w.input_layer.neuron_count + 42;
             n.input_weights.resize(n.input_count * 3 * n.neuron_count);
             auto& g = w.gain_gru;
             g.input_count = n.neuron_count + 42;
             g.input_weights.resize(g.input_count * 3 * g.neuron_count);
             w.activity_layer = {0, 1, LayerActivation::Sigmoid, {}, {0}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh weights for each case keep one edit from carrying over into the next.
        auto w = random_weights(5, kTiny);
        c.edit(w);
        EXPECT_FALSE(RecurrentWeights::parse(serialise(w)).has_value());
    }
}

TEST(RecurrentWeights, BadHeaderBytesFail) {
    const auto good = serialise(random_weights(9, kTiny));
    // The input layer's record opens the file, so offsets 0, 1 and 2 are its input count, neuron
    // count and activation. A count with the top bit set, such as 0x80 | 42, is 170 as an unsigned
    // byte but -86 as a signed one, and must be refused.
    const struct {
        std::size_t offset;
        std::uint8_t value;
        const char* name;
    } cases[] = {
        {2, 3, "activation byte of 3"},
        {2, 255, "activation byte of 255"},
        {0, 0x80 | 42, "input count with the top bit set"},
        {1, 0x82, "neuron count with the top bit set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        bytes[c.offset] = c.value;
        EXPECT_FALSE(RecurrentWeights::parse(bytes).has_value());
    }
}

TEST(Activations, TableAndApproximations) {
    // Entry i holds tanh(0.04 * i), so entry 1 is tanh(0.04) and the values round to 1 from entry
    // 190, which is tanh(7.6).
    const auto& t = tanh_table();
    EXPECT_EQ(t[0], 0.0F);
    EXPECT_EQ(t[1], 0.039979F);
    EXPECT_EQ(t[2], 0.07983F);
    EXPECT_EQ(t[3], 0.119427F);
    EXPECT_EQ(t[189], 0.999999F);
    for (std::size_t i = 190; i < t.size(); ++i) EXPECT_EQ(t[i], 1.0F) << i;

    // 0.02 uses entry 1 with d = -0.02.
    const float y = 0.039979F;
    const float d = 0.02F - 0.04F;
    // This expands tanh around the table entry: 1 - y * y is the slope there and 1 - y * d
    // corrects for curvature. For 0.02 it gives about 0.019995, against a true value of 0.019997.
    EXPECT_FLOAT_EQ(tanh_approx(0.02F), y + d * (1 - y * y) * (1 - y * d));
    EXPECT_FLOAT_EQ(tanh_approx(-0.02F), -tanh_approx(0.02F));
    EXPECT_EQ(tanh_approx(8.0F), 1.0F);
    EXPECT_EQ(tanh_approx(-8.0F), -1.0F);
    // NaN fails every ordered comparison, so its result depends on how the range checks are
    // written. This pins it to 1.
    EXPECT_EQ(tanh_approx(std::numeric_limits<float>::quiet_NaN()), 1.0F);
    for (float x : {-7.99F, -3.3F, -0.5F, 0.3F, 1.7F, 4.0F, 7.99F}) EXPECT_NEAR(tanh_approx(x), std::tanh(x), 2e-6F) << x;

    // Since sigmoid(x) is (1 + tanh(x / 2)) / 2, inputs of 16 and -16 correspond to the points 8
    // and -8 where tanh_approx is already flat.
    EXPECT_EQ(sigmoid_approx(16.0F), 1.0F);
    EXPECT_EQ(sigmoid_approx(-16.0F), 0.0F);
    EXPECT_EQ(sigmoid_approx(0.0F), 0.5F);
    EXPECT_EQ(activate(LayerActivation::Relu, -3.0F), 0.0F);
    EXPECT_EQ(activate(LayerActivation::Relu, 3.0F), 3.0F);
}

TEST(Layers, DenseWeightLayoutIsInputMajor) {
    // Two inputs, three neurons: weight from input j to neuron i at j * 3 + i.
    const FullyConnectedLayer layer{2, 3, LayerActivation::Relu, {1, 2, 3, 10, 20, 30}, {0, 0, -128}};
    float out[3];
    // Sums are divided by 256, so the first input passes its weights through unchanged and the
    // second scales them by 0.01. The outputs are 1.1, 2.2 and -0.5 + 3 + 0.3 = 2.8. Read neuron
    // by neuron instead, the weights would give 1.02 for the first.
    const float in[2] = {256.0F, 2.56F};
    layer.evaluate(in, out);
    EXPECT_FLOAT_EQ(out[0], (1 * 256.0F + 10 * 2.56F) / 256.0F);
    EXPECT_FLOAT_EQ(out[1], (2 * 256.0F + 20 * 2.56F) / 256.0F);
    EXPECT_FLOAT_EQ(out[2], (-128 + 3 * 256.0F + 30 * 2.56F) / 256.0F);
}

TEST(Layers, GatedLayerStep) {
    // One input, one neuron; columns: update, reset, candidate.
    const GatedRecurrentLayer layer{1, 1, LayerActivation::Tanh, {64, -64, 127}, {32, 16, 100}, {0, 10, -20}};
    float state[1] = {0.5F};
    const float in[1] = {1.5F};
    // Both gates use the sigmoid whatever the layer's own activation is; that one applies to the
    // candidate only. Here z is about 0.608 and r about 0.424.
    const float z = sigmoid_approx((0 + 64 * 1.5F + 32 * 0.5F) / 256);
    const float r = sigmoid_approx((10 - 64 * 1.5F + 16 * 0.5F) / 256);
    // The reset gate scales the old state only inside the candidate, about 0.634 here.
    const float c = tanh_approx((-20 + 127 * 1.5F + 100 * 0.5F * r) / 256);
    layer.evaluate(state, in);
    // The update gate weighs the old state, not the candidate: 0.608 * 0.5 + 0.392 * 0.634 is
    // about 0.553.
    EXPECT_FLOAT_EQ(state[0], z * 0.5F + (1 - z) * c);
}

TEST(Layers, ZeroWeightsHalveTheState) {
    const GatedRecurrentLayer layer{2, 3, LayerActivation::Tanh, std::vector<std::int8_t>(18), std::vector<std::int8_t>(27),
                                    std::vector<std::int8_t>(9)};
    float state[3] = {1.0F, -2.0F, 0.25F};
    const float in[2] = {3.0F, -4.0F};
    // With nothing but zeros, the update gate is sigmoid(0) = 0.5 and the candidate tanh(0) = 0,
    // so the new state is 0.5 * old + 0.5 * 0 whatever the input.
    layer.evaluate(state, in);
    EXPECT_EQ(state[0], 0.5F);
    EXPECT_EQ(state[1], -1.0F);
    EXPECT_EQ(state[2], 0.125F);
}

TEST(RecurrentState, ZeroWeightsGiveFixedGains) {
    std::array<float, kFeatureCount> features{};
    // The features run from -20 to 21, so a fixed result shows that zero weights really cut off
    // the input.
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i) - 20.0F;
    {
        RecurrentState state(zero_weights());
        for (int frame = 0; frame < 3; ++frame) {
            const auto out = state.evaluate(features);
            for (float g : out.gains) ASSERT_EQ(g, 0.5F);
            EXPECT_EQ(out.voice_activity, 0.5F);
        }
        for (float s : state.gain_state()) EXPECT_EQ(s, 0.0F);
    }
    {
        NetworkShape tanh_gains;
        tanh_gains.gain_output_activation = LayerActivation::Tanh;
        RecurrentState state(zero_weights(tanh_gains));
        const auto out = state.evaluate(features);
        for (float g : out.gains) ASSERT_EQ(g, 0.0F);
    }
}

TEST(RecurrentState, RandomWeightsStayInRange) {
    RecurrentState state(random_weights(11));
    std::array<float, kFeatureCount> features{};
    for (int frame = 0; frame < 20; ++frame) {
        // The features change from frame to frame, so the recurrent state keeps moving. The limits
        // of 0 and 1 come from the sigmoid output layers of the default shape.
        for (std::size_t i = 0; i < features.size(); ++i) features[i] = std::sin(0.3F * static_cast<float>(frame * 42 + i)) * 3;
        const auto out = state.evaluate(features);
        for (float g : out.gains) {
            ASSERT_GE(g, 0.0F);
            ASSERT_LE(g, 1.0F);
        }
        ASSERT_GE(out.voice_activity, 0.0F);
        ASSERT_LE(out.voice_activity, 1.0F);
    }
}

}  // namespace

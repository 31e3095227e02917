/*
 * Turns a weights file into six small neural layers and runs them once per audio frame. Parsing
 * walks the bytes with one cursor in a fixed record order, checks that the layer sizes fit
 * together, and gives nothing back on the first mismatch. Evaluation passes the features through a
 * dense layer and three gated recurrent layers, whose states persist between calls, so frames must
 * arrive in stream order. Layers sum raw 8-bit weights as floats and scale the total just before
 * the activation.
 */
#include <quenda/recurrent_denoiser/network.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quenda::recurrent_denoiser {

namespace {

// Biases share this scale with the weights: a stored 64 counts as 0.25, and the representable
// range is -0.5 to 127/256.
constexpr float kWeightScale = 1.0F / 256.0F;

// Reads the records of a weights file front to back.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Cannot wrap: the reads below check the remaining length before they advance at_, so at_
    // stays within the span.
    std::size_t remaining() const { return bytes_.size() - at_; }

    // A byte with the top bit set is refused, which limits counts to 0..127. The fixed-size
    // buffers in the evaluate methods rely on that limit.
    std::optional<std::size_t> count() {
        if (remaining() < 1) return std::nullopt;
        const auto b = bytes_[at_++];
        if ((b & 0x80U) != 0) return std::nullopt;
        return b;
    }

    // The byte is cast straight to the enum, so the enumerators' numeric values are part of the
    // file format; renumbering them would change how existing files load.
    std::optional<LayerActivation> activation() {
        if (remaining() < 1) return std::nullopt;
        const auto b = bytes_[at_++];
        if (b > 2) return std::nullopt;
        return static_cast<LayerActivation>(b);
    }

    // The length is tested before the vector is allocated, so a truncated file fails without a
    // large allocation. Bytes are reinterpreted as signed: 0xFF becomes -1.
    std::optional<std::vector<std::int8_t>> weights(std::size_t n) {
        if (remaining() < n) return std::nullopt;
        std::vector<std::int8_t> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int8_t>(bytes_[at_ + i]);
        at_ += n;
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The three header bytes every layer record starts with.
struct LayerHeader {
    std::size_t inputs;
    std::size_t neurons;
    LayerActivation activation;
};

std::optional<LayerHeader> read_header(Cursor& in) {
    if (in.remaining() < 3) return std::nullopt;
    auto inputs = in.count();
    auto neurons = in.count();
    auto activation = in.activation();
    if (!inputs || !neurons || !activation) return std::nullopt;
    return LayerHeader{*inputs, *neurons, *activation};
}

// Zero counts pass here and yield empty vectors; parse decides later whether they are acceptable.
// The product is at most 127 * 127 = 16129.
std::optional<FullyConnectedLayer> read_dense(Cursor& in) {
    const auto h = read_header(in);
    if (!h) return std::nullopt;
    auto w = in.weights(h->inputs * h->neurons);
    if (!w) return std::nullopt;
    auto b = in.weights(h->neurons);
    if (!b) return std::nullopt;
    return FullyConnectedLayer{h->inputs, h->neurons, h->activation, std::move(*w), std::move(*b)};
}

std::optional<GatedRecurrentLayer> read_gru(Cursor& in) {
    const auto h = read_header(in);
    if (!h) return std::nullopt;
    // Each neuron owns three columns: update gate, reset gate and candidate. With 24 neurons,
    // every input or state value has a row of 72 weights.
    const std::size_t columns = 3 * h->neurons;
    auto w = in.weights(h->inputs * columns);
    if (!w) return std::nullopt;
    auto r = in.weights(h->neurons * columns);
    if (!r) return std::nullopt;
    auto b = in.weights(columns);
    if (!b) return std::nullopt;
    return GatedRecurrentLayer{h->inputs, h->neurons, h->activation, std::move(*w), std::move(*r), std::move(*b)};
}

}  // namespace

// Holds tanh at steps of 0.04 from 0 to 8, built once on the first call.
const std::array<float, 201>& tanh_table() {
    static const std::array<float, 201> table = [] {
        std::array<float, 201> t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            t[i] = i < 190 ? static_cast<float>(std::round(std::tanh(0.04 * static_cast<double>(i)) * 1e6) / 1e6) : 1.0F;
        }
        return t;
    }();
    return table;
}

// Picks the nearest table point and corrects with a second-order Taylor step. For x = 0.5, i is 13
// (0.52), the remainder is -0.02, and 0.4777 is corrected to about 0.4621.
float tanh_approx(float x) {
    // Comparisons written so that a NaN lands on 1.
    if (!(x < 8.0F)) return 1.0F;
    if (!(x > -8.0F)) return -1.0F;
    float sign = 1.0F;
    if (x < 0.0F) {
        x = -x;
        sign = -1.0F;
    }
    // The two range checks keep the magnitude below 8, so i is at most 200, the last table index.
    const int i = static_cast<int>(std::floor(0.5F + 25.0F * x));
    x -= 0.04F * static_cast<float>(i);
    float y = tanh_table()[static_cast<std::size_t>(i)];
    const float dy = 1.0F - y * y;
    y = y + x * dy * (1.0F - y * x);
    return sign * y;
}

// Uses the identity sigmoid(x) = 0.5 + 0.5 * tanh(x / 2), so it saturates at exactly 0 or 1 once x
// reaches 16 in magnitude.
float sigmoid_approx(float x) { return 0.5F + 0.5F * tanh_approx(0.5F * x); }

float activate(LayerActivation activation, float x) {
    switch (activation) {
        case LayerActivation::Tanh: return tanh_approx(x);
        case LayerActivation::Sigmoid: return sigmoid_approx(x);
        case LayerActivation::Relu: return x > 0.0F ? x : 0.0F;
    }
    return x;
}

// Weights are grouped by input: the n weights leaving input j are adjacent. The spans must hold at
// least input_count and neuron_count values.
void FullyConnectedLayer::evaluate(std::span<const float> input, std::span<float> output) const {
    const std::size_t n = neuron_count;
    std::array<float, kMaxNeurons> sum{};
    for (std::size_t i = 0; i < n; ++i) sum[i] = bias[i];
    // Input by input, so that each neuron still sums its inputs in order.
    for (std::size_t j = 0; j < input_count; ++j) {
        const float x = input[j];
        const std::int8_t* row = input_weights.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) sum[i] += static_cast<float>(row[i]) * x;
    }
    for (std::size_t i = 0; i < n; ++i) output[i] = activate(activation, sum[i] * kWeightScale);
}

// Updates state in place. All sums that depend on the old state must be finished before the last
// loop starts overwriting it.
void GatedRecurrentLayer::evaluate(std::span<float> state, std::span<const float> input) const {
    const std::size_t n = neuron_count;
    const std::size_t columns = 3 * n;
    // Slots 0..n-1 belong to the update gate, n..2n-1 to the reset gate and 2n..3n-1 to the
    // candidate, matching the weight rows.
    std::array<float, 3 * kMaxNeurons> sum{};
    for (std::size_t c = 0; c < columns; ++c) sum[c] = bias[c];
    for (std::size_t j = 0; j < input_count; ++j) {
        const float x = input[j];
        const std::int8_t* row = input_weights.data() + j * columns;
        for (std::size_t c = 0; c < columns; ++c) sum[c] += static_cast<float>(row[c]) * x;
    }
    // Update and reset gates see the old state as it is.
    for (std::size_t k = 0; k < n; ++k) {
        const float s = state[k];
        const std::int8_t* row = recurrent_weights.data() + k * columns;
        // Stops at 2n because the candidate's recurrent part needs the reset gate, which is not
        // known yet.
        for (std::size_t c = 0; c < 2 * n; ++c) sum[c] += static_cast<float>(row[c]) * s;
    }
    std::array<float, kMaxNeurons> z{};
    std::array<float, kMaxNeurons> r{};
    for (std::size_t i = 0; i < n; ++i) {
        z[i] = sigmoid_approx(sum[i] * kWeightScale);
        r[i] = sigmoid_approx(sum[n + i] * kWeightScale);
    }
    // The candidate sees the old state through the reset gate.
    for (std::size_t k = 0; k < n; ++k) {
        const float s = state[k];
        const float rk = r[k];
        const std::int8_t* row = recurrent_weights.data() + k * columns + 2 * n;
        for (std::size_t i = 0; i < n; ++i) sum[2 * n + i] += static_cast<float>(row[i]) * s * rk;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const float candidate = activate(activation, sum[2 * n + i] * kWeightScale);
        // z near 1 keeps the old value, near 0 takes the candidate: z = 0.75, state 0.4 and
        // candidate -0.2 give 0.25.
        state[i] = z[i] * state[i] + (1.0F - z[i]) * candidate;
    }
}

std::optional<RecurrentWeights> RecurrentWeights::parse(std::span<const std::uint8_t> bytes) {
    Cursor in(bytes);
    RecurrentWeights w;
    auto input = read_dense(in);
    if (!input) return std::nullopt;
    auto activity = read_gru(in);
    if (!activity) return std::nullopt;
    auto noise = read_gru(in);
    if (!noise) return std::nullopt;
    auto gain = read_gru(in);
    if (!gain) return std::nullopt;
    auto gain_out = read_dense(in);
    if (!gain_out) return std::nullopt;
    auto activity_out = read_dense(in);
    if (!activity_out) return std::nullopt;
    // Leftover bytes mean the records were not what the headers claimed, so the whole file is
    // refused.
    if (in.remaining() != 0) return std::nullopt;

    const std::size_t n1 = input->neuron_count;
    const std::size_t n2 = activity->neuron_count;
    const std::size_t n3 = noise->neuron_count;
    const std::size_t n4 = gain->neuron_count;
    // evaluate sizes its concatenated inputs from these neuron counts while each layer reads
    // input_count values, so the two must agree. With n1 = 24, n2 = 24 and n3 = 48, the noise
    // layer must take 48 + kFeatureCount inputs and the gain layer 72 + kFeatureCount.
    const bool chained = input->input_count == kFeatureCount && activity->input_count == n1 &&
                         noise->input_count == n1 + n2 + kFeatureCount && gain->input_count == n3 + n2 + kFeatureCount &&
                         gain_out->input_count == n4 && gain_out->neuron_count == kBandCount &&
                         activity_out->input_count == n2 && activity_out->neuron_count == 1;
    if (!chained) return std::nullopt;
    // A network with an empty hidden layer carries no information from its input; no such
    // file was ever a trained model.
    if (n1 == 0 || n2 == 0 || n3 == 0 || n4 == 0) return std::nullopt;

    w.input_layer = std::move(*input);
    w.activity_gru = std::move(*activity);
    w.noise_estimate_gru = std::move(*noise);
    w.gain_gru = std::move(*gain);
    w.gain_layer = std::move(*gain_out);
    w.activity_layer = std::move(*activity_out);
    return w;
}

RecurrentState::RecurrentState(RecurrentWeights weights) : weights_(std::move(weights)) {}

NetworkOutput RecurrentState::evaluate(std::span<const float, kFeatureCount> features) {
    const auto& w = weights_;
    const std::size_t n1 = w.input_layer.neuron_count;
    const std::size_t n2 = w.activity_gru.neuron_count;
    const std::size_t n3 = w.noise_estimate_gru.neuron_count;
    const std::size_t n4 = w.gain_gru.neuron_count;

    NetworkOutput out;
    std::array<float, kMaxNeurons> dense{};
    w.input_layer.evaluate(features, dense);
    // Runs before everything that reads activity_, so the voice output and both later recurrent
    // layers see this frame's state.
    w.activity_gru.evaluate({activity_.data(), n2}, {dense.data(), n1});
    std::array<float, 1> vad{};
    w.activity_layer.evaluate({activity_.data(), n2}, vad);
    out.voice_activity = vad[0];

    // The counts are at most 127, so every concatenation fits.
    std::array<float, 384> joined{};
    // The order dense, activity, features is fixed by the column order of the weights; swapping
    // blocks would keep the sizes valid but pair values with the wrong weights.
    std::copy_n(dense.begin(), n1, joined.begin());
    std::copy_n(activity_.begin(), n2, joined.begin() + static_cast<std::ptrdiff_t>(n1));
    std::copy(features.begin(), features.end(), joined.begin() + static_cast<std::ptrdiff_t>(n1 + n2));
    w.noise_estimate_gru.evaluate({noise_.data(), n3}, {joined.data(), n1 + n2 + kFeatureCount});

    // Reuses the buffer with a different order: activity, noise, features. Older values may remain
    // past the new end, but the span length excludes them.
    std::copy_n(activity_.begin(), n2, joined.begin());
    std::copy_n(noise_.begin(), n3, joined.begin() + static_cast<std::ptrdiff_t>(n2));
    std::copy(features.begin(), features.end(), joined.begin() + static_cast<std::ptrdiff_t>(n2 + n3));
    w.gain_gru.evaluate({gain_.data(), n4}, {joined.data(), n2 + n3 + kFeatureCount});

    w.gain_layer.evaluate({gain_.data(), n4}, out.gains);
    return out;
}

}  // namespace quenda::recurrent_denoiser

/*
 * Builds complete sets of network weights whose layers fit together, and writes them in the byte
 * form that RecurrentWeights::parse reads. A shape and a source of weight values go into
 * make_weights, which sizes each layer from the ones feeding it; serialise then lays the result
 * out as bytes. Values are drawn one at a time in a fixed order, so a seeded source gives
 * repeatable weights.
 */
#pragma once

// Weights of the noise model's network made up for tests and benchmarks, and their file form.

#include <quenda/recurrent_denoiser/network.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

namespace quenda::recurrent_denoiser_testing {

using recurrent_denoiser::FullyConnectedLayer;
using recurrent_denoiser::GatedRecurrentLayer;
using recurrent_denoiser::LayerActivation;
using recurrent_denoiser::RecurrentWeights;

// Only the hidden layers can be sized; the 42 features, the 22 band gains and the single voice
// output are fixed by make_weights. For a file that parses, every count must lie between 1 and
// 127, including the joined inputs: input_neurons + activity_neurons + 42 may not exceed 127.
struct NetworkShape {
    std::size_t input_neurons = 24;
    std::size_t activity_neurons = 24;
    std::size_t noise_neurons = 48;
    std::size_t gain_neurons = 96;
    LayerActivation input_activation = LayerActivation::Tanh;
    LayerActivation activity_activation = LayerActivation::Relu;
    LayerActivation noise_activation = LayerActivation::Relu;
    LayerActivation gain_activation = LayerActivation::Tanh;
    LayerActivation gain_output_activation = LayerActivation::Sigmoid;
    LayerActivation activity_output_activation = LayerActivation::Sigmoid;
};

using WeightSource = std::function<std::int8_t()>;

inline std::vector<std::int8_t> values(std::size_t n, const WeightSource& next) {
    std::vector<std::int8_t> v(n);
    for (auto& x : v) x = next();
    return v;
}

inline FullyConnectedLayer dense(std::size_t inputs, std::size_t neurons, LayerActivation a, const WeightSource& next) {
    // Braced initialisers are evaluated from left to right, so the input weights are drawn before
    // the bias. Ordinary function arguments would leave that order open and could change what a
    // seed produces.
    return {inputs, neurons, a, values(inputs * neurons, next), values(neurons, next)};
}

inline GatedRecurrentLayer gru(std::size_t inputs, std::size_t neurons, LayerActivation a, const WeightSource& next) {
    // The factor 3 covers the update, reset and candidate columns. Two inputs and three neurons
    // take 18 input weights, 27 recurrent weights and 9 biases.
    return {inputs, neurons, a, values(inputs * 3 * neurons, next), values(neurons * 3 * neurons, next),
            values(3 * neurons, next)};
}

inline RecurrentWeights make_weights(const NetworkShape& s, const WeightSource& next) {
    constexpr std::size_t f = recurrent_denoiser::kFeatureCount;
    RecurrentWeights w;
    w.input_layer = dense(f, s.input_neurons, s.input_activation, next);
    w.activity_gru = gru(s.input_neurons, s.activity_neurons, s.activity_activation, next);
    // By default this layer takes 24 + 24 + 42 = 90 inputs. The gain layer below takes noise
    // outputs in place of the input layer's, giving 48 + 24 + 42 = 114.
    w.noise_estimate_gru =
        gru(s.input_neurons + s.activity_neurons + f, s.noise_neurons, s.noise_activation, next);
    w.gain_gru = gru(s.noise_neurons + s.activity_neurons + f, s.gain_neurons, s.gain_activation, next);
    w.gain_layer = dense(s.gain_neurons, recurrent_denoiser::kBandCount, s.gain_output_activation, next);
    w.activity_layer = dense(s.activity_neurons, 1, s.activity_output_activation, next);
    return w;
}

inline RecurrentWeights zero_weights(const NetworkShape& s = {}) {
    return make_weights(s, [] { return std::int8_t{0}; });
}

// Small random weights: enough to give a lively but stable network.
inline RecurrentWeights random_weights(std::uint32_t seed, const NetworkShape& s = {}, int spread = 24) {
    std::mt19937 rng(seed);
    // Keep spread at 127 or less so that each draw fits the signed byte. The standard leaves this
    // distribution's algorithm open, so a seed may give other weights with another standard
    // library.
    std::uniform_int_distribution<int> dist(-spread, spread);
    return make_weights(s, [&] { return static_cast<std::int8_t>(dist(rng)); });
}

inline void append(std::vector<std::uint8_t>& out, const std::vector<std::int8_t>& v) {
    // Negative weights are stored in two's complement, so -1 becomes 255.
    for (auto x : v) out.push_back(static_cast<std::uint8_t>(x));
}

inline void append(std::vector<std::uint8_t>& out, const FullyConnectedLayer& l) {
    // The header is three bytes: inputs, neurons, activation. Each count has to fit its single
    // byte, as the cast keeps only the low eight bits.
    out.push_back(static_cast<std::uint8_t>(l.input_count));
    out.push_back(static_cast<std::uint8_t>(l.neuron_count));
    out.push_back(static_cast<std::uint8_t>(l.activation));
    append(out, l.input_weights);
    append(out, l.bias);
}

inline void append(std::vector<std::uint8_t>& out, const GatedRecurrentLayer& l) {
    out.push_back(static_cast<std::uint8_t>(l.input_count));
    out.push_back(static_cast<std::uint8_t>(l.neuron_count));
    out.push_back(static_cast<std::uint8_t>(l.activation));
    append(out, l.input_weights);
    // The recurrent weights sit between the input weights and the bias; parse depends on this
    // order because nothing in the record marks where a part begins.
    append(out, l.recurrent_weights);
    append(out, l.bias);
}

// The weights file: the six layer records back to back.
inline std::vector<std::uint8_t> serialise(const RecurrentWeights& w) {
    std::vector<std::uint8_t> out;
    // Records carry no name or length, so a reader can tell them apart only by position and
    // counts. Swapping two of them breaks the format.
    append(out, w.input_layer);
    append(out, w.activity_gru);
    append(out, w.noise_estimate_gru);
    append(out, w.gain_gru);
    append(out, w.gain_layer);
    append(out, w.activity_layer);
    return out;
}

inline void write_weights_file(const std::filesystem::path& path, const RecurrentWeights& w) {
    const auto bytes = serialise(w);
    // Binary mode stops newline translation from altering weight bytes on Windows. The temporary
    // stream is destroyed at the end of the statement, which flushes and closes the file before
    // the function returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quenda::recurrent_denoiser_testing

#pragma once

// The recurrent network of the noise model: per 10 ms frame, 42 features in, 22 band gains and
// a voice-activity value out. Weights are signed 8-bit values scaled by 1/256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quenda::recurrent_denoiser {

inline constexpr std::size_t kFeatureCount = 42;
inline constexpr std::size_t kBandCount = 22;
inline constexpr std::size_t kMaxNeurons = 127;

enum class LayerActivation : std::uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

// tanh(0.04 i) to six decimals for i < 190, then 1.
const std::array<float, 201>& tanh_table();
float tanh_approx(float x);
float sigmoid_approx(float x);
float activate(LayerActivation activation, float x);

struct FullyConnectedLayer {
    std::size_t input_count = 0;
    std::size_t neuron_count = 0;
    LayerActivation activation = LayerActivation::Tanh;
    std::vector<std::int8_t> input_weights;  // input-major: [j * neuron_count + i]
    std::vector<std::int8_t> bias;

    // output must hold neuron_count values.
    void evaluate(std::span<const float> input, std::span<float> output) const;

    friend bool operator==(const FullyConnectedLayer&, const FullyConnectedLayer&) = default;
};

struct GatedRecurrentLayer {
    std::size_t input_count = 0;
    std::size_t neuron_count = 0;
    LayerActivation activation = LayerActivation::Tanh;  // of the candidate; the gates use the sigmoid
    std::vector<std::int8_t> input_weights;      // [j * 3N + c]: update, reset, candidate columns
    std::vector<std::int8_t> recurrent_weights;  // [k * 3N + c]
    std::vector<std::int8_t> bias;               // 3N

    // Advances `state` (neuron_count values) by one step on `input`.
    void evaluate(std::span<float> state, std::span<const float> input) const;

    friend bool operator==(const GatedRecurrentLayer&, const GatedRecurrentLayer&) = default;
};

// The six layers of a weights file, in file order.
struct RecurrentWeights {
    FullyConnectedLayer input_layer;
    GatedRecurrentLayer activity_gru;
    GatedRecurrentLayer noise_estimate_gru;
    GatedRecurrentLayer gain_gru;
    FullyConnectedLayer gain_layer;
    FullyConnectedLayer activity_layer;

    // Nothing when the bytes are not a complete, consistent weights file.
    static std::optional<RecurrentWeights> parse(std::span<const std::uint8_t> bytes);

    friend bool operator==(const RecurrentWeights&, const RecurrentWeights&) = default;
};

struct NetworkOutput {
    std::array<float, kBandCount> gains{};
    float voice_activity = 0.0F;
};

// The weights with the three recurrent state vectors; never reset.
class RecurrentState {
public:
    explicit RecurrentState(RecurrentWeights weights);

    NetworkOutput evaluate(std::span<const float, kFeatureCount> features);

    const RecurrentWeights& weights() const { return weights_; }
    std::span<const float> activity_state() const { return {activity_.data(), weights_.activity_gru.neuron_count}; }
    std::span<const float> noise_state() const { return {noise_.data(), weights_.noise_estimate_gru.neuron_count}; }
    std::span<const float> gain_state() const { return {gain_.data(), weights_.gain_gru.neuron_count}; }

private:
    RecurrentWeights weights_;
    std::array<float, kMaxNeurons> activity_{};
    std::array<float, kMaxNeurons> noise_{};
    std::array<float, kMaxNeurons> gain_{};
};

}  // namespace quenda::recurrent_denoiser

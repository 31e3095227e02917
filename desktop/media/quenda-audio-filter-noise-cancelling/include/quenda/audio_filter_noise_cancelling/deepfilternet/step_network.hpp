#pragma once

// A network that runs one frame per call. ONNX Runtime runs whole graphs, so at set-up the
// network is rewritten into a step graph whose time state (the frames a causal padding keeps,
// the recurrent layers' last state) is passed in and out explicitly, and then checked frame by
// frame against the original. The prepared session is shared by copies; the state is not.

#include <quenda/audio_filter_noise_cancelling/deepfilternet/model_archive.hpp>
#include <quenda/base/error.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

// The fact an input takes: its name, its shape with the time axis of length 1, and which axis
// that is.
struct InputFact {
    std::string name;
    std::vector<std::int64_t> shape;
    std::size_t time_axis = 0;
};

struct MaskReductionStep {
    MaskReduction kind = MaskReduction::Mean;
    std::size_t channels = 1;
};

struct NetworkSpec {
    std::string network;                    // for messages: "encoder", "ERB decoder", "DF decoder"
    std::vector<InputFact> inputs;          // the first inputs of the network, by index
    std::vector<std::string> output_names;  // empty: the network's own names
};

class StepNetwork {
public:
    // Whether the bytes hold an ONNX model at all, so a network that cannot be read fails before
    // its facts are looked at.
    static base::Status load(std::span<const std::uint8_t> onnx, std::string_view network);
    static base::Result<StepNetwork> prepare(std::span<const std::uint8_t> onnx, const NetworkSpec& spec);

    // Reduces the first output (the ERB decoder's mask) over the channel axis and makes the
    // result the one visible output. Only at set-up, before the network is copied.
    base::Status reduce_mask(const MaskReductionStep& step);

    // One frame: the inputs in fact order, each with the fact's element count. Returns the
    // visible outputs in their declared order; the time state advances.
    base::Result<std::vector<Tensor>> run(std::span<const std::span<const float>> inputs);

    const std::vector<std::string>& output_names() const;
    const std::vector<std::string>& input_names() const;
    // The step graph as ONNX bytes (for inspection).
    const std::vector<std::uint8_t>& step_graph() const;
    std::size_t state_count() const { return states_.size(); }

    struct Prepared;

private:
    explicit StepNetwork(std::shared_ptr<Prepared> prepared);

    std::shared_ptr<Prepared> prepared_;
    std::vector<std::vector<float>> states_;
};

// Runs ONNX Runtime over a network's whole sequence: the inputs are given with the time axis of
// their facts stretched to `frames`. For comparisons and measurements.
class SequenceNetwork {
public:
    static base::Result<SequenceNetwork> prepare(std::span<const std::uint8_t> onnx, const NetworkSpec& spec);
    base::Result<std::vector<Tensor>> run(std::span<const std::span<const float>> inputs, std::size_t frames);

    struct Prepared;

private:
    explicit SequenceNetwork(std::shared_ptr<Prepared> prepared) : prepared_(std::move(prepared)) {}
    std::shared_ptr<Prepared> prepared_;
};

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet

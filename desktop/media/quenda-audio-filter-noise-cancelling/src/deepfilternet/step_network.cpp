/*
 * Turns an ONNX network made for whole sequences into a graph that takes one frame per run and
 * carries its past as explicit state inputs and outputs. StepNetwork::prepare names the inputs and
 * outputs, infers shapes at several sequence lengths to locate the time axis, and lets Rewrite
 * replace the time padding and recurrent layers that need memory. It then plays a pseudo-random
 * sequence through the new graph frame by frame and accepts it only if it matches SequenceNetwork,
 * which runs the unsplit network. StepNetwork::run feeds the stored states after the caller's
 * inputs and keeps the returned ones for the next call, so frames must arrive in order. Both sides
 * rely on one ordering: visible values first, then states in the order Rewrite found them.
 */
#include <quenda/audio_filter_noise_cancelling/deepfilternet/step_network.hpp>

#include <quenda/onnx_runtime/runtime.hpp>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace quenda::audio_filter_noise_cancelling::deepfilternet {

namespace {

using Shapes = std::map<std::string, std::vector<std::int64_t>>;

// The two sequence lengths whose shapes tell which axis of a tensor is the time axis, and the
// length of the pseudo-random sequence the step graph is checked over.
constexpr std::int64_t kShortLength = 5;
// Only the difference to kShortLength matters to time_axis: an axis counts as time when it grows
// by exactly 4. A tensor padded by two frames goes from 7 to 11 and still qualifies, while one
// that keeps every second frame does not.
constexpr std::int64_t kLongLength = 9;
// Long enough for short states to fill with real frames: a state of two frames holds only zeros at
// the first frame and only real data from the third on.
constexpr std::size_t kCheckFrames = 8;
// Absolute difference allowed per output value, not relative to its size.
constexpr float kCheckTolerance = 1e-4F;

// One tensor that survives from run to run: the graph reads it as `input` and produces its next
// value as `output`. `initial` holds the values for the first frame, element_count(shape) of them,
// in the tensor's own order.
struct StateSpec {
    std::string input;
    std::string output;
    std::vector<std::int64_t> shape;
    std::vector<float> initial;
};

// An empty shape counts as a scalar and gives 1, and a zero dimension gives 0. The dimensions must
// be known, because the -1 that infer_shapes uses for an unknown one would wrap to a huge count.
std::size_t element_count(std::span<const std::int64_t> shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// Node names are optional in ONNX, so an unnamed node is identified by its position and operator
// type.
std::string node_label(const onnx::NodeProto& node, std::size_t index) {
    return node.name().empty() ? fmt::format("#{} ({})", index, node.op_type())
                               : fmt::format("\"{}\" ({})", node.name(), node.op_type());
}

// A value in ONNX is tied together by name alone, so the producer, the consumers and the graph's
// own lists have to change together. The value_info entries are left out because parse_model drops
// them afterwards.
void rename_value(onnx::GraphProto& graph, const std::string& from, const std::string& to) {
    if (from == to) return;
    for (auto& node : *graph.mutable_node()) {
        for (auto& in : *node.mutable_input()) {
            if (in == from) in = to;
        }
        for (auto& out : *node.mutable_output()) {
            if (out == from) out = to;
        }
    }
    for (auto& v : *graph.mutable_input()) {
        if (v.name() == from) v.set_name(to);
    }
    for (auto& v : *graph.mutable_output()) {
        if (v.name() == from) v.set_name(to);
    }
}

// The graph inputs that are not initializers (older files list both).
std::vector<int> real_inputs(const onnx::GraphProto& graph) {
    // The result holds positions in graph.input() rather than names, so it stays valid while
    // parse_model renames those same inputs.
    std::set<std::string> initializers;
    for (const auto& t : graph.initializer()) initializers.insert(t.name());
    std::vector<int> out;
    for (int i = 0; i < graph.input_size(); ++i) {
        if (!initializers.contains(graph.input(i).name())) out.push_back(i);
    }
    return out;
}

// Replaces the declared type and shape. The old dimensions are cleared first because add_dim
// appends: a declared rank of 4 would otherwise become 8.
void set_float_shape(onnx::ValueInfoProto& value, std::span<const std::int64_t> dims) {
    auto* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    auto* shape = tensor->mutable_shape();
    shape->clear_dim();
    for (auto d : dims) shape->add_dim()->set_dim_value(d);
}

// Leaves the time axis open under the name "S" and fixes the others, so {1, 1, n, 32} with time
// axis 2 becomes {1, 1, S, 32}. Inputs share the one symbol because they are fed with the same
// number of frames.
void set_symbolic_time(onnx::ValueInfoProto& value, const InputFact& fact) {
    auto* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    auto* shape = tensor->mutable_shape();
    shape->clear_dim();
    for (std::size_t a = 0; a < fact.shape.size(); ++a) {
        if (a == fact.time_axis) {
            shape->add_dim()->set_dim_param("S");
        } else {
            shape->add_dim()->set_dim_value(fact.shape[a]);
        }
    }
}

// The size that the fact itself holds on the time axis is overwritten, so it has no influence.
// time_axis must be a valid index into the shape.
std::vector<std::int64_t> with_time(const InputFact& fact, std::int64_t length) {
    auto dims = fact.shape;
    dims[fact.time_axis] = length;
    return dims;
}

// An output whose declared shape might disagree with the rewritten graph keeps its type only.
void clear_output_shapes(onnx::GraphProto& graph) {
    for (auto& out : *graph.mutable_output()) {
        out.mutable_type()->mutable_tensor_type()->clear_shape();
    }
    // Shapes recorded for inner values describe the graph as it was exported and could contradict
    // the lengths set later. infer_shapes works them out again.
    graph.clear_value_info();
}

// Takes the model by value because inference writes its results into it. The returned map lacks
// values whose shape could not be found at all; a known rank with an unknown size is kept, with -1
// in that place.
base::Result<Shapes> infer_shapes(onnx::ModelProto model) {
    try {
        onnx::shape_inference::InferShapes(model);
    } catch (const std::exception& e) {
        return base::fail(fmt::format("shape inference failed: {}", e.what()));
    }
    Shapes shapes;
    const auto take = [&](const onnx::ValueInfoProto& v) {
        if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return;
        std::vector<std::int64_t> dims;
        for (const auto& d : v.type().tensor_type().shape().dim()) dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
        shapes[v.name()] = std::move(dims);
    };
    const auto& g = model.graph();
    for (const auto& v : g.input()) take(v);
    for (const auto& v : g.value_info()) take(v);
    for (const auto& v : g.output()) take(v);
    return shapes;
}

// The axis whose size follows the sequence length between the two inferences.
std::optional<std::size_t> time_axis(const Shapes& short_shapes, const Shapes& long_shapes, const std::string& name) {
    // No answer covers several cases: the value is missing from one map, its rank differs, a size
    // is unknown, or no axis follows time. Example: {1, 64, 5, 32} against {1, 64, 9, 32} gives
    // axis 2.
    const auto a = short_shapes.find(name);
    const auto b = long_shapes.find(name);
    if (a == short_shapes.end() || b == long_shapes.end() || a->second.size() != b->second.size()) return std::nullopt;
    std::optional<std::size_t> axis;
    for (std::size_t i = 0; i < a->second.size(); ++i) {
        if (a->second[i] < 0 || b->second[i] < 0) return std::nullopt;
        if (a->second[i] != b->second[i]) {
            // A second changing axis makes the answer ambiguous, and growth other than 4 means the
            // axis does not advance one step per input frame. Neither can be fed a frame at a
            // time.
            if (axis || b->second[i] - a->second[i] != kLongLength - kShortLength) return std::nullopt;
            axis = i;
        }
    }
    return axis;
}

// ONNX stores numbers either as packed bytes in raw_data or in a typed list, so both are read. T
// has to match the tensor's element type, since the raw bytes are copied without conversion.
template <class T>
std::vector<T> tensor_values(const onnx::TensorProto& t) {
    std::vector<T> out;
    if (!t.raw_data().empty()) {
        out.resize(t.raw_data().size() / sizeof(T));
        std::memcpy(out.data(), t.raw_data().data(), out.size() * sizeof(T));
    } else if constexpr (std::is_same_v<T, float>) {
        out.assign(t.float_data().begin(), t.float_data().end());
    } else {
        out.assign(t.int64_data().begin(), t.int64_data().end());
    }
    return out;
}

// A constant input: an initializer, or the output of a Constant node.
const onnx::TensorProto* constant(const onnx::GraphProto& graph, const std::string& name) {
    // The pointer refers into the graph and stays usable only as long as that tensor does. Null
    // means the value is computed at run time, or that a Constant node gives it by an attribute
    // other than "value"; pad and recurrent refuse such a node where they need the number.
    for (const auto& t : graph.initializer()) {
        if (t.name() == name) return &t;
    }
    for (const auto& node : graph.node()) {
        if (node.op_type() != "Constant" || node.output_size() == 0 || node.output(0) != name) continue;
        for (const auto& attr : node.attribute()) {
            if (attr.name() == "value") return &attr.t();
        }
    }
    return nullptr;
}

// Null tells the caller that the attribute is absent, so that it can apply the default ONNX
// defines for it.
const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name) {
    for (const auto& a : node.attribute()) {
        if (a.name() == name) return &a;
    }
    return nullptr;
}

// Returns the name so that a call can be written directly inside add_input. The tensor is INT64,
// the type ONNX wants for pads, axes and slice bounds.
std::string add_initializer(onnx::GraphProto& graph, const std::string& name, std::span<const std::int64_t> dims,
                            std::span<const std::int64_t> values) {
    auto* t = graph.add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto_DataType_INT64);
    for (auto d : dims) t->add_dims(d);
    for (auto v : values) t->add_int64_data(v);
    return name;
}

// The empty domain and "ai.onnx" both denote the standard operator set. Without an entry the
// answer is 1, which makes add_mask_reduction choose the oldest operator forms.
int default_opset(const onnx::ModelProto& model) {
    for (const auto& op : model.opset_import()) {
        if (op.domain().empty() || op.domain() == "ai.onnx") return static_cast<int>(op.version());
    }
    return 1;
}

// Rebuilds the node list of the one-frame graph so that memory across frames becomes visible as
// states. It holds references to the spec, the shape maps and the graph, which must outlive it.
// Initializers go straight into the graph, while nodes are gathered aside until run() finishes.
struct Rewrite {
    const NetworkSpec& spec;
    const Shapes& short_shapes;
    const Shapes& long_shapes;
    const Shapes& step_shapes;
    onnx::GraphProto& graph;
    // The order here is the order of the state inputs, the state outputs and the stored state
    // values everywhere else.
    std::vector<StateSpec> states;
    std::vector<onnx::NodeProto> nodes;

    base::Error refuse(const onnx::NodeProto& node, std::size_t index, std::string_view why) const {
        return base::Error(fmt::format("Cannot stream node {} of the {}: {}", node_label(node, index), spec.network, why));
    }

    // Replaces zero padding at the start of the time axis with the real frames of earlier runs.
    // With two frames of padding, each run joins a two-frame state and the new frame into three
    // frames, then keeps the last two as the next state. The first run sees zeros, just as the
    // padded sequence did.
    base::Status pad(const onnx::NodeProto& node, std::size_t index) {
        // Without a time axis the padding means the same for one frame as for many, so the node is
        // copied as it is.
        const auto axis = time_axis(short_shapes, long_shapes, node.input(0));
        if (!axis) {
            nodes.push_back(node);
            return {};
        }
        std::vector<std::int64_t> pads;
        // Newer operator sets pass the pads as an input, older ones as an attribute. If neither is
        // present the list stays empty and the rank check below refuses the node.
        if (node.input_size() > 1 && !node.input(1).empty()) {
            const auto* t = constant(graph, node.input(1));
            if (t == nullptr) return std::unexpected(refuse(node, index, "its padding is not a constant"));
            pads = tensor_values<std::int64_t>(*t);
        } else if (const auto* a = attribute(node, "pads")) {
            pads.assign(a->ints().begin(), a->ints().end());
        }
        // ONNX lists the starts of all axes and then all the ends. For {0, 0, 2, 1, 0, 0, 0, 1}
        // the rank is 4, and time axis 2 has before = pads[2] = 2 and after = pads[6] = 0.
        const std::size_t rank = pads.size() / 2;
        if (*axis >= rank) return std::unexpected(refuse(node, index, "its padding does not cover the time axis"));
        const std::int64_t before = pads[*axis];
        const std::int64_t after = pads[rank + *axis];
        if (before == 0 && after == 0) {
            nodes.push_back(node);
            return {};
        }
        const auto* mode = attribute(node, "mode");
        // The default mode of Pad is "constant" and its default value is zero, so absent settings
        // count as zeros. A fill value that is not a constant cannot be checked and counts as
        // non-zero.
        bool zeros = mode == nullptr || mode->s() == "constant";
        if (node.input_size() > 2 && !node.input(2).empty()) {
            const auto* t = constant(graph, node.input(2));
            zeros = zeros && t != nullptr && std::ranges::all_of(tensor_values<float>(*t), [](float v) { return v == 0.0F; });
        }
        if (const auto* value = attribute(node, "value")) zeros = zeros && value->f() == 0.0F;
        // The fourth input lists the axes the pads apply to, which would invalidate the indexing
        // used above. Clearing the flag sends such a node into the refusal below.
        if (node.input_size() > 3 && !node.input(3).empty()) zeros = false;
        // Padding at the end would stand for frames that have not arrived yet, and a negative
        // amount removes frames. Neither can be expressed as a memory of the past.
        if (before < 0 || after != 0 || !zeros) {
            return std::unexpected(refuse(node, index, "it pads the time axis other than with zeros at its start"));
        }
        // The state copies its other dimensions from the output, not the input, so that it
        // includes their padding. An input of {1, 1, 1, 32} with two frames before and one bin on
        // either side gives {1, 1, 3, 34}, hence a state of {1, 1, 2, 34}.
        const auto out_shape = step_shapes.find(node.output(0));
        if (out_shape == step_shapes.end() || std::ranges::any_of(out_shape->second, [](auto d) { return d < 0; })) {
            return std::unexpected(refuse(node, index, "the shape of its output is not known"));
        }

        // Other axes keep their padding, applied to the frame before the frames kept from the
        // previous runs are put in front of it.
        std::string frame = node.input(0);
        // With the time entry zeroed, anything left is padding on other axes. The frame needs it
        // before the join, because the state was cut from an output that already had it.
        pads[*axis] = 0;
        if (std::ranges::any_of(pads, [](auto p) { return p != 0; })) {
            onnx::NodeProto rest = node;
            rest.set_name(node.name() + "_frame");
            // Mode and fill value can be dropped, since only zero padding gets this far and that
            // is the operator's default.
            rest.clear_attribute();
            rest.clear_input();
            rest.add_input(node.input(0));
            // The pads keep the form they had in the source node, because the operator set decides
            // which of the two is valid.
            if (node.input_size() > 1) {
                const std::array<std::int64_t, 1> dims{static_cast<std::int64_t>(pads.size())};
                rest.add_input(add_initializer(graph, node.output(0) + "_frame_pads", dims, pads));
            } else {
                auto* a = rest.add_attribute();
                a->set_name("pads");
                a->set_type(onnx::AttributeProto_AttributeType_INTS);
                for (auto v : pads) a->add_ints(v);
            }
            rest.set_output(0, node.output(0) + "_frame");
            frame = rest.output(0);
            nodes.push_back(std::move(rest));
        }
        StateSpec state;
        // Names are built from the output because ONNX requires value names to be unique, while a
        // node name may be empty.
        state.input = node.output(0) + "_state_in";
        state.output = node.output(0) + "_state_out";
        state.shape = out_shape->second;
        state.shape[*axis] = before;
        // Zeros reproduce the padding that the sequence network puts before its first frame.
        state.initial.assign(element_count(state.shape), 0.0F);

        onnx::NodeProto concat;
        concat.set_op_type("Concat");
        concat.set_name(node.name() + "_concat");
        // The state comes first because it holds the older frames. Swapping the two inputs would
        // reverse their order in time.
        concat.add_input(state.input);
        concat.add_input(frame);
        // Taking over the output name of the Pad keeps the nodes that read it unchanged.
        concat.add_output(node.output(0));
        auto* axis_attr = concat.add_attribute();
        axis_attr->set_name("axis");
        axis_attr->set_type(onnx::AttributeProto_AttributeType_INT);
        axis_attr->set_i(static_cast<std::int64_t>(*axis));
        nodes.push_back(std::move(concat));

        onnx::NodeProto slice;
        // Drops the oldest frame and keeps the rest as the next state. The joined tensor has
        // before + 1 frames, so for before = 2 the range from 1 up to 3 keeps frames 1 and 2.
        slice.set_op_type("Slice");
        slice.set_name(node.name() + "_keep");
        slice.add_input(node.output(0));
        const std::array<std::int64_t, 1> one{1};
        const std::array<std::int64_t, 1> start{1};
        const std::array<std::int64_t, 1> end{before + 1};
        const std::array<std::int64_t, 1> axes{static_cast<std::int64_t>(*axis)};
        slice.add_input(add_initializer(graph, state.output + "_starts", one, start));
        slice.add_input(add_initializer(graph, state.output + "_ends", one, end));
        slice.add_input(add_initializer(graph, state.output + "_axes", one, axes));
        slice.add_output(state.output);
        nodes.push_back(std::move(slice));
        states.push_back(std::move(state));
        return {};
    }

    // Makes a layer that runs over time start from a state input and hand its last state out
    // again. The node is taken by value because its input and output lists are edited.
    base::Status recurrent(onnx::NodeProto node, std::size_t index) {
        const auto* direction = attribute(node, "direction");
        // A reverse or bidirectional layer starts from the end of the sequence, which a single
        // frame does not have.
        if (direction != nullptr && direction->s() != "forward") {
            return std::unexpected(refuse(node, index, fmt::format("a {} recurrent layer reaches across time", direction->s())));
        }
        const auto* layout_attr = attribute(node, "layout");
        // Layout 0, the default, orders the input as sequence, batch, features; layout 1 puts the
        // batch first.
        const std::int64_t layout = layout_attr != nullptr ? layout_attr->i() : 0;
        const auto axis = time_axis(short_shapes, long_shapes, node.input(0));
        const std::size_t seq_axis = layout == 0 ? 0 : 1;
        // A layer that walks along another axis, such as frequency, finishes within one frame and
        // has nothing to carry over.
        if (!axis || *axis != seq_axis) {
            nodes.push_back(std::move(node));
            return {};
        }
        const auto x_shape = step_shapes.find(node.input(0));
        const auto* hidden = attribute(node, "hidden_size");
        if (x_shape == step_shapes.end() || x_shape->second.size() != 3 || hidden == nullptr) {
            return std::unexpected(refuse(node, index, "the shape of its state is not known"));
        }
        const std::int64_t batch = x_shape->second[layout == 0 ? 1 : 0];
        // The 1 is the number of directions, which the check for "forward" guarantees. With layout
        // 0, an input of {1, 1, 64} and hidden_size 256 the state is {1, 1, 256}.
        const std::vector<std::int64_t> shape =
            layout == 0 ? std::vector<std::int64_t>{1, batch, hidden->i()} : std::vector<std::int64_t>{batch, 1, hidden->i()};
        const bool lstm = node.op_type() == "LSTM";
        const std::string base_name = node.name().empty() ? fmt::format("recurrent{}", index) : node.name();
        // (input index, output index, suffix) of each state the layer carries.
        std::vector<std::tuple<int, int, std::string>> carried{{5, 1, "_h"}};
        // An LSTM carries a cell state beside its hidden state; GRU and RNN have only the hidden
        // one.
        if (lstm) carried.emplace_back(6, 2, "_c");
        for (const auto& [in_index, out_index, suffix] : carried) {
            StateSpec state;
            state.input = base_name + suffix + "_in";
            state.shape = shape;
            state.initial.assign(element_count(shape), 0.0F);
            while (node.input_size() <= in_index) node.add_input("");
            // An empty name marks an optional input as absent, and then the zeros set above stand.
            // A constant becomes the value for the first frame only. Left wired to the node, it
            // would reset the layer at each frame.
            if (!node.input(in_index).empty()) {
                const auto* t = constant(graph, node.input(in_index));
                if (t == nullptr) return std::unexpected(refuse(node, index, "its initial state is not a constant"));
                auto values = tensor_values<float>(*t);
                if (values.size() != state.initial.size()) {
                    return std::unexpected(refuse(node, index, "its initial state does not fit its shape"));
                }
                state.initial = std::move(values);
            }
            node.set_input(in_index, state.input);
            while (node.output_size() <= out_index) node.add_output("");
            // An output that already has a name keeps it, since other nodes or the graph's outputs
            // may refer to it.
            if (node.output(out_index).empty()) node.set_output(out_index, base_name + suffix + "_out");
            state.output = node.output(out_index);
            states.push_back(std::move(state));
        }
        nodes.push_back(std::move(node));
        return {};
    }

    // Walks the nodes in their given order and puts replacements in the place of the node they
    // replace, so values are still produced before they are read, as ONNX demands. Other operators
    // pass through unexamined; one that mixes frames in another way, such as a convolution with
    // its own time padding, is left to the comparison in prepare.
    base::Status run() {
        const auto original = graph.node();
        for (std::size_t i = 0; i < static_cast<std::size_t>(original.size()); ++i) {
            const auto& node = original[static_cast<int>(i)];
            base::Status st;
            if (node.op_type() == "Pad") {
                st = pad(node, i);
            } else if (node.op_type() == "GRU" || node.op_type() == "LSTM" || node.op_type() == "RNN") {
                st = recurrent(node, i);
            } else {
                nodes.push_back(node);
            }
            if (!st) return st;
        }
        // The old nodes stay until the loop is over because constant() searches them for Constant
        // nodes.
        graph.clear_node();
        for (auto& n : nodes) *graph.add_node() = std::move(n);
        return {};
    }
};

base::Result<onnx::ModelProto> parse_bytes(std::span<const std::uint8_t> bytes, std::string_view network) {
    onnx::ModelProto model;
    // Emptiness is tested separately because zero bytes are a valid protobuf message and would
    // parse as an empty model.
    if (bytes.empty() || !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return base::fail(fmt::format("Could not load the {}: not an ONNX model", network));
    }
    return model;
}

// Brings a network to the names in the spec, matching inputs and outputs by position. The step and
// the sequence network both start here, so they agree on names and can be compared.
base::Result<onnx::ModelProto> parse_model(std::span<const std::uint8_t> bytes, const NetworkSpec& spec) {
    auto parsed = parse_bytes(bytes, spec.network);
    if (!parsed) return parsed;
    onnx::ModelProto& model = *parsed;
    auto& graph = *model.mutable_graph();
    const auto inputs = real_inputs(graph);
    if (inputs.size() < spec.inputs.size()) {
        return base::fail(fmt::format("The {} has {} inputs, {} expected", spec.network, inputs.size(), spec.inputs.size()));
    }
    for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
        rename_value(graph, graph.input(inputs[i]).name(), spec.inputs[i].name);
    }
    // An empty list keeps the names the model came with. A given list must cover the outputs
    // exactly.
    if (!spec.output_names.empty()) {
        if (static_cast<std::size_t>(graph.output_size()) != spec.output_names.size()) {
            return base::fail(fmt::format("The {} has {} outputs, {} expected", spec.network, graph.output_size(),
                                          spec.output_names.size()));
        }
        for (std::size_t i = 0; i < spec.output_names.size(); ++i) {
            rename_value(graph, graph.output(static_cast<int>(i)).name(), spec.output_names[i]);
        }
    }
    clear_output_shapes(graph);
    return parsed;
}

// The model with its input facts at one sequence length.
onnx::ModelProto at_length(const onnx::ModelProto& model, const NetworkSpec& spec, std::int64_t length) {
    // Works on a copy so that one parsed model can serve several lengths.
    onnx::ModelProto copy = model;
    auto& graph = *copy.mutable_graph();
    const auto inputs = real_inputs(graph);
    for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
        set_float_shape(*graph.mutable_input(inputs[i]), with_time(spec.inputs[i], length));
    }
    return copy;
}

std::vector<std::uint8_t> serialise(const onnx::ModelProto& model) {
    std::vector<std::uint8_t> bytes(model.ByteSizeLong());
    model.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// Puts a reduction over the first axis behind the mask and makes its result the only visible
// output. It expects a step graph from prepare, where output 0 is a visible output and the state
// outputs follow.
base::Status add_mask_reduction(onnx::ModelProto& model, const MaskReductionStep& step,
                                const std::vector<StateSpec>& states) {
    auto& graph = *model.mutable_graph();
    if (graph.output_size() == 0) return base::fail("The ERB decoder has no outputs");
    const std::string mask = graph.output(0).name();
    const int opset = default_opset(model);
    // Appends a reduction of the mask whose node and output share one name. Axis 0 is kept with
    // size 1, so {2, 1, 1, 32} becomes {1, 1, 1, 32}.
    const auto reduce = [&](const std::string& op, const std::string& name, bool axes_as_input) {
        auto* node = graph.add_node();
        node->set_op_type(op);
        node->set_name(name);
        node->add_input(mask);
        const std::array<std::int64_t, 1> one{1};
        const std::array<std::int64_t, 1> axes{0};
        if (axes_as_input) {
            node->add_input(add_initializer(graph, name + "_axes", one, axes));
        } else {
            auto* a = node->add_attribute();
            a->set_name("axes");
            a->set_type(onnx::AttributeProto_AttributeType_INTS);
            a->add_ints(0);
        }
        auto* keep = node->add_attribute();
        keep->set_name("keepdims");
        keep->set_type(onnx::AttributeProto_AttributeType_INT);
        keep->set_i(1);
        node->add_output(name);
    };
    std::string output;
    switch (step.kind) {
        case MaskReduction::None: {
            bool found = false;
            for (const auto& node : graph.node()) {
                found = found || std::ranges::find(node.output(), std::string("m")) != node.output().end();
            }
            for (const auto& out : graph.output()) found = found || out.name() == "m";
            // Nothing is computed here, so the value must already exist in the graph to become the
            // output.
            if (!found) return base::fail("The ERB decoder has no node named \"m\"");
            output = "m";
            break;
        }
        case MaskReduction::Max:
            // ReduceMax takes its axes as an input from operator set 18 on, ReduceSum from 13 on,
            // and both use an attribute before that.
            reduce("ReduceMax", "reduce_mask_max", opset >= 18);
            output = "reduce_mask_max";
            break;
        case MaskReduction::Mean: {
            reduce("ReduceSum", "reduce_mask_sum", opset >= 13);
            auto* ch = graph.add_initializer();
            ch->set_name("ch");
            ch->set_data_type(onnx::TensorProto_DataType_FLOAT);
            for (int i = 0; i < 4; ++i) ch->add_dims(1);
            // The mean is built as a sum times a reciprocal. With two channels the factor is 0.5,
            // so 0.6 and 0.8 sum to 1.4 and give 0.7. The count comes from the step, not from the
            // shape of the mask.
            ch->add_float_data(1.0F / static_cast<float>(step.channels));
            auto* mul = graph.add_node();
            mul->set_op_type("Mul");
            mul->set_name("reduce_mask_div_ch");
            mul->add_input("reduce_mask_sum");
            mul->add_input("ch");
            mul->add_output("reduce_mask_div_ch");
            output = "reduce_mask_div_ch";
            break;
        }
    }
    // The state outputs stay behind the one visible output.
    std::vector<onnx::ValueInfoProto> kept;
    // Visible outputs other than the new one are dropped, but state outputs must survive, or the
    // next frame would have nothing to start from.
    for (const auto& out : graph.output()) {
        if (std::ranges::any_of(states, [&](const StateSpec& st) { return st.output == out.name(); })) {
            kept.push_back(out);
        }
    }
    graph.clear_output();
    auto* visible = graph.add_output();
    visible->set_name(output);
    visible->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    for (auto& k : kept) *graph.add_output() = std::move(k);
    return {};
}

// Keeps a session together with the memory description needed to wrap its inputs.
struct Session {
    onnx_runtime::SessionPtr session;
    onnx_runtime::MemoryInfoPtr memory;
};

base::Result<Session> make_session(std::span<const std::uint8_t> bytes) {
    auto session = onnx_runtime::session_from_bytes(bytes);
    if (!session) return std::unexpected(std::move(session.error()));
    auto memory = onnx_runtime::cpu_memory();
    if (!memory) return std::unexpected(std::move(memory.error()));
    return Session{std::move(*session), std::move(*memory)};
}

// Runs a session on float inputs of the given shapes and returns the named outputs.
base::Result<std::vector<Tensor>> run_session(const Session& s, std::span<const std::string> input_names,
                                              std::span<const std::span<const float>> inputs,
                                              std::span<const std::vector<std::int64_t>> shapes,
                                              std::span<const std::string> output_names) {
    // `values` owns the wrapped inputs and has to live until Run returns, because raw_inputs only
    // points at them.
    std::vector<onnx_runtime::ValuePtr> values;
    std::vector<const OrtValue*> raw_inputs;
    std::vector<const char*> in_names;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Names and shapes are matched to inputs by index, so both lists must be at least as long
        // as the inputs. A buffer of the wrong size is reported here, before ONNX Runtime could
        // read past its end.
        if (inputs[i].size() != element_count(shapes[i])) {
            return base::fail(fmt::format("input {} has {} values, {} expected", input_names[i], inputs[i].size(),
                                          element_count(shapes[i])));
        }
        // ONNX Runtime reads inputs only; the C interface asks for writable memory.
        auto value = onnx_runtime::float_value(s.memory.get(),
                                               std::span<float>(const_cast<float*>(inputs[i].data()), inputs[i].size()),
                                               shapes[i]);
        if (!value) return std::unexpected(std::move(value.error()));
        raw_inputs.push_back(value->get());
        values.push_back(std::move(*value));
        in_names.push_back(input_names[i].c_str());
    }
    std::vector<const char*> out_names;
    for (const auto& n : output_names) out_names.push_back(n.c_str());
    // A null entry asks ONNX Runtime to allocate that output itself.
    std::vector<OrtValue*> raw_outputs(out_names.size(), nullptr);
    const auto ran = onnx_runtime::check(onnx_runtime::api()->Run(s.session.get(), nullptr, in_names.data(),
                                                                  raw_inputs.data(), raw_inputs.size(), out_names.data(),
                                                                  out_names.size(), raw_outputs.data()));
    std::vector<onnx_runtime::ValuePtr> outputs;
    // Ownership is taken before the result of the run is looked at, so outputs are also released
    // on the error path.
    for (auto* v : raw_outputs) outputs.emplace_back(v);
    if (!ran) return std::unexpected(ran.error());
    std::vector<Tensor> result;
    result.reserve(outputs.size());
    for (auto& out : outputs) {
        auto view = onnx_runtime::float_tensor(out.get());
        if (!view) return std::unexpected(std::move(view.error()));
        // The numbers are copied out because the view points into a value that is released when
        // this function returns.
        result.push_back(Tensor{view->dims, std::vector<float>(view->data, view->data + view->count)});
    }
    return result;
}

// The seed is advanced in place, so successive calls continue one repeatable series. The upper 24
// bits fit a float exactly and map to [-1, 1): 0 gives -1 and 2^23 gives 0.
std::vector<float> pseudo_random(std::size_t n, std::uint32_t& seed) {
    std::vector<float> out(n);
    for (auto& v : out) {
        seed = seed * 1664525U + 1013904223U;
        v = static_cast<float>(seed >> 8) / static_cast<float>(1U << 24) * 2.0F - 1.0F;
    }
    return out;
}

// Frame t of a tensor along its time axis.
std::vector<float> frame_of(const Tensor& t, std::size_t axis, std::size_t frame) {
    // A frame is spread over `outer` separate runs of `inner` values. For shape {1, 2, 8, 3}, axis
    // 2 and frame 5, outer is 2, inner is 3 and length is 8, so the runs start at 15 and 39 and
    // give six values. The frame must be below the length of the axis.
    std::size_t outer = 1;
    std::size_t inner = 1;
    for (std::size_t a = 0; a < axis; ++a) outer *= static_cast<std::size_t>(t.shape[a]);
    for (std::size_t a = axis + 1; a < t.shape.size(); ++a) inner *= static_cast<std::size_t>(t.shape[a]);
    const std::size_t length = static_cast<std::size_t>(t.shape[axis]);
    std::vector<float> out;
    out.reserve(outer * inner);
    for (std::size_t o = 0; o < outer; ++o) {
        const auto* start = t.data.data() + (o * length + frame) * inner;
        out.insert(out.end(), start, start + inner);
    }
    return out;
}

}  // namespace

// What a prepared network needs to run, apart from the current state values, which live in
// states_. Input names and shapes correspond by index, and step_graph holds the serialised form of
// the graph the session was made from.
struct StepNetwork::Prepared {
    Session session;
    std::vector<std::uint8_t> step_graph;
    std::vector<std::string> input_names;   // visible inputs, then state inputs
    std::vector<std::vector<std::int64_t>> input_shapes;
    std::vector<std::string> output_names;  // visible outputs
    std::vector<std::string> fetch_names;   // visible outputs, then state outputs
    std::vector<StateSpec> states;
};

// Keeps the spec because run() has to build the input shapes anew for each sequence length.
struct SequenceNetwork::Prepared {
    Session session;
    NetworkSpec spec;
    std::vector<std::string> output_names;
};

StepNetwork::StepNetwork(std::shared_ptr<Prepared> prepared) : prepared_(std::move(prepared)) {
    // The states are copied, so running the network leaves the initial values untouched.
    for (const auto& s : prepared_->states) states_.push_back(s.initial);
}

const std::vector<std::string>& StepNetwork::output_names() const { return prepared_->output_names; }
// Includes the state inputs after the visible ones, so it can be longer than the list of inputs
// that run() takes.
const std::vector<std::string>& StepNetwork::input_names() const { return prepared_->input_names; }
// Gives the graph after reduce_mask if that has succeeded, otherwise the one from prepare.
const std::vector<std::uint8_t>& StepNetwork::step_graph() const { return prepared_->step_graph; }

// Checks only that the bytes parse as an ONNX model; the parsed model is discarded and no session
// is created.
base::Status StepNetwork::load(std::span<const std::uint8_t> onnx, std::string_view network) {
    auto parsed = parse_bytes(onnx, network);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return {};
}

// Edits the stored step graph and builds a new session from it. The members are replaced only
// after that session exists, so a failure leaves the network as it was. The current state values
// are not reset.
base::Status StepNetwork::reduce_mask(const MaskReductionStep& step) {
    auto& p = *prepared_;
    auto parsed = parse_bytes(p.step_graph, "ERB decoder");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    onnx::ModelProto& model = *parsed;
    if (auto st = add_mask_reduction(model, step, p.states); !st) return st;
    auto bytes = serialise(model);
    auto session = make_session(bytes);
    if (!session) return std::unexpected(std::move(session.error()));
    p.output_names = {model.graph().output(0).name()};
    // Visible names have to come first and the states after them, because run() finds a state by
    // its offset from the visible outputs.
    p.fetch_names = p.output_names;
    for (const auto& state : p.states) p.fetch_names.push_back(state.output);
    p.step_graph = std::move(bytes);
    p.session = std::move(*session);
    return {};
}

// Builds the one-frame graph and proves it on sample data before returning it, so a network that
// cannot be split is rejected here and not during playback.
base::Result<StepNetwork> StepNetwork::prepare(std::span<const std::uint8_t> onnx, const NetworkSpec& spec) {
    auto parsed = parse_model(onnx, spec);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const onnx::ModelProto& model = *parsed;

    auto short_shapes = infer_shapes(at_length(model, spec, kShortLength));
    if (!short_shapes) return std::unexpected(std::move(short_shapes.error()));
    auto long_shapes = infer_shapes(at_length(model, spec, kLongLength));
    if (!long_shapes) return std::unexpected(std::move(long_shapes.error()));
    // This copy, fixed to one frame, becomes the step graph. Its shapes are taken before the
    // rewrite, when a Pad still shows its full output size.
    onnx::ModelProto step = at_length(model, spec, 1);
    auto step_shapes = infer_shapes(step);
    if (!step_shapes) return std::unexpected(std::move(step_shapes.error()));

    Rewrite rewrite{spec, *short_shapes, *long_shapes, *step_shapes, *step.mutable_graph(), {}, {}};
    if (auto st = rewrite.run(); !st) return std::unexpected(std::move(st.error()));

    auto prepared = std::make_shared<Prepared>();
    auto& graph = *step.mutable_graph();
    for (const auto& fact : spec.inputs) {
        prepared->input_names.push_back(fact.name);
        prepared->input_shapes.push_back(with_time(fact, 1));
    }
    // Collected before the state outputs are added, so the list holds only what the caller should
    // see.
    for (const auto& out : graph.output()) prepared->output_names.push_back(out.name());
    prepared->fetch_names = prepared->output_names;
    for (const auto& state : rewrite.states) {
        auto* in = graph.add_input();
        in->set_name(state.input);
        set_float_shape(*in, state.shape);
        prepared->input_names.push_back(state.input);
        prepared->input_shapes.push_back(state.shape);
        // The final state of a recurrent layer may already be an output of the network, and
        // declaring it twice would make the graph invalid. It is still listed in fetch_names at
        // its state position.
        if (std::ranges::find(prepared->output_names, state.output) == prepared->output_names.end()) {
            auto* out = graph.add_output();
            out->set_name(state.output);
            out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto_DataType_FLOAT);
        }
        prepared->fetch_names.push_back(state.output);
    }
    prepared->states = rewrite.states;

    // The step graph, checked frame by frame against the original over the whole sequence.
    {
        const auto step_bytes = serialise(step);
        auto step_session = make_session(step_bytes);
        if (!step_session) return std::unexpected(std::move(step_session.error()));
        // The reference is made from the untouched bytes, so it shares none of the rewriting.
        auto reference = SequenceNetwork::prepare(onnx, spec);
        if (!reference) return std::unexpected(std::move(reference.error()));

        // A fixed seed makes the check give the same input each time, so its verdict can be
        // reproduced.
        std::uint32_t seed = 0x5eedU;
        std::vector<std::vector<float>> sequences;
        for (const auto& fact : spec.inputs) sequences.push_back(pseudo_random(element_count(with_time(fact, kCheckFrames)), seed));
        std::vector<std::span<const float>> whole(sequences.begin(), sequences.end());
        auto expected = reference->run(whole, kCheckFrames);
        if (!expected) return std::unexpected(std::move(expected.error()));

        std::vector<std::optional<std::size_t>> axes;
        // Outputs without a recognisable time axis cannot be cut into frames and make the
        // comparison below fail.
        for (const auto& name : prepared->output_names) axes.push_back(time_axis(*short_shapes, *long_shapes, name));
        std::vector<std::vector<float>> states;
        // The check uses its own copy of the states, so the finished network still begins from the
        // initial ones.
        for (const auto& s : prepared->states) states.push_back(s.initial);
        for (std::size_t t = 0; t < kCheckFrames; ++t) {
            std::vector<std::vector<float>> frames;
            for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
                Tensor whole_input{with_time(spec.inputs[i], kCheckFrames), sequences[i]};
                frames.push_back(frame_of(whole_input, spec.inputs[i].time_axis, t));
            }
            std::vector<std::span<const float>> inputs(frames.begin(), frames.end());
            for (const auto& s : states) inputs.emplace_back(s);
            auto got = run_session(*step_session, prepared->input_names, inputs, prepared->input_shapes,
                                   prepared->fetch_names);
            if (!got) return std::unexpected(std::move(got.error()));
            for (std::size_t o = 0; o < prepared->output_names.size(); ++o) {
                bool same = axes[o].has_value() && (*expected)[o].shape.size() > *axes[o];
                if (same) {
                    const auto want = frame_of((*expected)[o], *axes[o], t);
                    const auto& have = (*got)[o].data;
                    same = want.size() == have.size();
                    for (std::size_t k = 0; same && k < want.size(); ++k) {
                        // A NaN on either side fails this comparison too, since comparing with NaN
                        // is false.
                        same = std::abs(want[k] - have[k]) <= kCheckTolerance;
                    }
                }
                if (!same) {
                    return base::fail(fmt::format("Network cannot be streamed: {} {}", spec.network,
                                                  prepared->output_names[o]));
                }
            }
            // Each state output becomes the input of the next frame. This has to wait until the
            // run is over, because `inputs` points into these vectors.
            for (std::size_t s = 0; s < states.size(); ++s) {
                states[s] = std::move((*got)[prepared->output_names.size() + s].data);
            }
        }
        // Stored only after all frames agreed. The session can be kept, as the network's memory
        // travels through its inputs and outputs.
        prepared->step_graph = step_bytes;
        prepared->session = std::move(*step_session);
    }
    return StepNetwork(std::move(prepared));
}

// Takes one frame per visible input, in the order of the spec, and advances the network by that
// frame. If the run itself fails, the stored states stay as they were.
base::Result<std::vector<Tensor>> StepNetwork::run(std::span<const std::span<const float>> inputs) {
    const auto& p = *prepared_;
    std::vector<std::span<const float>> all(inputs.begin(), inputs.end());
    for (const auto& s : states_) all.emplace_back(s);
    auto got = run_session(p.session, p.input_names, all, p.input_shapes, p.fetch_names);
    if (!got) return std::unexpected(std::move(got.error()));
    const std::size_t visible = p.output_names.size();
    for (std::size_t s = 0; s < states_.size(); ++s) {
        auto& next = (*got)[visible + s].data;
        // The input shape of a state is fixed, so a different size could not be fed back at the
        // next call.
        if (next.size() != states_[s].size()) return base::fail("a state output changed its size");
        states_[s] = std::move(next);
    }
    // Removes the state tensors from the end so that the caller gets only the visible outputs, in
    // the order of output_names().
    got->resize(visible);
    return got;
}

// Prepares the network unsplit, with an open sequence length, so that one session serves sequences
// of any length the model supports.
base::Result<SequenceNetwork> SequenceNetwork::prepare(std::span<const std::uint8_t> onnx, const NetworkSpec& spec) {
    auto parsed = parse_model(onnx, spec);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto& graph = *parsed->mutable_graph();
    const auto inputs = real_inputs(graph);
    for (std::size_t i = 0; i < spec.inputs.size(); ++i) set_symbolic_time(*graph.mutable_input(inputs[i]), spec.inputs[i]);
    auto prepared = std::make_shared<Prepared>();
    auto session = make_session(serialise(*parsed));
    if (!session) return std::unexpected(std::move(session.error()));
    prepared->session = std::move(*session);
    prepared->spec = spec;
    for (const auto& out : graph.output()) prepared->output_names.push_back(out.name());
    return SequenceNetwork(std::move(prepared));
}

// Each input must hold `frames` frames in the layout of its fact: {1, 1, n, 32} with eight frames
// means 256 values. No state is kept here, so each call starts a new sequence.
base::Result<std::vector<Tensor>> SequenceNetwork::run(std::span<const std::span<const float>> inputs,
                                                       std::size_t frames) {
    const auto& p = *prepared_;
    std::vector<std::string> names;
    std::vector<std::vector<std::int64_t>> shapes;
    for (const auto& fact : p.spec.inputs) {
        names.push_back(fact.name);
        shapes.push_back(with_time(fact, static_cast<std::int64_t>(frames)));
    }
    return run_session(p.session, names, inputs, shapes, p.output_names);
}

}  // namespace quenda::audio_filter_noise_cancelling::deepfilternet

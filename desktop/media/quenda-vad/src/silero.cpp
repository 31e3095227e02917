/*
 * Cuts 16 kHz samples into 480-sample frames, runs the Silero model once per frame and joins the
 * resulting probabilities into speech segments. create() fills an Impl with what every run needs;
 * detect() then passes frame after frame to run_frame() and hands each probability to a
 * SegmentBuilder of its own. The frames are linked by h and c in the Impl: run_frame() feeds them
 * in and replaces them with the model's hn and cn, so frames have to run in order.
 */
#include <quenda/vad/silero.hpp>

#include <quenda/log/log.hpp>
#include <quenda/time/ticks.hpp>

#include <quenda/onnx_runtime/runtime.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <utility>

namespace quenda::vad {

namespace {

using onnx_runtime::api;
using onnx_runtime::float_tensor;
using onnx_runtime::TensorView;
using onnx_runtime::ValuePtr;

// Copies a new recurrent state from the model's output, spreading a smaller shape that
// broadcasts to [2, 1, 64] over the whole state. Anything else is refused: the data behind
// it cannot be trusted to cover the state.
base::Status spread_into_state(std::string_view name, const TensorView& t, RecurrentState& state) {
    static constexpr std::array<std::int64_t, 3> kShape{2, 1, 64};
    const auto refuse = [&] {
        return base::fail(fmt::format("{} has shape [{}], which does not fit the state [2, 1, 64]", name,
                                      fmt::join(t.dims, ", ")));
    };
    if (t.dims.size() > kShape.size()) return refuse();
    std::array<std::int64_t, 3> dims{1, 1, 1};
    // Shapes line up at the right, as in ONNX broadcasting, with missing leading axes counted as
    // 1: [64] becomes {1, 1, 64} and a scalar {1, 1, 1}. The size check above keeps this copy
    // within dims.
    std::copy(t.dims.begin(), t.dims.end(), dims.begin() + static_cast<std::ptrdiff_t>(kShape.size() - t.dims.size()));
    std::size_t expected = 1;
    for (std::size_t a = 0; a < 3; ++a) {
        if (dims[a] != 1 && dims[a] != kShape[a]) return refuse();
        expected *= static_cast<std::size_t>(dims[a]);
    }
    // The loops below index by shape alone, so the element count has to match it or they would
    // read past t.data.
    if (t.count != expected) return refuse();
    const std::size_t stride0 = static_cast<std::size_t>(dims[1] * dims[2]);
    const std::size_t stride1 = static_cast<std::size_t>(dims[2]);
    std::size_t out = 0;
    for (std::int64_t i = 0; i < kShape[0]; ++i) {
        for (std::int64_t j = 0; j < kShape[1]; ++j) {
            for (std::int64_t k = 0; k < kShape[2]; ++k) {
                // An axis of size 1 contributes index 0, which repeats its one entry along the
                // state. With {1, 1, 64} src is k, so both halves of the state get the same 64
                // values; with {2, 1, 1} src is i, so each half is filled with its own single
                // value.
                const std::size_t src = (dims[0] == 1 ? 0 : static_cast<std::size_t>(i)) * stride0 +
                                        (dims[1] == 1 ? 0 : static_cast<std::size_t>(j)) * stride1 +
                                        (dims[2] == 1 ? 0 : static_cast<std::size_t>(k));
                state[out++] = t.data[src];
            }
        }
    }
    return {};
}

}  // namespace

// --- segments --------------------------------------------------------------------------------

void SegmentBuilder::add_frame(std::size_t frame_index, float probability) {
    // Times come from the frame index and not from a running sum, so rounding errors do not build
    // up over a long recording. Frame 3 starts at 3 * 480 / 16000 = 0.09 s, or 900 ticks.
    const double start = static_cast<double>(frame_index) * static_cast<double>(kFrameLength) / 16000.0;
    const double end = start + kFrameSeconds;
    if (probability > kSpeechThreshold) {
        if (!in_speech_) {
            // The end is filled in at once, so a run of a single frame is already complete.
            open_ = {time::seconds_to_ticks(start), time::seconds_to_ticks(end)};
            in_speech_ = true;
        } else {
            open_.end = time::seconds_to_ticks(end);
        }
    } else if (in_speech_) {
        segments_.push_back(open_);
        in_speech_ = false;
    }
}

std::vector<VadSegment> SegmentBuilder::finish() {
    if (in_speech_) segments_.push_back(open_);
    in_speech_ = false;
    // Leaves the builder empty and outside a run, so it can take a new series of frames.
    return std::exchange(segments_, {});
}

// --- detector ----------------------------------------------------------------------------------

struct SileroVad::Impl {
    onnx_runtime::SessionPtr session;
    onnx_runtime::MemoryInfoPtr memory;
    // In the order in which Run() is asked for them, so an index here also finds the value in
    // run_frame()'s outputs.
    std::vector<std::string> output_names;
    RecurrentState h{};
    RecurrentState c{};

    base::Result<float> run_frame(std::span<const float> frame_samples);
};

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here, where Impl is complete: unique_ptr needs that to delete
// it, and the header only declares the type. A moved-from detector has no Impl, so h(), c() and
// detect() must not be called on it.
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

const RecurrentState& SileroVad::h() const { return impl_->h; }
const RecurrentState& SileroVad::c() const { return impl_->c; }

base::Result<SileroVad> SileroVad::create(const std::filesystem::path& model_path) {
    std::error_code ec;
    if (!std::filesystem::exists(model_path, ec) || ec) {
        return base::fail("Model path does not exist: " + model_path.string());
    }

    auto impl = std::make_unique<Impl>();
    auto session = onnx_runtime::session_from_path(model_path);
    if (!session) return std::unexpected(std::move(session.error()));
    impl->session = std::move(*session);
    auto memory = onnx_runtime::cpu_memory();
    if (!memory) return std::unexpected(std::move(memory.error()));
    impl->memory = std::move(*memory);
    auto outputs = onnx_runtime::output_names(impl->session.get());
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    impl->output_names = std::move(*outputs);
    return SileroVad(std::move(impl));
}

// Runs the model on one frame and returns its speech probability. Takes at most kFrameLength
// samples, which the copy into frame relies on; a shorter frame keeps zeros in its tail.
base::Result<float> SileroVad::Impl::run_frame(std::span<const float> frame_samples) {
    const OrtApi* api = onnx_runtime::api();
    // Fresh copies for every run: the model never sees memory it could alias.
    std::array<float, kFrameLength> frame{};
    std::copy(frame_samples.begin(), frame_samples.end(), frame.begin());
    // The tensors made below refer to these locals without copying them, so frame, sr, h_in and
    // c_in have to live until Run() has returned.
    std::int64_t sr = kSampleRate;
    RecurrentState h_in = h;
    RecurrentState c_in = c;

    static constexpr std::array<std::int64_t, 2> kFrameShape{1, static_cast<std::int64_t>(kFrameLength)};
    static constexpr std::array<std::int64_t, 1> kRateShape{1};
    static constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 64};

    OrtValue* raw = nullptr;
    QUENDA_ORT_TRY(api->CreateTensorWithDataAsOrtValue(memory.get(), frame.data(), sizeof frame, kFrameShape.data(),
                                                       kFrameShape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
    ValuePtr input(raw);
    QUENDA_ORT_TRY(api->CreateTensorWithDataAsOrtValue(memory.get(), &sr, sizeof sr, kRateShape.data(),
                                                       kRateShape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw));
    ValuePtr rate(raw);
    QUENDA_ORT_TRY(api->CreateTensorWithDataAsOrtValue(memory.get(), h_in.data(), sizeof h_in, kStateShape.data(),
                                                       kStateShape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
    ValuePtr h_value(raw);
    QUENDA_ORT_TRY(api->CreateTensorWithDataAsOrtValue(memory.get(), c_in.data(), sizeof c_in, kStateShape.data(),
                                                       kStateShape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
    ValuePtr c_value(raw);

    static constexpr std::array<const char*, 4> kInputNames{"input", "sr", "h", "c"};
    // Same order as kInputNames: Run() pairs names and values by index.
    const std::array<const OrtValue*, 4> inputs{input.get(), rate.get(), h_value.get(), c_value.get()};
    std::vector<const char*> names;
    names.reserve(output_names.size());
    for (const auto& n : output_names) names.push_back(n.c_str());
    std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
    const auto ran = onnx_runtime::check(api->Run(session.get(), nullptr, kInputNames.data(), inputs.data(), inputs.size(),
                                    names.data(), names.size(), raw_outputs.data()));
    // Wrapped before the result is checked, so outputs that a failed run may have left are owned
    // too.
    std::vector<ValuePtr> outputs;
    outputs.reserve(raw_outputs.size());
    for (auto* v : raw_outputs) outputs.emplace_back(v);
    if (!ran) return std::unexpected(ran.error());

    const auto find = [&](std::string_view name) -> OrtValue* {
        for (std::size_t i = 0; i < output_names.size(); ++i) {
            if (output_names[i] == name) return outputs[i].get();
        }
        return nullptr;
    };

    // The state is updated before the probability is read, as the model defines it.
    OrtValue* hn = find("hn");
    if (hn == nullptr) return base::fail("Failed to get hn");
    auto hn_view = float_tensor(hn);
    if (!hn_view) return std::unexpected(hn_view.error());
    OrtValue* cn = find("cn");
    if (cn == nullptr) return base::fail("Failed to get cn");
    auto cn_view = float_tensor(cn);
    if (!cn_view) return std::unexpected(cn_view.error());
    // Both or neither: a refused "cn" must not leave a new "h" beside the old "c".
    RecurrentState h_next{};
    RecurrentState c_next{};
    if (auto st = spread_into_state("hn", *hn_view, h_next); !st) return std::unexpected(st.error());
    if (auto st = spread_into_state("cn", *cn_view, c_next); !st) return std::unexpected(st.error());
    // From here on the frame counts as taken into the state: a failure while reading the output
    // below leaves the new h and c in place.
    h = h_next;
    c = c_next;

    OrtValue* out = find("output");
    if (out == nullptr) return base::fail("Failed to get output");
    auto out_view = float_tensor(out);
    if (!out_view) return std::unexpected(out_view.error());
    // Both sizes are free as long as there is an element to read: [1, 1] passes, [1] and [1, 0]
    // are refused.
    if (out_view->dims.size() != 2 || out_view->count == 0) {
        return base::fail(fmt::format("output has shape [{}], expected two dimensions holding the probability",
                                      fmt::join(out_view->dims, ", ")));
    }
    return out_view->data[0];
}

base::Result<std::vector<VadSegment>> SileroVad::detect(std::span<const float> samples) {
    SegmentBuilder builder;
    std::size_t frame_index = 0;
    for (std::size_t pos = 0; pos < samples.size(); pos += kFrameLength, ++frame_index) {
        // The last frame takes what is left: 1000 samples give frames of 480, 480 and 40.
        const std::size_t k = std::min(kFrameLength, samples.size() - pos);
        auto p = impl_->run_frame(samples.subspan(pos, k));
        if (!p) return std::unexpected(std::move(p.error()));
        // A short last frame counts with its full length, so speech up to the end of 1000 samples
        // (625 ticks) ends at 900.
        builder.add_frame(frame_index, *p);
    }
    return builder.finish();
}

}  // namespace quenda::vad

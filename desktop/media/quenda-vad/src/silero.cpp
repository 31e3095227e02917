#include <quenda/vad/silero.hpp>

#include <quenda/log/log.hpp>
#include <quenda/time/ticks.hpp>

#include <onnxruntime_c_api.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quenda::vad {

namespace {

constexpr std::string_view kRuntimeTarget = "quenda_vad::onnxruntime";

const OrtApi* ort_api() {
    static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return api;
}

// Takes over an OrtStatus: nullptr is success, anything else becomes the runtime's error.
base::Status check(OrtStatus* status) {
    if (status == nullptr) return {};
    std::string message = ort_api()->GetErrorMessage(status);
    ort_api()->ReleaseStatus(status);
    return base::fail(std::move(message));
}

#define QUENDA_ORT_TRY(call)                          \
    do {                                              \
        if (auto _st = check(call); !_st) return std::unexpected(std::move(_st.error())); \
    } while (false)

void log_from_runtime(void* /*param*/, OrtLoggingLevel severity, const char* /*category*/, const char* /*logid*/,
                      const char* /*code_location*/, const char* message) {
    using log::Level;
    const Level level = severity >= ORT_LOGGING_LEVEL_ERROR     ? Level::Error
                        : severity == ORT_LOGGING_LEVEL_WARNING ? Level::Warn
                        : severity == ORT_LOGGING_LEVEL_INFO    ? Level::Info
                                                                : Level::Debug;
    QLOG(level, kRuntimeTarget, "{}", message != nullptr ? message : "");
}

// One environment for the whole process, made by the first session and never released
// (sessions made later share it).
base::Result<OrtEnv*> shared_env() {
    static std::mutex mutex;
    static OrtEnv* env = nullptr;
    std::lock_guard lock(mutex);
    if (env == nullptr) {
        if (ort_api() == nullptr) {
            return base::fail(fmt::format("ONNX Runtime does not offer API version {}", ORT_API_VERSION));
        }
        QUENDA_ORT_TRY(ort_api()->CreateEnvWithCustomLogger(&log_from_runtime, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                            "quenda", &env));
    }
    return env;
}

struct SessionDeleter {
    void operator()(OrtSession* s) const { ort_api()->ReleaseSession(s); }
};
struct MemoryInfoDeleter {
    void operator()(OrtMemoryInfo* m) const { ort_api()->ReleaseMemoryInfo(m); }
};
struct ValueDeleter {
    void operator()(OrtValue* v) const { ort_api()->ReleaseValue(v); }
};
struct SessionOptionsDeleter {
    void operator()(OrtSessionOptions* o) const { ort_api()->ReleaseSessionOptions(o); }
};
struct ShapeInfoDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* i) const { ort_api()->ReleaseTensorTypeAndShapeInfo(i); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

struct TensorView {
    const float* data = nullptr;
    std::vector<std::int64_t> dims;
    std::size_t count = 0;
};

// The value as a float32 tensor: its shape and data.
base::Result<TensorView> float_tensor(OrtValue* value) {
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    QUENDA_ORT_TRY(ort_api()->GetTensorTypeAndShape(value, &raw_info));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter> info(raw_info);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    QUENDA_ORT_TRY(ort_api()->GetTensorElementType(info.get(), &type));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return base::fail(fmt::format("tensor element type is {}, expected float32", static_cast<int>(type)));
    }
    std::size_t rank = 0;
    QUENDA_ORT_TRY(ort_api()->GetDimensionsCount(info.get(), &rank));
    TensorView view;
    view.dims.resize(rank);
    QUENDA_ORT_TRY(ort_api()->GetDimensions(info.get(), view.dims.data(), rank));
    QUENDA_ORT_TRY(ort_api()->GetTensorShapeElementCount(info.get(), &view.count));
    void* data = nullptr;
    QUENDA_ORT_TRY(ort_api()->GetTensorMutableData(value, &data));
    view.data = static_cast<const float*>(data);
    return view;
}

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
    std::copy(t.dims.begin(), t.dims.end(), dims.begin() + static_cast<std::ptrdiff_t>(kShape.size() - t.dims.size()));
    std::size_t expected = 1;
    for (std::size_t a = 0; a < 3; ++a) {
        if (dims[a] != 1 && dims[a] != kShape[a]) return refuse();
        expected *= static_cast<std::size_t>(dims[a]);
    }
    if (t.count != expected) return refuse();
    const std::size_t stride0 = static_cast<std::size_t>(dims[1] * dims[2]);
    const std::size_t stride1 = static_cast<std::size_t>(dims[2]);
    std::size_t out = 0;
    for (std::int64_t i = 0; i < kShape[0]; ++i) {
        for (std::int64_t j = 0; j < kShape[1]; ++j) {
            for (std::int64_t k = 0; k < kShape[2]; ++k) {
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
    const double start = static_cast<double>(frame_index) * static_cast<double>(kFrameLength) / 16000.0;
    const double end = start + kFrameSeconds;
    if (probability > kSpeechThreshold) {
        if (!in_speech_) {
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
    return std::exchange(segments_, {});
}

// --- detector ----------------------------------------------------------------------------------

struct SileroVad::Impl {
    std::unique_ptr<OrtSession, SessionDeleter> session;
    std::unique_ptr<OrtMemoryInfo, MemoryInfoDeleter> memory;
    std::vector<std::string> output_names;
    RecurrentState h{};
    RecurrentState c{};

    base::Result<float> run_frame(std::span<const float> frame_samples);
};

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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

    auto env = shared_env();
    if (!env) return std::unexpected(std::move(env.error()));
    const OrtApi* api = ort_api();

    OrtSessionOptions* raw_options = nullptr;
    QUENDA_ORT_TRY(api->CreateSessionOptions(&raw_options));
    std::unique_ptr<OrtSessionOptions, SessionOptionsDeleter> options(raw_options);
    QUENDA_ORT_TRY(api->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL));
    QUENDA_ORT_TRY(api->SetIntraOpNumThreads(options.get(), 1));
    QUENDA_ORT_TRY(api->SetInterOpNumThreads(options.get(), 1));

    auto impl = std::make_unique<Impl>();
    OrtSession* raw_session = nullptr;
    QUENDA_ORT_TRY(api->CreateSession(*env, model_path.c_str(), options.get(), &raw_session));
    impl->session.reset(raw_session);

    OrtMemoryInfo* raw_memory = nullptr;
    QUENDA_ORT_TRY(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
    impl->memory.reset(raw_memory);

    OrtAllocator* allocator = nullptr;
    QUENDA_ORT_TRY(api->GetAllocatorWithDefaultOptions(&allocator));
    std::size_t n_outputs = 0;
    QUENDA_ORT_TRY(api->SessionGetOutputCount(impl->session.get(), &n_outputs));
    for (std::size_t i = 0; i < n_outputs; ++i) {
        char* name = nullptr;
        QUENDA_ORT_TRY(api->SessionGetOutputName(impl->session.get(), i, allocator, &name));
        impl->output_names.emplace_back(name);
        QUENDA_ORT_TRY(api->AllocatorFree(allocator, name));
    }
    return SileroVad(std::move(impl));
}

base::Result<float> SileroVad::Impl::run_frame(std::span<const float> frame_samples) {
    const OrtApi* api = ort_api();
    // Fresh copies for every run: the model never sees memory it could alias.
    std::array<float, kFrameLength> frame{};
    std::copy(frame_samples.begin(), frame_samples.end(), frame.begin());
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
    const std::array<const OrtValue*, 4> inputs{input.get(), rate.get(), h_value.get(), c_value.get()};
    std::vector<const char*> names;
    names.reserve(output_names.size());
    for (const auto& n : output_names) names.push_back(n.c_str());
    std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
    const auto ran = check(api->Run(session.get(), nullptr, kInputNames.data(), inputs.data(), inputs.size(),
                                    names.data(), names.size(), raw_outputs.data()));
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
    h = h_next;
    c = c_next;

    OrtValue* out = find("output");
    if (out == nullptr) return base::fail("Failed to get output");
    auto out_view = float_tensor(out);
    if (!out_view) return std::unexpected(out_view.error());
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
        const std::size_t k = std::min(kFrameLength, samples.size() - pos);
        auto p = impl_->run_frame(samples.subspan(pos, k));
        if (!p) return std::unexpected(std::move(p.error()));
        builder.add_frame(frame_index, *p);
    }
    return builder.finish();
}

}  // namespace quenda::vad

/*
 * Wraps the ONNX Runtime C API so that its handles come back as owning pointers and its statuses
 * as results. Both session functions go through one helper, which fetches the shared environment,
 * builds fresh options and then runs the creating call it was given. That environment step is also
 * where the API table is tested for null, so a session should be made before the other functions
 * are used. The remaining functions list a session's input and output names and convert between
 * float buffers and tensor values, without copying the samples.
 */
#include <quenda/onnx_runtime/runtime.hpp>

#include <quenda/log/log.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

namespace quenda::onnx_runtime {

namespace {

constexpr std::string_view kRuntimeTarget = "quenda_vad::onnxruntime";

void log_from_runtime(void* /*param*/, OrtLoggingLevel severity, const char* /*category*/, const char* /*logid*/,
                      const char* /*code_location*/, const char* message) {
    using log::Level;
    // The first test is a range, so fatal messages also become Error; verbose ones fall through to
    // Debug.
    const Level level = severity >= ORT_LOGGING_LEVEL_ERROR     ? Level::Error
                        : severity == ORT_LOGGING_LEVEL_WARNING ? Level::Warn
                        : severity == ORT_LOGGING_LEVEL_INFO    ? Level::Info
                                                                : Level::Debug;
    QLOG(level, kRuntimeTarget, "{}", message != nullptr ? message : "");
}

struct SessionOptionsDeleter {
    void operator()(OrtSessionOptions* o) const { api()->ReleaseSessionOptions(o); }
};
using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, SessionOptionsDeleter>;

base::Result<SessionOptionsPtr> session_options() {
    OrtSessionOptions* raw = nullptr;
    QUENDA_ORT_TRY(api()->CreateSessionOptions(&raw));
    // Owned before the setters run, because each of them can return early and the options must
    // still be released.
    SessionOptionsPtr options(raw);
    QUENDA_ORT_TRY(api()->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL));
    QUENDA_ORT_TRY(api()->SetIntraOpNumThreads(options.get(), 1));
    QUENDA_ORT_TRY(api()->SetInterOpNumThreads(options.get(), 1));
    return options;
}

// `make` receives the environment, the options and the address for the new session. The options
// are released on return, on success as well as failure; the environment is only borrowed.
template <class Make>
base::Result<SessionPtr> make_session(Make make) {
    auto env = shared_env();
    if (!env) return std::unexpected(std::move(env.error()));
    auto options = session_options();
    if (!options) return std::unexpected(std::move(options.error()));
    OrtSession* raw = nullptr;
    QUENDA_ORT_TRY(make(*env, options->get(), &raw));
    return SessionPtr(raw);
}

using NameGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtAllocator*, char**);
using CountGetter = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t*);

// The getters come from the API table, so one loop serves inputs and outputs. The first failing
// call ends it, and the names gathered so far are discarded.
base::Result<std::vector<std::string>> names(const OrtSession* session, CountGetter count, NameGetter get) {
    OrtAllocator* allocator = nullptr;
    QUENDA_ORT_TRY(api()->GetAllocatorWithDefaultOptions(&allocator));
    std::size_t n = 0;
    QUENDA_ORT_TRY(count(session, &n));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        char* name = nullptr;
        QUENDA_ORT_TRY(get(session, i, allocator, &name));
        // The runtime allocated this string with the allocator passed in, so it is copied first
        // and then freed through that same allocator.
        out.emplace_back(name);
        QUENDA_ORT_TRY(api()->AllocatorFree(allocator, name));
    }
    return out;
}

struct ShapeInfoDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* i) const { api()->ReleaseTensorTypeAndShapeInfo(i); }
};

}  // namespace

const OrtApi* api() {
    // Looked up once, on first use. GetApi gives null when the loaded library does not support the
    // version of the headers compiled against.
    static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return api;
}

base::Status check(OrtStatus* status) {
    if (status == nullptr) return {};
    // The text belongs to the status, so it has to be copied before the status is released.
    std::string message = api()->GetErrorMessage(status);
    api()->ReleaseStatus(status);
    return base::fail(std::move(message));
}

base::Result<OrtEnv*> shared_env() {
    static std::mutex mutex;
    static OrtEnv* env = nullptr;
    // Held through creation, so that simultaneous first callers cannot make two environments. A
    // failed attempt returns before anything is kept, and a later call tries again.
    std::lock_guard lock(mutex);
    if (env == nullptr) {
        if (api() == nullptr) {
            return base::fail(fmt::format("ONNX Runtime does not offer API version {}", ORT_API_VERSION));
        }
        // The runtime's own telemetry would write files into the temporary folder and the user's
        // cache and try to upload events; it is told to stay off before the environment starts it.
        ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
        QUENDA_ORT_TRY(api()->CreateEnvWithCustomLogger(&log_from_runtime, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                        "quenda", &env));
    }
    return env;
}

base::Result<SessionPtr> session_from_path(const std::filesystem::path& model_path) {
    return make_session([&](OrtEnv* env, const OrtSessionOptions* options, OrtSession** out) {
        return api()->CreateSession(env, model_path.c_str(), options, out);
    });
}

base::Result<SessionPtr> session_from_bytes(std::span<const std::uint8_t> model) {
    return make_session([&](OrtEnv* env, const OrtSessionOptions* options, OrtSession** out) {
        return api()->CreateSessionFromArray(env, model.data(), model.size(), options, out);
    });
}

base::Result<MemoryInfoPtr> cpu_memory() {
    OrtMemoryInfo* raw = nullptr;
    QUENDA_ORT_TRY(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw));
    return MemoryInfoPtr(raw);
}

base::Result<std::vector<std::string>> input_names(const OrtSession* session) {
    return names(session, api()->SessionGetInputCount, api()->SessionGetInputName);
}

base::Result<std::vector<std::string>> output_names(const OrtSession* session) {
    return names(session, api()->SessionGetOutputCount, api()->SessionGetOutputName);
}

base::Result<TensorView> float_tensor(OrtValue* value) {
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    QUENDA_ORT_TRY(api()->GetTensorTypeAndShape(value, &raw_info));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter> info(raw_info);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    QUENDA_ORT_TRY(api()->GetTensorElementType(info.get(), &type));
    // Must precede the cast below, which would otherwise read other element types as floats.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return base::fail(fmt::format("tensor element type is {}, expected float32", static_cast<int>(type)));
    }
    std::size_t rank = 0;
    QUENDA_ORT_TRY(api()->GetDimensionsCount(info.get(), &rank));
    TensorView view;
    // GetDimensions fills a caller's array, so it needs its full length beforehand. A tensor of
    // shape 2, 1, 128 has rank 3 and a count of 256.
    view.dims.resize(rank);
    QUENDA_ORT_TRY(api()->GetDimensions(info.get(), view.dims.data(), rank));
    QUENDA_ORT_TRY(api()->GetTensorShapeElementCount(info.get(), &view.count));
    void* data = nullptr;
    QUENDA_ORT_TRY(api()->GetTensorMutableData(value, &data));
    view.data = static_cast<const float*>(data);
    return view;
}

base::Result<ValuePtr> float_value(const OrtMemoryInfo* memory, std::span<float> data,
                                   std::span<const std::int64_t> shape) {
    OrtValue* raw = nullptr;
    // The length is passed in bytes, while the shape counts elements: 512 floats are 2048 bytes
    // and fit the shape 1, 512. A buffer too small for its shape comes back as an error.
    QUENDA_ORT_TRY(api()->CreateTensorWithDataAsOrtValue(memory, data.data(), data.size_bytes(), shape.data(),
                                                         shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw));
    return ValuePtr(raw);
}

}  // namespace quenda::onnx_runtime

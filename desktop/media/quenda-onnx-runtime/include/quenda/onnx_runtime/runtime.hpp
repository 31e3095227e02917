#pragma once

// ONNX Runtime admits one environment per process: every model of the program makes its
// sessions here, with the same options and the same logger.

#include <quenda/base/error.hpp>

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quenda::onnx_runtime {

const OrtApi* api();

// Takes over an OrtStatus: nullptr is success, anything else becomes the runtime's error.
base::Status check(OrtStatus* status);

#define QUENDA_ORT_TRY(call)                                                                      \
    do {                                                                                          \
        if (auto _st = ::quenda::onnx_runtime::check(call); !_st)                                 \
            return std::unexpected(std::move(_st.error()));                                       \
    } while (false)

struct SessionDeleter {
    void operator()(OrtSession* s) const { api()->ReleaseSession(s); }
};
struct MemoryInfoDeleter {
    void operator()(OrtMemoryInfo* m) const { api()->ReleaseMemoryInfo(m); }
};
struct ValueDeleter {
    void operator()(OrtValue* v) const { api()->ReleaseValue(v); }
};
using SessionPtr = std::unique_ptr<OrtSession, SessionDeleter>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, MemoryInfoDeleter>;
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// The process-wide environment, made by the first session and never released.
base::Result<OrtEnv*> shared_env();

// Sessions with every graph optimisation, one intra-op and one inter-op thread.
base::Result<SessionPtr> session_from_path(const std::filesystem::path& model_path);
base::Result<SessionPtr> session_from_bytes(std::span<const std::uint8_t> model);

base::Result<MemoryInfoPtr> cpu_memory();

base::Result<std::vector<std::string>> input_names(const OrtSession* session);
base::Result<std::vector<std::string>> output_names(const OrtSession* session);

// A float32 tensor's shape and data, valid while its value lives.
struct TensorView {
    const float* data = nullptr;
    std::vector<std::int64_t> dims;
    std::size_t count = 0;
};
base::Result<TensorView> float_tensor(OrtValue* value);

// A float32 tensor over the caller's data (which must outlive the value).
base::Result<ValuePtr> float_value(const OrtMemoryInfo* memory, std::span<float> data,
                                   std::span<const std::int64_t> shape);

}  // namespace quenda::onnx_runtime

#include "process/main/runtime/actors/module/module_actor.hpp"

namespace quenda::process::main::runtime::actors::module {
namespace {

rt::Task<base::Result<std::filesystem::path>> request_module_path(rt::mpsc::Sender<ModuleRequest> requests,
                                                                  ModuleId module) {
    auto [reply, answer] = rt::oneshot::channel<base::Result<std::filesystem::path>>();
    ModuleRequest request(Get{module, std::move(reply)});
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return base::fail(sent.error().to_error().context("Failed to send module request"));
    auto got = co_await answer;
    if (!got) co_return base::fail(got.error().to_error().context("Failed to receive module path"));
    co_return std::move(*got);
}

}  // namespace

std::string_view module_file_name(ModuleId module) {
    switch (module) {
        case ModuleId::WhisperModelGgmlSmallQ5: return "whisper-model-ggml-small-q5_1.bin";
    }
    return {};
}

std::string_view module_name(ModuleId module) {
    switch (module) {
        case ModuleId::WhisperModelGgmlSmallQ5: return "WhisperModelGgmlSmallQ5";
    }
    return {};
}

rt::Task<base::Result<std::filesystem::path>> ModuleActorHandle::get_module_path(ModuleId module) const {
    return request_module_path(requests, module);
}

}  // namespace quenda::process::main::runtime::actors::module

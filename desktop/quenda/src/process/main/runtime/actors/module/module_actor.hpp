#pragma once

// The module actor's requests and the handle its callers hold. Modules are large files
// fetched on first demand into the modules folder; the actor answers with a module's path
// once the file is there and verified. The actor itself comes with the other shell actors.

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/task.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

namespace quenda::process::main::runtime::actors::module {

inline constexpr std::size_t kModuleRequestCapacity = 1024;

// The downloadable modules, by their fixed values. Only the modules some caller asks for are
// listed so far.
enum class ModuleId : std::uint8_t { WhisperModelGgmlSmallQ5 = 1 };

// "whisper-model-ggml-small-q5_1.bin": the module's file in the modules folder.
[[nodiscard]] std::string_view module_file_name(ModuleId module);
// The variant's name, as log lines print a module.
[[nodiscard]] std::string_view module_name(ModuleId module);

// The module's path, or why it cannot be had (a failed download, for one).
using ModulePathReply = rt::oneshot::Sender<base::Result<std::filesystem::path>>;

// Make the module ready and, with a reply sender, answer with its path.
struct Get {
    ModuleId module = ModuleId::WhisperModelGgmlSmallQ5;
    std::optional<ModulePathReply> reply;
};
using ModuleRequest = std::variant<Get>;

// Cloneable.
struct ModuleActorHandle {
    rt::mpsc::Sender<ModuleRequest> requests;

    // Sends Get with a reply (waiting for room in the queue) and waits, with no time limit,
    // for the answer. Fails when the actor is gone or drops the reply, and with the actor's
    // own error.
    [[nodiscard]] rt::Task<base::Result<std::filesystem::path>> get_module_path(ModuleId module) const;
};

}  // namespace quenda::process::main::runtime::actors::module

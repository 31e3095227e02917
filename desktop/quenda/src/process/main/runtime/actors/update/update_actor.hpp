#pragma once

// The update actor: tells the user when the product web site announces a newer stable release
// (a notification that can open the update page), and opens that page when asked. It installs
// nothing. Its first check runs four seconds after it starts; later ones only when asked.

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/error.hpp>
#include <quenda/http/client.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::process::main::runtime::actors::update {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::update";
inline constexpr std::size_t kUpdateRequestCapacity = 32;
inline constexpr std::chrono::seconds kFirstCheckDelay{4};
inline constexpr std::string_view kReleaseDocumentPath = "/current-release";
inline constexpr std::string_view kUpdatePagePath = "/update?from=";

// One byte on the queue: the automatic first check, a check the user asked for, or opening
// the update page.
enum class UpdateRequest : std::uint8_t { InitialCheck = 0, CheckForUpdates = 1, OpenUpdatePage = 2 };

// Cloneable. Each call returns once its request is queued; it fails with "channel closed"
// when the actor is gone.
struct UpdateActorHandle {
    rt::mpsc::Sender<UpdateRequest> requests;

    [[nodiscard]] rt::Task<base::Status> check_for_updates() const;
    [[nodiscard]] rt::Task<base::Status> open_update_page() const;
};

struct UpdateActorOptions {
    // The product web site; the configured one (endpoints) when unset, and nothing is
    // requested while it is empty.
    std::optional<std::string> site{};
    // The running program's version.
    std::string version{};
    http::ClientOptions client{};
};

// The release document: a JSON object with "alpha", "beta" and "stable", whitespace after it
// allowed.
[[nodiscard]] base::Result<store::VersionInfo> parse_version_info(std::string_view body);

// Starts the actor and its first-check task on the current runtime; returns at once.
UpdateActorHandle init_update_actor(CommandSender commands, UpdateActorOptions options = {});

}  // namespace quenda::process::main::runtime::actors::update

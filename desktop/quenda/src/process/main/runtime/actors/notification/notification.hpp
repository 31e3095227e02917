#pragma once

// Notifications the page shows: records of the application state, created, changed and
// removed only through commands on the command queue, like every other change. These are
// free functions running in the producer's task; each returns once its command is queued.

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/environment.hpp>
#include <quenda/store/commands.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::notification {

// What a producer chooses of a new notification; the id, the creation time and `closed`
// are not its to choose.
struct NewNotification {
    std::string title{};
    std::optional<std::string> description{};
    store::NotificationKind kind = store::NotificationKind::Info;
    std::optional<double> progress{};
    std::optional<bool> foreground{};
    std::optional<bool> closeable{};
    std::vector<store::NotificationAction> actions{};
};

// A field left as it is, or (for the fields that may be absent) removed.
struct Keep {};
struct Clear {};

// What to do with each field of a notification: an empty optional keeps the field.
struct NotificationChanges {
    std::optional<std::string> title{};
    std::variant<Keep, Clear, std::string> description{};
    std::optional<store::NotificationKind> kind{};
    std::variant<Keep, Clear, double> progress{};
    std::optional<bool> foreground{};
    std::optional<bool> closeable{};
    std::optional<bool> closed{};
    std::optional<std::vector<store::NotificationAction>> actions{};
};

// The payload of "notification.update" for the changes; `clear_description` and
// `clear_progress` are always present.
[[nodiscard]] store::NotificationUpdate update_of(NotificationChanges changes);

// Queues "notification.create" and returns the new notification's id (a version-4 UUID of the
// environment); fails when the clock cannot be read or the queue is closed.
rt::Task<base::Result<std::string>> create_notification(CommandSender commands, NewNotification notification,
                                                        const store::Environment& environment = store::Environment::system());

// Queues "notification.update" for the id; fails when the queue is closed.
rt::Task<base::Status> update_notification(CommandSender commands, std::string id, NotificationChanges changes);

// Queues "notification.delete" for the id; fails when the queue is closed.
rt::Task<base::Status> delete_notification(CommandSender commands, std::string id);

}  // namespace quenda::process::main::runtime::actors::notification

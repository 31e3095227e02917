/*
 * Turns a producer's wishes for a notification into store commands, each scoped to one
 * notification id, and puts them on the command queue. Creating, updating and deleting share one
 * path: `scoped` ties the payload to the id, then `queue` sends it and gives a refusal a common
 * message. No record is changed here, so success means that the command was queued, not that it
 * was applied.
 */
#include "process/main/runtime/actors/notification/notification.hpp"

#include <utility>

namespace quenda::process::main::runtime::actors::notification {
namespace {

namespace K = store::variants::CommandKind;

store::GenericCommand scoped(store::CommandKind kind, std::string id) {
    return store::GenericCommand{.kind = std::move(kind),
                                 .scope = store::Scope(store::NotificationScope{std::move(id)})};
}

rt::Task<base::Status> queue(CommandSender commands, store::GenericCommand command) {
    auto sending = commands.send(std::move(command));
    auto sent = co_await std::move(sending);
    if (!sent) co_return base::fail("Failed to queue notification command", sent.error().to_error());
    co_return base::Status();
}

// A text or a value set, with the flag that says whether it is removed.
template <class T>
void apply(std::variant<Keep, Clear, T> change, std::optional<T>& value, std::optional<bool>& clear) {
    // The flag is set for each of the three cases: Keep gives no value and false, Clear gives no
    // value and true, and a text such as "x" gives "x" and false. Without the flag, Keep and Clear
    // would look the same in the update.
    clear = std::holds_alternative<Clear>(change);
    if (auto* set = std::get_if<T>(&change)) value = std::move(*set);
}

}  // namespace

store::NotificationUpdate update_of(NotificationChanges changes) {
    store::NotificationUpdate update;
    update.title = std::move(changes.title);
    apply(std::move(changes.description), update.description, update.clear_description);
    update.kind = changes.kind;
    apply(changes.progress, update.progress, update.clear_progress);
    update.foreground = changes.foreground;
    update.closeable = changes.closeable;
    update.closed = changes.closed;
    update.actions = std::move(changes.actions);
    return update;
}

rt::Task<base::Result<std::string>> create_notification(CommandSender commands, NewNotification notification,
                                                        const store::Environment& environment) {
    std::string id = environment.new_id();
    auto now = environment.clock();
    // A clock that cannot be read ends the creation before anything is queued; the id drawn above
    // is then simply not used.
    if (!now) co_return std::unexpected(std::move(now.error()));
    store::Notification record;
    record.id = id;
    record.created_at = *now;
    record.title = std::move(notification.title);
    record.description = std::move(notification.description);
    record.kind = notification.kind;
    record.progress = notification.progress;
    record.foreground = notification.foreground;
    record.closeable = notification.closeable;
    record.closed = false;
    record.actions = std::move(notification.actions);
    // The id is copied into the record and into the scope, not moved, because it is still needed
    // as the answer once the command is queued.
    auto queueing = queue(std::move(commands), scoped(K::NotificationCreate{std::move(record)}, id));
    auto queued = co_await std::move(queueing);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    co_return id;
}

rt::Task<base::Status> update_notification(CommandSender commands, std::string id, NotificationChanges changes) {
    auto queueing = queue(std::move(commands), scoped(K::NotificationUpdate{update_of(std::move(changes))}, std::move(id)));
    co_return co_await std::move(queueing);
}

rt::Task<base::Status> delete_notification(CommandSender commands, std::string id) {
    auto queueing = queue(std::move(commands), scoped(K::NotificationDelete{}, std::move(id)));
    co_return co_await std::move(queueing);
}

}  // namespace quenda::process::main::runtime::actors::notification

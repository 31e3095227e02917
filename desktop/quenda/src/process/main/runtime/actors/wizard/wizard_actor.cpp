/*
 * Decides once, in a task of its own, whether the wizard dialog must be opened. init_wizard_actor
 * spawns run, which awaits decide and logs its error; decide has the wait helper test the store
 * through loaded, hands the copied records to has_open_step and queues the open command. The
 * cancellation token is looked at again after both awaits, so that a quit which begins during
 * either one does not surface as an error.
 */
#include "process/main/runtime/actors/wizard/wizard_actor.hpp"

#include "util/wait.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::wizard {
namespace {

namespace K = store::variants::CommandKind;

struct Loaded {
    store::Permissions permissions;
    store::Activity activity;
};

// Copies both records while the state read is held, so decide works on values of its own
// afterwards. An empty optional means "not loaded yet" and is no error.
rt::Task<base::Result<std::optional<Loaded>>> loaded(store::StoreLock store) {
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const store::App& app = state->root.app;
    if (!app.permissions.loaded || !app.activity.loaded) co_return std::optional<Loaded>();
    co_return std::optional<Loaded>(Loaded{app.permissions, app.activity});
}

// A program that is quitting opens no wizard: once the quit has begun the decision ends without
// a word, the wait for the records dropped and a closed queue no failure.
rt::Task<base::Status> decide(store::StoreManager store_manager, CommandSender commands, rt::CancellationToken quitting) {
    const store::StoreLock store = store_manager.store();
    util::wait::Condition<Loaded> condition = [store] { return loaded(store); };
    auto waiting = util::wait::wait_for_condition_unless(std::move(condition), kLoadedTimeout, quitting);
    auto waited = co_await std::move(waiting);
    // An empty result is the wait given up for the quit; the token is tested too because the quit
    // may begin just as the records arrive.
    if (!waited || quitting.is_cancelled()) co_return base::Status();
    auto& records = *waited;
    if (!records) co_return std::unexpected(std::move(records.error()));
    if (!has_open_step(records->permissions, records->activity)) co_return base::Status();
    QLOG_INFO(kLogTarget, "Detected missing wizard step, opening wizard dialog");
    auto sending = commands.send(store::GenericCommand{.kind = K::AppWizardDialogOpen{store::WizardDialog{}}});
    auto sent = co_await std::move(sending);
    if (!sent && !quitting.is_cancelled()) co_return std::unexpected(sent.error().to_error());
    co_return base::Status();
}

// The parameters are taken by value because the spawned task outlives the call that started it.
rt::Task<void> run(store::StoreManager store_manager, CommandSender commands, rt::CancellationToken quitting) {
    auto deciding = decide(std::move(store_manager), std::move(commands), std::move(quitting));
    auto decided = co_await std::move(deciding);
    if (!decided) QLOG_ERROR(kLogTarget, "Failed to initialize wizard actor: {}", decided.error().joined());
}

}  // namespace

bool has_open_step(const store::Permissions& permissions, const store::Activity& activity) {
    // An unclicked get started is enough on its own, even with all four permissions granted; a
    // missing camera permission counts only while its skip flag is unset.
    return !activity.has_clicked_get_started ||
           (!permissions.has_screen_capture_permission && !activity.has_skipped_screen_recording_permissions) ||
           (!permissions.has_camera_permission && !activity.has_skipped_camera_permissions) ||
           (!permissions.has_microphone_permission && !activity.has_skipped_microphone_permissions) ||
           (!permissions.has_accessibility_permission && !activity.has_skipped_accessibility_permissions);
}

void init_wizard_actor(store::StoreManager store_manager, CommandSender commands, rt::CancellationToken quitting) {
    rt::spawn(run(std::move(store_manager), std::move(commands), std::move(quitting)));
}

}  // namespace quenda::process::main::runtime::actors::wizard

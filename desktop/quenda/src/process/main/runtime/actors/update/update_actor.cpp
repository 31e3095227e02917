/*
 * Checks the product site for a newer stable release and shows the result as a notification, or
 * opens the update page. init_update_actor spawns two tasks: a loop that handles queued requests
 * one at a time, and a delayed sender that queues the first check. The handle's calls feed the
 * same queue and return before the work is done, so failures of a check end in the loop's log. The
 * shared state is filled once at the start and only read afterwards.
 */
#include "process/main/runtime/actors/update/update_actor.hpp"

#include "endpoints.hpp"
#include "process/main/runtime/actors/launcher/launcher.hpp"
#include "process/main/runtime/actors/notification/notification.hpp"
#include "process/main/runtime/actors/update/version.hpp"
#include "util/version.hpp"

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::update {
namespace {

namespace K = store::variants::CommandKind;

// Shared by pointer so that each coroutine holding a copy keeps it alive across its awaits.
struct UpdateActorState {
    CommandSender commands;
    std::string site;
    std::string version;
    http::ClientOptions client;
};

// Without a kind the action carries no command, as for "Dismiss"; delete_ is set in both cases. An
// unset primary is passed on as unset, not as false.
store::NotificationAction action(std::string label, std::optional<store::CommandKind> kind, std::optional<bool> primary) {
    store::NotificationAction out;
    out.label = std::move(label);
    if (kind) out.command = store::GenericCommand{.kind = std::move(*kind)};
    out.delete_ = true;
    out.primary = primary;
    return out;
}

notification::NewNotification update_available() {
    return notification::NewNotification{
        .title = "Update Available!",
        .description = "Get the newest features and fixes. Update now or see what's new.",
        .kind = store::NotificationKind::Info,
        .foreground = true,
        .closeable = true,
        .actions = {action("See what's new", store::CommandKind(K::RequestChangelogDialogOpen{}), std::nullopt),
                    action("Update now", store::CommandKind(K::RequestUpdate{}), true)},
    };
}

notification::NewNotification up_to_date() {
    return notification::NewNotification{
        .title = "You're up to date!",
        .description = "You're using the latest version of Quenda. No updates available.",
        .kind = store::NotificationKind::Success,
        .foreground = true,
        .closeable = true,
        .actions = {action("Dismiss", std::nullopt, std::nullopt)},
    };
}

// Drops what create_notification returns on success and passes on only its failure.
rt::Task<base::Status> notify(CommandSender commands, notification::NewNotification shown) {
    auto creating = notification::create_notification(std::move(commands), std::move(shown));
    auto created = co_await std::move(creating);
    if (!created) co_return base::fail(std::move(created.error()));
    co_return base::Status();
}

// The flag changes only the quiet outcomes: an automatic check says nothing to the user when no
// site is configured or nothing is newer. A newer release is announced either way, and request or
// parse errors are returned either way.
rt::Task<base::Status> check_for_update(std::shared_ptr<UpdateActorState> state, bool user_initiated) {
    if (state->site.empty()) {
        if (!user_initiated) {
            QLOG_INFO(kLogTarget, "Update check skipped: no update site configured");
            co_return base::Status();
        }
        co_return base::fail("update site is not configured");
    }
    auto client = http::Client::create(state->client);
    if (!client) co_return base::fail(std::move(client.error()));
    http::Request request;
    // Plain concatenation: the path brings its own leading slash, so the site should be given
    // without a trailing one.
    request.url = state->site + std::string(kReleaseDocumentPath);
    auto sending = client->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return base::fail(std::move(response.error()));
    auto info = parse_version_info(response->body);
    if (!info) co_return base::fail(std::move(info.error()));
    QLOG_INFO(kLogTarget, "Fetched version info: {}", json::debug_text(*info));
    // The running version goes first and the remote one second; swapping them would reverse the
    // answer. Only the stable entry of the document is compared. A comparison that fails is
    // returned as an error and is not taken for being up to date.
    auto newer = version_is_newer(state->version, info->stable);
    if (!newer) co_return base::fail(std::move(newer.error()));
    if (*newer) {
        QLOG_INFO(kLogTarget, "Update available. Current: {}, Remote: {}", state->version, info->stable);
        auto notifying = notify(state->commands, update_available());
        co_return co_await std::move(notifying);
    }
    QLOG_INFO(kLogTarget, "Current version is up to date. Current: {}, Remote: {}", state->version, info->stable);
    if (!user_initiated) co_return base::Status();
    auto notifying = notify(state->commands, up_to_date());
    co_return co_await std::move(notifying);
}

rt::Task<base::Status> open_update_page_of(std::shared_ptr<UpdateActorState> state) {
    if (state->site.empty()) co_return base::fail("update site is not configured");
    // The version is appended as it stands, so for 1.4.0 the address ends in "/update?from=1.4.0".
    auto opening = launcher::open_url(state->site + std::string(kUpdatePagePath) + state->version);
    co_return co_await std::move(opening);
}

// The state holds no sender, so the loop ends once the handles and the first-check task have all
// let go of theirs. A failed request is logged and the next one is still served.
rt::Task<void> run_update_actor(std::shared_ptr<UpdateActorState> state, rt::mpsc::Receiver<UpdateRequest> requests) {
    for (;;) {
        auto next = co_await requests.recv();
        if (!next) co_return;
        // InitialCheck and CheckForUpdates share one function; comparing with CheckForUpdates
        // yields its user_initiated flag. A new request kind would fall into the check branch
        // unless it is handled here.
        auto handling = *next == UpdateRequest::OpenUpdatePage
                            ? open_update_page_of(state)
                            : check_for_update(state, *next == UpdateRequest::CheckForUpdates);
        auto handled = co_await std::move(handling);
        if (!handled) QLOG_ERROR(kLogTarget, "Failed to handle update request: {}", handled.error().joined());
    }
}

// Its own sender keeps the queue open through the delay, so the first check is queued even if
// every handle has been dropped by then.
rt::Task<void> schedule_first_check(rt::mpsc::Sender<UpdateRequest> requests) {
    auto sleeping = rt::sleep(kFirstCheckDelay);
    co_await std::move(sleeping);
    auto sending = requests.send(UpdateRequest::InitialCheck);
    auto sent = co_await std::move(sending);
    if (!sent) QLOG_ERROR(kLogTarget, "Failed to schedule initial update check: {}", sent.error().to_error().message());
}

// Waits while the queue is full; success says only that the request was accepted.
rt::Task<base::Status> queue_request(rt::mpsc::Sender<UpdateRequest> requests, UpdateRequest request) {
    auto sending = requests.send(request);
    auto sent = co_await std::move(sending);
    if (!sent) co_return base::fail(sent.error().to_error());
    co_return base::Status();
}

}  // namespace

base::Result<store::VersionInfo> parse_version_info(std::string_view body) { return json::from_text<store::VersionInfo>(body); }

rt::Task<base::Status> UpdateActorHandle::check_for_updates() const {
    return queue_request(requests, UpdateRequest::CheckForUpdates);
}

rt::Task<base::Status> UpdateActorHandle::open_update_page() const {
    return queue_request(requests, UpdateRequest::OpenUpdatePage);
}

UpdateActorHandle init_update_actor(CommandSender commands, UpdateActorOptions options) {
    auto [sender, receiver] = rt::mpsc::channel<UpdateRequest>(kUpdateRequestCapacity);
    // An unset site falls back to the configured one, while a site set to an empty string stays
    // empty and turns requests off. For the version, empty itself means the built-in one.
    auto state = std::make_shared<UpdateActorState>(UpdateActorState{
        std::move(commands), options.site ? std::move(*options.site) : endpoints::website_base_url(),
        options.version.empty() ? std::string(util::kVersion) : std::move(options.version), options.client});
    (void)rt::spawn(run_update_actor(std::move(state), std::move(receiver)));
    (void)rt::spawn(schedule_first_check(sender));
    // Moved only now, after the first-check task has received its copy.
    return UpdateActorHandle{std::move(sender)};
}

}  // namespace quenda::process::main::runtime::actors::update

#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"

#include "process/main/runtime/helpers/detected_sources.hpp"

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/descriptors.hpp>
#include <quenda/store/model/services_descriptors.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::source_detect {
namespace {

namespace K = store::variants::CommandKind;
using Requests = rt::mpsc::Sender<SourceDetectActorRequest>;

rt::Task<base::Result<StartedService>> start_source_detect(ipc::IpcManagerHandle ipc, service::SpawnOptions options) {
    options.enable_gpu = false;
    auto spawning = service::spawn_service<service::SourceDetectKind>(std::move(ipc), store::SourceDetectArgs{}, options);
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    auto handle = std::make_shared<service::ServiceHandle<service::SourceDetectKind>>(std::move(*spawned));
    auto taking = handle->take_receiver();
    auto messages = co_await std::move(taking);
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    co_return StartedService{std::move(*messages), std::move(handle)};
}

rt::Task<void> forward_service_messages(rt::mpsc::Receiver<store::SourceDetectServiceMessage> messages, Requests requests) {
    for (;;) {
        auto receiving = messages.recv();
        auto message = co_await std::move(receiving);
        if (!message) {
            QLOG_DEBUG(kLogTarget, "Source detect service handle closed");
            co_return;
        }
        auto sending = requests.send(SourceDetectActorRequest(std::move(*message)));
        auto sent = co_await std::move(sending);
        if (!sent) QLOG_ERROR(kLogTarget, "Failed to send source detect service message: {}", sent.error().to_error().message());
    }
}

void log_sources(const std::vector<store::SourceMetadata>& list) {
    QLOG_INFO(kLogTarget, "Sources updated:");
    for (const auto& source : list) {
        const auto* screen = source.kind.get_if<store::DetectedSourceKind::Screen>();
        const bool window = screen != nullptr && screen->is_window;
        QLOG_INFO(kLogTarget, "-> [{}] (name={}, id={}, status={}, authorized={}, default={}, transport={})",
                  json::debug_text(source.kind), window ? std::string("Redacted") : source.name, source.id,
                  json::debug_text(source.status), source.authorized, source.is_default, json::debug_text(source.transport));
    }
}

rt::Task<std::set<std::string>> bound_sources(store::StoreLock store) {
    std::set<std::string> bound;
    auto reading = store->read();
    auto state = co_await std::move(reading);
    for (const auto& [id, project] : state->root.projects) {
        for (const auto& [source_id, source] : project.sources)
            if (source.binded_source) bound.insert(*source.binded_source);
    }
    co_return bound;
}

struct SourceDetectActor {
    ServiceStarter start_service;
    Requests self;
    CommandSender commands;
    store::StoreManager store_manager;
    std::shared_ptr<void> service;
    bool hard_refresh = false;
};

rt::Task<base::Status> spawn_service(SourceDetectActor& actor) {
    auto starting = actor.start_service();
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    actor.service = std::move(started->owner);
    actor.hard_refresh = true;
    rt::spawn(forward_service_messages(std::move(started->messages), actor.self));
    co_return base::Status();
}

rt::Task<base::Status> serve(SourceDetectActor actor, rt::mpsc::Receiver<SourceDetectActorRequest> requests) {
    auto spawning = spawn_service(actor);
    if (auto spawned = co_await std::move(spawning); !spawned) co_return spawned;
    for (;;) {
        auto receiving = requests.recv();
        auto request = co_await std::move(receiving);
        if (!request) co_return base::Status();  // unreachable while the actor keeps its own sender
        if (std::holds_alternative<HardRefresh>(*request)) {
            QLOG_INFO(kLogTarget, "Hard-refreshing source detect service");
            actor.service.reset();
            auto respawning = spawn_service(actor);
            if (auto spawned = co_await std::move(respawning); !spawned) co_return spawned;
            continue;
        }
        auto& message = std::get<store::SourceDetectServiceMessage>(*request);
        auto list = std::get<0>(std::move(message.value));
        log_sources(list);
        auto collecting = bound_sources(actor.store_manager.store());
        const std::set<std::string> bound = co_await std::move(collecting);
        auto sending = actor.commands.send(sources_update(std::move(list), bound, actor.hard_refresh));
        actor.hard_refresh = false;
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(sent.error().to_error());
    }
}

rt::Task<void> run(SourceDetectActor actor, rt::mpsc::Receiver<SourceDetectActorRequest> requests,
                   rt::CancellationToken quitting) {
    auto serving = serve(std::move(actor), std::move(requests));
    auto served = co_await std::move(serving);
    // Once the quit has begun, the queue or service closed under the actor is the quit's doing.
    if (!served && !quitting.is_cancelled())
        QLOG_ERROR(kLogTarget, "Failed to initialize source detect actor: {}", served.error().joined());
}

store::SourceUpdate update_of(store::Source source) {
    return store::SourceUpdate{std::move(source.id),     std::move(source.name),
                               std::move(source.kind),   source.status,
                               source.authorized,        std::move(source.supported_configurations),
                               source.is_default,        source.transport};
}

}  // namespace

rt::Task<base::Status> SourceDetectActorHandle::hard_refresh() const {
    auto sending = requests.send(SourceDetectActorRequest(HardRefresh{}));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status();
}

ServiceStarter service_starter(ipc::IpcManagerHandle ipc, service::SpawnOptions options) {
    return [ipc = std::move(ipc), options = std::move(options)] { return start_source_detect(ipc, options); };
}

store::GenericCommand sources_update(std::vector<store::SourceMetadata> list, const std::set<std::string>& bound,
                                     bool hard_refresh) {
    std::vector<store::Source> converted;
    converted.reserve(list.size());
    for (auto& metadata : list) converted.push_back(helpers::source_from_metadata(std::move(metadata)));
    auto [kept, removals] = helpers::split_source_removals(std::move(converted), bound);
    std::vector<store::SourceUpdate> sources;
    sources.reserve(kept.size());
    for (auto& source : kept) sources.push_back(update_of(std::move(source)));
    return store::GenericCommand{.kind = K::SourcesUpdate{std::move(sources), std::move(removals), hard_refresh}};
}

SourceDetectActorHandle init_source_detect_actor(ServiceStarter start_service, CommandSender commands,
                                                 store::StoreManager store_manager, rt::CancellationToken quitting) {
    auto [sender, receiver] = rt::mpsc::channel<SourceDetectActorRequest>(kRequestCapacity);
    rt::spawn(run(SourceDetectActor{std::move(start_service), sender, std::move(commands), std::move(store_manager), nullptr,
                                    false},
                  std::move(receiver), std::move(quitting)));
    return SourceDetectActorHandle{std::move(sender)};
}

SourceDetectActorHandle init_source_detect_actor(ipc::IpcManagerHandle ipc, CommandSender commands,
                                                 store::StoreManager store_manager, rt::CancellationToken quitting) {
    return init_source_detect_actor(service_starter(std::move(ipc)), std::move(commands), std::move(store_manager),
                                    std::move(quitting));
}

}  // namespace quenda::process::main::runtime::actors::source_detect

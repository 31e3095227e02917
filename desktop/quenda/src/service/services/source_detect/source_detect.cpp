#include "service/services/source_detect/source_detect.hpp"

#include <utility>
#include <vector>

#include <quenda/capture/source_manager.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/select.hpp>

#include "service/services/source_detect/source_metadata.hpp"

namespace quenda::service::services {
namespace {

store::SourceDetectServiceMessage sources_updated(const capture::SourceList& entries) {
    std::vector<store::SourceMetadata> records;
    records.reserve(entries.size());
    for (const auto& entry : entries) records.push_back(metadata_from_entry(entry));
    return store::SourceDetectServiceMessage{std::move(records)};
}

}  // namespace

rt::Task<base::Status> SourceDetectService::run(store::SourceDetectArgs /*args*/,
                                                ServiceConnection<SourceDetectKind> connection,
                                                rt::CancellationToken termination) {
    QLOG_INFO(kSourceDetectTarget, "Initializing source manager...");
    auto manager = capture::SourceManager::create();
    if (!manager) co_return std::unexpected(std::move(manager.error()));
    QLOG_INFO(kSourceDetectTarget, "Loading connected sources...");
    // Subscribed before the list is read: the manager's refreshes run on their own thread from
    // its creation on, and a change one of them finds before anyone listens is broadcast to
    // nobody. Read after subscribing, the list holds every change not received as an update.
    auto updates = manager->subscribe();
    auto initial = manager->sources();
    if (!initial) co_return std::unexpected(std::move(initial.error()));
    {
        auto send = connection.send(sources_updated(*initial));
        if (auto sent = co_await std::move(send); !sent) co_return sent;
    }
    auto cancelled = termination.cancelled();  // pending across passes; it ends the loop
    for (;;) {
        auto update = updates.recv();
        auto event = co_await rt::select(cancelled, update);
        if (event.index() == 0) {
            QLOG_DEBUG(kSourceDetectTarget, "Source detect handler cancelled");
            co_return base::Status{};
        }
        auto& received = std::get<1>(event);
        if (!received) co_return std::unexpected(received.error().to_error());
        auto send = connection.send(sources_updated(*received));
        if (auto sent = co_await std::move(send); !sent) co_return sent;
    }
}

}  // namespace quenda::service::services

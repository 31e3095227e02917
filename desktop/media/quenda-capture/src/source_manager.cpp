#include <quenda/capture/source_manager.hpp>

#include <chrono>
#include <optional>

#include <quenda/log/log.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/time.hpp>

#include "registry.hpp"

namespace quenda::capture {

namespace {

constexpr const char* kTarget = "quenda_capture::windows::source";
constexpr auto kRefreshPeriod = std::chrono::seconds(2);

bool authorized_for(const SourceKind& kind, bool camera, bool microphone, bool screen) {
    if (kind.is<SourceKind::Camera>()) return camera;
    if (kind.is<SourceKind::Microphone>()) return microphone;
    return screen;
}

struct RefreshLoop {
    std::shared_ptr<SharedSources> shared;
    rt::broadcast::Sender<SourceList> sender;
    rt::CancellationToken stop;
    SourceBackends backends;
    std::shared_ptr<const PermissionProvider> permissions;
    rt::Clock clock;

    void operator()() {
        while (!stop.is_cancelled()) {
            auto changes = update_sources(*shared, backends, *permissions);
            if (!changes) {
                QLOG_ERROR(kTarget, "Error updating sources: {}", changes.error().detailed());
            } else if (!changes->empty()) {
                if (!sender.send(std::move(*changes))) QLOG_DEBUG(kTarget, "Error sending source updates: channel closed");
            }
            // Dropping the manager cancels this wait instead of leaving the thread behind.
            (void)rt::blocking_wait(rt::select_biased(stop.cancelled(), rt::sleep(kRefreshPeriod, clock)));
        }
    }
};

}  // namespace

base::Result<SourceList> update_sources(SharedSources& shared, const SourceBackends& backends,
                                        const PermissionProvider& permissions) {
    const bool camera = permissions.camera();
    const bool microphone = permissions.microphone();
    const bool screen = permissions.screen_capture();

    std::vector<SourceRef> found;
    for (const auto* backend : {&backends.microphones, &backends.cameras, &backends.screens}) {
        auto sources = (*backend)->enumerate();
        if (!sources) return std::unexpected(std::move(sources.error()));
        found.insert(found.end(), sources->begin(), sources->end());
    }
    SourceList fresh;
    fresh.reserve(found.size());
    for (auto& source : found) {
        const bool authorized = authorized_for(source->kind(), camera, microphone, screen);
        fresh.push_back({std::move(source), SourceStatus::Connected, authorized});
    }

    std::lock_guard lock(shared.mutex);
    auto diff = diff_sources(shared.sources, fresh);
    shared.sources = std::move(diff.current);
    return std::move(diff.changes);
}

struct SourceManager::Inner {
    std::shared_ptr<SharedSources> shared;
    std::optional<rt::broadcast::Sender<SourceList>> sender;
    rt::CancellationToken stop;
    std::optional<rt::ThreadJoinHandle<void>> thread;

    ~Inner() {
        if (!thread) return;
        stop.cancel();
        (void)thread->join();
    }
};

SourceManager::SourceManager(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
SourceManager::SourceManager(SourceManager&&) noexcept = default;
SourceManager& SourceManager::operator=(SourceManager&&) noexcept = default;
SourceManager::~SourceManager() = default;

base::Result<SourceManager> SourceManager::create() {
    auto inner = std::make_unique<Inner>();
    inner->shared = std::make_shared<SharedSources>();
    const auto backends = detail::source_backends();
    const auto permissions = detail::permission_provider();
    // The first pass's changes name every source as new; nobody can have subscribed yet.
    if (auto first = update_sources(*inner->shared, backends, *permissions); !first) {
        return std::unexpected(std::move(first.error()));
    }
    auto [sender, receiver] = rt::broadcast::channel<SourceList>(kSourceUpdateCapacity);
    { auto dropped = std::move(receiver); }
    inner->sender.emplace(sender);
    auto thread = rt::spawn_thread({.name = "win-source-manager"},
                                   RefreshLoop{inner->shared, std::move(sender), inner->stop, backends, permissions,
                                               detail::source_manager_clock()});
    if (!thread) return std::unexpected(std::move(thread.error()));
    inner->thread.emplace(std::move(*thread));
    return SourceManager(std::move(inner));
}

base::Result<SourceList> SourceManager::sources() const {
    std::lock_guard lock(inner_->shared->mutex);
    return inner_->shared->sources;
}

rt::broadcast::Receiver<SourceList> SourceManager::subscribe() const { return inner_->sender->subscribe(); }

}  // namespace quenda::capture

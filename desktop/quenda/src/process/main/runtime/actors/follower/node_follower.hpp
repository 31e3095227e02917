#pragma once

// One store node kept in step with its database (the settings and activity actors): at start
// the stored node is loaded (on a thread of its own) and handed to the store as one command; afterwards every
// applied update that touches the node, and every lag of the receiver, rewrites the
// database from the node as the store holds it; the database is closed on a thread of its own
// too. Written once over a description of the node. A change the store applies once the quit has
// begun is written before the quit lets the runtime go (QuitWrites): the runtime's end would
// otherwise drop its write, whose transaction then rolls back.
//
// The follower keeps only the store's lock, not the store manager, so that the broadcast
// closes (and the follower ends) once the process drops its manager.

#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/error.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/manager.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quenda::process::main::runtime::actors::follower {

using UpdateReceiver = rt::broadcast::Receiver<store::StoreUpdate>;

// What the quit asks of a follower, which fills it in: whether the node the store holds now is in
// the database, as far as waiting can make it so. Until the node has loaded there is nothing to
// write; a follower that has ended writes nothing more; a write begun before the quit began is not
// waited for (its drive may hold it for good, and the quit holds for no drive).
class QuitWrites {
public:
    [[nodiscard]] bool settled(const store::Store& now) const {
        const std::lock_guard lock(mutex_);
        return !settled_ || settled_(now);
    }
    void watch(std::function<bool(const store::Store&)> settled) {
        const std::lock_guard lock(mutex_);
        settled_ = std::move(settled);
    }

private:
    mutable std::mutex mutex_;
    std::function<bool(const store::Store&)> settled_;
};

inline constexpr rt::Duration kQuitWritePoll = std::chrono::milliseconds(10);

// Waits until the store's node is settled for `writes`, at most `bound`: whether it was.
inline rt::Task<bool> settled_within(std::shared_ptr<const QuitWrites> writes, store::StoreLock store, rt::Duration bound) {
    const rt::Clock clock = rt::current_clock();
    const rt::Instant start = clock.now();
    for (;;) {
        {
            auto reading = store->read();
            auto guard = co_await std::move(reading);
            if (writes->settled(*guard)) co_return true;
        }
        if (clock.now() - start >= bound) co_return false;
        auto pausing = rt::sleep(kQuitWritePoll, clock);
        co_await std::move(pausing);
    }
}

// What the runtime start hands each follower.
struct FollowerContext {
    store::StoreManager store_manager;
    CommandSender command_sender;
    // Cancelled once the node could not be loaded: what waits for it then waits no more.
    rt::CancellationToken load_failed{};
    // Cancelled once the quit has begun: the command queue closing then is how the quit stops
    // the actors, not a fault.
    rt::CancellationToken quitting{};
    // Filled in by the follower, for the quit to wait on; none: nobody waits.
    std::shared_ptr<QuitWrites> quit_writes{};
};

// Whether an update is a batch holding a patch of the node `Patch`.
template <class Patch>
bool touches(const store::StoreUpdate& update) {
    const auto* records = update.patch();
    if (!records) return false;
    for (const auto& record : *records) {
        if (record.patch->kind.template is<Patch>()) return true;
    }
    return false;
}

// A node description provides:
//   kName ("settings"), kTitle ("Settings"), kLogTarget, kPathError,
//   database_path() -> Result<path>, Storage (open(path), load(), save(node)),
//   Node, node_of(const store::Store&) -> Node, command(Node) -> GenericCommand,
//   touches(const StoreUpdate&) -> bool.
namespace detail {

// Where the follower's writes stand, for the quit's question.
template <class Node>
struct Writes {
    std::mutex mutex;
    bool loaded = false;
    bool ended = false;
    // The node of the last write that ended (written, or failed and said so), the loaded one before.
    std::optional<Node> last;
    // The node of the write under way, and whether it began once the quit had.
    std::optional<Node> writing;
    bool writing_since_quit = false;

    bool settled(const Node& now) {
        const std::lock_guard lock(mutex);
        if (!loaded || ended) return true;
        if (last && *last == now) return true;
        return writing && *writing == now && !writing_since_quit;
    }
    void begin(const Node& node, bool quitting) {
        const std::lock_guard lock(mutex);
        writing = node;
        writing_since_quit = quitting;
    }
    void end() {
        const std::lock_guard lock(mutex);
        last = std::move(writing);
        writing.reset();
    }
};

template <class D>
using WritesOf = std::shared_ptr<Writes<typename D::Node>>;

// The follower's end, however it comes (its loop ends, or the runtime drops it): it writes no more.
template <class D>
class EndsWrites {
public:
    explicit EndsWrites(WritesOf<D> writes) : writes_(std::move(writes)) {}
    EndsWrites(const EndsWrites&) = delete;
    EndsWrites& operator=(const EndsWrites&) = delete;
    ~EndsWrites() {
        const std::lock_guard lock(writes_->mutex);
        writes_->ended = true;
    }

private:
    WritesOf<D> writes_;
};

template <class D>
rt::Task<void> persist(typename D::Storage storage, store::StoreLock store, WritesOf<D> writes,
                       rt::CancellationToken quitting) {
    QLOG_INFO(D::kLogTarget, "Persisting {} to storage...", D::kName);
    typename D::Node node;
    {
        auto reading = store->read();
        auto guard = co_await std::move(reading);
        node = D::node_of(*guard);
    }
    writes->begin(node, quitting.is_cancelled());
    auto saving = storage.save(std::move(node));
    auto saved = co_await std::move(saving);
    writes->end();
    if (saved) {
        QLOG_INFO(D::kLogTarget, "{} updated and saved to storage.", D::kTitle);
    } else {
        QLOG_ERROR(D::kLogTarget, "Failed to save {} to storage: {}", D::kName, saved.error().detailed());
    }
}

// The stored node and the storage it came from.
template <class D>
struct Loaded {
    typename D::Storage storage;
    typename D::Node node;
};

template <class D>
rt::Task<base::Result<Loaded<D>>> open_and_load(std::filesystem::path path) {
    auto opening = D::Storage::open(std::move(path));
    auto storage = co_await std::move(opening);
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    auto loading = storage->load();
    auto node = co_await std::move(loading);
    if (!node) co_return std::unexpected(std::move(node.error()));
    co_return Loaded<D>{std::move(*storage), std::move(*node)};
}

// The database is opened and read on a thread of its own, with a runtime of its own: a drive
// slow to answer holds that thread alone. A runtime that ends meanwhile (a quit during the
// start) does not wait for it, and what the thread loaded then goes with the thread.
template <class D>
rt::Task<base::Result<Loaded<D>>> load_apart(std::filesystem::path path) {
    auto [sender, receiver] = rt::oneshot::channel<base::Result<Loaded<D>>>();
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = std::string(D::kName) + "-load"},
                                   [path = std::move(path), sender = std::move(sender)]() mutable {
                                       (void)std::move(sender).send(rt::block_on(open_and_load<D>(std::move(path))));
                                   });
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    // Left running: it ends once it has loaded. Meanwhile a runtime that moves its clock on by
    // itself waits for it.
    const rt::OutsideWork outside = rt::OutsideWork::begin();
    auto receiving = std::move(receiver);
    auto received = co_await std::move(receiving);
    if (!received) co_return base::fail("the " + std::string(D::kName) + " database was not read");
    co_return std::move(*received);
}

// The storage, closed on a thread of its own when the follower ends (or the runtime drops it):
// the close waits for the database's connection threads, one of which a drive that stopped
// answering may hold in a write for good, and no runtime thread may wait on that.
template <class D>
class ClosedApart {
public:
    explicit ClosedApart(typename D::Storage storage) : storage_(std::move(storage)) {}
    ClosedApart(const ClosedApart&) = delete;
    ClosedApart& operator=(const ClosedApart&) = delete;
    ~ClosedApart() {
        // Left running: it ends once the connections have closed.
        (void)rt::spawn_thread(rt::ThreadOptions{.name = std::string(D::kName) + "-close"},
                               [storage = std::move(storage_)]() mutable { (void)storage; });
    }

    [[nodiscard]] const typename D::Storage& operator*() const { return storage_; }

private:
    typename D::Storage storage_;
};

// The stored node handed to the store; a failed load (ERROR) and a closed command queue (said
// as an actor's channel end is) fail apart.
template <class D>
rt::Task<base::Result<typename D::Storage>> start(CommandSender commands, rt::CancellationToken quitting,
                                                  WritesOf<D> writes) {
    auto path = D::database_path();
    if (!path) {
        auto failed = base::fail(std::string(D::kPathError), std::move(path.error()));
        QLOG_ERROR(D::kLogTarget, "Failed to initialize {} actor: {}", D::kName, failed.error().detailed());
        co_return failed;
    }
    auto loading = load_apart<D>(std::move(*path));
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        QLOG_ERROR(D::kLogTarget, "Failed to initialize {} actor: {}", D::kName, loaded.error().detailed());
        co_return std::unexpected(std::move(loaded.error()));
    }
    {
        const std::lock_guard lock(writes->mutex);
        writes->loaded = true;
        writes->last = loaded->node;
    }
    auto sending = commands.send(D::command(std::move(loaded->node)));
    if (auto sent = co_await std::move(sending); !sent) {
        QLOG(channel_end_level(quitting), D::kLogTarget, "Failed to initialize {} actor: {}", D::kName,
             sent.error().to_error().detailed());
        // Closed apart as the follower's own is: the quit that closed the queue may find the drive
        // gone meanwhile.
        const ClosedApart<D> closing(std::move(loaded->storage));
        co_return std::unexpected(sent.error().to_error());
    }
    co_return std::move(loaded->storage);
}

template <class D>
rt::Task<void> run(UpdateReceiver updates, store::StoreLock store, CommandSender commands, rt::CancellationToken load_failed,
                   rt::CancellationToken quitting, WritesOf<D> writes) {
    const EndsWrites<D> ending(writes);
    QLOG_INFO(D::kLogTarget, "Initializing {}...", D::kName);
    auto starting = start<D>(std::move(commands), quitting, writes);
    auto started = co_await std::move(starting);
    if (!started) {
        load_failed.cancel();
        co_return;
    }
    const ClosedApart<D> storage(std::move(*started));
    for (;;) {
        auto receiving = updates.recv();
        auto update = co_await std::move(receiving);
        if (update) {
            if (!D::touches(*update)) continue;
        } else if (update.error().is_lagged()) {
            QLOG_WARN(D::kLogTarget, "{} actor lagged store updates: {}", D::kTitle, update.error().skipped);
        } else {
            QLOG(channel_end_level(quitting), D::kLogTarget, "Failed to receive store update in {} actor: Closed", D::kName);
            co_return;
        }
        auto persisting = persist<D>(*storage, store, writes, quitting);
        co_await std::move(persisting);
    }
}

}  // namespace detail

// Subscribes at once, so that nothing applied while the database loads is missed, and
// starts the follower as a detached task of the current runtime.
template <class D>
void spawn(FollowerContext context) {
    auto updates = context.store_manager.subscribe();
    auto writes = std::make_shared<detail::Writes<typename D::Node>>();
    if (context.quit_writes)
        context.quit_writes->watch([writes](const store::Store& now) { return writes->settled(D::node_of(now)); });
    (void)rt::spawn(detail::run<D>(std::move(updates), context.store_manager.store(), std::move(context.command_sender),
                                   std::move(context.load_failed), std::move(context.quitting), std::move(writes)));
}

}  // namespace quenda::process::main::runtime::actors::follower

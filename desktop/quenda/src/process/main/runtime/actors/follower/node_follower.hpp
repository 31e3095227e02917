#pragma once

// One store node kept in step with its database (the settings and activity actors): at start
// the stored node is loaded (on a thread of its own) and handed to the store as one command; afterwards every
// applied update that touches the node, and every lag of the receiver, rewrites the
// database from the node as the store holds it; the database is closed on a thread of its own
// too. Written once over a description of the node.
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
#include <quenda/store/manager.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace quenda::process::main::runtime::actors::follower {

using UpdateReceiver = rt::broadcast::Receiver<store::StoreUpdate>;

// What the runtime start hands each follower.
struct FollowerContext {
    store::StoreManager store_manager;
    CommandSender command_sender;
    // Cancelled once the node could not be loaded: what waits for it then waits no more.
    rt::CancellationToken load_failed{};
    // Cancelled once the quit has begun: the command queue closing then is how the quit stops
    // the actors, not a fault.
    rt::CancellationToken quitting{};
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

template <class D>
rt::Task<void> persist(typename D::Storage storage, store::StoreLock store) {
    QLOG_INFO(D::kLogTarget, "Persisting {} to storage...", D::kName);
    typename D::Node node;
    {
        auto reading = store->read();
        auto guard = co_await std::move(reading);
        node = D::node_of(*guard);
    }
    auto saving = storage.save(std::move(node));
    auto saved = co_await std::move(saving);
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
rt::Task<base::Result<typename D::Storage>> start(CommandSender commands, rt::CancellationToken quitting) {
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
                   rt::CancellationToken quitting) {
    QLOG_INFO(D::kLogTarget, "Initializing {}...", D::kName);
    auto starting = start<D>(std::move(commands), quitting);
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
        auto persisting = persist<D>(*storage, store);
        co_await std::move(persisting);
    }
}

}  // namespace detail

// Subscribes at once, so that nothing applied while the database loads is missed, and
// starts the follower as a detached task of the current runtime.
template <class D>
void spawn(FollowerContext context) {
    auto updates = context.store_manager.subscribe();
    (void)rt::spawn(detail::run<D>(std::move(updates), context.store_manager.store(), std::move(context.command_sender),
                                   std::move(context.load_failed), std::move(context.quitting)));
}

}  // namespace quenda::process::main::runtime::actors::follower

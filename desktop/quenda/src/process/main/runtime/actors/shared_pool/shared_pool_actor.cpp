#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/shared_pool/shared_memory.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::shared_pool {
namespace {

using Pool = std::shared_ptr<quenda::shared_pool::ConsumerPool>;

// Unmaps the idle views, then unlinks the sections no live producer holds any more: a
// section of a killed service stays in memory until it is unlinked.
base::Status collect(const Pool& pool) {
    auto collected = pool->collect_garbage();
    (void)quenda::shared_pool::remove_all_abandoned_sections();
    return collected;
}

rt::Task<void> run_shared_pool_actor(Pool pool) {
    for (;;) {
        // Counted from the end of the previous collection, so collections never overlap.
        auto sleeping = rt::sleep(kGarbageCollectionPeriod);
        co_await std::move(sleeping);
        auto collecting = rt::spawn_blocking([pool] { return collect(pool); });
        auto outcome = co_await std::move(collecting);
        if (!outcome) {
            QLOG_ERROR(kLogTarget, "Failed to run shared pool garbage collection: {}", outcome.error().message());
        } else if (!*outcome) {
            QLOG_ERROR(kLogTarget, "Failed to run shared pool garbage collection: {}", outcome->error().message());
        }
    }
}

}  // namespace

void init_shared_pool_actor(Pool pool) { (void)rt::spawn(run_shared_pool_actor(std::move(pool))); }

}  // namespace quenda::process::main::runtime::actors::shared_pool

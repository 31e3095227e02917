#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::shared_pool {
namespace {

using Pool = std::shared_ptr<quenda::shared_pool::ConsumerPool>;

rt::Task<void> run_shared_pool_actor(Pool pool) {
    auto ticks = rt::interval(kGarbageCollectionPeriod);
    for (;;) {
        auto tick = ticks.tick();
        co_await std::move(tick);
        auto collecting = rt::spawn_blocking([pool] { return pool->collect_garbage(); });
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

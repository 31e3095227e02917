// The SQLite manager against raw connections, in the same run on the same file.
//
//   Manager   8 tasks, each 10,000 times: acquire a transaction, read one row by its
//             primary key, drop the transaction (rolled back on its connection's thread).
//   Raw       8 threads with a connection each, each 10,000 times: BEGIN, the same read,
//             ROLLBACK, all on the calling thread.
//
// Reported as transactions/s of both and their ratio (manager / raw), and the process's
// CPU time per transaction of each; every statement of the manager travels to its
// connection's thread and back, so the ratio shows that cost.
// The argument is the number of the runtime's worker threads.

#include <quenda/rt/rt.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "raw_sqlite.hpp"
#include "scratch_dir.hpp"

namespace {

namespace rt = quenda::rt;
namespace sm = quenda::sqlite_manager;

constexpr int kWorkers = 8;
constexpr int kTransactions = 10'000;
constexpr std::int64_t kRows = 1'000;
constexpr const char* kRead = "SELECT v FROM items WHERE id = ?";

std::vector<std::string> migrations() {
    return {"CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)",
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
            "INSERT INTO items (id, v) SELECT i, 'item ' || i FROM n"};
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark setup failed: %s\n", what);
        std::abort();
    }
}

rt::Task<int> read_many(sm::SqliteManager db, int worker) {
    int failures = 0;
    for (int i = 0; i < kTransactions; ++i) {
        auto acquiring = db.acquire();
        auto tx = co_await std::move(acquiring);
        if (!tx) {
            ++failures;
            continue;
        }
        const std::int64_t id = (static_cast<std::int64_t>(worker) * kTransactions + i) % kRows;
        auto reading = tx->fetch_first(kRead, {id});
        auto row = co_await std::move(reading);
        if (!row || !*row) ++failures;
    }  // each transaction is dropped here, so rolled back
    co_return failures;
}

rt::Task<int> run_manager(sm::SqliteManager db) {
    std::vector<rt::JoinHandle<int>> tasks;
    for (int w = 0; w < kWorkers; ++w) tasks.push_back(rt::spawn(read_many(db, w)));
    int failures = 0;
    for (auto& t : tasks) {
        auto joined = co_await t;
        failures += joined ? *joined : kTransactions;
    }
    co_return failures;
}

// One raw connection opened with the manager's own settings.
int raw_reads(const std::string& path, int worker) {
    sqlite3* db = quenda::bench::open_like_manager(path);
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* rollback = nullptr;
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, kRead, -1, &read, nullptr);
    sqlite3_prepare_v2(db, "ROLLBACK", -1, &rollback, nullptr);
    int failures = 0;
    for (int i = 0; i < kTransactions; ++i) {
        const std::int64_t id = (static_cast<std::int64_t>(worker) * kTransactions + i) % kRows;
        if (sqlite3_step(begin) != SQLITE_DONE) ++failures;
        sqlite3_reset(begin);
        sqlite3_bind_int64(read, 1, id);
        if (sqlite3_step(read) != SQLITE_ROW) ++failures;
        sqlite3_reset(read);
        if (sqlite3_step(rollback) != SQLITE_DONE) ++failures;
        sqlite3_reset(rollback);
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(read);
    sqlite3_finalize(rollback);
    sqlite3_close_v2(db);
    return failures;
}

int run_raw(const std::string& path) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) threads.emplace_back([&, w] { failures += raw_reads(path, w); });
    for (auto& t : threads) t.join();
    return failures.load();
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ManagerBesideRaw(benchmark::State& state) {
    quenda::bench::ScratchDir dir("quenda-bench-sqlite-");
    const std::string path = (dir / "bench.db").string();
    auto runtime = rt::Runtime::multi_thread(static_cast<std::size_t>(state.range(0)));
    check(runtime.has_value(), "runtime");
    auto opened = runtime->block_on(sm::run_migrations(path, migrations()));
    check(opened.has_value(), "opening");
    const sm::SqliteManager db = std::move(*opened);

    double manager_seconds = 0;
    double raw_seconds = 0;
    double manager_cpu = 0;
    double raw_cpu = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpu_start = process_cpu_seconds();
        check(runtime->block_on(run_manager(db)) == 0, "a manager transaction failed");
        manager_seconds += seconds_since(start);
        manager_cpu += process_cpu_seconds() - cpu_start;
        start = std::chrono::steady_clock::now();
        cpu_start = process_cpu_seconds();
        check(run_raw(path) == 0, "a raw transaction failed");
        raw_seconds += seconds_since(start);
        raw_cpu += process_cpu_seconds() - cpu_start;
    }
    const double transactions = static_cast<double>(state.iterations()) * kWorkers * kTransactions;
    const double manager_rate = transactions / manager_seconds;
    const double raw_rate = transactions / raw_seconds;
    state.counters["manager_tx_per_s"] = manager_rate;
    state.counters["raw_tx_per_s"] = raw_rate;
    state.counters["manager_over_raw"] = manager_rate / raw_rate;
    // CPU time of the whole process per transaction: on a shared machine the rates follow
    // the share of the cores each side gets, the CPU cost does not.
    state.counters["manager_cpu_us_per_tx"] = manager_cpu / transactions * 1e6;
    state.counters["raw_cpu_us_per_tx"] = raw_cpu / transactions * 1e6;
}
BENCHMARK(BM_ManagerBesideRaw)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8);

}  // namespace

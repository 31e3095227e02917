// 1,000,000 records from 4 threads into one file output, directly and through the facade
// with the logger installed (the macro, the filters, the formatting and the logger).

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include <quenda/log/file_output.hpp>
#include <quenda/log/logger.hpp>

#include "scratch_dir.hpp"

namespace {

using quenda::log::FileOutput;
using quenda::log::Level;
using quenda::log::LevelFilter;

constexpr int kThreads = 4;
// Google Benchmark runs the iteration count on each thread, so 4 × 250,000 gives the million
// records.
constexpr int kRecordsPerThread = 250'000;

// The outputs writing into these folders stay open until exit, when the folders go.
using quenda::bench::ScratchDir;

void BM_FileOutputDirect(benchmark::State& state) {
    static ScratchDir dir("quenda-bench-log-");
    static std::unique_ptr<FileOutput> output;
    static std::once_flag once;
    // All the threads enter this function at once; call_once lets one create the output while the
    // others wait, so they share a single file.
    std::call_once(once, [] { output = std::move(*FileOutput::create(dir.path(), "bench", LevelFilter::Info)); });
    // Built before the timed loop, so no formatting is measured. The text has the shape of the
    // facade's message, which keeps the two results comparable.
    const std::string message = "Processed frame 12345 of source screen-0 in 3.25 ms";
    for (auto _ : state) output->log(quenda::log::Record{Level::Info, "quenda::bench", message, {}});
    // Each thread sets its own count and the library adds them up, so the rate is that of all
    // threads together.
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LoggerThroughFacade(benchmark::State& state) {
    static ScratchDir dir("quenda-bench-log-");
    static std::once_flag once;
    std::call_once(once, [] {
        quenda::log::LoggerConfig config;
        config.name = "bench";
        config.level = LevelFilter::Info;
        std::vector<std::unique_ptr<quenda::log::LogOutput>> outputs;
        outputs.push_back(std::move(*FileOutput::create(dir.path(), "bench", LevelFilter::Info)));
        // Info is set on the output, in the logger's config and as the facade's maximum, matching
        // the level of the records logged below.
        quenda::log::set_max_level(LevelFilter::Info);
        (void)quenda::log::install_logger(std::make_shared<quenda::log::Logger>(config, std::move(outputs)));
    });
    // Local to each thread, so counting adds no contention, and the same frame numbers appear once
    // per thread.
    int frame = 0;
    for (auto _ : state) QLOG_INFO("quenda::bench", "Processed frame {} of source {} in {} ms", ++frame, "screen-0", 3.25);
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Wall time is the base of the rate, so time spent waiting on other threads counts.
BENCHMARK(BM_FileOutputDirect)->Threads(kThreads)->Iterations(kRecordsPerThread)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoggerThroughFacade)->Threads(kThreads)->Iterations(kRecordsPerThread)->UseRealTime()->Unit(benchmark::kMillisecond);

// Duplicating a project against copying its media with cp.
//
//   Duplicate  the project actor's Duplicate of a bundle whose "medias" folder holds eight
//              files of 64 MiB (512 MiB), timed from the request to its reply; the copy is
//              removed outside the timing.
//   Cp         `cp -r` of the same "medias" folder to a new folder, removed likewise.
//   Empty      the same Duplicate of a bundle without media: the share of the time that does
//              not depend on the media (the new database, its migrations and the save).
// Both read the same source, warm in the page cache after the first pass; bytes_per_second
// is the media copied per second.

#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store_persistence/project.hpp>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace project = quenda::process::main::runtime::actors::project;
using quenda::process::main::runtime::actors::CommandSender;

constexpr int kFiles = 8;
constexpr std::size_t kFileBytes = std::size_t{64} << 20;
constexpr std::int64_t kMediaBytes = static_cast<std::int64_t>(kFiles * kFileBytes);

rt::Task<quenda::base::Status> make_source(fs::path root) {
    auto creating = project::create_project_directory(root);
    auto handle = co_await std::move(creating);
    if (!handle) co_return std::unexpected(handle.error().to_error());
    auto writing = quenda::store_persistence::save_project_tree(handle->database, project::build_empty_project());
    co_return co_await std::move(writing);
}

// One scratch home with the source bundles, shared by the benchmarks.
struct Source {
    quenda::bench::ScratchDir home{"quenda-bench-duplicate-"};
    fs::path bundle = home / "Source.qdprojbundle";
    fs::path empty = home / "Empty.qdprojbundle";

    Source() {
        ::setenv("HOME", home.path().c_str(), 1);
        fs::create_directories(bundle);
        fs::create_directories(empty);
        auto runtime = rt::Runtime::current_thread();
        if (!runtime || !runtime->block_on(make_source(bundle)) || !runtime->block_on(make_source(empty)))
            throw std::runtime_error("cannot make the source bundles");
        std::vector<char> block(1 << 20);
        for (int f = 0; f < kFiles; ++f) {
            std::ofstream out(bundle / "medias" / ("take-" + std::to_string(f) + ".mp4"), std::ios::binary);
            for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
                for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(written + i + f);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        // Written back before any timing: whichever benchmark ran first would otherwise
        // compete with the write-back of the source.
        ::sync();
    }
};

Source& source() {
    static Source s;
    return s;
}

rt::Task<quenda::base::Result<project::OpenedProject>> duplicate(project::ProjectActorHandle handle, fs::path from) {
    auto asking = handle.duplicate(std::move(from), std::nullopt);
    co_return co_await std::move(asking);
}

rt::Task<project::ProjectActorHandle> spawn(store::StoreManager manager, CommandSender commands) {
    co_return project::spawn_project_actor(std::move(manager), std::move(commands));
}

void duplicate_runs(benchmark::State& state, const fs::path& from, std::int64_t bytes) {
    auto runtime = rt::Runtime::current_thread();
    if (!runtime) {
        state.SkipWithError("no runtime");
        return;
    }
    store::StoreManager manager;
    manager.store()->blocking_write()->root.settings.loaded = true;
    auto [commands, received] = rt::mpsc::channel<store::GenericCommand>(64);
    const project::ProjectActorHandle handle = runtime->block_on(spawn(manager, commands));
    for (auto _ : state) {
        auto copy = runtime->block_on(duplicate(handle, from));
        state.PauseTiming();
        if (!copy) {
            state.SkipWithError(copy.error().message().c_str());
            break;
        }
        while (received.try_recv()) {
        }
        fs::remove_all(copy->project_path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Duplicate(benchmark::State& state) { duplicate_runs(state, source().bundle, kMediaBytes); }
void BM_DuplicateEmpty(benchmark::State& state) { duplicate_runs(state, source().empty, 0); }

void BM_Cp(benchmark::State& state) {
    Source& src = source();
    const fs::path target = src.home / "cp-copy";
    for (auto _ : state) {
        if (quenda::bench::run_program({"cp", "-r", (src.bundle / "medias").string(), target.string()}) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kMediaBytes);
}

BENCHMARK(BM_Duplicate)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DuplicateEmpty)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cp)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

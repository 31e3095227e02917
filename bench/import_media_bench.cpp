// Copying a 512 MiB media file, reported in bytes per second:
//
//   ImportMediaTask   the import_media body in process: the checks, the metadata of the
//                     short clip at the file's start, and the copy in 64 KiB chunks with its
//                     progress interval
//   Cp                cp on the same file to the same target, as a child process (the
//                     reference)
//
// The source is a short H.264 clip made by ffmpeg, its index before the tail, followed by
// random bytes up to 512 MiB; it is written once and stays in the page cache for both.

#include "tasks/import_media/import_media.hpp"
#include "tasks/kinds.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/tasks.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uintmax_t kFileSize = 512u << 20;

const quenda::bench::ScratchDir& scratch() {
    static const quenda::bench::ScratchDir dir("quenda-bench-import-");
    return dir;
}

const fs::path& source_file() {
    static const fs::path path = [] {
        const fs::path p = scratch() / "clip.mp4";
        if (quenda::bench::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt",
                                        "yuv420p", p.string()}) != 0)
            throw std::runtime_error("ffmpeg failed");
        std::ofstream out(p, std::ios::binary | std::ios::app);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (std::uintmax_t size = fs::file_size(p); size < kFileSize; size += block.size() * sizeof(std::uint64_t)) {
            for (auto& word : block) word = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
        }
        if (!out) throw std::runtime_error("cannot write the benchmark's input");
        return p;
    }();
    return path;
}

class QuietContext final : public quenda::task::TaskContext {
public:
    [[nodiscard]] quenda::rt::CancellationToken cancellation_token() const override { return token_; }
    quenda::rt::Task<quenda::base::Result<void>> send_update(quenda::task::TaskUpdate) override {
        co_return quenda::base::Result<void>{};
    }

private:
    quenda::rt::CancellationToken token_;
};

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(source_file())));
}

void ImportMediaTask(benchmark::State& state) {
    quenda::tasks::register_task_types();
    const fs::path source = source_file();
    const fs::path target = scratch() / "imported.mp4";
    auto runtime = quenda::rt::Runtime::build({});
    if (!runtime) throw std::runtime_error(runtime.error().message());
    auto context = std::make_shared<QuietContext>();
    for (auto _ : state) {
        auto imported = runtime->block_on(
            quenda::tasks::import_media::run(quenda::store::ImportMediaTaskArgs{"p", source, target}, context));
        if (!imported) state.SkipWithError(imported.error().to_string().c_str());
    }
    set_bytes(state);
    fs::remove(target);
}

void Cp(benchmark::State& state) {
    const std::string source = source_file().string();
    const std::string target = (scratch() / "copied.mp4").string();
    for (auto _ : state) {
        if (quenda::bench::run_program({"cp", source, target}) != 0) state.SkipWithError("cp failed");
    }
    set_bytes(state);
    fs::remove(target);
}

}  // namespace

BENCHMARK(ImportMediaTask)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

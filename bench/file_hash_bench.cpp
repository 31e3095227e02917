// SHA-256 of a 256 MB file (the size of a large downloaded module), reported in bytes per
// second:
//
//   HashFileSha256   the module check's hashing job
//   Sha256sum        sha256sum on the same file, as a child process (the reference; its
//                    start-up is included, a few milliseconds against seconds of hashing)
//
// The file is written once and stays in the page cache for both.

#include "process/main/runtime/helpers/file_hash.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace {

constexpr std::size_t kFileSize = 256u << 20;

const std::filesystem::path& input_file() {
    static const quenda::bench::ScratchDir dir("quenda-bench-hash-");
    static const std::filesystem::path path = [] {
        std::filesystem::path p = dir / "module.bin";
        std::ofstream out(p, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MB
        for (std::size_t written = 0; written < kFileSize; written += block.size() * sizeof(std::uint64_t)) {
            for (auto& word : block) word = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
        }
        if (!out) throw std::runtime_error("cannot write the benchmark's input");
        return p;
    }();
    return path;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileSize));
}

void HashFileSha256(benchmark::State& state) {
    const auto& path = input_file();
    for (auto _ : state) {
        auto digest = quenda::process::main::runtime::helpers::hash_file_sha256(path);
        if (!digest) state.SkipWithError(digest.error().message().c_str());
        benchmark::DoNotOptimize(digest);
    }
    set_bytes(state);
}

void Sha256sum(benchmark::State& state) {
    const std::string path = input_file().string();
    for (auto _ : state) {
        if (quenda::bench::run_program({"sha256sum", path}) != 0) state.SkipWithError("sha256sum failed");
    }
    set_bytes(state);
}

}  // namespace

BENCHMARK(HashFileSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Fetching the small speech model's worth of bytes (190,085,487, generated) from a server on
// 127.0.0.1 that sends the file with sendfile, reported in bytes per second:
//
//   ModuleActorDownload   the module actor: body into "<name>.part", size and SHA-256 check,
//                         rename (a fresh actor each time, so nothing is answered from memory)
//   CurlThenSha256sum     `curl -s -o` into a file, then `sha256sum` on it: the reference pair
//
// Each also reports, as rss_growth_mb, how far the process's peak resident memory rose above
// its resident memory before the run. The server runs in this process and never holds the
// file in memory.

#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/helpers/file_hash.hpp"
#include "loopback_server.hpp"
#include "memory_watch.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace mod = quenda::process::main::runtime::actors::module;
namespace rt = quenda::rt;

constexpr std::uint64_t kModuleSize = 190'085'487;

// Answers every GET with the whole file, sent from the page cache.
void send_file(int fd, const fs::path& file) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kModuleSize) +
                             "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
    const int input = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    while (input >= 0 && offset < static_cast<off_t>(kModuleSize)) {
        if (::sendfile(fd, input, &offset, kModuleSize - static_cast<std::uint64_t>(offset)) <= 0) break;
    }
    if (input >= 0) ::close(input);
    ::shutdown(fd, SHUT_WR);
}

struct Fixture {
    Fixture() : source(dir / "served.bin"), modules(dir / "modules") {
        quenda::log::set_max_level(quenda::log::LevelFilter::Off);
        fs::create_directories(modules);
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> block(1 << 17);
        std::uint64_t left = kModuleSize;
        while (left > 0) {
            for (auto& word : block) word = rng();
            const std::uint64_t take = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
            left -= take;
        }
        out.close();
        if (!out) throw std::runtime_error("cannot write the benchmark's module");
        digest = quenda::process::main::runtime::helpers::hash_file_sha256(source).value();
        server.emplace([file = source](int fd) { send_file(fd, file); });
        url = server->origin() + "/module.bin";
    }

    quenda::bench::ScratchDir dir{"quenda-bench-module-"};
    fs::path source;
    fs::path modules;
    std::string digest;
    std::optional<quenda::bench::LoopbackServer> server;
    std::string url;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, long rss_before) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kModuleSize));
    state.counters["rss_growth_mb"] = quenda::bench::rss_growth_mb(rss_before);
}

rt::Task<quenda::base::Result<fs::path>> download(mod::ModuleActorOptions options) {
    auto modules = mod::init_module_actor(std::move(options));
    auto getting = modules.get_module_path(mod::ModuleId::WhisperModelGgmlSmallQ5);
    co_return co_await std::move(getting);
}

void ModuleActorDownload(benchmark::State& state) {
    auto& f = fixture();
    rt::RuntimeOptions runtime_options;
    runtime_options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
    runtime_options.worker_threads = 2;
    auto runtime = rt::Runtime::build(std::move(runtime_options));
    auto table = mod::program_module_table();
    auto& row = table.at(static_cast<std::size_t>(mod::ModuleId::WhisperModelGgmlSmallQ5));
    row.url = f.url;
    row.checksum = f.digest;
    const long before = quenda::bench::start_memory_watch();
    for (auto _ : state) {
        std::error_code ignored;
        fs::remove(f.modules / row.file_name, ignored);
        mod::ModuleActorOptions options;
        options.table = table;
        options.modules_directory = [folder = f.modules] { return quenda::base::Result<fs::path>(folder); };
        auto path = runtime->block_on(download(std::move(options)));
        if (!path) state.SkipWithError(path.error().joined().c_str());
    }
    report(state, before);
}

void CurlThenSha256sum(benchmark::State& state) {
    auto& f = fixture();
    const std::string out = (f.modules / "curl.bin").string();
    const long before = quenda::bench::start_memory_watch();
    for (auto _ : state) {
        if (quenda::bench::run_program({"curl", "-s", "-o", out, f.url}) != 0) state.SkipWithError("curl failed");
        if (quenda::bench::run_program({"sha256sum", out}) != 0) state.SkipWithError("sha256sum failed");
    }
    report(state, before);
}

}  // namespace

BENCHMARK(ModuleActorDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

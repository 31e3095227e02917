#pragma once

// A module actor on a multi-thread runtime with its modules folder in a temporary folder, its
// table pointing at local servers, and the log captured.

#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/helpers/file_hash.hpp"
#include "util/paths.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/http/testing.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace quenda::module_testing {

namespace fs = std::filesystem;
namespace mod = process::main::runtime::actors::module;
namespace http_testing = quenda::http_testing;

// Bytes that are the same for the same length and seed, and differ between seeds.
inline std::string generated_bytes(std::size_t length, std::uint32_t seed = 1) {
    std::string out(length, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& c : out) {
        state = state * 1664525U + 1013904223U;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

using quenda::testing::write_file;

// A module server's answer carrying these bytes, chunked or with its length.
inline http_testing::Answer body_answer(std::string body, bool chunked = false) {
    http_testing::Answer answer;
    answer.body = std::move(body);
    answer.content_type = "application/octet-stream";
    answer.chunked = chunked;
    return answer;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls until the condition holds; false after a generous limit, so a broken test fails
// instead of hanging.
inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Holds a server's answers until opened; counts the requests that reached it. The script holds
// a shared copy; the test keeps an Opener declared after the server, so the gate opens before
// the server waits for its handlers.
class Gate {
public:
    void pass() {
        arrived_.fetch_add(1);
        opened_.wait();
    }
    void open() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    [[nodiscard]] int arrived() const { return arrived_.load(); }

    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->open(); }
    };

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
    std::once_flag once_;
    std::atomic<int> arrived_{0};
};

inline rt::Runtime multi_thread_runtime() {
    rt::RuntimeOptions options;
    options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
    options.worker_threads = 2;
    auto runtime = rt::Runtime::build(std::move(options));
    if (!runtime) base::fatal(runtime.error().message());
    return std::move(*runtime);
}

inline rt::Task<mod::ModuleActorHandle> start_module_actor(mod::ModuleActorOptions options) {
    co_return mod::init_module_actor(std::move(options));
}

template <class T>
rt::Task<T> awaited(rt::Task<T> task) {
    co_return co_await std::move(task);
}

template <class T>
rt::Task<T> joined(rt::JoinHandle<T> handle) {
    auto result = co_await std::move(handle);
    if (!result) base::fatal(result.error().to_error().message());
    co_return std::move(*result);
}

class ModuleActorTest : public ::testing::Test {
protected:
    ModuleActorTest() { fs::create_directories(modules); }

    // A module's content of `length` bytes and its digest.
    struct Module {
        std::string bytes;
        std::string digest;
    };
    Module make_module(std::size_t length, std::uint32_t seed = 1) {
        Module module{generated_bytes(length, seed), {}};
        const fs::path scratch = dir / "scratch";
        write_file(scratch, module.bytes);
        module.digest = process::main::runtime::helpers::hash_file_sha256(scratch).value();
        fs::remove(scratch);
        return module;
    }

    // The program's table with one row replaced.
    static mod::ModuleTable table_with(mod::ModuleId id, std::string url, std::uint64_t size,
                                       std::optional<std::string> checksum) {
        auto table = mod::program_module_table();
        auto& row = table.at(static_cast<std::size_t>(id));
        row.url = std::move(url);
        row.size = size;
        row.checksum = std::move(checksum);
        return table;
    }

    void start(mod::ModuleTable table, mod::ModuleActorOptions options = {}) {
        options.table = std::move(table);
        if (!options.modules_directory) options.modules_directory = [folder = modules] { return base::Result<fs::path>(folder); };
        handle = runtime.block_on(start_module_actor(std::move(options)));
    }

    base::Result<fs::path> get(mod::ModuleId id) { return runtime.block_on(awaited(handle->get_module_path(id))); }

    fs::path path_of(mod::ModuleId id) const { return modules / std::string(mod::module_file_name(id)); }
    fs::path part_of(mod::ModuleId id) const { return modules / (std::string(mod::module_file_name(id)) + ".part"); }

    std::size_t log_count(std::string_view fragment) const { return logs.matching(fragment).size(); }

    quenda::testing::TempDir dir;
    fs::path modules = dir / "modules";
    quenda::testing::LogCapture logs;
    std::optional<mod::ModuleActorHandle> handle;
    // Last, so that its tasks end before what they use.
    rt::Runtime runtime = multi_thread_runtime();
};

}  // namespace quenda::module_testing

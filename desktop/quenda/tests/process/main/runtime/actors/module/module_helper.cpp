// Runs a module actor with one row (the small speech model at the given address, size and
// digest) in the modules folder of $XDG_DATA_HOME, asks for the module and prints the outcome.
//
//   quenda_module_helper <marker> <url> <size> <sha256>
//
// The marker only lets the test find this process to kill it.

#include "process/main/runtime/actors/module/module_actor.hpp"

#include <quenda/rt/runtime.hpp>

#include <cstdio>
#include <string>

namespace {

namespace mod = quenda::process::main::runtime::actors::module;
namespace rt = quenda::rt;

rt::Task<int> fetch(mod::ModuleTable table) {
    mod::ModuleActorOptions options;
    options.table = std::move(table);
    auto modules = mod::init_module_actor(std::move(options));
    auto getting = modules.get_module_path(mod::ModuleId::WhisperModelGgmlSmallQ5);
    auto path = co_await std::move(getting);
    if (!path) {
        std::fprintf(stderr, "%s\n", path.error().joined().c_str());
        co_return 1;
    }
    std::printf("%s\n", path->c_str());
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    auto table = mod::program_module_table();
    auto& row = table.at(static_cast<std::size_t>(mod::ModuleId::WhisperModelGgmlSmallQ5));
    row.url = argv[2];
    row.size = std::stoull(argv[3]);
    row.checksum = argv[4];
    rt::RuntimeOptions options;
    options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
    options.worker_threads = 1;
    auto runtime = rt::Runtime::build(std::move(options));
    if (!runtime) return 3;
    return runtime->block_on(fetch(std::move(table)));
}

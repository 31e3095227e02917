#pragma once

// A manager on a runtime of its own, listening on the test's socket; the test thread drives
// channels with blocking waits and talks to peer processes over their pipes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quenda/rt/rt.hpp>
#include <quenda/testing/piped_child.hpp>

#include "ipc/manager.hpp"
#include "support.hpp"

namespace quenda::ipc::testing {

inline rt::Task<base::Result<IpcManagerHandle>> start_manager(IpcAddress address) {
    co_return IpcManager::start(std::move(address));
}

class ManagerOnRuntime : public IpcFolder {
protected:
    static constexpr const char* kSocket = "test-quenda_main.sock";

    void SetUp() override {
        auto built = rt::Runtime::multi_thread(2, "ipc-test");
        ASSERT_TRUE(built);
        runtime.emplace(std::move(*built));
        auto started = runtime->block_on(start_manager(IpcAddress::name(kSocket)));
        ASSERT_TRUE(started) << started.error().detailed();
        manager.emplace(std::move(*started));
    }
    void TearDown() override {
        manager.reset();
        runtime.reset();
    }

    [[nodiscard]] std::filesystem::path socket_path() const { return folder() / kSocket; }

    // The test peer connected to `channel`'s port, once it says so.
    std::unique_ptr<quenda::testing::PipedChild> peer(std::uint32_t channel, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{QUENDA_IPC_PEER, "--ipc", std::string("N:::") + kSocket + ":::" + std::to_string(channel)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto child = std::make_unique<quenda::testing::PipedChild>(argv);
        EXPECT_EQ(child->read_line(), "connected") << child->err();
        return child;
    }

    static void command(quenda::testing::PipedChild& child, const std::string& line, const std::string& answer = "ok") {
        child.write_line(line);
        EXPECT_EQ(child.read_line(), answer) << line;
    }

    std::optional<rt::Runtime> runtime;
    std::optional<IpcManagerHandle> manager;
};

}  // namespace quenda::ipc::testing

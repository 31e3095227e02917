// The source detect actor over the real source_detect child of the quenda program, against a
// private PulseAudio daemon. The actor's commands are read from its command queue.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"
#include <quenda/app_testing/child_processes.hpp>
#include <quenda/app_testing/scripted.hpp>

#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>

#include <gtest/gtest.h>

namespace {

namespace base = quenda::base;
namespace rt = quenda::rt;
namespace ipc = quenda::ipc;
namespace store = quenda::store;
namespace detect = quenda::process::main::runtime::actors::source_detect;
namespace K = store::variants::CommandKind;
using quenda::task::testing::Driver;
using quenda::testing::children;
using quenda::testing::process_end;

// Takes exactly one command off the queue. An empty result means either that the queue has closed
// or that the next command was of another kind, and that command is then gone. The tests assert on
// the result before reading it.
rt::Task<std::optional<K::SourcesUpdate>> next_update(rt::mpsc::Receiver<store::GenericCommand>* commands) {
    auto receiving = commands->recv();
    auto command = co_await std::move(receiving);
    if (!command) co_return std::nullopt;
    const auto* update = command->kind.get_if<K::SourcesUpdate>();
    if (update == nullptr) co_return std::nullopt;
    co_return *update;
}

// The handle is taken by value, so the coroutine holds its own copy for as long as it is
// suspended.
rt::Task<base::Status> refresh_hard(detect::SourceDetectActorHandle handle) {
    auto refreshing = handle.hard_refresh();
    co_return co_await std::move(refreshing);
}

// The children started since `before` (the daemon is a child too).
std::vector<pid_t> started_since(const std::set<pid_t>& before) {
    std::vector<pid_t> out;
    for (const pid_t pid : children())
        if (!before.contains(pid)) out.push_back(pid);
    return out;
}

std::vector<std::string> ids(const K::SourcesUpdate& update) {
    std::vector<std::string> out;
    for (const auto& source : update.sources) out.push_back(source.id);
    return out;
}

TEST(SourceDetectChild, ReportsTheDaemonsMicrophonesFollowsChangesAndRestartsOnAHardRefresh) {
    // No screen to list: the lists hold the microphones alone.
    const quenda::testing::ScopedEnv no_display("DISPLAY", nullptr);
    quenda::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    // Taken once the daemon is up, so the daemon's pid is in the set and `started_since(before)`
    // counts only what the actor starts.
    const std::set<pid_t> before = children();
    Driver d;
    std::optional<ipc::IpcManagerHandle> manager;
    d.call([&] {
        auto started = ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_main.sock"));
        if (!started) base::fatal(started.error().detailed());
        manager.emplace(std::move(*started));
    });
    const store::StoreManager store_manager{store::testing::fixed_environment()};
    auto [commands, received] = rt::mpsc::channel<store::GenericCommand>(16);
    std::optional<detect::SourceDetectActorHandle> handle;
    d.call([&] {
        handle = detect::init_source_detect_actor(
            detect::service_starter(*manager, {.executable = std::filesystem::path(QUENDA_EXECUTABLE)}),
            std::move(commands), store_manager);
    });

    const auto first = d.wait(d.spawn(next_update(&received)));
    ASSERT_TRUE(first);
    // The defaults are chosen so that a missing flag fails: absent reads as false here, where true
    // is wanted, and as true for the second update, where false is wanted.
    EXPECT_TRUE(first->hard_refresh.value_or(false));
    EXPECT_EQ(ids(*first), std::vector<std::string>{"sine_input"});
    const auto started = started_since(before);
    // An assertion rather than an expectation, because `started[0]` is indexed further down.
    ASSERT_EQ(started.size(), 1U);

    ASSERT_EQ(daemon.pactl({"load-module", "module-sine-source", "source_name=second_sine", "rate=48000"}).status, 0);
    const auto second = d.wait(d.spawn(next_update(&received)));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->hard_refresh.value_or(true));
    // Only the added microphone is listed, though `sine_input` is still there: an update without
    // the hard refresh flag carries the change, while one with it carries the full set.
    EXPECT_EQ(ids(*second), std::vector<std::string>{"second_sine"});

    // A new child whose first list replaces the set; the old child goes.
    ASSERT_TRUE(d.wait(d.spawn(refresh_hard(*handle))));
    const auto third = d.wait(d.spawn(next_update(&received)));
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->hard_refresh.value_or(false));
    auto listed = ids(*third);
    // Sorted so that the comparison does not depend on the order in which the new child lists the
    // two.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"second_sine", "sine_input"}));
    // The old child may outlive the new one's first list for a moment. Counting before it has
    // ended could find two children.
    d.runtime.block_on(process_end(started[0]));
    const auto now = started_since(before);
    ASSERT_EQ(now.size(), 1U);
    // One child is running before and after, so only the differing pid shows that it was replaced.
    EXPECT_NE(now[0], started[0]);

    // With the command queue closed, the next list ends the actor, which lets its child go.
    received.close();
    ASSERT_EQ(daemon.pactl({"unload-module", "module-sine-source"}).status, 0);
    // The handle is still held here, so the child's end comes from the actor finishing by itself
    // and not from its handle being dropped.
    d.runtime.block_on(process_end(now[0]));
    EXPECT_TRUE(started_since(before).empty());
    handle.reset();
    manager.reset();
    d.settle();
}

}  // namespace

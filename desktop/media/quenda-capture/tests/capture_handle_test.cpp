/*
 * Checks the order in which a capture handle creates, starts, stops and drops its session groups,
 * and what it returns when one of those steps fails. Scripted groups stand in for the real ones:
 * each session writes its calls into a shared `Script`, which can also make a named call fail. A
 * test installs the groups before it creates a handle, then compares the record with the expected
 * list. The remaining tests cover the default groups, the sample channel's ring and the naming of
 * the shared pool, the last by running this program again as a child.
 */
#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/testing.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include <quenda/testing/child_process.hpp>

#include "scripted_sources.hpp"

namespace {

using namespace capture_test;
using quenda::base::Status;

// Records every call the handle makes of the session groups and fails the named ones.
struct Script {
    // Guards `calls`. The tests fill `failing` before a handle exists and read `calls` after it is
    // gone, both without the lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::set<std::string> failing;
    // The pool share handed to the microphone group by the latest create; a second create
    // overwrites it.
    PoolShare pool;
    // Empty until the microphone group is created. It lets a test send on the handle's own
    // channel.
    std::optional<SampleSender> microphone_sender;

    // Records the call before deciding its outcome, so a failing call appears in the list too.
    // With "start c1" in `failing`, the error reads "start c1 failed".
    Status call(const std::string& what) {
        std::lock_guard lock(mutex);
        calls.push_back(what);
        if (failing.contains(what)) return quenda::base::fail(what + " failed");
        return {};
    }
    // For destructors, which have no status to return: a drop is recorded but can't be made to
    // fail.
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        calls.push_back(what);
    }
};

// Like the other scripted sessions, keeps a reference to the script and writes to it even from its
// destructor, so the script must outlive the sessions.
class ScriptedMicrophone final : public MicrophoneSession {
public:
    ScriptedMicrophone(Script& s, std::string id) : s_(s), id_(std::move(id)) {}
    ~ScriptedMicrophone() override { s_.note("drop " + id_); }
    Status start() override { return s_.call("start " + id_); }
    // This interface's stop returns nothing, so a scripted failure ends here and can't reach the
    // caller of the handle's stop.
    void stop() override { (void)s_.call("stop " + id_); }

private:
    Script& s_;
    std::string id_;
};

class ScriptedCamera final : public CameraCaptureSession {
public:
    ScriptedCamera(Script& s, std::string id) : s_(s), id_(std::move(id)) {}
    ~ScriptedCamera() override { s_.note("drop " + id_); }
    Status send_start_signal() override { return s_.call("start " + id_); }
    // A failure here is the session's to log; the handle goes on.
    void send_stop_signal() override { (void)s_.call("stop " + id_); }

private:
    Script& s_;
    std::string id_;
};

class ScriptedScreen final : public ScreenCaptureSession {
public:
    ScriptedScreen(Script& s, std::string id) : s_(s), id_(std::move(id)) {}
    ~ScriptedScreen() override { s_.note("drop " + id_); }
    Status post_start_capture() override { return s_.call("start " + id_); }
    // Unlike the microphone and camera stops, this one returns its status, so a failure can end
    // the handle's stop early.
    Status post_stop_capture() override { return s_.call("stop " + id_); }

private:
    Script& s_;
    std::string id_;
};

// A configuration has no list of cursors, so there is one of these per handle and its calls carry
// no id.
class ScriptedCursor final : public CursorCapture {
public:
    explicit ScriptedCursor(Script& s) : s_(s) {}
    ~ScriptedCursor() override { s_.note("drop cursor"); }
    Status start() override { return s_.call("start cursor"); }
    Status stop() override { return s_.call("stop cursor"); }

private:
    Script& s_;
};

// Records the group's creation first and, if that is scripted to fail, returns before making any
// session, so a failed group leaves no drops of its own. Otherwise makes one session per entry, in
// configuration order, named by the source's id.
template <class Session, class Scripted, class Entries>
quenda::base::Result<SessionList<Session>> make_sessions(Script& s, const std::string& group, const Entries& entries) {
    if (auto made = s.call("create " + group); !made) return std::unexpected(made.error());
    SessionList<Session> out;
    for (const auto& e : entries) out.push_back(std::make_unique<Scripted>(s, e.source->id()));
    return out;
}

// The factories hold the script by reference, so it must outlive their installation. Just the
// microphone factory keeps the pool and a sender; the others ignore theirs.
SessionGroups scripted_groups(Script& s) {
    return {
        [&s](const CaptureConfiguration& c, SampleSender sender, ErrorSender, PoolShare pool) {
            s.pool = pool;
            s.microphone_sender.emplace(std::move(sender));
            return make_sessions<MicrophoneSession, ScriptedMicrophone>(s, "microphones", c.microphones);
        },
        [&s](const CaptureConfiguration& c, SampleSender, ErrorSender, PoolShare) {
            return make_sessions<CameraCaptureSession, ScriptedCamera>(s, "cameras", c.cameras);
        },
        [&s](const CaptureConfiguration& c, SampleSender, ErrorSender, PoolShare) {
            return make_sessions<ScreenCaptureSession, ScriptedScreen>(s, "screens", c.screens);
        },
        [&s](const CaptureConfiguration&, CursorSender) -> quenda::base::Result<std::unique_ptr<CursorCapture>> {
            if (auto made = s.call("create cursor"); !made) return std::unexpected(made.error());
            return std::make_unique<ScriptedCursor>(s);
        },
    };
}

// Two entries in a group let a test see the order inside it and whether a failure on the first
// reaches the second.
CaptureConfiguration two_of_each_but_cameras() {
    CaptureConfiguration c;
    c.microphones = {{microphone("m1"), false}, {microphone("m2"), false}};
    c.cameras = {{camera("c1"), std::nullopt, std::nullopt}};
    c.screens = {{display("s1"), std::nullopt, 30, false, false, true}, {window("s2"), std::nullopt, 30, false, false, true}};
    return c;
}

using Calls = std::vector<std::string>;
// These four lists are the full sequences for the configuration above. Creating, starting,
// stopping and dropping all go microphones, cameras, screens, cursor; a drop after a failed create
// is the exception, and its case spells out the order.
const Calls kCreate{"create microphones", "create cameras", "create screens", "create cursor"};
const Calls kStart{"start m1", "start m2", "start c1", "start s1", "start s2", "start cursor"};
const Calls kStop{"stop m1", "stop m2", "stop c1", "stop s1", "stop s2", "stop cursor"};
const Calls kDrop{"drop m1", "drop m2", "drop c1", "drop s1", "drop s2", "drop cursor"};

Calls join(std::initializer_list<Calls> parts) {
    Calls out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each row gives the calls that should fail, the exact list of calls expected and the error each
// stage should return, with an empty string for success.
TEST(CaptureHandle, CreateStartStopAndDropOrders) {
    struct Case {
        std::string name;
        CaptureConfiguration configuration;
        std::set<std::string> failing;
        Calls calls;
        std::string create_error{};  // empty: created, then started, stopped and dropped
        std::string start_error{};
        std::string stop_error{};
    };
    const std::vector<Case> cases{
        {"a default configuration makes only the cursor capture", {}, {},
         {"create microphones", "create cameras", "create screens", "create cursor", "start cursor", "stop cursor",
          "drop cursor"}},
        {"every group in order", two_of_each_but_cameras(), {}, join({kCreate, kStart, kStop, kDrop})},
        {"a camera failing in create drops the microphones, makes nothing after",
         two_of_each_but_cameras(), {"create cameras"},
         {"create microphones", "create cameras", "drop m1", "drop m2"}, "create cameras failed"},
        {"a microphone failing in create", two_of_each_but_cameras(), {"create microphones"},
         {"create microphones"}, "create microphones failed"},
        {"a cursor failing in create drops the groups newest first", two_of_each_but_cameras(), {"create cursor"},
         join({kCreate, {"drop s1", "drop s2", "drop c1", "drop m1", "drop m2"}}), "create cursor failed"},
        {"a failing start ends the call", two_of_each_but_cameras(), {"start c1"},
         join({kCreate, {"start m1", "start m2", "start c1"}, kStop, kDrop}), "", "start c1 failed"},
        {"a failing camera stop is not returned", two_of_each_but_cameras(), {"stop c1"},
         join({kCreate, kStart, kStop, kDrop})},
        {"a failing microphone stop is not returned", two_of_each_but_cameras(), {"stop m1"},
         join({kCreate, kStart, kStop, kDrop})},
        {"a failing screen stop leaves later screens and the cursor untold", two_of_each_but_cameras(), {"stop s1"},
         join({kCreate, kStart, {"stop m1", "stop m2", "stop c1", "stop s1"}, kDrop}), "", "", "stop s1 failed"},
        {"a failing cursor stop is returned", two_of_each_but_cameras(), {"stop cursor"},
         join({kCreate, kStart, kStop, kDrop}), "", "", "stop cursor failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.failing = c.failing;
        // Declared after the script, so it is destroyed first and the installed factories don't
        // outlive the script they refer to.
        quenda::capture::testing::ScopedSessionGroups groups(scripted_groups(script));
        {
            // The handle lives in this inner block so that its drops are recorded before the lists
            // are compared.
            auto handle = CaptureHandle::create(c.configuration);
            if (!c.create_error.empty()) {
                ASSERT_FALSE(handle);
                // A group's failure reaches the caller as the Other kind, with the group's own
                // message as its text.
                EXPECT_EQ(handle.error().kind(), CaptureSessionError::Kind::Other);
                EXPECT_EQ(handle.error().to_string(), c.create_error);
            } else {
                ASSERT_TRUE(handle) << handle.error().to_string();
                const auto started = handle->start();
                EXPECT_EQ(started ? "" : started.error().to_string(), c.start_error);
                // Stop is called even when start failed. In the "start c1" case the screens and
                // the cursor were never started, yet the expected list still has them all stopped.
                const auto stopped = handle->stop();
                EXPECT_EQ(stopped ? "" : stopped.error().to_string(), c.stop_error);
            }
        }
        script.pool.reset();
        // Compares the whole list, so an extra, missing or reordered call fails the case.
        EXPECT_EQ(script.calls, c.calls);
    }
}

// No scripted groups are installed here: with no sources configured, the built-in groups must
// create, start and stop without an error.
TEST(CaptureHandle, TheDefaultGroupsServeADefaultConfiguration) {
    auto handle = CaptureHandle::create({});
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->start());
    EXPECT_TRUE(handle->stop());
}

TEST(CaptureHandle, TheDefaultGroupsRefuseASourceTheyCannotCapture) {
    struct Case {
        CaptureConfiguration configuration;
        std::string error;
    };
    // Each case fills in one kind of source and leaves the others empty, so the error can come
    // from that group alone.
    std::vector<Case> cases(3);
    cases[0].configuration.microphones = {{microphone("m1"), false}};
    // The compiled-in groups capture only the microphones, cameras and screens they list
    // themselves.
    cases[0].error = "Failed to downcast source to NativeMicrophoneSource";
    cases[1].configuration.cameras = {{camera("c1"), std::nullopt, std::nullopt}};
    cases[1].error = "Failed to downcast source to NativeCameraSource";
    cases[2].configuration.screens = {{display("s1"), std::nullopt, 30, false, false, true}};
    cases[2].error = "Failed to downcast source to NativeScreenSource";
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto handle = CaptureHandle::create(std::move(c.configuration));
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().debug_text(), "Other(" + c.error + ")");
    }
}

// One capacity of zero is enough to refuse the whole handle, and it comes back as an error value.
TEST(CaptureHandle, AZeroCapacityIsRefused) {
    CaptureConfiguration c;
    c.camera_channel_capacity = 0;
    auto handle = CaptureHandle::create(std::move(c));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().debug_text(), "Other(broadcast channel capacity cannot be zero)");
}

// The tests below count packets and never look inside them, so a default-constructed sample will
// do.
CaptureSamplePacket packet() { return {CaptureSample(quenda::sample::AudioSampleRef()), nullptr}; }

TEST(CaptureHandle, ReceiversSeeLaterItemsAndLagPastTheRing) {
    Script script;
    quenda::capture::testing::ScopedSessionGroups groups(scripted_groups(script));
    auto handle = CaptureHandle::create({});  // microphone capacity 20: a ring of 32
    ASSERT_TRUE(handle);
    // Sends on the channel that `subscribe_microphone` reads from.
    const SampleSender& sender = *script.microphone_sender;
    EXPECT_FALSE(sender.send(packet()));  // nobody listens yet: lost

    auto receiver = handle->subscribe_microphone();
    // Exactly fills the ring of 32, so the receiver can still read every packet.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(sender.send(packet()));
    EXPECT_EQ(receiver.len(), 32u);
    // Subscribes after those 32 packets were sent, so it must find nothing to read, although the
    // first receiver still has them all waiting.
    auto late = handle->subscribe_microphone();
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(receiver.try_recv()) << i;
    EXPECT_TRUE(receiver.try_recv().error().is_empty());
    EXPECT_TRUE(late.try_recv().error().is_empty());

    // One more than the ring holds: the 33rd packet overwrites the oldest, so the receiver's next
    // read reports 33 - 32 = 1 skipped instead of returning a packet.
    for (int i = 0; i < 33; ++i) ASSERT_TRUE(sender.send(packet()));
    const auto lagged = receiver.try_recv();
    ASSERT_FALSE(lagged);
    EXPECT_TRUE(lagged.error().is_lagged());
    EXPECT_EQ(lagged.error().skipped, 1u);
}

constexpr const char* kScopeChild = "QUENDA_CAPTURE_SCOPE_CHILD";

// Runs only as the child of the test below, in the execution scope it was given.
TEST(CaptureHandleChild, PrintsThePoolScope) {
    // In an ordinary run of the program the variable is absent and the test skips itself.
    if (std::getenv(kScopeChild) == nullptr) GTEST_SKIP() << "runs as a child process only";
    Script script;
    quenda::capture::testing::ScopedSessionGroups groups(scripted_groups(script));
    const auto scope_of_a_new_handle = [&script]() -> std::string {
        auto* pool = dynamic_cast<quenda::shared_pool::SharedMemoryProducerPool*>(script.pool.get());
        return pool != nullptr ? pool->scope() : "<none>";
    };
    auto handle = CaptureHandle::create({});
    ASSERT_TRUE(handle);
    const std::string first = scope_of_a_new_handle();
    // A second handle of the process, while the first lives, lends from sections of its own.
    auto second = CaptureHandle::create({});
    ASSERT_TRUE(second);
    const std::string other = scope_of_a_new_handle();
    // The bool prints as 1 or 0. It is 1 only when the two scopes differ but belong to the same
    // family.
    std::cout << "pool scope=" << quenda::shared_pool::scope_family(first) << "; own="
              << (first != other && quenda::shared_pool::scope_family(other) == quenda::shared_pool::scope_family(first))
              << ";\n";
}

TEST(CaptureHandle, ThePoolIsNamedForTheExecutionScope) {
    // The path of the running test program, so the child is this same binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // With no scope given, the name must be the same as for "prod".
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "capture-prod"}, {"prod", "capture-prod"}, {"dev", "capture-dev"}, {"sidekick", "capture-sidekick"}};
    for (const auto& [scope, name] : cases) {
        SCOPED_TRACE(name);
        // The filter limits the child to the one printing test, and the first variable lifts its
        // skip.
        const auto result = quenda::testing::run_child({self, "--gtest_filter=CaptureHandleChild.PrintsThePoolScope"},
                                                       {{kScopeChild, "1"}, {"QUENDA_EXECUTION_SCOPE", scope}});
        EXPECT_EQ(result.status, 0) << result.err;
        // A skipped test also exits with 0, so the printed line is what proves the child ran. The
        // semicolon after the name keeps a longer name from matching.
        EXPECT_NE(result.out.find("pool scope=" + name + "; own=1;"), std::string::npos) << result.out;
    }
}

}  // namespace

// Local sockets at their limits: a listener whose backlog stays full, and a descriptor the
// runtime refuses to register.

#include <quenda/pipelink/local_socket.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <quenda/rt/rt.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

// The program defines close itself: the dynamic linker finds a program's definition before the
// C library's, so every close of the project's code (whether its libraries are linked in or
// shared) comes here first, and a test can count the closes of one descriptor.
namespace {
std::atomic<int> watched_fd{-1};
std::atomic<int> watched_closes{0};
}  // namespace

extern "C" int close(int fd) {
    using Close = int (*)(int);
    static const auto real_close = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
    if (fd >= 0 && fd == watched_fd.load()) watched_closes.fetch_add(1);
    return real_close(fd);
}

namespace pl = quenda::pipelink;
namespace rt = quenda::rt;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

namespace {

class LocalSocketLimits : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", dir.path().c_str()};
    std::filesystem::path folder() const { return dir.path() / "quenda"; }

    pl::LocalSocketName name(const char* file) {
        std::filesystem::create_directories(folder());
        auto made = pl::LocalSocketName::namespaced(file);
        EXPECT_TRUE(made);
        return *made;
    }
};

// A listener that never accepts by itself, with room for one waiting connection, already
// taken; accept_one makes room again.
struct FullListener {
    int listener = -1;
    int waiting = -1;
    std::filesystem::path path;
    explicit FullListener(std::filesystem::path at) : path(std::move(at)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 0), 0);
        waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        EXPECT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    void accept_one() const {
        const int fd = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
    ~FullListener() {
        ::close(waiting);
        ::close(listener);
        std::filesystem::remove(path);
    }
};

rt::Task<std::string> connect_to(pl::LocalSocketName name) {
    auto stream = co_await pl::Stream::connect(name);
    co_return stream ? "connected" : stream.error().message();
}

TEST_F(LocalSocketLimits, AListenerBusyForFiveSecondsGivesTimedOut) {
    auto socket = name("full.sock");
    FullListener full(socket.path());
    rt::ManualClock clock;
    rt::RuntimeOptions options;
    options.clock = clock.clock();
    options.auto_advance = true;
    auto runtime = rt::Runtime::build(options);
    ASSERT_TRUE(runtime);
    const auto start = clock.now();
    EXPECT_EQ(runtime->block_on(connect_to(socket)), "Connection timed out (os error 110)");
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(5)) << "the whole wait, and no longer";
}

TEST_F(LocalSocketLimits, ABacklogThatMakesRoomWithinTheBoundIsConnectedTo) {
    auto socket = name("slow.sock");
    FullListener full(socket.path());
    rt::ManualClock clock;
    rt::RuntimeOptions options;
    options.flavor = rt::RuntimeOptions::Flavor::MultiThread;
    options.worker_threads = 1;
    options.clock = clock.clock();
    auto runtime = rt::Runtime::build(options);
    ASSERT_TRUE(runtime);
    auto connecting = runtime->spawn(connect_to(socket));
    // Full for four seconds, far longer than a pipe's default wait.
    const auto start = clock.now();
    while (clock.now() - start < std::chrono::seconds(4)) {
        clock.wait_for_armed_timers(1);
        ASSERT_FALSE(connecting.is_finished());
        ASSERT_TRUE(clock.advance_to_next_timer());
    }
    clock.wait_for_armed_timers(1);
    full.accept_one();
    ASSERT_TRUE(clock.advance_to_next_timer());
    auto outcome = connecting.blocking_join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "connected");
}

rt::Task<std::string> adopt_registered(int fd) {
    // The descriptor is on the reactor already, so registering it again fails.
    auto first = rt::AsyncFd::create(fd);
    if (!first) co_return "first registration: " + first.error().message();
    watched_closes = 0;
    watched_fd = fd;
    auto adopted = pl::Stream::adopt(fd);
    watched_fd = -1;
    co_return adopted ? "adopted" : adopted.error().message();
}

TEST_F(LocalSocketLimits, AnAdoptedDescriptorThatCannotBeRegisteredIsClosedOnce) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->block_on(adopt_registered(pair[0])), "Failed to register a descriptor with the runtime");
    EXPECT_EQ(watched_closes.load(), 1);
    EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1) << "closed by the failed adoption";
    ::close(pair[1]);
}

}  // namespace

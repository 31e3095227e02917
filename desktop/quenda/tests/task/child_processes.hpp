#pragma once

// This test process's service children: which are alive, and the wait for one to end.

#include <sys/syscall.h>
#include <unistd.h>

#include <quenda/rt/async_fd.hpp>
#include <quenda/rt/task.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace quenda::testing {

// This process's living children, whichever thread started them.
inline std::set<pid_t> children() {
    std::set<pid_t> out;
    for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(thread.path() / "children");
        pid_t pid = 0;
        while (list >> pid) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z') out.insert(pid);
        }
    }
    return out;
}

// Completes once the process has ended (at once when it is already gone).
inline rt::Task<void> process_end(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) co_return;
    {
        auto watch = rt::AsyncFd::create(fd);
        if (watch) {
            auto ended = watch->readable();
            co_await ended;
        }
    }
    ::close(fd);
}

}  // namespace quenda::testing

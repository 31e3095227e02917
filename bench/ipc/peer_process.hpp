#pragma once

// A child process for the IPC benchmarks, made before this process starts any thread, and
// the IPC manager it talks to.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include <quenda/rt/rt.hpp>

#include "ipc/manager.hpp"

namespace quenda::bench {

// Waits for the go byte on `gate`, then runs `body` and ends the process.
template <class F>
pid_t fork_child(int gate, F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        char go = 0;
        if (::read(gate, &go, 1) != 1) std::_Exit(2);
        body();
        std::_Exit(0);
    }
    return pid;
}

// Blocking whole writes and reads of the plain loops; a write that fails ends the child.
inline void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) std::_Exit(3);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

inline bool read_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline rt::Task<base::Result<ipc::IpcManagerHandle>> start_manager(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

}  // namespace quenda::bench

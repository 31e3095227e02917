/*
 * Provides a lock between processes by binding a Unix socket to a name, which the kernel grants to
 * one socket at a time. The constructor retries until it gets the name or the limit passes, and
 * the destructor frees it by closing the socket. The kernel also closes it when the process dies,
 * so no stale lock remains.
 */
#include <quenda/testing/machine_lock.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quenda::testing {

MachineLock::MachineLock(std::string_view name, std::chrono::seconds limit) {
    const std::string socket_name = "quenda-test-lock-" + std::string(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra 1 is the leading NUL. With Linux's 108-byte sun_path and the 17-character prefix,
    // name may have up to 90 characters.
    if (socket_name.size() + 1 > sizeof(address.sun_path)) throw std::invalid_argument("lock name too long: " + socket_name);
    // A leading NUL byte puts the name in the abstract namespace.
    std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
    // Every byte counted here is part of an abstract name, trailing zeros included, so the length
    // must stop right after the last character.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());

    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket for the lock " + socket_name);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // Saved at once, because close() may change errno.
        const int error = errno;
        if (error != EADDRINUSE) {
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "taking the lock " + socket_name);
        }
        // Checked only after a failed bind, so even a limit of zero gets one try. The socket is
        // closed by hand before each throw, as no destructor runs for an object whose constructor
        // throws.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            throw std::runtime_error("the lock " + socket_name + " is still held by another process after " +
                                     std::to_string(limit.count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

MachineLock::~MachineLock() { ::close(fd_); }

}  // namespace quenda::testing

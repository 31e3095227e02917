#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::log::detail {

// All of data to the descriptor, retrying interrupted and short writes.
inline base::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::last_os_error());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace quenda::log::detail

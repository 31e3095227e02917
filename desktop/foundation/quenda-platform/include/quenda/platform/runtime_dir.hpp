#pragma once

#include <filesystem>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::platform {

// The per-user folder for names that several processes of this user share (locks,
// sockets): $XDG_RUNTIME_DIR/quenda, else /tmp/quenda-<uid>. Created with mode 0700 and
// refused unless it is a real folder owned by this user, so no other user can meet them.
base::Result<std::filesystem::path> user_runtime_dir();

// A local-socket name: the path of a socket of that name in the per-user runtime folder.
// The name must be non-empty, not "." or "..", hold no "/" or NUL, and fit a socket address.
base::Result<std::filesystem::path> local_socket_path(std::string_view name);

}  // namespace quenda::platform

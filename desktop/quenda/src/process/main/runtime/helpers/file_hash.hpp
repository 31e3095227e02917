#pragma once

// Blocking: callers run it on the runtime's blocking pool.

#include <quenda/base/error.hpp>

#include <filesystem>
#include <string>

namespace quenda::process::main::runtime::helpers {

// The SHA-256 digest of the file's content as 64 lower-case hexadecimal digits, or the I/O
// error of opening or reading it.
base::Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// The same for the whole content of an open file, read from its start whatever its offset
// (the descriptor's offset is left as it was); the descriptor must be open for reading.
base::Result<std::string> hash_descriptor_sha256(int fd);

}  // namespace quenda::process::main::runtime::helpers

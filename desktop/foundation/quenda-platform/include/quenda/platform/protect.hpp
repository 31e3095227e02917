#pragma once

// Per-user protection of secrets at rest: AES-256-GCM under a random key kept in a file
// that only the user can read. The sealed form is the 12-byte nonce, the ciphertext and
// the 16-byte tag. No error text ever holds the key or the data.

#include <filesystem>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::platform {

// Seals `plain`, creating the key file (exclusively, mode 0600) when it does not exist.
base::Result<std::string> protect(std::string_view plain, const std::filesystem::path& key_file);

// Opens what protect sealed with the same key file; fails when it was changed.
base::Result<std::string> unprotect(std::string_view sealed, const std::filesystem::path& key_file);

}  // namespace quenda::platform

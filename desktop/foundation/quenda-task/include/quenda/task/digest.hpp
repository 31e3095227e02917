#pragma once

// The digests that name a request's work: the argument digest is BLAKE3 of the
// arguments' compact JSON (declaration order, no "type" member); the request digest is
// BLAKE3 of the kind, ":" and the argument digest. Both are 64 lower-case hex digits.

#include <quenda/base/error.hpp>
#include <quenda/json/json.hpp>

#include <string>
#include <string_view>

namespace quenda::task {

std::string blake3_hex(std::string_view bytes);

// Fails only for a value that cannot be written (a path that is not UTF-8).
template <class Args>
base::Result<std::string> compute_hash(const Args& args) {
    auto text = json::try_to_text(args);
    if (!text) return std::unexpected(base::Error(text.error().message()));
    return blake3_hex(*text);
}

std::string request_hash_of(std::string_view kind, std::string_view args_hash);

template <class Args>
base::Result<std::string> request_hash(std::string_view kind, const Args& args) {
    auto hash = compute_hash(args);
    if (!hash) return std::unexpected(std::move(hash.error()));
    return request_hash_of(kind, *hash);
}

}  // namespace quenda::task

/*
 * Hashes bytes with BLAKE3 into lowercase hex, and makes a request's digest by hashing its kind
 * and arguments digest as one text.
 */
#include <quenda/task/digest.hpp>

#include <blake3.h>

#include <array>
#include <cstdint>

namespace quenda::task {

std::string blake3_hex(std::string_view bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(out.size() * 2);
    for (const std::uint8_t b : out) {
        // High four bits first: 0x3a becomes "3a", and the 32 bytes give 64 characters.
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::string request_hash_of(std::string_view kind, std::string_view args_hash) {
    std::string text;
    text.reserve(kind.size() + 1 + args_hash.size());
    text += kind;
    // Without the separator, "ab" with "c" and "a" with "bc" would hash the same text.
    text += ':';
    text += args_hash;
    return blake3_hex(text);
}

}  // namespace quenda::task

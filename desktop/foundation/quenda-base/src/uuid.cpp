/*
 * Builds random version 4 UUIDs as 36 lower-case characters from 16 bytes of the kernel's random
 * source, and calls fatal when that source fails.
 */
#include <quenda/base/error.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/base/uuid.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quenda::base {
namespace {

void fill_random(std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            // A signal came before any byte was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            fatal("Failed to read random bytes: " + last_os_error().message());
        }
        // getrandom may give fewer bytes than asked, so the next call fills from here.
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string new_uuid_v4() {
    std::uint8_t bytes[16];
    fill_random(bytes, sizeof bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes group the digits 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace quenda::base

#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quenda::base {

// The Fx hash: a fast, non-cryptographic 64-bit hash for in-memory tables keyed by ids.
// Each word is mixed in as rotl(hash, 5) ^ word, times a fixed odd constant.
class FxHasher {
public:
    static constexpr std::uint64_t kSeed = 0x517cc1b727220a95ULL;

    void write_u64(std::uint64_t word) { hash_ = (std::rotl(hash_, 5) ^ word) * kSeed; }

    // Bytes go in as little-endian 8-byte words, then a 4-, 2- and 1-byte tail.
    void write(std::string_view bytes) {
        const char* p = bytes.data();
        std::size_t n = bytes.size();
        while (n >= 8) {
            write_u64(load<std::uint64_t>(p));
            p += 8;
            n -= 8;
        }
        if (n >= 4) {
            write_u64(load<std::uint32_t>(p));
            p += 4;
            n -= 4;
        }
        if (n >= 2) {
            write_u64(load<std::uint16_t>(p));
            p += 2;
            n -= 2;
        }
        if (n >= 1) write_u64(static_cast<std::uint8_t>(*p));
    }

    [[nodiscard]] std::uint64_t finish() const { return hash_; }

private:
    template <class W>
    static std::uint64_t load(const char* p) {
        W w;
        std::memcpy(&w, p, sizeof w);
        static_assert(std::endian::native == std::endian::little, "little-endian words expected");
        return w;
    }

    std::uint64_t hash_ = 0;
};

inline std::uint64_t fx_hash(std::string_view bytes) {
    FxHasher h;
    h.write(bytes);
    return h.finish();
}

// Hash functor for unordered containers: strings (transparent over string_view and C strings)
// and integers.
struct FxHash {
    using is_transparent = void;

    std::size_t operator()(std::string_view s) const noexcept { return fx_hash(s); }
    std::size_t operator()(const std::string& s) const noexcept { return fx_hash(s); }
    std::size_t operator()(const char* s) const noexcept { return fx_hash(s); }

    template <std::integral I>
    std::size_t operator()(I value) const noexcept {
        FxHasher h;
        h.write_u64(static_cast<std::uint64_t>(value));
        return h.finish();
    }
};

}  // namespace quenda::base

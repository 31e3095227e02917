#pragma once

// The 30 bytes of a whole record, decoded without a check per field: what the parser and the
// reader's fast path share.

#include <bit>
#include <cstdint>
#include <cstring>

#include <quenda/cursor_records/cursor_event.hpp>

namespace quenda::cursor_records {

inline constexpr std::uint8_t kMaxKindId = 3;     // Unknown, Press, Release, Move
inline constexpr std::uint8_t kMaxCursorId = 19;  // Unknown, then shape code + 1

template <class U>
U get_be(const std::uint8_t* p) {
    U value;
    std::memcpy(&value, p, sizeof(U));
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    return value;
}

// A known kind (not Unknown) and a known shape id.
inline bool whole_event_is_valid(const std::uint8_t* p) {
    return p[0] != 0 && p[0] <= kMaxKindId && p[29] <= kMaxCursorId;
}

// The event of a whole record that whole_event_is_valid accepts.
inline CursorEvent decode_whole_event(const std::uint8_t* p) {
    const std::uint8_t cursor = p[29];
    // Id 0 (never written) reads as the arrow, like id 1.
    return CursorEvent{.time = {static_cast<std::int64_t>(get_be<std::uint64_t>(p + 17)),
                                static_cast<std::int32_t>(get_be<std::uint32_t>(p + 25))},
                       .x = std::bit_cast<float>(get_be<std::uint32_t>(p + 1)),
                       .y = std::bit_cast<float>(get_be<std::uint32_t>(p + 5)),
                       .width = std::bit_cast<float>(get_be<std::uint32_t>(p + 9)),
                       .height = std::bit_cast<float>(get_be<std::uint32_t>(p + 13)),
                       .cursor = cursor == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(cursor - 1),
                       .kind = static_cast<std::uint8_t>(p[0] - 1)};
}

}  // namespace quenda::cursor_records

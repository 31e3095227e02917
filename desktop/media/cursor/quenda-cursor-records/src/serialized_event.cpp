/*
 * Converts a CursorEvent to its 30 serialized bytes and back. The layout is a kind id, four floats
 * as 32-bit patterns, a 64-bit time value, a 32-bit timescale and a cursor id in the last byte,
 * with the numbers big-endian. Both ids are stored one higher than the codes in the event.
 * parse_event hands records of 30 bytes or more to parse_whole_event and takes shorter ones field
 * by field, so that the error names the first field that fails.
 */
#include <quenda/cursor_records/cursor_file.hpp>

#include "whole_event.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace quenda::cursor_records {

namespace {

// Appends the value with its highest byte first and advances the caller's pointer, which is taken
// by reference. A four-byte value is shifted by 24, 16, 8 and 0, so the float 1.0, with bits
// 3F800000, is written as 3F 80 00 00.
template <class T>
void put_be(std::uint8_t*& out, T value) {
    using U = std::make_unsigned_t<T>;
    const auto bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(U); ++i) *out++ = static_cast<std::uint8_t>(bits >> (8 * (sizeof(U) - 1 - i)));
}

base::Error parse_error(const std::string& text) { return base::Error("Failed to parse serialized event: " + text); }

// Reads the record's fields front to back; each field needs its whole width.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <class U>
    base::Result<U> take() {
        constexpr std::size_t kBits = sizeof(U) * 8;
        // pos_ moves only after this check has passed, so it never exceeds the size and the
        // subtraction cannot wrap. A failed take leaves it unchanged.
        if (bytes_.size() - pos_ < sizeof(U)) {
            return base::fail(parse_error("Not enough data, need " + std::to_string(kBits) + " bits (or " +
                                          std::to_string((kBits + 7) / 8) + " bytes)"));
        }
        U value = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) value = static_cast<U>((value << 8) | bytes_[pos_ + i]);
        pos_ += sizeof(U);
        return value;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

base::Error variant_error(unsigned id, const char* enum_name) {
    return parse_error("Parse error: Could not match enum variant id = " + std::to_string(id) + " on enum `" +
                       enum_name + "`");
}

// A whole record (every written one) needs no length check per field.
base::Result<CursorEvent> parse_whole_event(const std::uint8_t* p) {
    if (whole_event_is_valid(p)) return decode_whole_event(p);
    // Only a record that failed the check above gets this far, and the tests just choose its error
    // text. Their order matches parse_event: kind id too high, then cursor id too high, then the
    // unknown kind.
    const std::uint8_t kind = p[0];
    if (kind > kMaxKindId) return base::fail(variant_error(kind, "SerializedCursorEventKind"));
    const std::uint8_t cursor = p[29];
    if (cursor > kMaxCursorId) return base::fail(variant_error(cursor, "SerializedCursor"));
    return base::fail("Unknown cursor event kind");
}

}  // namespace

std::array<std::uint8_t, kSerializedEventSize> serialize_event(const CursorEvent& event) {
    std::array<std::uint8_t, kSerializedEventSize> out{};
    // The order of the writes below is the file format and has to match the order of the takes in
    // parse_event. Ids go out one higher: kCursorMove, 2, is written as 3, and shape 18 as 19.
    std::uint8_t* p = out.data();
    *p++ = static_cast<std::uint8_t>(event.kind + 1);
    // The bit pattern is stored rather than a converted number, so a float loses no precision.
    put_be(p, std::bit_cast<std::uint32_t>(event.x));
    put_be(p, std::bit_cast<std::uint32_t>(event.y));
    put_be(p, std::bit_cast<std::uint32_t>(event.width));
    put_be(p, std::bit_cast<std::uint32_t>(event.height));
    put_be(p, event.time.value);
    put_be(p, event.time.timescale);
    *p++ = static_cast<std::uint8_t>(event.cursor + 1);
    return out;
}

base::Result<CursorEvent> parse_event(std::span<const std::uint8_t> record) {
    // parse_whole_event reads up to p[29] without checking lengths, so nothing shorter than 30
    // bytes may be passed to it.
    if (record.size() >= kSerializedEventSize) return parse_whole_event(record.data());
    FieldReader in(record);
    auto kind = in.take<std::uint8_t>();
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Checked before the other fields, so a kind id that is too high is reported even when the
    // record is also cut short. Id 0 passes here and is refused only after the remaining fields,
    // so their errors come first.
    if (*kind > kMaxKindId) return base::fail(variant_error(*kind, "SerializedCursorEventKind"));
    float floats[4];
    for (float& f : floats) {
        // In a 10-byte record, the kind and two floats use 9 bytes, and the third float fails with
        // "need 32 bits (or 4 bytes)".
        auto bits = in.take<std::uint32_t>();
        if (!bits) return std::unexpected(std::move(bits.error()));
        f = std::bit_cast<float>(*bits);
    }
    auto value = in.take<std::uint64_t>();
    if (!value) return std::unexpected(std::move(value.error()));
    auto timescale = in.take<std::uint32_t>();
    if (!timescale) return std::unexpected(std::move(timescale.error()));
    auto cursor = in.take<std::uint8_t>();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    if (*cursor > kMaxCursorId) return base::fail(variant_error(*cursor, "SerializedCursor"));
    if (*kind == 0) return base::fail("Unknown cursor event kind");
    CursorEvent event;
    event.kind = static_cast<std::uint8_t>(*kind - 1);
    event.x = floats[0];
    event.y = floats[1];
    event.width = floats[2];
    event.height = floats[3];
    // The fields are taken unsigned, and the casts restore the sign: eight FF bytes stand for a
    // time value of -1.
    event.time = {static_cast<std::int64_t>(*value), static_cast<std::int32_t>(*timescale)};
    // Id 0 (never written) reads as the arrow, like id 1.
    event.cursor = *cursor == 0 ? 0 : static_cast<std::uint8_t>(*cursor - 1);
    return event;
}

}  // namespace quenda::cursor_records

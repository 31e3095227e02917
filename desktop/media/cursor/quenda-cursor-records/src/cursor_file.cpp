/*
 * Writes and reads cursor files: a version header, then length-prefixed records.
 * create_cursor_file has to come before write_cursor_event, and both write straight to the
 * descriptor. CursorFileReader::open checks the header and passes the file on to a reader, whose
 * next_event first tries to decode a record inside the buffer and otherwise copies it out for
 * parse_event.
 */
#include <quenda/cursor_records/cursor_file.hpp>

#include <fcntl.h>

#include <string>

#include "whole_event.hpp"

namespace quenda::cursor_records {

namespace {

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    // Shifts make the byte order independent of the host: 30 becomes 00 00 00 1E.
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

std::uint32_t from_be32(std::span<const std::uint8_t, 4> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

base::Error prefixed(const char* prefix, const base::Error& error) { return base::Error(prefix + error.message()); }

}  // namespace

base::Result<File> create_cursor_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::fail(base::last_os_error());
    // Owning the descriptor from here on means that a failed version write also closes it.
    File file(fd);
    if (auto written = write_all(file.fd(), be32(kCursorFileVersion)); !written) {
        return base::fail(prefixed("Failed to write version: ", written.error()));
    }
    return file;
}

base::Status write_cursor_event(File& file, const CursorEvent& event) {
    const auto record = serialize_event(event);
    if (auto written = write_all(file.fd(), be32(static_cast<std::uint32_t>(record.size()))); !written) {
        return base::fail(prefixed("Failed to write serialized count: ", written.error()));
    }
    // If this fails after the length went out, the file ends in a cut record, which next_event
    // takes as the end; appending another event after that would put its bytes inside the cut one.
    if (auto written = write_all(file.fd(), record); !written) {
        return base::fail(prefixed("Failed to write serialized bytes: ", written.error()));
    }
    return {};
}

base::Result<CursorFileReader> CursorFileReader::open(File file) {
    std::array<std::uint8_t, 4> header{};
    // Takes exactly the four header bytes, so the descriptor stands at the first record when the
    // reader starts with an empty buffer.
    auto read = read_exact_unbuffered(file.fd(), header);
    if (!read) return base::fail(prefixed("Failed to read version: ", read.error()));
    if (*read == ReadOutcome::EndOfFile) return base::fail("Failed to read version: failed to fill whole buffer");
    const std::uint32_t version = from_be32(header);
    if (version != kCursorFileVersion) return base::fail("Unsupported version: " + std::to_string(version));
    return CursorFileReader(std::move(file));
}

base::Result<std::optional<CursorEvent>> CursorFileReader::next_event() {
    // The common case: the length and a whole, valid record are buffered already, and the
    // record is decoded where it lies. Anything else takes the checked way below.
    const auto ahead = reader_.buffered();
    if (ahead.size() >= 4) {
        const std::uint32_t length = from_be32(ahead.first<4>());
        // The size check above keeps the subtraction from wrapping, and the lower bound on length
        // means at least 30 record bytes lie ahead. With a length of 30, 34 buffered bytes pass
        // and 33 go the checked way.
        if (length >= kSerializedEventSize && length <= kMaxRecordLength && ahead.size() - 4 >= length &&
            whole_event_is_valid(ahead.data() + 4)) {
            // Consuming only moves the window's start, so the bytes can still be decoded on the
            // next line. The whole stated length is stepped over, including bytes past the 30th.
            reader_.consume(4 + length);
            return std::optional<CursorEvent>(decode_whole_event(ahead.data() + 4));
        }
    }
    std::array<std::uint8_t, 4> length_bytes{};
    auto read = reader_.read_exact(length_bytes);
    if (!read) return base::fail(prefixed("Failed to read serialized count: ", read.error()));
    // One to three stray bytes where a length should be also count as the end, not as an error.
    if (*read == ReadOutcome::EndOfFile) return std::optional<CursorEvent>();
    const std::uint32_t length = from_be32(length_bytes);
    if (length > kMaxRecordLength) {
        // Step over the damaged record so that a further call starts at the next one.
        auto skipped = reader_.skip(length);
        // Reaching the end of the file while skipping is no failure here: the length error is
        // still returned, and the next call finds the end.
        if (!skipped) return base::fail(prefixed("Failed to read from reader: ", skipped.error()));
        return base::fail("Failed to parse serialized event: record length " + std::to_string(length) +
                          " exceeds " + std::to_string(kMaxRecordLength) + " bytes");
    }
    // Every byte is overwritten by the read (or the record is dropped at the end of the file).
    record_.resize(length);
    read = reader_.read_exact(record_);
    if (!read) return base::fail(prefixed("Failed to read from reader: ", read.error()));
    if (*read == ReadOutcome::EndOfFile) return std::optional<CursorEvent>();
    // The record is fully consumed by now, so a parse error leaves the reader at the next one. A
    // length of 0 arrives here as an empty record and fails for lack of data.
    auto event = parse_event(record_);
    if (!event) return std::unexpected(std::move(event.error()));
    return std::optional<CursorEvent>(*event);
}

}  // namespace quenda::cursor_records

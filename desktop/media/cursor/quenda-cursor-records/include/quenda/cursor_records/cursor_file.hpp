#pragma once

// The cursor file: a 32-bit big-endian version (1), then records, each a 32-bit big-endian
// length and that many bytes of one serialized event (30 when written here). There is no
// trailer: a record cut short at the end is the end of the events.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/cursor_records/buffered_file.hpp>
#include <quenda/cursor_records/cursor_event.hpp>

namespace quenda::cursor_records {

inline constexpr std::uint32_t kCursorFileVersion = 1;
inline constexpr std::size_t kSerializedEventSize = 30;
// A longer record is refused before anything is reserved for it.
inline constexpr std::uint32_t kMaxRecordLength = 4096;

// The 30 bytes of one event.
std::array<std::uint8_t, kSerializedEventSize> serialize_event(const CursorEvent& event);
// Parses one record's bytes with the file's texts ("Not enough data, need ...", the variant
// errors, "Unknown cursor event kind"); bytes after the 30th are ignored.
base::Result<CursorEvent> parse_event(std::span<const std::uint8_t> record);

// Creates (or replaces) the file and writes its version header.
base::Result<File> create_cursor_file(const std::filesystem::path& path);
// Writes the length and the record straight to the file, without a buffer in between.
base::Status write_cursor_event(File& file, const CursorEvent& event);

class CursorFileReader {
public:
    // Takes a file opened for reading at its start and checks its version.
    static base::Result<CursorFileReader> open(File file);

    // The next event, std::nullopt at the end of the events, or the record's error (after
    // which the reader stands at the next record).
    base::Result<std::optional<CursorEvent>> next_event();

    CursorFileReader(CursorFileReader&&) noexcept = default;
    CursorFileReader& operator=(CursorFileReader&&) noexcept = default;

private:
    explicit CursorFileReader(File file) : file_(std::move(file)), reader_(file_.fd()) {}

    File file_;
    BufferedReader reader_;
    std::vector<std::uint8_t> record_;
};

}  // namespace quenda::cursor_records

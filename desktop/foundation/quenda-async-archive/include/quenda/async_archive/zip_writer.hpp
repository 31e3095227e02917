#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::async_archive {

// A streaming zip writer. Every entry is raw Deflate at the default level, with bit 3 (a
// data descriptor after the data) and bit 11 (UTF-8 name) set, the modification time it is
// given (else a zero time and date), no attributes and no comment. ZIP64 fields appear only where a size, an offset or the
// entry count does not fit the classic fields.
//
// The archive is written from the file's current position; offsets count from the start
// of the file, so an archive placed after other data stays readable.
// A time as the zip format's two 16-bit fields hold it.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    friend bool operator==(const DosTime&, const DosTime&) = default;
};
DosTime dos_time_of(std::time_t when);

class ZipWriter {
public:
    // Takes ownership of `fd`, an open file written from its current position.
    static base::Result<ZipWriter> open(int fd);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ~ZipWriter();

    // Writes the local header of a new entry. Only one entry is open at a time. A given
    // modification time is written as zip stores it: local time, in steps of two seconds,
    // held to the years 1980 to 2107 the field can name.
    base::Status start_entry(std::string_view name, std::optional<std::time_t> modified = std::nullopt);
    // Compresses all of `data` into the open entry.
    base::Status write(std::span<const std::byte> data);
    // Ends the compressed stream, writes the data descriptor and records the entry for the
    // central directory.
    base::Status finish_entry();
    // Gives up the open entry: what was written of it stays in the file as dead bytes, it
    // gets no central record, and the next entry can start.
    void abandon_entry();
    // Writes the central directory and the end records, and closes the file. Nothing may be
    // written afterwards.
    base::Status finish();

    // The position the next byte will be written at.
    [[nodiscard]] std::uint64_t offset() const;
    [[nodiscard]] bool entry_open() const;

private:
    struct State;
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quenda::async_archive

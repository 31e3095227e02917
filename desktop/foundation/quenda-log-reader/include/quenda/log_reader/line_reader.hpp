#pragma once

// The lines of one process file, read in as few reads as a line's length allows and each byte
// looked at once for a line end, so that reading a long line, or giving up on one past the
// limit, costs time in proportion to its bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/log/session_lock.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::log_reader {

// The longest line a process file may hold (16 MiB, line end aside). A longer one, complete or
// not (a crash may leave a file's end as zeros without a line end), ends that file's input
// as a line that is no record, once that much of it has been read.
inline constexpr std::size_t kMaxLogLineLength = 16 * 1024 * 1024;

// A buffer of LF-terminated lines over a file. It never waits: its owner reads more
// (read_more) onto its end. A line longer than kMaxLogLineLength is refused as soon as that
// many bytes of it have come, so neither time nor memory grows with what a file holds past it.
class LineReader {
public:
    explicit LineReader(std::shared_ptr<log::FileHandle> file) : file_(std::move(file)) {}

    [[nodiscard]] const std::shared_ptr<log::FileHandle>& file() const { return file_; }

    // The next complete line, without its LF (and a CR before it); none while its end has
    // not come. Fails once the line is longer than the limit, with or without its end.
    base::Result<std::optional<std::string>> take_line();

    // Text after the last LF: a line whose end is not there (yet).
    [[nodiscard]] bool has_partial() const { return start_ < buffer_.size(); }
    std::string take_partial();

    // How much the next read asks for: at least as much again as the unfinished line holds,
    // so that a long line takes few reads, but no more than the line may still grow.
    [[nodiscard]] std::size_t read_size() const;

    // The buffer, without the lines already taken, for a read to add to (restore).
    std::string release();
    // Takes the buffer back; true when the read added to it.
    bool restore(std::string buffer);

    // Every byte looked at for a line end so far: never more than the bytes read.
    [[nodiscard]] std::uint64_t bytes_examined() const { return examined_; }

private:
    void reset();

    std::shared_ptr<log::FileHandle> file_;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // up to where no line end was found
    std::size_t released_size_ = 0;
    std::uint64_t examined_ = 0;
};

// Reads more of the file onto the reader's buffer, on the blocking pool; false at the file's
// end. The reader must outlive the task.
rt::Task<base::Result<bool>> read_more(LineReader& reader);

}  // namespace quenda::log_reader

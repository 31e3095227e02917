#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::cursor_records {

// An open file descriptor, closed when the object goes.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens an existing file for reading; the error names the path.
    static base::Result<File> open_read(const std::filesystem::path& path);

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Writes every byte, retrying interrupted writes; a write that makes no progress fails with
// "failed to write whole buffer".
base::Status write_all(int fd, std::span<const std::uint8_t> bytes);

enum class ReadOutcome { Filled, EndOfFile };

// Reads exactly `out.size()` bytes straight from the file. A file that ends first gives
// EndOfFile (what was read is lost); other failures are the system's error.
base::Result<ReadOutcome> read_exact_unbuffered(int fd, std::span<std::uint8_t> out);

// A reader with one fixed buffer over a file it does not own.
class BufferedReader {
public:
    static constexpr std::size_t kCapacity = 8192;

    explicit BufferedReader(int fd) : fd_(fd), buffer_(kCapacity) {}

    // Reads exactly `out.size()` bytes; a file that ends first gives EndOfFile and the bytes
    // read so far are consumed.
    base::Result<ReadOutcome> read_exact(std::span<std::uint8_t> out);
    // Consumes up to `count` bytes without keeping them.
    base::Result<ReadOutcome> skip(std::uint64_t count);
    // The bytes read from the file and not yet consumed, valid until the next call.
    [[nodiscard]] std::span<const std::uint8_t> buffered() const {
        return {buffer_.data() + begin_, end_ - begin_};
    }
    // Consumes `count` bytes of buffered(), which holds at least that many.
    void consume(std::size_t count) { begin_ += count; }

private:
    base::Result<bool> refill();  // false at the end of the file

    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace quenda::cursor_records

#include <quenda/log_reader/line_reader.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include <quenda/rt/runtime.hpp>

namespace quenda::log_reader {
namespace {

constexpr std::size_t kLineReadSize = 8 * 1024;
// A buffer that held a long line is given back once it is empty, rather than kept for the
// input's life.
constexpr std::size_t kKeptLineCapacity = 1024 * 1024;
constexpr std::size_t kLongLine = 1024 * 1024;

// Reads up to `want` bytes onto the end of `buffer` and gives the buffer back, with nothing
// added at the file's end. The buffer travels with the job so that the bytes are read into
// it in place, not copied. Made outside the coroutines that await it: the co_await rule
// (CONTRIBUTING.md).
rt::JoinHandle<base::Result<std::string>> read_onto(std::shared_ptr<log::FileHandle> file, std::string buffer,
                                                    std::size_t want) {
    return rt::spawn_blocking([file = std::move(file), buffer = std::move(buffer),
                               want]() mutable -> base::Result<std::string> {
        const std::size_t old = buffer.size();
        int error = 0;
        buffer.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
            for (;;) {
                const ssize_t n = ::read(file->fd(), data + old, want);
                if (n >= 0) return old + static_cast<std::size_t>(n);
                if (errno != EINTR) {
                    error = errno;
                    return old;
                }
            }
        });
        if (error != 0) return base::fail(base::os_error(error));
        return std::move(buffer);
    });
}

std::unexpected<base::Error> too_long() {
    return base::fail(fmt::format("Log line longer than {} MiB", kMaxLogLineLength / (1024 * 1024)));
}

}  // namespace

base::Result<std::optional<std::string>> LineReader::take_line() {
    // Only the bytes no earlier call has looked at: a line that takes many reads is still
    // looked at once.
    const std::size_t from = scanned_;
    const auto lf = buffer_.find('\n', from);
    examined_ += (lf == std::string::npos ? buffer_.size() : lf + 1) - from;
    if (lf == std::string::npos) {
        scanned_ = buffer_.size();
        if (scanned_ - start_ > kMaxLogLineLength) return too_long();
        return std::nullopt;
    }
    // The read that passed the limit may have brought the line's end too.
    if (lf - start_ > kMaxLogLineLength) return too_long();
    std::size_t end = lf;
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    if (start_ == 0 && lf + 1 == buffer_.size()) {
        // The buffer is this one line (a long line always is): it becomes the line, uncopied.
        std::string line = std::exchange(buffer_, {});
        line.resize(end);
        start_ = scanned_ = 0;
        return line;
    }
    std::string line = buffer_.substr(start_, end - start_);
    start_ = scanned_ = lf + 1;
    if (start_ == buffer_.size()) reset();
    return line;
}

std::string LineReader::take_partial() {
    std::string rest = buffer_.substr(start_);
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    reset();
    return rest;
}

std::size_t LineReader::read_size() const {
    const std::size_t partial = buffer_.size() - start_;
    return std::max(kLineReadSize, std::min(partial, kMaxLogLineLength + 1 - partial));
}

std::string LineReader::release() {
    if (start_ > 0) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    // A line past a megabyte may be long: room for the longest at once, so that it is not
    // copied again at each doubling (the pages are only taken as the bytes come).
    if (buffer_.size() >= kLongLine && buffer_.capacity() < kMaxLogLineLength + kLineReadSize)
        buffer_.reserve(kMaxLogLineLength + kLineReadSize);
    released_size_ = buffer_.size();
    return std::exchange(buffer_, {});
}

bool LineReader::restore(std::string buffer) {
    buffer_ = std::move(buffer);
    return buffer_.size() > released_size_;
}

void LineReader::reset() {
    // Swapped, not assigned: assigning an empty string keeps the old allocation.
    if (buffer_.capacity() > kKeptLineCapacity) std::string().swap(buffer_);
    else buffer_.clear();
    start_ = scanned_ = 0;
}

rt::Task<base::Result<bool>> read_more(LineReader& reader) {
    // Sized before the buffer is taken out: the size depends on what it holds.
    const std::size_t want = reader.read_size();
    auto job = read_onto(reader.file(), reader.release(), want);
    auto read = co_await job;
    if (!read) co_return base::fail(read.error().to_error());
    if (!*read) co_return base::fail(read->error());
    co_return reader.restore(std::move(**read));
}

}  // namespace quenda::log_reader

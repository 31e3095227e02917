#include <quenda/log_reader/session_reader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include <quenda/base/files_at.hpp>
#include <quenda/log/lines.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/process_alive.hpp>
#include <quenda/log/session_lock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::log_reader {
namespace {

constexpr const char* kTarget = "quenda_log::reader::input";
constexpr std::size_t kBufferSize = 8 * 1024;
// A buffer that held a long line is given back once it is empty, rather than kept for the
// input's life.
constexpr std::size_t kKeptCapacity = 1024 * 1024;
constexpr std::size_t kLongLine = 1024 * 1024;
constexpr auto kFollowPause = std::chrono::milliseconds(100);

using log::FileHandle;

// Reads up to `want` bytes onto the end of `buffer` and gives the buffer back, with nothing
// added at the file's end. The buffer travels with the job so that the bytes are read into
// it in place, not copied. Made outside the coroutines that await it: the co_await rule
// (CONTRIBUTING.md).
rt::JoinHandle<base::Result<std::string>> read_onto(std::shared_ptr<FileHandle> file, std::string buffer,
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

// The file `name` of the open session folder, never through a link, and never waiting on
// something that is no file.
rt::JoinHandle<base::Result<std::shared_ptr<FileHandle>>> open_file(std::shared_ptr<const FileHandle> session,
                                                                    SharedName name) {
    return rt::spawn_blocking([session = std::move(session),
                               name = std::move(name)]() -> base::Result<std::shared_ptr<FileHandle>> {
        const int fd = base::open_unfollowed(session->fd(), name->c_str());
        if (fd < 0) return base::fail(base::last_os_error());
        return std::make_shared<FileHandle>(fd);
    });
}

// A buffer of LF-terminated lines over a file. It never waits: the coroutine that owns it
// reads more (read_more) onto its end. Each byte is looked at once for the line end, however
// many reads a line takes, and a line longer than kMaxLogLineLength is refused as soon as
// that many bytes of it have come, so neither time nor memory grows with what a file holds
// past that.
class LineReader {
public:
    explicit LineReader(std::shared_ptr<FileHandle> file) : file_(std::move(file)) {}

    [[nodiscard]] const std::shared_ptr<FileHandle>& file() const { return file_; }

    // The next complete line, without its LF (and a CR before it); none while its end has
    // not come. Fails once the line is longer than the limit, with or without its end.
    base::Result<std::optional<std::string>> take_line() {
        const auto lf = buffer_.find('\n', scanned_);
        if (lf == std::string::npos) {
            scanned_ = buffer_.size();
            if (scanned_ - start_ > kMaxLogLineLength) return too_long();
            return std::nullopt;
        }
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

    // Text after the last LF: a line whose end is not there (yet).
    bool has_partial() const { return start_ < buffer_.size(); }
    std::string take_partial() {
        std::string rest = buffer_.substr(start_);
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
        reset();
        return rest;
    }

    // How much the next read asks for: at least as much again as the unfinished line holds,
    // so that a long line takes few reads, but no more than the line may still grow.
    [[nodiscard]] std::size_t read_size() const {
        const std::size_t partial = buffer_.size() - start_;
        return std::max(kBufferSize, std::min(partial, kMaxLogLineLength + 1 - partial));
    }

    // The buffer, without the lines already taken, for a read to add to (restore).
    std::string release() {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        // A line past a megabyte may be long: room for the longest at once, so that it is not
        // copied again at each doubling (the pages are only taken as the bytes come).
        if (buffer_.size() >= kLongLine && buffer_.capacity() < kMaxLogLineLength + kBufferSize)
            buffer_.reserve(kMaxLogLineLength + kBufferSize);
        released_size_ = buffer_.size();
        return std::exchange(buffer_, {});
    }
    // Takes the buffer back; true when the read added to it.
    bool restore(std::string buffer) {
        buffer_ = std::move(buffer);
        return buffer_.size() > released_size_;
    }

private:
    static std::unexpected<base::Error> too_long() {
        return base::fail(fmt::format("Log line longer than {} MiB", kMaxLogLineLength / (1024 * 1024)));
    }
    void reset() {
        if (buffer_.capacity() > kKeptCapacity) buffer_ = std::string();
        else buffer_.clear();
        start_ = scanned_ = 0;
    }

    std::shared_ptr<FileHandle> file_;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // up to where no line end was found
    std::size_t released_size_ = 0;
};

// Reads more of the file onto the reader's buffer; false at the file's end. The read runs on
// the blocking pool.
rt::Task<base::Result<bool>> read_more(LineReader& reader) {
    // Sized before the buffer is taken out: the size depends on what it holds.
    const std::size_t want = reader.read_size();
    auto job = read_onto(reader.file(), reader.release(), want);
    auto read = co_await job;
    if (!read) co_return base::fail(read.error().to_error());
    if (!*read) co_return base::fail(read->error());
    co_return reader.restore(std::move(**read));
}

void record_failure(const base::Error& cause) {
    QLOG_ERROR(kTarget, "Failed to read record from log file: {}", cause.detailed());
}

// Delivers one line as an entry; false when the task must end. The sender is a copy of the
// reading task's own, so the delivery owns everything it uses.
rt::Task<bool> deliver(std::string line, SharedName name, std::uint32_t pid, rt::mpsc::Sender<LogEntry> tx) {
    auto record = log::read_log_record(line);
    if (!record) {
        record_failure(record.error());
        co_return false;
    }
    // Named first: the co_await rule (CONTRIBUTING.md).
    LogEntry entry{std::move(name), pid, record->time, record->level, std::move(record->args)};
    auto sent = co_await tx.send(std::move(entry));
    co_return sent.has_value();  // the reader is gone otherwise
}

// Reads the records of one file into its channel, following the file's end while its
// writer lives. A line is only taken once its line end is there, so a record that the
// writer is still putting out is never cut.
rt::Task<void> log_input_task(LineReader reader, SharedName name, std::uint32_t pid, rt::mpsc::Sender<LogEntry> tx,
                              bool follow) {
    for (;;) {
        for (;;) {
            auto line = reader.take_line();
            if (!line) {
                record_failure(line.error());
                co_return;
            }
            if (!*line) break;
            // Named first: the co_await rule (CONTRIBUTING.md).
            const bool delivered = co_await deliver(std::move(**line), name, pid, tx);
            if (!delivered) co_return;
        }
        const bool alive = follow && log::is_process_running(pid);
        // Read again after the liveness check: what the writer wrote before it ended counts.
        auto reading = read_more(reader);
        auto more = co_await std::move(reading);
        if (!more) {
            record_failure(more.error());
            co_return;
        }
        if (*more) continue;
        if (alive) {
            co_await rt::sleep(kFollowPause);
            continue;
        }
        // The file is complete: text without a line end is its last line.
        if (reader.has_partial()) (void)co_await deliver(reader.take_partial(), name, pid, tx);
        co_return;
    }
}

}  // namespace

rt::Task<base::Result<LogInput>> LogInput::open(std::shared_ptr<const FileHandle> session, SharedName file_name,
                                                bool follow) {
    auto job = open_file(std::move(session), file_name);
    auto opened = co_await job;
    if (!opened) co_return base::fail(opened.error().to_error());
    if (!*opened) co_return base::fail(opened->error());

    // The first line, or the text before the end of a file that has no line end.
    LineReader reader(std::move(**opened));
    std::optional<std::string> line;
    for (;;) {
        auto taken = reader.take_line();
        if (!taken) co_return base::fail(std::move(taken.error()));
        if (*taken) {
            line = std::move(**taken);
            break;
        }
        auto reading = read_more(reader);
        auto more = co_await std::move(reading);
        if (!more) co_return base::fail(std::move(more.error()));
        if (*more) continue;
        if (!reader.has_partial()) co_return base::fail("Failed to read header");
        line = reader.take_partial();
        break;
    }
    auto header = log::read_log_header(*line);
    if (!header) co_return base::fail(header.error());

    auto channel = rt::mpsc::channel<LogEntry>(kInputCapacity);
    auto name = std::make_shared<const std::string>(header->name);
    rt::spawn(log_input_task(std::move(reader), std::move(name), header->pid, std::move(channel.first), follow));
    LogInput input{std::move(*header), std::move(file_name), std::move(channel.second), follow};
    co_return input;
}

}  // namespace quenda::log_reader

#include <quenda/log_reader/session_reader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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
constexpr auto kFollowPause = std::chrono::milliseconds(100);

using log::FileHandle;

// Blocking jobs are made outside the coroutines that await them: the co_await rule
// (CONTRIBUTING.md).
rt::JoinHandle<base::Result<std::string>> read_chunk(std::shared_ptr<FileHandle> file) {
    return rt::spawn_blocking([file = std::move(file)]() -> base::Result<std::string> {
        std::string chunk(kBufferSize, '\0');
        for (;;) {
            const ssize_t n = ::read(file->fd(), chunk.data(), chunk.size());
            if (n >= 0) {
                chunk.resize(static_cast<std::size_t>(n));
                return chunk;
            }
            if (errno != EINTR) return base::fail(base::last_os_error());
        }
    });
}

// The file `name` of the open session folder, never through a link, and never waiting on
// something that is no file.
rt::JoinHandle<base::Result<std::shared_ptr<FileHandle>>> open_file(std::shared_ptr<const FileHandle> session,
                                                                    SharedName name) {
    return rt::spawn_blocking([session = std::move(session),
                               name = std::move(name)]() -> base::Result<std::shared_ptr<FileHandle>> {
        int fd;
        do {
            fd = ::openat(session->fd(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return base::fail(base::last_os_error());
        return std::make_shared<FileHandle>(fd);
    });
}

// The next chunk of the file (empty at its end); the read runs on the blocking pool.
rt::Task<base::Result<std::string>> read_more(std::shared_ptr<FileHandle> file) {
    auto job = read_chunk(std::move(file));
    auto read = co_await job;
    if (!read) co_return base::fail(read.error().to_error());
    co_return std::move(*read);
}

// A buffer of LF-terminated lines over a file. It never waits: the coroutine that owns it
// reads the next chunk (read_more) and appends it.
class LineReader {
public:
    explicit LineReader(std::shared_ptr<FileHandle> file) : file_(std::move(file)) {}

    [[nodiscard]] const std::shared_ptr<FileHandle>& file() const { return file_; }

    // The next complete line, without its LF (and a CR before it).
    std::optional<std::string> take_line() {
        const auto lf = buffer_.find('\n', start_);
        if (lf == std::string::npos) return std::nullopt;
        std::size_t end = lf;
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        std::string line = buffer_.substr(start_, end - start_);
        start_ = lf + 1;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
        return line;
    }

    // Text after the last LF: a line whose end is not there (yet).
    bool has_partial() const { return start_ < buffer_.size(); }
    std::string take_partial() {
        std::string rest = buffer_.substr(start_);
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
        buffer_.clear();
        start_ = 0;
        return rest;
    }

    void append(std::string_view chunk) {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        buffer_ += chunk;
    }

private:
    std::shared_ptr<FileHandle> file_;
    std::string buffer_;
    std::size_t start_ = 0;
};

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
        while (auto line = reader.take_line()) {
            // Named first: the co_await rule (CONTRIBUTING.md).
            const bool delivered = co_await deliver(std::move(*line), name, pid, tx);
            if (!delivered) co_return;
        }
        const bool alive = follow && log::is_process_running(pid);
        // Read again after the liveness check: what the writer wrote before it ended counts.
        auto chunk = co_await read_more(reader.file());
        if (!chunk) {
            record_failure(chunk.error());
            co_return;
        }
        if (!chunk->empty()) {
            reader.append(*chunk);
            continue;
        }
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
    std::optional<std::string> line = reader.take_line();
    while (!line) {
        auto chunk = co_await read_more(reader.file());
        if (!chunk) co_return base::fail(chunk.error());
        if (chunk->empty()) {
            if (!reader.has_partial()) co_return base::fail("Failed to read header");
            line = reader.take_partial();
            break;
        }
        reader.append(*chunk);
        line = reader.take_line();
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

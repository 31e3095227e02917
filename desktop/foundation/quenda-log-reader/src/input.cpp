#include <quenda/log_reader/session_reader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <quenda/log/lines.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/process_alive.hpp>
#include <quenda/log/session_lock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::log_reader {
namespace {

constexpr const char* kTarget = "quenda_log::reader::input";
constexpr auto kFollowPause = std::chrono::milliseconds(100);

using log::FileHandle;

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

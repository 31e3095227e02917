#include <quenda/log_reader/session_reader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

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
constexpr auto kFollowPause = std::chrono::milliseconds(100);

using log::FileHandle;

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

// The sending end of one file's channel, with what its records waiting there cost: the
// receiver gives each record's cost back through `taken` as the merge takes it.
struct Outbox {
    rt::mpsc::Sender<LogEntry> entries;
    rt::mpsc::Receiver<std::size_t> taken;
    std::size_t budget;
    std::size_t waiting = 0;  // the cost of the records sent and not known to be taken
};

// Sends the entry once it fits the budget beside the records waiting, or once none waits (so a
// record longer than the budget still goes, alone); false when the reader is gone.
rt::Task<bool> send_within_budget(Outbox& out, LogEntry entry) {
    const std::size_t cost = read_ahead_cost(entry);
    for (;;) {
        while (auto freed = out.taken.try_recv()) out.waiting -= *freed;
        if (out.waiting == 0 || out.waiting + cost <= out.budget) break;
        auto freed = co_await out.taken.recv();
        if (!freed) co_return false;  // the reader is gone
        out.waiting -= *freed;
    }
    auto sent = co_await out.entries.send(std::move(entry));
    if (!sent) co_return false;  // the reader is gone
    out.waiting += cost;
    co_return true;
}

void record_failure(const base::Error& cause) {
    QLOG_ERROR(kTarget, "Failed to read record from log file: {}", cause.detailed());
}

// The entry of one line. It takes the line, so that the line's bytes are gone before the entry
// waits for room.
base::Result<LogEntry> entry_of(std::string line, const SharedName& name, std::uint32_t pid) {
    auto record = log::read_log_record(line);
    if (!record) return base::fail(record.error());
    return LogEntry{name, pid, record->time, record->level, std::move(record->args)};
}

// Delivers one line's entry; false when the task must end.
rt::Task<bool> deliver(base::Result<LogEntry> entry, Outbox& out) {
    if (!entry) {
        record_failure(entry.error());
        co_return false;
    }
    co_return co_await send_within_budget(out, std::move(*entry));
}

// Reads the records of one file into its channel, following the file's end while its
// writer lives. A line is only taken once its line end is there, so a record that the
// writer is still putting out is never cut.
rt::Task<void> log_input_task(LineReader reader, SharedName name, std::uint32_t pid, Outbox out, bool follow) {
    for (;;) {
        for (;;) {
            auto line = reader.take_line();
            if (!line) {
                record_failure(line.error());
                co_return;
            }
            if (!*line) break;
            // Named first: the co_await rule (CONTRIBUTING.md).
            auto delivering = deliver(entry_of(std::move(**line), name, pid), out);
            const bool delivered = co_await std::move(delivering);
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
        if (reader.has_partial()) (void)co_await deliver(entry_of(reader.take_partial(), name, pid), out);
        co_return;
    }
}

}  // namespace

rt::Task<base::Result<LogInput>> LogInput::open(std::shared_ptr<const FileHandle> session, SharedName file_name,
                                                bool follow, std::size_t read_ahead) {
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
    auto taken = rt::mpsc::unbounded_channel<std::size_t>();
    auto name = std::make_shared<const std::string>(header->name);
    Outbox out{std::move(channel.first), std::move(taken.second), read_ahead};
    rt::spawn(log_input_task(std::move(reader), std::move(name), header->pid, std::move(out), follow));
    InputReceiver receiver(std::move(channel.second), std::move(taken.first));
    LogInput input{std::move(*header), std::move(file_name), std::move(receiver), follow};
    co_return input;
}

}  // namespace quenda::log_reader

#pragma once

// Reading one log session: every process file of the session, merged into one stream in
// time order, following the files while their writers live. Each file has a reading task
// on the runtime that reads ahead at most 20 records and 32 MiB of them; the merge takes one
// head per file and hands out the earliest.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/log/reader.hpp>
#include <quenda/log/session.hpp>
#include <quenda/log/session_lock.hpp>
#include <quenda/log_reader/line_reader.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::log_reader {

using log::LogHeader;
using log::LogSession;
using log::SharedName;

// One record as the reader delivers it.
struct LogEntry {
    SharedName name;  // the LogHeader name of the file, shared by all its entries
    std::uint32_t pid = 0;
    std::int64_t time = 0;
    std::uint64_t level = 0;
    std::string args;
};

// No record now, but some file is still open.
struct NotYet {
    friend bool operator==(const NotYet&, const NotYet&) = default;
};
// Every file has ended and nothing is left.
struct End {
    friend bool operator==(const End&, const End&) = default;
};
using NextRecord = std::variant<LogEntry, NotYet, End>;

inline constexpr std::size_t kInputCapacity = 20;
// What the records waiting in one file's channel may hold at most: a file of long records is
// streamed too, not loaded 20 records at a time. A record longer than this still comes, alone.
inline constexpr std::size_t kReadAheadBytes = 32 * 1024 * 1024;

// What a record waiting in a channel counts against its file's read-ahead.
inline std::size_t read_ahead_cost(const LogEntry& entry) { return sizeof(LogEntry) + entry.args.size(); }

// The receiving end of one file's channel. Each record taken from it gives its cost back to
// the file's reading task, which holds back while its waiting records would pass the budget.
class InputReceiver {
public:
    InputReceiver(rt::mpsc::Receiver<LogEntry> entries, rt::mpsc::UnboundedSender<std::size_t> taken)
        : entries_(std::move(entries)), taken_(std::move(taken)) {}

    // Waits for the next record. Yields std::optional<LogEntry>: none once the file's task has
    // ended and everything it sent was taken.
    class RecvFuture : public rt::FutureBase<RecvFuture> {
    public:
        explicit RecvFuture(InputReceiver& receiver) : receiver_(&receiver), recv_(receiver.entries_.recv()) {}
        bool poll(const rt::Waker& waker) { return recv_.poll(waker); }
        std::optional<LogEntry> take() {
            auto entry = recv_.take();
            if (entry) receiver_->give_back(*entry);
            return entry;
        }

    private:
        InputReceiver* receiver_;
        rt::mpsc::RecvFuture<LogEntry> recv_;
    };

    // The receiver must outlive the future.
    [[nodiscard]] RecvFuture recv() { return RecvFuture(*this); }
    std::expected<LogEntry, rt::mpsc::TryRecvError> try_recv() {
        auto entry = entries_.try_recv();
        if (entry) give_back(*entry);
        return entry;
    }
    // Records waiting now.
    [[nodiscard]] std::size_t len() const { return entries_.len(); }

private:
    // A task that has ended takes nothing back.
    void give_back(const LogEntry& entry) { (void)taken_.send(read_ahead_cost(entry)); }

    rt::mpsc::Receiver<LogEntry> entries_;
    rt::mpsc::UnboundedSender<std::size_t> taken_;
};

// One process file of an open session.
struct LogInput {
    LogHeader header;
    SharedName file_name;
    InputReceiver receiver;
    bool follow = false;

    // Opens the file `file_name` of the open session folder (never through a link), reads
    // its header line and starts the file's reading task on the current runtime, which keeps
    // at most kInputCapacity records and `read_ahead` bytes of them (read_ahead_cost) waiting.
    // Fails with "Failed to read header" for a file without a line, or the open's, read's or
    // JSON error of the first line.
    static rt::Task<base::Result<LogInput>> open(std::shared_ptr<const log::FileHandle> session, SharedName file_name,
                                                 bool follow, std::size_t read_ahead = kReadAheadBytes);
};

class SessionReader : public std::enable_shared_from_this<SessionReader> {
public:
    // Opens every process file of the session as it is now; a session whose lock is held
    // by a writer is live, and its files are followed while their writers run.
    static rt::Task<base::Result<std::shared_ptr<SessionReader>>> open(LogSession session);

    // The earliest waiting record, NotYet or End. The task holds a share of the reader, so
    // it may outlive the caller's; only a reader held by a shared_ptr may be asked.
    rt::Task<NextRecord> next_record();

    const LogSession& session() const { return session_; }
    bool live() const { return live_; }

    SessionReader(LogSession session, bool live) : session_(std::move(session)), live_(live) {}

private:
    using Heads = std::unordered_map<std::string, LogEntry, base::FxHash, std::equal_to<>>;

    static rt::Task<NextRecord> next_record_of(std::shared_ptr<SessionReader> reader);

    LogSession session_;
    rt::Mutex<std::vector<LogInput>> inputs_;
    rt::Mutex<Heads> heads_;
    bool live_;
};

}  // namespace quenda::log_reader

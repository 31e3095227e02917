#pragma once

// Reading one log session: every process file of the session, merged into one stream in
// time order, following the files while their writers live. Each file has a reading task
// on the runtime that reads ahead at most 20 records; the merge takes one head per file and
// hands out the earliest.

#include <cstdint>
#include <filesystem>
#include <memory>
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

// One process file of an open session.
struct LogInput {
    LogHeader header;
    SharedName file_name;
    rt::mpsc::Receiver<LogEntry> receiver;
    bool follow = false;

    // Opens the file `file_name` of the open session folder (never through a link), reads
    // its header line and starts the file's reading task on the current runtime. Fails with
    // "Failed to read header" for a file without a line, or the open's, read's or JSON error
    // of the first line.
    static rt::Task<base::Result<LogInput>> open(std::shared_ptr<const log::FileHandle> session, SharedName file_name,
                                                 bool follow);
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

#include <quenda/log_reader/session_reader.hpp>

#include <algorithm>
#include <optional>

#include <quenda/base/fatal.hpp>
#include <quenda/log/session_folder.hpp>
#include <quenda/log/session_lock.hpp>

namespace quenda::log_reader {

rt::Task<base::Result<std::shared_ptr<SessionReader>>> SessionReader::open(LogSession session) {
    // The folder at the session's name, never one a link there leads to: the lock probe and
    // every file are taken in that open folder.
    auto folder = log::open_folder(session.path, false, "Log path does not exist");
    if (!folder) co_return base::fail(folder.error());
    std::shared_ptr<const log::FileHandle> dir = std::move(*folder);
    // A refused probe (or any failure of it) means some writer holds the session. The probe
    // makes no lock: a numbered folder of the user's is read as it is.
    const bool live = log::session_lock_held(*dir);
    auto files = log::list_log_files(*dir, session.path);
    if (!files) co_return base::fail(files.error());

    auto reader = std::make_shared<SessionReader>(std::move(session), live);
    auto inputs = co_await reader->inputs_.lock();
    for (auto& file : *files) {
        auto input = co_await LogInput::open(dir, file.second, live);
        if (!input) co_return base::fail(input.error());
        inputs->push_back(std::move(*input));
    }
    co_return reader;
}

rt::Task<NextRecord> SessionReader::next_record() {
    auto self = weak_from_this().lock();
    if (!self) base::fatal("a session reader was asked for a record while no shared_ptr held it");
    return next_record_of(std::move(self));
}

rt::Task<NextRecord> SessionReader::next_record_of(std::shared_ptr<SessionReader> reader) {
    {
        auto inputs = co_await reader->inputs_.lock();
        auto heads = co_await reader->heads_.lock();
        std::vector<std::string> finished;
        for (auto& input : *inputs) {
            if (heads->contains(*input.file_name)) continue;
            if (reader->live_) {
                // A live session never waits for a file: whatever is there now takes part.
                auto entry = input.receiver.try_recv();
                if (entry) heads->emplace(*input.file_name, std::move(*entry));
                else if (entry.error() == rt::mpsc::TryRecvError::Disconnected) finished.push_back(*input.file_name);
            } else {
                // A finished session waits for every file's next record (or its end), so the
                // earliest record is always among the heads and the output is in time order.
                auto entry = co_await input.receiver.recv();
                if (entry) heads->emplace(*input.file_name, std::move(*entry));
                else finished.push_back(*input.file_name);
            }
        }
        std::erase_if(*inputs, [&](const LogInput& input) {
            return std::ranges::find(finished, *input.file_name) != finished.end();
        });
    }
    auto inputs = co_await reader->inputs_.lock();
    auto heads = co_await reader->heads_.lock();
    if (heads->empty()) co_return inputs->empty() ? NextRecord(End{}) : NextRecord(NotYet{});
    // The earliest head; equal times go to the file listed first. (An input keeps its place
    // in the list while it has a head, so every head is found through the list.)
    auto best = heads->end();
    for (const auto& input : *inputs) {
        auto it = heads->find(*input.file_name);
        if (it != heads->end() && (best == heads->end() || it->second.time < best->second.time)) best = it;
    }
    LogEntry entry = std::move(best->second);
    heads->erase(best);
    co_return entry;
}

}  // namespace quenda::log_reader

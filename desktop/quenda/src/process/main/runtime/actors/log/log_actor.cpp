#include "process/main/runtime/actors/log/log_actor.hpp"

#include "util/paths.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/reader.hpp>
#include <quenda/log_reader/session_reader.hpp>
#include <quenda/rt/future.hpp>

#include <algorithm>

namespace quenda::process::main::runtime::actors::log {
namespace {

using quenda::window::ResourceError;
using quenda::window::ResourceResponse;
using quenda::window::ResourceResult;

constexpr std::string_view kJson = "application/json";
constexpr std::size_t kReplyCapacity = 128;

struct SessionEntry {
    std::string id;
    std::int64_t timestamp = 0;
    std::string path;
};

struct RecordEntry {
    std::string name;
    std::uint32_t pid = 0;
    std::int64_t time = 0;
    std::uint64_t level = 0;
    std::string args;
};

}  // namespace
}  // namespace quenda::process::main::runtime::actors::log

namespace la = quenda::process::main::runtime::actors::log;

template <>
struct quenda::json::Describe<la::SessionEntry> {
    static constexpr auto desc =
        record<la::SessionEntry>("LogSessionEntry", field<&la::SessionEntry::id>("id"),
                                 field<&la::SessionEntry::timestamp>("timestamp"), field<&la::SessionEntry::path>("path"));
};

template <>
struct quenda::json::Describe<la::RecordEntry> {
    static constexpr auto desc = record<la::RecordEntry>(
        "LogEntry", field<&la::RecordEntry::name>("name"), field<&la::RecordEntry::pid>("pid"),
        field<&la::RecordEntry::time>("time"), field<&la::RecordEntry::level>("level"), field<&la::RecordEntry::args>("args"));
};

namespace quenda::process::main::runtime::actors::log {
namespace {

ResourceResult<std::vector<quenda::log::LogSession>> sessions_on_disk() {
    auto dir = util::paths::log_directory();
    if (!dir) return std::unexpected(ResourceError::other(std::move(dir.error())));
    auto sessions = quenda::log::list_log_sessions(*dir);
    if (!sessions) return std::unexpected(ResourceError::other(std::move(sessions.error())));
    return std::move(*sessions);
}

template <class T>
ResourceResponse json_reply(const std::vector<T>& entries) {
    std::string body;
    body.reserve(kReplyCapacity);
    json::write_text(entries, body);
    return ResourceResponse{std::string(kJson), {quenda::window::ResourceBody::Text{std::move(body)}}};
}

ResourceResult<ResourceResponse> list_sessions() {
    auto sessions = sessions_on_disk();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    std::vector<SessionEntry> entries;
    entries.reserve(sessions->size());
    for (auto& session : *sessions) {
        std::string path = session.path.string();
        if (!base::is_valid_utf8(path))
            return std::unexpected(ResourceError::other(
                base::Error("Failed to serialize log sessions: path contains invalid UTF-8 characters")));
        entries.push_back({std::move(session.id), session.timestamp, std::move(path)});
    }
    return json_reply(entries);
}

rt::Task<ResourceResult<ResourceResponse>> get_logs(rt::Clock clock, std::string wanted) {
    auto sessions = sessions_on_disk();
    if (!sessions) co_return std::unexpected(std::move(sessions.error()));
    const auto found = std::ranges::find(*sessions, wanted, &quenda::log::LogSession::id);
    if (found == sessions->end()) co_return std::unexpected(ResourceError::not_found("Session not found: " + wanted));
    auto opening = log_reader::SessionReader::open(*found);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(ResourceError::other(std::move(opened.error())));
    std::shared_ptr<log_reader::SessionReader> reader = std::move(*opened);

    const rt::Instant start = clock.now();
    std::vector<RecordEntry> records;
    for (;;) {
        auto asking = reader->next_record();
        auto next = co_await std::move(asking);
        if (auto* entry = std::get_if<log_reader::LogEntry>(&next)) {
            records.push_back({*entry->name, entry->pid, entry->time, entry->level, std::move(entry->args)});
            continue;
        }
        if (std::holds_alternative<log_reader::End>(next)) break;
        if (clock.now() - start > kLiveSessionWait) break;
        // Asked again at once, but other requests of this thread get their turn first.
        co_await rt::yield_now();
    }
    co_return json_reply(records);
}

rt::Task<ResourceResult<ResourceResponse>> serve(rt::Clock clock, quenda::window::ResourceRequest request) {
    if (request.tag == kListLogSessions) co_return list_sessions();
    if (request.tag == kGetLogs) {
        if (request.parts.empty()) co_return std::unexpected(ResourceError::bad_request("Missing 'session_id' parameter"));
        auto reading = get_logs(std::move(clock), std::move(request.parts.front()));
        co_return co_await std::move(reading);
    }
    co_return std::unexpected(ResourceError::bad_request("Unhandled service request: " + json::to_text(request.tag)));
}

}  // namespace

bool LogActor::can_handle(const quenda::window::ResourceRequest& request) const {
    return request.tag == kListLogSessions || request.tag == kGetLogs;
}

rt::Task<ResourceResult<ResourceResponse>> LogActor::handle(quenda::window::ResourceRequest request) const {
    return serve(clock_, std::move(request));
}

}  // namespace quenda::process::main::runtime::actors::log

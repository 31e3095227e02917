#include <quenda/error_reporting/event.hpp>

#include <ctime>

#include <fmt/format.h>

#include <quenda/json/json.hpp>
#include <quenda/json/value.hpp>

namespace quenda::error_reporting {

namespace {

std::string rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    const auto secs = floor<seconds>(since);
    const auto micros = duration_cast<microseconds>(since - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

json::Object string_map(const std::map<std::string, std::string>& map) {
    json::Object out;
    for (const auto& [key, value] : map) out.insert(key, value);
    return out;
}

}  // namespace

std::vector<ExceptionRecord> exception_records(const base::Error& error) {
    std::vector<ExceptionRecord> records;
    const auto& chain = error.chain();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) records.push_back(ExceptionRecord{"Error", *it, {}});
    return records;
}

std::string event_json(const Event& event) {
    json::Object root;
    root.insert("event_id", event.event_id);
    root.insert("timestamp", rfc3339(event.timestamp));
    root.insert("platform", "native");
    root.insert("level", event.level);
    root.insert("release", event.release);
    root.insert("server_name", event.server_name);
    root.insert("environment", event.environment);
    json::Value::Array values;
    for (const auto& record : event.exceptions) {
        json::Object item;
        item.insert("type", record.type);
        if (record.value) item.insert("value", *record.value);
        if (!record.frames.empty()) {
            json::Value::Array frames;
            for (const auto& frame : record.frames) {
                frames.emplace_back(json::Object{{"function", frame.function}, {"instruction_addr", frame.instruction_addr}});
            }
            item.insert("stacktrace", json::Object{{"frames", std::move(frames)}});
        }
        values.emplace_back(std::move(item));
    }
    if (!values.empty()) root.insert("exception", json::Object{{"values", std::move(values)}});
    if (!event.tags.empty()) root.insert("tags", string_map(event.tags));
    if (!event.extra.empty()) root.insert("extra", string_map(event.extra));
    if (!event.breadcrumbs.empty()) {
        json::Value::Array crumbs;
        for (const auto& crumb : event.breadcrumbs) {
            crumbs.emplace_back(json::Object{{"type", crumb.type},
                                             {"message", crumb.message},
                                             {"level", std::string(log::breadcrumb_level_name(crumb.level))},
                                             {"timestamp", rfc3339(crumb.timestamp)}});
        }
        root.insert("breadcrumbs", json::Object{{"values", std::move(crumbs)}});
    }
    if (!event.contexts.empty()) {
        json::Object contexts;
        for (const auto& [name, fields] : event.contexts) contexts.insert(name, string_map(fields));
        root.insert("contexts", std::move(contexts));
    }
    return json::to_text(json::Value(std::move(root)));
}

std::string envelope(const Event& event) {
    const std::string payload = event_json(event);
    std::string out = json::to_text(json::Value(json::Object{{"event_id", event.event_id}}));
    out += '\n';
    out += json::to_text(json::Value(json::Object{{"type", "event"}, {"length", payload.size()}}));
    out += '\n';
    out += payload;
    out += '\n';
    return out;
}

}  // namespace quenda::error_reporting

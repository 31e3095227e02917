/*
 * Turns buffered events into one JSON document and posts it over HTTP. send_batch has batch_body
 * build the whole text, then hands it with a copy of the HTTP client to the post coroutine. A
 * failure to get a response comes back as an error for the caller to act on; the events themselves
 * are left untouched.
 */
#include <quenda/analytics/client.hpp>

#include <ctime>

#include <fmt/format.h>

#include <quenda/json/json.hpp>
#include <quenda/json/value.hpp>

namespace quenda::analytics {

namespace {

// Owns its client and request by value, so the task does not depend on the AnalyticsClient while
// it is suspended. The response's status is not looked at.
rt::Task<base::Status> post(http::Client client, http::Request request) {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return base::Status{};
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    // floor rounds down for times before 1970 too, so the remainder is never negative: -0.5 s
    // splits into -1 s and 500,000,000 ns.
    auto seconds = floor<std::chrono::seconds>(since_epoch);
    const auto nanos = duration_cast<nanoseconds>(since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos == 0) return out;
    // Tries the coarsest unit first: 500,000,000 ns gives ".500", 1,500 ns gives ".000001500" by
    // the last line, and 2,000 ns gives ".000002".
    if (nanos % 1'000'000 == 0) return out + fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return out + fmt::format(".{:06}", nanos / 1'000);
    return out + fmt::format(".{:09}", nanos);
}

base::Result<AnalyticsClient> AnalyticsClient::create(DefaultProperties defaults, Delivery delivery) {
    http::ClientOptions options;
    options.total_timeout = delivery.request_timeout;
    auto http = http::Client::create(options);
    if (!http) return std::unexpected(std::move(http.error()));
    return AnalyticsClient(std::move(defaults), std::move(delivery), std::move(*http));
}

std::string AnalyticsClient::batch_body(const std::deque<AnalyticsEvent>& events) const {
    json::Value::Array batch;
    batch.reserve(events.size());
    for (const auto& event : events) {
        json::Object properties{
            {"quenda_version", defaults_.app_version}, {"distinct_id", defaults_.distinct_id},
            {"$os", defaults_.os_name},                {"$os_version", defaults_.os_version},
            {"$os_arch", defaults_.os_arch},           {"$timezone", defaults_.timezone},
        };
        // Later pairs replace earlier ones, so an event's own value wins over a default.
        for (const auto& [key, value] : event.properties) properties.insert(key, value);
        json::Object item;
        item.insert("event", event.name);
        item.insert("properties", std::move(properties));
        // The time the body is built, not the time the event was queued.
        item.insert("timestamp", format_timestamp(std::chrono::system_clock::now()));
        batch.emplace_back(std::move(item));
    }
    json::Object root;
    root.insert("api_key", delivery_.project_key);
    root.insert("batch", std::move(batch));
    return json::to_text(json::Value(std::move(root)));
}

// Not a coroutine itself: the body is complete when the task is returned, so the task keeps no
// reference to events.
rt::Task<base::Status> AnalyticsClient::send_batch(const std::deque<AnalyticsEvent>& events) const {
    http::Request request{"POST", delivery_.service_address + std::string(kBatchPath),
                          {{"Content-Type", "application/json"}}, batch_body(events)};
    return post(http_, std::move(request));
}

}  // namespace quenda::analytics

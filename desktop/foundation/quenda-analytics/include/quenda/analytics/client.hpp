#pragma once

#include <chrono>
#include <deque>
#include <string>

#include <quenda/analytics/event.hpp>
#include <quenda/base/error.hpp>
#include <quenda/http/client.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::analytics {

inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kBatchPath = "/batch/";

// The values of the six properties every event carries.
struct DefaultProperties {
    std::string distinct_id;
    std::string app_version;
    std::string os_name;
    std::string os_version;
    std::string os_arch;
    std::string timezone;
};

// Where batches go and how long one request may take.
struct Delivery {
    std::string service_address;
    std::string project_key;
    std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// "YYYY-MM-DDTHH:MM:SS" in UTC, then ".mmm", ".uuuuuu" or ".nnnnnnnnn" for a fraction that
// is not zero (the shortest of the three that holds it exactly); no zone designator.
std::string format_timestamp(std::chrono::system_clock::time_point time);

class AnalyticsClient {
public:
    static base::Result<AnalyticsClient> create(DefaultProperties defaults, Delivery delivery);

    // The batch body for these events, each item stamped with the current UTC time.
    [[nodiscard]] std::string batch_body(const std::deque<AnalyticsEvent>& events) const;
    // Posts one batch of the events; any response counts as delivered.
    [[nodiscard]] rt::Task<base::Status> send_batch(const std::deque<AnalyticsEvent>& events) const;

private:
    AnalyticsClient(DefaultProperties defaults, Delivery delivery, http::Client http)
        : defaults_(std::move(defaults)), delivery_(std::move(delivery)), http_(std::move(http)) {}

    DefaultProperties defaults_;
    Delivery delivery_;
    http::Client http_;
};

}  // namespace quenda::analytics

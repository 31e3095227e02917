#pragma once

// Error reports of every process to the error-reporting service: the process-wide scope
// with its tags, reports of error values, log records as breadcrumbs, and an event for each
// fatal error. Without a client (development scope, or no DSN) every operation does nothing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/log/breadcrumb.hpp>

namespace quenda::error_reporting {

inline constexpr std::chrono::milliseconds kShutdownTimeout = std::chrono::seconds(2);
inline constexpr std::size_t kMaxBreadcrumbs = 100;

struct ErrorReportingConfig {
    std::string release;
    std::string service;
    bool enabled = false;
    // The service's DSN; empty: no client.
    std::string dsn;
};

class Client;

// Keeps the client running; its release sends what is queued, waiting at most 2 s.
class Guard {
public:
    explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

private:
    std::shared_ptr<Client> client_;
};

// Starts the process's client unless disabled or without a DSN. A DSN that does not parse
// stops the process with "Invalid error-reporting DSN".
std::optional<Guard> init_error_reporting(ErrorReportingConfig config);

void capture_error(const base::Error& error);
void capture_error_with_message(const base::Error& error, std::string_view message);
void add_breadcrumb(std::string type, std::string message, log::BreadcrumbLevel level);

// Whether a client is active, and the tags of the process-wide scope (none without one).
bool is_active();
std::vector<std::pair<std::string, std::string>> scope_tags();

}  // namespace quenda::error_reporting

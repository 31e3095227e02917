/*
 * Connects the process to its one reporting client. init_error_reporting() starts the client,
 * publishes it in a global slot and hooks it into logging and fatal errors; the returned Guard
 * undoes this when it is destroyed. The free functions load the slot on each call and do nothing
 * when it is empty. Extra values travel separately, in a per-thread stack of scopes that is merged
 * into each captured event.
 */
#include <quenda/error_reporting/error_reporting.hpp>

#include <execinfo.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>
#include <quenda/error_reporting/filters.hpp>
#include <quenda/platform/os_info.hpp>

#include "client.hpp"

namespace quenda::error_reporting {

namespace {

constexpr int kMaxFrames = 64;

std::atomic<std::shared_ptr<Client>>& current_slot() {
    // Allocated once and never freed, so threads or static destructors still running at process
    // exit can load it.
    static auto* slot = new std::atomic<std::shared_ptr<Client>>();
    return *slot;
}

// Returns a strong reference: the client outlives the caller's use of it even if the Guard goes
// meanwhile, and a capture after that close finds no queue and drops the report.
std::shared_ptr<Client> current() { return current_slot().load(); }

// The extra values of the scopes pushed on this thread, innermost last.
thread_local std::vector<std::map<std::string, std::string>> t_scopes;

std::map<std::string, std::string> thread_extra() {
    std::map<std::string, std::string> extra;
    for (const auto& scope : t_scopes) {
        // Scopes are merged from outermost to innermost, so for a repeated key the innermost value
        // wins.
        for (const auto& [key, value] : scope) extra.insert_or_assign(key, value);
    }
    return extra;
}

// The calling thread's stack, oldest call first, without this function.
std::vector<StackFrame> backtrace_here() {
    void* addresses[kMaxFrames];
    const int count = ::backtrace(addresses, kMaxFrames);
    char** symbols = ::backtrace_symbols(addresses, count);
    std::vector<StackFrame> frames;
    // backtrace() puts the newest call first, so walking down gives oldest first, and stopping at
    // 1 leaves out entry 0, this function. A stack deeper than 64 loses its outermost calls.
    for (int i = count - 1; i >= 1; --i) {
        frames.push_back(StackFrame{symbols != nullptr ? symbols[i] : "", fmt::format("{}", addresses[i])});
    }
    // The symbol strings live inside this one block, so a single free releases them all, after the
    // frames have copied them. It may be null if memory ran out; the frames then have addresses
    // only.
    std::free(symbols);
    return frames;
}

void report_fatal(std::string_view message, base::FatalEnd end) {
    auto client = current();
    if (!client) return;
    Event event;
    event.level = "fatal";
    event.exceptions.push_back(ExceptionRecord{"Error", std::string(message), backtrace_here()});
    client->capture(std::move(event), thread_extra());
    // The process ends right after this returns: give the report its chance to leave.
    if (end == base::FatalEnd::Process) client->flush(kShutdownTimeout);
}

std::string environment() {
    const char* value = std::getenv("SENTRY_ENVIRONMENT");
    return value != nullptr ? std::string(value) : std::string("production");
}

}  // namespace

Guard::~Guard() {
    if (!client_) return;
    base::set_fatal_observer(nullptr);
    log::set_breadcrumb_client(nullptr);
    std::shared_ptr<Client> expected = client_;
    // Clears the slot only if it still holds this client. The exchange overwrites its first
    // argument on failure, hence the copy.
    current_slot().compare_exchange_strong(expected, nullptr);
    client_->close(kShutdownTimeout);
}

std::optional<Guard> init_error_reporting(ErrorReportingConfig config) {
    // A disabled configuration returns before its DSN is looked at, so a malformed one stops the
    // process only when reporting is enabled.
    if (!config.enabled || config.dsn.empty()) return std::nullopt;
    auto dsn = parse_dsn(config.dsn);
    if (!dsn) base::fatal("Invalid error-reporting DSN");
    ClientOptions options{*dsn, std::move(config.release), "client", environment(), kMaxBreadcrumbs, &before_send};
    auto client = Client::start(std::move(options));
    if (!client) base::fatal("Failed to start error reporting: " + client.error().message());
    (*client)->set_tag("service", std::move(config.service));
    (*client)->set_tag("timezone", platform::time_zone_name());
    // Published after the tags are set, so no event can go out without them, and before the fatal
    // observer is installed, which finds the client through this slot.
    current_slot().store(*client);
    log::set_breadcrumb_client(*client);
    base::set_fatal_observer(&report_fatal);
    return Guard(std::move(*client));
}

void capture_error(const base::Error& error) {
    auto client = current();
    if (!client) return;
    Event event;
    event.exceptions = exception_records(error);
    client->capture(std::move(event), thread_extra());
}

void capture_error_with_message(const base::Error& error, std::string_view message) {
    if (!current()) return;
    // The message travels as an extra value named "message", and the scope is popped right after
    // the capture so that later reports on this thread do not carry it.
    t_scopes.push_back({{"message", std::string(message)}});
    capture_error(error);
    t_scopes.pop_back();
}

void add_breadcrumb(std::string type, std::string message, log::BreadcrumbLevel level) {
    auto client = current();
    if (!client) return;
    client->add_breadcrumb(log::Breadcrumb{std::move(type), std::move(message), level, std::chrono::system_clock::now()});
}

bool is_active() { return current() != nullptr; }

std::vector<std::pair<std::string, std::string>> scope_tags() {
    auto client = current();
    if (!client) return {};
    return client->tags();
}

}  // namespace quenda::error_reporting

/*
 * Keeps the process-wide logging state: a level limit, target filters, one installable logger and
 * a list of further sinks. enabled() answers from the limit and the filters; write() hands a
 * record to the logger, then to each sink, without asking enabled() itself, so that check is the
 * caller's. The logger is reached through an atomic pointer, filters and sinks under a shared
 * mutex that their setters take exclusively.
 */
#include <quenda/log/log.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace quenda::log {
namespace {

struct State {
    std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LevelFilter::Info)};
    // These two flags mirror whether the lists below hold anything; they let enabled() and write()
    // skip `mutex` when there is nothing to walk.
    std::atomic<bool> has_filters{false};
    std::atomic<bool> has_sinks{false};
    // Set once and never cleared; the owning reference below keeps it alive.
    std::atomic<Sink*> logger{nullptr};
    std::mutex install_mutex;
    std::shared_ptr<Sink> logger_owner;
    std::shared_mutex mutex;
    std::vector<TargetFilter> filters;
    std::vector<std::shared_ptr<Sink>> sinks;
};

State& state() {
    // Never destroyed: threads that outlive main() may still log.
    static State* s = new State;
    return *s;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

void set_max_level(LevelFilter filter) { state().max_level.store(static_cast<std::uint8_t>(filter)); }
LevelFilter max_level() { return static_cast<LevelFilter>(state().max_level.load(std::memory_order_relaxed)); }

// Prefixes are compared as plain text: "net" matches "net::http" but also "network", and an empty
// prefix matches every target.
bool muted_by(const std::vector<TargetFilter>& filters, Level level, std::string_view target) {
    return std::ranges::any_of(filters, [&](const TargetFilter& f) {
        return target.starts_with(f.prefix) && passes(level, f.level);
    });
}

void set_target_filters(std::vector<TargetFilter> filters) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.filters = std::move(filters);
    s.has_filters.store(!s.filters.empty());
}

base::Status install_logger(std::shared_ptr<Sink> logger) {
    auto& s = state();
    std::lock_guard lock(s.install_mutex);
    if (s.logger_owner) return base::fail("a logger is already installed");
    s.logger_owner = std::move(logger);
    s.logger.store(s.logger_owner.get(), std::memory_order_release);
    return {};
}

void add_sink(std::shared_ptr<Sink> sink) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.sinks.push_back(std::move(sink));
    s.has_sinks.store(true);
}

// Erases every entry with this address, so one call undoes repeated adds. The exclusive lock waits
// for any write() or flush() still walking the list.
void remove_sink(const Sink* sink) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    std::erase_if(s.sinks, [sink](const auto& p) { return p.get() == sink; });
    s.has_sinks.store(!s.sinks.empty());
}

void clear_sinks() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.sinks.clear();
    s.has_sinks.store(false);
}

void flush() {
    auto& s = state();
    if (Sink* logger = s.logger.load(std::memory_order_acquire)) logger->flush();
    if (!s.has_sinks.load()) return;
    std::shared_lock lock(s.mutex);
    for (auto& sink : s.sinks) sink->flush();
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (static_cast<std::uint8_t>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
    if (!s.has_filters.load(std::memory_order_relaxed)) return true;
    std::shared_lock lock(s.mutex);
    return !muted_by(s.filters, level, target);
}

void write(Level level, std::string_view target, std::string_view message, const std::source_location& location) {
    auto& s = state();
    const Record record{level, target, message, location};
    if (Sink* logger = s.logger.load(std::memory_order_acquire)) logger->write(record);
    if (!s.has_sinks.load(std::memory_order_relaxed)) return;
    // Held while the sinks run, so a sink must not add or remove sinks or set filters from its
    // write(): it would wait on its own thread's lock.
    std::shared_lock lock(s.mutex);
    for (auto& sink : s.sinks) sink->write(record);
}

namespace detail {

void emit_formatted(Level level, std::string_view target, const std::source_location& location,
                    fmt::string_view format, fmt::format_args args) {
    // The record's message is a view into this buffer, so a sink that keeps the text past write()
    // has to copy it.
    fmt::memory_buffer buffer;
    fmt::vformat_to(std::back_inserter(buffer), format, args);
    write(level, target, std::string_view(buffer.data(), buffer.size()), location);
}

}  // namespace detail
}  // namespace quenda::log

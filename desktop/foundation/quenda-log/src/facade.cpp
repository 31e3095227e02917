#include <quenda/log/log.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace quenda::log {
namespace {

struct State {
    std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Info)};
    std::atomic<bool> has_filters{false};
    std::shared_mutex mutex;
    std::vector<TargetFilter> filters;
    std::vector<std::shared_ptr<Sink>> sinks;
};

State& state() {
    static State s;
    return s;
}

bool prefix_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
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

void set_max_level(Level level) { state().max_level.store(static_cast<std::uint8_t>(level)); }
Level max_level() { return static_cast<Level>(state().max_level.load(std::memory_order_relaxed)); }

void set_target_filters(std::vector<TargetFilter> filters) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.filters = std::move(filters);
    s.has_filters.store(!s.filters.empty());
}

void add_sink(std::shared_ptr<Sink> sink) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.sinks.push_back(std::move(sink));
}

void remove_sink(const Sink* sink) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    std::erase_if(s.sinks, [sink](const auto& p) { return p.get() == sink; });
}

void clear_sinks() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.sinks.clear();
}

void flush() {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    for (auto& sink : s.sinks) sink->flush();
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (static_cast<std::uint8_t>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
    if (!s.has_filters.load(std::memory_order_relaxed)) return true;
    std::shared_lock lock(s.mutex);
    const TargetFilter* best = nullptr;
    for (const auto& f : s.filters) {
        if (prefix_matches(target, f.prefix) && (!best || f.prefix.size() > best->prefix.size())) best = &f;
    }
    return !best || level <= best->max;
}

void write(Level level, std::string_view target, std::string_view message, const std::source_location& location) {
    auto& s = state();
    const Record record{level, target, message, location};
    std::shared_lock lock(s.mutex);
    for (auto& sink : s.sinks) sink->write(record);
}

}  // namespace quenda::log

#pragma once

// The logging facade of every process: five levels, one global maximum, target filters
// and a set of sinks. Formatting is lazy: arguments are formatted only when a record passes
// the level and target checks.

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quenda::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::source_location location;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

// The most verbose level that passes; records above it are dropped before formatting.
void set_max_level(Level level);
Level max_level();

// A target filter: records whose target starts with `prefix` (a whole module-path prefix)
// pass only up to `max`. The longest matching prefix decides.
struct TargetFilter {
    std::string prefix;
    Level max;
};
void set_target_filters(std::vector<TargetFilter> filters);

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink);
void clear_sinks();
void flush();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           const std::source_location& location = std::source_location::current());

}  // namespace quenda::log

#define QLOG(level, target, ...)                                                                     \
    do {                                                                                             \
        if (::quenda::log::enabled((level), (target))) {                                             \
            ::quenda::log::write((level), (target), ::fmt::format(__VA_ARGS__),                      \
                                 ::std::source_location::current());                                 \
        }                                                                                            \
    } while (false)

#define QLOG_ERROR(target, ...) QLOG(::quenda::log::Level::Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(::quenda::log::Level::Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG(::quenda::log::Level::Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(::quenda::log::Level::Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QLOG(::quenda::log::Level::Trace, target, __VA_ARGS__)

#pragma once

// The logging facade of every process: five levels, one global maximum, target filters,
// one installed logger and further sinks (test captures). Formatting is lazy: arguments
// are formatted only when a record passes the level and target checks, into a stack
// buffer, and a message without arguments is handed on as its constant text.
//
// Targets are module paths written out at the call site ("quenda::ipc::client",
// "quenda_log::logger::gc"); each source file keeps its own as a constant.

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// fmt's core would be enough here, but with it alone g++ 12 crashes compiling one of the
// coroutines that log (an internal compiler error in a unit-per-file build).
#include <fmt/format.h>

#include <quenda/base/error.hpp>

namespace quenda::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A level filter: off, or the most verbose level that passes.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr LevelFilter filter_of(Level level) { return static_cast<LevelFilter>(level); }

// A record passes a filter when its level number is at most the filter's number.
constexpr bool passes(Level level, LevelFilter filter) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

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
void set_max_level(LevelFilter filter);
inline void set_max_level(Level level) { set_max_level(filter_of(level)); }
LevelFilter max_level();

// A target filter mutes a target: a record whose target begins with `prefix` (a plain
// byte prefix, not a path-segment test) is dropped when its level is at `level` or more
// severe. Only the more verbose records of that target pass it. Every pair is applied.
struct TargetFilter {
    LevelFilter level;
    std::string prefix;
    friend bool operator==(const TargetFilter&, const TargetFilter&) = default;
};
bool muted_by(const std::vector<TargetFilter>& filters, Level level, std::string_view target);
void set_target_filters(std::vector<TargetFilter> filters);

// The process's logger: installed once and never removed. A second installation fails
// and leaves the first in place.
base::Status install_logger(std::shared_ptr<Sink> logger);

// Further sinks beside the logger (test captures).
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink);
void clear_sinks();
void flush();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           const std::source_location& location = std::source_location::current());

namespace detail {

// A constant message keeps its text; only doubled braces need the formatter.
inline bool needs_unescape(std::string_view text) { return text.find_first_of("{}") != std::string_view::npos; }

// Formats into a stack buffer and writes the record. The formatting engine is compiled
// once, in the library, not again in every file that logs: a call site only packs its
// arguments (the format string is still checked against them where it is written).
void emit_formatted(Level level, std::string_view target, const std::source_location& location,
                    fmt::string_view format, fmt::format_args args);

template <class... Args>
void emit(Level level, std::string_view target, const std::source_location& location,
          fmt::format_string<Args...> format, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
        const fmt::string_view view = format;
        const std::string_view text(view.data(), view.size());
        if (!needs_unescape(text)) {
            write(level, target, text, location);
            return;
        }
    }
    emit_formatted(level, target, location, format, fmt::make_format_args(args...));
}

}  // namespace detail
}  // namespace quenda::log

#define QLOG(level, target, ...)                                                                     \
    do {                                                                                             \
        if (::quenda::log::enabled((level), (target))) {                                             \
            ::quenda::log::detail::emit((level), (target), ::std::source_location::current(),        \
                                        __VA_ARGS__);                                                \
        }                                                                                            \
    } while (false)

#define QLOG_ERROR(target, ...) QLOG(::quenda::log::Level::Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(::quenda::log::Level::Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG(::quenda::log::Level::Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(::quenda::log::Level::Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QLOG(::quenda::log::Level::Trace, target, __VA_ARGS__)

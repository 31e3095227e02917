#include "logging.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>

namespace quenda::logging {
namespace {

constexpr const char* kPanicTarget = "panic";

std::string current_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
    return name;
}

std::string capture_backtrace() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::string out = "stack backtrace:";
    char** symbols = ::backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i) {
        out += fmt::format("\n  {:>2}: {}", i, symbols ? symbols[i] : "?");
    }
    std::free(symbols);
    return out;
}

}  // namespace

std::vector<log::TargetFilter> muted_targets() {
    constexpr auto kDebug = log::LevelFilter::Debug;
    return {
        {kDebug, "quenda_gpu::core"},    // GPU abstraction layer: core
        {kDebug, "quenda_gpu::hal"},     // GPU abstraction layer: hardware layer
        {kDebug, "quenda_gpu::shader"},  // shader translator
        {kDebug, "sqlite3"},             // the SQL database driver's own log
        {kDebug, "quenda_inference"},    // inference engine of the noise-cancelling filter
        {kDebug, "quenda_whisper"},
        {kDebug, "quenda_transcribe"},
        {kDebug, "onnxruntime"},         // the ONNX Runtime binding of voice-activity detection
    };
}

log::LoggerConfig logger_config(const LoggingOptions& options, execution_scope::ExecutionScope scope) {
    log::LoggerConfig config;
    config.level = scope == execution_scope::ExecutionScope::Dev ? log::LevelFilter::Debug : log::LevelFilter::Info;
    config.name = options.name;
    config.target_filters = muted_targets();
    config.log_dir = options.log_directory;
    config.keep = 5;
    config.breadcrumbs = options.breadcrumbs;
    if (options.terminal_errors_only) config.terminal_level = log::LevelFilter::Error;
    return config;
}

std::string fatal_record_text(std::string_view thread_name, std::string_view message, const std::source_location& where,
                              std::string_view backtrace) {
    return fmt::format("thread '{}' panicked at '{}': {}:{}\n{}", thread_name, message, where.file_name(), where.line(),
                       backtrace);
}

void init_logging(const LoggingOptions& options) {
    const auto scope = execution_scope::execution_scope();
    // A terminal that went away must not end the process: writes to it fail and are dropped.
    ::signal(SIGPIPE, SIG_IGN);
    auto config = logger_config(options, scope);
    const auto started = options.master ? log::Logger::init_master(std::move(config))
                                        : log::Logger::init_slave(std::move(config));
    if (!started) {
        base::fatal(std::string(options.master ? "Failed to initialize master logger: "
                                               : "Failed to initialize slave logger: ") +
                    started.error().detailed());
    }
    base::set_fatal_hook([](std::string_view message, const std::source_location& where) {
        QLOG_ERROR(kPanicTarget, "{}", fatal_record_text(current_thread_name(), message, where, capture_backtrace()));
        log::flush();
    });
}

}  // namespace quenda::logging

/*
 * Builds the process's logger from its configuration and passes records on to its outputs. A
 * master makes the session id, puts it in the environment and creates the session folder; a slave
 * goes straight to the common install step and finds the id in the environment it inherited. That
 * step builds the outputs, registers the logger and then sets the target filters. Without a
 * session id or a log directory there is no file output, but the terminal output is still made.
 */
#include <quenda/log/breadcrumb.hpp>
#include <quenda/log/file_output.hpp>
#include <quenda/log/gc.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/log/session.hpp>
#include <quenda/log/session_folder.hpp>
#include <quenda/log/terminal.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <quenda/base/json_escape.hpp>

namespace quenda::log {
namespace {

constexpr const char* kLoggerTarget = "quenda_log::logger";

}  // namespace

std::vector<std::unique_ptr<LogOutput>> Logger::build_outputs(const LoggerConfig& config) {
    std::vector<std::unique_ptr<LogOutput>> outputs;
    auto terminal = std::make_unique<TerminalOutput>(config.terminal_level.value_or(config.level), config.name);

    if (const char* session = std::getenv(kLogSessionEnv)) {
        if (!is_session_id_text(session)) {
            // Only a plain number can name a folder inside the log directory; anything else
            // is treated as absent rather than followed somewhere else.
            terminal->log(Record{Level::Warn, kLoggerTarget,
                                 fmt::format("Ignoring invalid log session id in {}: {}", kLogSessionEnv,
                                             base::json_quote(session)),
                                 std::source_location::current()});
        } else if (config.log_dir) {
            // By here the id is digits only, so joining it to the log directory cannot lead out of
            // it.
            auto file = FileOutput::create(session_directory(*config.log_dir, session), config.name, config.level);
            if (file) {
                outputs.push_back(std::move(*file));
            } else {
                // Written straight to stderr, as no logger is installed yet while its outputs are
                // being built; logging goes on without the file.
                const std::string line = "Failed to initialize logger file output: " + file.error().message() + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
            }
        }
    }
    // The terminal goes in front of a file output added above, so it gets each record first.
    outputs.insert(outputs.begin(), std::move(terminal));
    if (config.breadcrumbs) outputs.push_back(std::make_unique<BreadcrumbLogger>(LevelFilter::Info));
    return outputs;
}

base::Status Logger::install(LoggerConfig config) {
    // First, so that records above the level are not even formed, also if this fails.
    set_max_level(config.level);
    auto outputs = build_outputs(config);
    auto logger = std::make_shared<Logger>(config, std::move(outputs));
    if (auto installed = install_logger(logger); !installed) return installed;
    set_target_filters(config.target_filters);
    return {};
}

base::Status Logger::init_slave(LoggerConfig config) { return install(std::move(config)); }

base::Status Logger::init_master(LoggerConfig config) {
    const std::string id = make_session_id(std::chrono::system_clock::now());
    // Every process started from now on inherits the session; so does this one's file output.
    ::setenv(kLogSessionEnv, id.c_str(), 1);
    // Kept until the logger is installed: a line logged now would miss the outputs built below.
    std::vector<std::string> moved_aside;
    if (config.log_dir) {
        auto made = make_session_folder(*config.log_dir, id);
        if (!made) return base::fail(made.error());
        moved_aside = std::move(*made);
    }
    // Copied out because the move into install leaves config without dependable values, and both
    // are needed afterwards.
    const auto log_dir = config.log_dir;
    const auto keep = config.keep;
    if (auto installed = install(std::move(config)); !installed) return installed;
    for (const auto& line : moved_aside) QLOG_ERROR(kLoggerTarget, "{}", line);
    if (log_dir) spawn_log_gc(*log_dir, keep);
    return {};
}

void Logger::log(const Record& record) {
    if (!passes(record.level, config_.level)) return;
    // Level first, then the muted targets; a record dropped by either reaches no output.
    if (muted_by(config_.target_filters, record.level, record.target)) return;
    for (const auto& output : outputs_) output->log(record);
}

void Logger::flush() {
    for (const auto& output : outputs_) output->flush();
}

}  // namespace quenda::log

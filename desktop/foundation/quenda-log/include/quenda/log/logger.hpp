#pragma once

// The program's logger behind the facade. The main process starts it as the master: it
// opens a new session, hands the session id to its future children through
// QUENDA_LOG_SESSION_ID and starts the removal of old sessions. Every other process
// starts it as a slave, joining the session named in its environment, if any. Records
// that pass go to the terminal, to the process's file in the session, and to the
// error-reporting breadcrumbs.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/output.hpp>

namespace quenda::log {

struct LoggerConfig {
    LevelFilter level = LevelFilter::Info;
    std::string name;
    std::vector<TargetFilter> target_filters;
    std::optional<std::filesystem::path> log_dir;
    std::size_t keep = 5;
    bool breadcrumbs = false;
    // The terminal's own level when it is stricter than the process's (a role whose standard
    // output carries a document shows only its errors there).
    std::optional<LevelFilter> terminal_level;
};

class Logger final : public Sink {
public:
    Logger(LoggerConfig config, std::vector<std::unique_ptr<LogOutput>> outputs)
        : config_(std::move(config)), outputs_(std::move(outputs)) {}

    // Master start, main process only: a new session id in the environment, the session
    // directory created, the logger installed, then one pass of removal of old sessions.
    static base::Status init_master(LoggerConfig config);
    // Exactly install().
    static base::Status init_slave(LoggerConfig config);
    // Sets the facade's maximum level and target filters, builds the outputs and installs
    // the logger; fails when the process already has one.
    static base::Status install(LoggerConfig config);

    // The outputs a configuration asks for, in order: terminal, file (when the environment
    // names a session and there is a log directory), breadcrumbs.
    static std::vector<std::unique_ptr<LogOutput>> build_outputs(const LoggerConfig& config);

    // Whether the level passes the process's level; the target filters are not consulted.
    bool enabled(Level level) const { return passes(level, config_.level); }
    // Hands the record to every output, unless its level is above the process's level or a
    // target filter mutes it.
    void log(const Record& record);
    void write(const Record& record) override { log(record); }
    void flush() override;

    const LoggerConfig& config() const { return config_; }
    const std::vector<std::unique_ptr<LogOutput>>& outputs() const { return outputs_; }

private:
    LoggerConfig config_;
    std::vector<std::unique_ptr<LogOutput>> outputs_;
};

}  // namespace quenda::log

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenda::cli {

struct Main {
    std::optional<std::string> ui;
    std::optional<std::string> template_;
    std::optional<std::string> tool;
    bool recorder = false;
    bool preview_first_take = false;
    bool create_if_not_exist = false;
    std::optional<std::string> target;
    friend bool operator==(const Main&, const Main&) = default;
};

struct Service {
    std::string service;
    std::string ipc;
    bool enable_gpu = false;
    friend bool operator==(const Service&, const Service&) = default;
};

struct Log {
    std::optional<std::string> session;
    bool list = false;
    bool watch = false;
    std::optional<std::string> override_log_path;
    friend bool operator==(const Log&, const Log&) = default;
};

struct DumpBuildInfo {
    friend bool operator==(const DumpBuildInfo&, const DumpBuildInfo&) = default;
};

struct ScreenOverlay {
    std::string target;
    std::string target_id;
    std::optional<std::int32_t> region_x;
    std::optional<std::int32_t> region_y;
    std::optional<std::int32_t> region_width;
    std::optional<std::int32_t> region_height;
    friend bool operator==(const ScreenOverlay&, const ScreenOverlay&) = default;
};

struct ScreenPicker {
    std::string mode;
    friend bool operator==(const ScreenPicker&, const ScreenPicker&) = default;
};

using CliCommand = std::variant<Main, Service, Log, DumpBuildInfo, ScreenOverlay, ScreenPicker>;

struct Cli {
    CliCommand command;
    friend bool operator==(const Cli&, const Cli&) = default;
};

// How a parse that did not produce a Cli ends the process.
struct ParseExit {
    int status = 0;       // 0 after help, 2 for a usage error
    std::string out;      // text for standard output
    std::string err;      // text for standard error
};

struct ParseOutcome {
    std::variant<Cli, ParseExit> result;
    bool injected_main = false;  // the first pass failed and "main" was inserted
};

// One pass over the arguments (program path first).
std::variant<Cli, ParseExit> parse_once(const std::vector<std::string>& args);

// Both passes: the arguments as given, then with "main" inserted after the program path.
ParseOutcome parse_with_fallback(const std::vector<std::string>& args);

// The process's command line: prints "Injecting 'main' subcommand" when falling back, and
// ends the process with the parser's report (status 0 for help, 2 for usage errors).
Cli parse_command_line(int argc, char** argv);

}  // namespace quenda::cli

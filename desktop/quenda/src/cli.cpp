#include "cli.hpp"
#include "util/version.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <CLI/CLI.hpp>

#include <quenda/base/parse_int.hpp>
#include <quenda/base/utf8.hpp>

namespace quenda::cli {
namespace {

// Region values are whole signed 32-bit numbers; anything else fails the parse.
const CLI::Validator kInt32 = CLI::Validator(
    [](std::string& value) -> std::string {
        if (auto parsed = base::parse_int<std::int32_t>(value); !parsed) return parsed.error().message();
        return {};
    },
    "INT32");

std::optional<std::string> optional_value(const CLI::Option* opt, const std::string& value) {
    if (opt->count() == 0) return std::nullopt;
    return value;
}

}  // namespace

std::variant<Cli, ParseExit> parse_once(const std::vector<std::string>& args) {
    const std::string program =
        args.empty() ? std::string("quenda") : std::filesystem::path(args.front()).filename().string();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!base::is_valid_utf8(args[i])) {
            return ParseExit{2, "", "error: argument " + std::to_string(i) + " is not valid Unicode\n"};
        }
    }

    CLI::App app("", program);
    app.set_version_flag("-V,--version", util::kVersion);
    app.require_subcommand(1);

    std::string ui, template_value, tool, target;
    bool recorder = false, preview_first_take = false, create_if_not_exist = false;
    auto* main_cmd = app.add_subcommand("main");
    auto* ui_opt = main_cmd->add_option("-u,--ui", ui, "Target ui to run, could be 'bundled' or 'dev'")->type_name("UI");
    auto* template_opt = main_cmd->add_option(
        "--template", template_value,
        "If `project_path` is provided but it doesn't point to an existing project, create a new project starting "
        "from the given template")->type_name("TEMPLATE");
    auto* tool_opt = main_cmd->add_option("--tool", tool,
                                          "Which tool to focus on when starting Quenda on a new project page")
                         ->type_name("TOOL");
    main_cmd->add_flag("--recorder", recorder, "Open the recorder when starting Quenda");
    main_cmd->add_flag("--preview-first-take", preview_first_take,
                       "When specified, Quenda will try to open the preview dialog for the first available take");
    main_cmd->add_flag("--create-if-not-exist", create_if_not_exist,
                       "When specified, Quenda will try to create the project if it doesn't exist");
    auto* target_opt = main_cmd->add_option(
        "target", target,
        "If provided, the path to the project (directory) to open (or to save to) or a deep link to open")
                           ->type_name("TARGET");

    Service service;
    auto* service_cmd = app.add_subcommand("service");
    service_cmd->add_option("--service", service.service, "Service to run")->type_name("SERVICE")->required();
    service_cmd->add_option("--ipc", service.ipc, "IPC address to connect to")->type_name("IPC")->required();
    service_cmd->add_flag("--enable-gpu", service.enable_gpu, "Enable GPU-based acceleration");

    std::string session, override_log_path;
    Log log;
    auto* log_cmd = app.add_subcommand("log");
    auto* session_opt = log_cmd->add_option("-s,--session", session,
                                            "If provided, open the log for the given session (eg. 123456789)")
                            ->type_name("SESSION");
    log_cmd->add_flag("-l,--list", log.list, "List all available sessions");
    log_cmd->add_flag("-w,--watch", log.watch, "Watch for new sessions, switching to the new one when available");
    auto* override_opt = log_cmd->add_option("--override-log-path", override_log_path,
                                             "If provided, the path to the log directory to open")
                             ->type_name("OVERRIDE_LOG_PATH");

    auto* build_info_cmd = app.add_subcommand("dump-build-info");

    ScreenOverlay overlay;
    std::string region[4];
    auto* overlay_cmd = app.add_subcommand("screen-overlay", "Launches the screen overlay for the given target");
    overlay_cmd->add_option("--target", overlay.target, "Target to overlay: 'screen' or 'window'")
        ->type_name("TARGET")
        ->required();
    overlay_cmd
        ->add_option("--target-id", overlay.target_id,
                     "ID of the target to overlay: - 'screen': the UUID of the display - 'window': the window ID "
                     "(eg. 158010)")
        ->type_name("TARGET_ID")
        ->required();
    CLI::Option* region_opts[4] = {
        overlay_cmd->add_option("--region-x", region[0], "Region to overlay: x, y, width, height")
            ->type_name("REGION_X")
            ->check(kInt32),
        overlay_cmd->add_option("--region-y", region[1])->type_name("REGION_Y")->check(kInt32),
        overlay_cmd->add_option("--region-width", region[2])->type_name("REGION_WIDTH")->check(kInt32),
        overlay_cmd->add_option("--region-height", region[3])->type_name("REGION_HEIGHT")->check(kInt32),
    };

    ScreenPicker picker;
    auto* picker_cmd = app.add_subcommand("screen-picker");
    picker_cmd->add_option("--mode", picker.mode, "Mode for the picker to use: 'region', 'window', 'screen'")
        ->type_name("MODE")
        ->required();

    // CLI11 takes the arguments in reverse order, without the program path.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) reversed.pop_back();
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        app.exit(e, out, err);
        const bool help = dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr ||
                          dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr ||
                          dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr;
        return ParseExit{help ? 0 : 2, out.str(), err.str()};
    }

    if (main_cmd->parsed()) {
        return Cli{Main{optional_value(ui_opt, ui), optional_value(template_opt, template_value),
                        optional_value(tool_opt, tool), recorder, preview_first_take, create_if_not_exist,
                        optional_value(target_opt, target)}};
    }
    if (service_cmd->parsed()) return Cli{service};
    if (log_cmd->parsed()) {
        log.session = optional_value(session_opt, session);
        log.override_log_path = optional_value(override_opt, override_log_path);
        return Cli{log};
    }
    if (build_info_cmd->parsed()) return Cli{DumpBuildInfo{}};
    if (overlay_cmd->parsed()) {
        std::optional<std::int32_t>* fields[4] = {&overlay.region_x, &overlay.region_y, &overlay.region_width,
                                                  &overlay.region_height};
        for (int i = 0; i < 4; ++i) {
            if (region_opts[i]->count() > 0) *fields[i] = *base::parse_int<std::int32_t>(region[i]);
        }
        return Cli{overlay};
    }
    if (picker_cmd->parsed()) return Cli{picker};
    return ParseExit{2, "", "A subcommand is required but one was not provided.\n"};
}

ParseOutcome parse_with_fallback(const std::vector<std::string>& args) {
    auto first = parse_once(args);
    if (std::holds_alternative<Cli>(first)) return {std::move(first), false};
    std::vector<std::string> with_main;
    with_main.reserve(args.size() + 1);
    with_main.push_back(args.empty() ? std::string("quenda") : args.front());
    with_main.emplace_back("main");
    if (!args.empty()) with_main.insert(with_main.end(), args.begin() + 1, args.end());
    return {parse_once(with_main), true};
}

Cli parse_command_line(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto first = parse_once(args);
    if (auto* cli = std::get_if<Cli>(&first)) return std::move(*cli);
    std::fputs("Injecting 'main' subcommand\n", stdout);
    std::fflush(stdout);
    auto outcome = parse_with_fallback(args);
    if (auto* cli = std::get_if<Cli>(&outcome.result)) return std::move(*cli);
    const auto& exit = std::get<ParseExit>(outcome.result);
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit.status);
}

}  // namespace quenda::cli

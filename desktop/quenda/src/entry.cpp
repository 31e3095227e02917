#include "entry.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>
#include <quenda/base/parse_int.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/platform/spawner.hpp>
#include <quenda/screen_picker/picker.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

#include "endpoints.hpp"
#include "logging.hpp"
#include "process/dump_build_info.hpp"
#include "process/log/log_process.hpp"
#include "process/main/main_process.hpp"
#include "process/service/service_process.hpp"
#include "util/paths.hpp"
#include "util/version.hpp"

namespace quenda::entry {
namespace {

constexpr const char* kTarget = "quenda";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Window ids: an optional "+" and decimal digits, at most 4294967295; anything else is 0.
std::uint32_t window_id(std::string_view text) {
    if (text.starts_with('-')) return 0;
    auto parsed = base::parse_int<std::uint32_t>(text);
    return parsed ? *parsed : 0;
}

}  // namespace

std::string process_name(const cli::CliCommand& command) {
    return std::visit(Overloaded{
                          [](const cli::Main&) { return std::string("main"); },
                          [](const cli::Service& s) { return s.service; },
                          [](const cli::Log&) { return std::string("log"); },
                          [](const cli::DumpBuildInfo&) { return std::string("dump-build-info"); },
                          [](const cli::ScreenOverlay&) { return std::string("screen-overlay"); },
                          [](const cli::ScreenPicker&) { return std::string("screen-picker"); },
                      },
                      command);
}

bool is_deep_link(std::string_view target) {
    return target.starts_with("quenda://") || target.starts_with("quenda-dev://");
}

base::Result<MainArgs> read_main_args(const cli::Main& main) {
    MainArgs args;
    if (main.target) {
        if (is_deep_link(*main.target)) args.deep_link = main.target;
        else args.project_path = main.target;
    }
    if (main.ui) {
        if (*main.ui == "dev") args.dev_ui = true;
        else if (*main.ui != "bundled") return base::fail("Invalid ui target");
    }
    args.template_ = main.template_;
    args.tool = main.tool;
    args.recorder = main.recorder;
    args.preview_first_take = main.preview_first_take;
    args.create_if_not_exist = main.create_if_not_exist;
    return args;
}

base::Result<ScreenOverlayTarget> read_screen_overlay_target(const cli::ScreenOverlay& overlay) {
    std::optional<ScreenOverlayRegion> region;
    if (overlay.region_x && overlay.region_y && overlay.region_width && overlay.region_height) {
        region = ScreenOverlayRegion{*overlay.region_x, *overlay.region_y, *overlay.region_width, *overlay.region_height};
    }
    if (overlay.target == "screen") return ScreenOverlayTarget{ScreenOverlayTarget::Screen{overlay.target_id, region}};
    if (overlay.target == "window") {
        return ScreenOverlayTarget{ScreenOverlayTarget::Window{window_id(overlay.target_id), region}};
    }
    return base::fail("Invalid target: " + overlay.target);
}

namespace {

// The picker's one line: the selection, "Canceled", or the error's own message.
std::string screen_picker_line(const screen_picker::PickerOutcome& outcome) {
    store::ScreenPickerResult result{store::ScreenPickerResult::Canceled{}};
    if (!outcome) result = store::ScreenPickerResult(outcome.error().message());
    else if (*outcome) result = store::ScreenPickerResult(**outcome);
    return json::to_text(result) + "\n";
}

int run_screen_picker_role(const std::string& mode_word) {
    const auto mode = screen_picker::mode_from_word(mode_word);
    if (!mode) base::fatal("Invalid mode: " + mode_word);
    const auto outcome = screen_picker::run_screen_picker(*mode);
    const std::string line = screen_picker_line(outcome);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        base::fatal("Failed to serialize screen picker result");
    return outcome ? 0 : 1;
}

}  // namespace

int run(int argc, char** argv) {
    const cli::Cli cli = cli::parse_command_line(argc, argv);
    // The main process's children are started by a process that holds none of its files: forked
    // first, before any file or thread of the main is.
    if (std::holds_alternative<cli::Main>(cli.command)) (void)platform::start_spawner();
    const std::string name = process_name(cli.command);

    std::vector<std::string> folder_errors;
    auto log_dir = util::paths::log_directory_before_logging(folder_errors);
    if (!log_dir) base::fatal("Failed to obtain log directory: " + log_dir.error().detailed());

    // The logging set-up reads the scope first; an invalid one ends the process there.
    logging::init_logging({name, *log_dir, std::holds_alternative<cli::Main>(cli.command), true,
                           std::holds_alternative<cli::ScreenPicker>(cli.command)});
    for (const std::string& line : folder_errors) QLOG_ERROR(util::paths::kLogTarget, "{}", line);
    const auto scope = execution_scope::execution_scope();
    // Kept until the role's work has returned; its release sends the reports still queued.
    auto reporting_guard = error_reporting::init_error_reporting({
        .release = util::kVersion,
        .service = name,
        .enabled = scope != execution_scope::ExecutionScope::Dev,
        .dsn = endpoints::error_reporting_dsn(),
    });

    int status = 0;
    std::visit(Overloaded{
                   [&](const cli::Main& main) {
                       QLOG_INFO(kTarget, "Using execution scope: {}", execution_scope::to_text(scope));
                       auto args = read_main_args(main);
                       if (!args) base::fatal(args.error().message());
                       status = process::main::run_main_process(std::move(*args));
                   },
                   [&](const cli::Service& service) {
                       const bool success = process::service::run_service_process(
                           service.service, service.ipc, service.enable_gpu, process::service::product_services());
                       if (!success) status = 1;
                   },
                   [&](const cli::Log& args) { process::log::run_log_process(args); },
                   [&](const cli::DumpBuildInfo&) { process::dump_build_info::run_dump_build_info(); },
                   [&](const cli::ScreenOverlay& overlay) {
                       // The overlay window itself has no counterpart yet: the target is only checked.
                       auto target = read_screen_overlay_target(overlay);
                       if (!target) base::fatal(target.error().message());
                   },
                   [&](const cli::ScreenPicker& picker) { status = run_screen_picker_role(picker.mode); },
               },
               cli.command);
    reporting_guard.reset();
    log::flush();
    return status;
}

}  // namespace quenda::entry

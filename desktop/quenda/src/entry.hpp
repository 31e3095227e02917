#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <quenda/base/error.hpp>

#include "cli.hpp"

namespace quenda::entry {

// What the main process is started with.
struct MainArgs {
    std::optional<std::string> template_;
    std::optional<std::string> project_path;
    std::optional<std::string> deep_link;
    std::optional<std::string> tool;
    bool dev_ui = false;
    bool recorder = false;
    bool preview_first_take = false;
    bool create_if_not_exist = false;
    friend bool operator==(const MainArgs&, const MainArgs&) = default;
};

struct ScreenOverlayRegion {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ScreenOverlayRegion&, const ScreenOverlayRegion&) = default;
};

struct ScreenOverlayTarget {
    struct Screen {
        std::string id;
        std::optional<ScreenOverlayRegion> region;
        friend bool operator==(const Screen&, const Screen&) = default;
    };
    struct Window {
        std::uint32_t id = 0;
        std::optional<ScreenOverlayRegion> region;
        friend bool operator==(const Window&, const Window&) = default;
    };
    std::variant<Screen, Window> value;
    friend bool operator==(const ScreenOverlayTarget&, const ScreenOverlayTarget&) = default;
};

// The logger's name for a role.
std::string process_name(const cli::CliCommand& command);

// "quenda://" and "quenda-dev://", byte for byte.
bool is_deep_link(std::string_view target);

// Fails with "Invalid ui target".
base::Result<MainArgs> read_main_args(const cli::Main& main);

// Fails with "Invalid target: " + the target.
base::Result<ScreenOverlayTarget> read_screen_overlay_target(const cli::ScreenOverlay& overlay);

// The whole process: parse, set up, dispatch. Returns the exit status.
int run(int argc, char** argv);

}  // namespace quenda::entry

#pragma once

// The page's side of the native bridge (window.quenda) as each window's web view runs it
// before the page's own scripts, and the texts the native side evaluates in the page.

#include <quenda/base/error.hpp>
#include <quenda/json/value.hpp>
#include <quenda/window/requests.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quenda::window {

// The bridge with its values, replaced in this order: "###PLATFORM###" (this system's
// name), "###ARCH###" (the machine's), "###VERSION###", "###INITIAL_THEME###" ("dark" or
// "light"), "###EXECUTION_SCOPE###", then "###ROOT###" only when a root is given. The values
// stand inside the script's string literals, escaped as such.
[[nodiscard]] std::string initialization_script(bool dark, const std::optional<std::string>& root,
                                                std::string_view version);

// "linux"; the machine's name as the kernel gives it ("x86_64", "aarch64").
[[nodiscard]] std::string_view platform_name();
[[nodiscard]] std::string arch_name();

// "window.quenda.ipc.forward(" + the compact JSON (keys in order, non-finite numbers null) + ")".
[[nodiscard]] std::string ipc_forward_script(const json::Value& message);
// "window.quenda.fullscreen.updateFullscreenStatus(true)" or "(false)".
[[nodiscard]] std::string fullscreen_script(bool fullscreen);
// "document.body.classList.add('dark');" or "...remove('dark');".
[[nodiscard]] std::string_view theme_script(bool dark);
// The page's file drag call for an event in a client area of the given physical size: the
// position as ratios of the size (0 where the size is 0), the paths as a JSON array of
// strings; a path that is not UTF-8 fails with "path contains invalid UTF-8 characters".
[[nodiscard]] base::Result<std::string> drag_event_script(const DragDropEvent& event, std::uint32_t width,
                                                          std::uint32_t height);

}  // namespace quenda::window

#pragma once

// Where the user interface comes from: the "ui" folder in "resources" beside the executable,
// or the development server on this machine.

#include <quenda/base/error.hpp>
#include <quenda/window/requests.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quenda::process::main {

inline constexpr std::string_view kDevServerUrl = "http://localhost:34256/";

enum class UiTarget : std::uint8_t { Bundled, Dev };

constexpr UiTarget ui_target_of(bool dev_ui) { return dev_ui ? UiTarget::Dev : UiTarget::Bundled; }

// Resolved anew at every call: the executable may have moved.
base::Result<window::WindowContent> webview_source(UiTarget target);

// "Bundled (Ok(App(\"/opt/quenda/resources/ui\")))", "Dev (Ok(Url(\"http://localhost:34256/\")))";
// a failed resolution shows as Err inside the text.
std::string to_text(UiTarget target);

}  // namespace quenda::process::main

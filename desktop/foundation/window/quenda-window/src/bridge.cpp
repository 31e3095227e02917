/*
 * Builds the JavaScript that the native side runs in its pages: the bridge script with its
 * placeholders filled in, and short calls that pass messages, fullscreen, theme and file drag
 * changes to `window.quenda` or the document. These functions return text and evaluate nothing
 * themselves. Values of open content go in as JSON or as escaped string contents, so they cannot
 * break the script around them.
 */
#include <quenda/window/bridge.hpp>

#include <quenda/base/number_format.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/json/json.hpp>

#include "bridge_js.hpp"

#include <sys/utsname.h>

#include <cmath>

namespace quenda::window {

namespace {

// The length comes from the array's size, so the script needs no terminating zero.
std::string_view bridge_template() {
    return {reinterpret_cast<const char*>(native::kBridgeScript), sizeof native::kBridgeScript};
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // cannot cause an endless loop.
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// The value as the inside of a double-quoted string literal, so that no value can end the
// literal it stands in.
std::string literal_text(std::string_view value) {
    // JSON escapes quotes, backslashes and control characters: a"b is written as "a\"b", and
    // cutting the outer quotes leaves a\"b.
    std::string quoted = json::to_text(json::Value(value));
    return quoted.substr(1, quoted.size() - 2);
}

// A zero width or height gives "0", which keeps infinity and NaN out of the script.
std::string ratio(double part, std::uint32_t whole) {
    if (whole == 0) return "0";
    return base::format_plain_shortest(part / whole);
}

// One path that is not valid UTF-8 fails the whole list, as JSON text cannot carry its bytes.
base::Result<std::string> files_of(const std::vector<std::filesystem::path>& paths) {
    json::Value::Array files;
    files.reserve(paths.size());
    for (const auto& path : paths) {
        if (!base::is_valid_utf8(path.native())) return base::fail("path contains invalid UTF-8 characters");
        files.emplace_back(path.native());
    }
    return json::to_text(json::Value(std::move(files)));
}

}  // namespace

std::string_view platform_name() { return "linux"; }

// The machine name the running kernel reports, such as x86_64.
std::string arch_name() {
    utsname name{};
    if (::uname(&name) != 0) return "unknown";
    return name.machine;
}

std::string initialization_script(bool dark, const std::optional<std::string>& root, std::string_view version) {
    std::string script(bridge_template());
    replace_all(script, "###PLATFORM###", literal_text(platform_name()));
    replace_all(script, "###ARCH###", literal_text(arch_name()));
    replace_all(script, "###VERSION###", literal_text(version));
    replace_all(script, "###INITIAL_THEME###", dark ? "dark" : "light");
    replace_all(script, "###EXECUTION_SCOPE###",
                literal_text(execution_scope::to_text(execution_scope::execution_scope())));
    // Without a root its placeholder is left standing in the script.
    if (root) replace_all(script, "###ROOT###", literal_text(*root));
    return script;
}

std::string ipc_forward_script(const json::Value& message) {
    std::string script = "window.quenda.ipc.forward(";
    json::write_text(message, script);
    script += ")";
    return script;
}

std::string fullscreen_script(bool fullscreen) {
    return std::string("window.quenda.fullscreen.updateFullscreenStatus(") + (fullscreen ? "true" : "false") + ")";
}

// Needs `document.body` to exist when it runs; WebView::evaluate holds scripts back until the
// first page has loaded.
std::string_view theme_script(bool dark) {
    return dark ? "document.body.classList.add('dark');" : "document.body.classList.remove('dark');";
}

// Positions are sent as fractions of the given size: a drag over (50, 30) in 200 by 100 gives
// onDragOver(0.25, 0.3). An event that is not an enter, over or drop is sent as a leave.
base::Result<std::string> drag_event_script(const DragDropEvent& event, std::uint32_t width, std::uint32_t height) {
    const auto position = [&](std::int32_t x, std::int32_t y) { return ratio(x, width) + ", " + ratio(y, height); };
    if (const auto* enter = std::get_if<DragDropEvent::Enter>(&event.value)) {
        auto files = files_of(enter->paths);
        if (!files) return std::unexpected(std::move(files.error()));
        return "window.quenda.fileDragDrop.onDragEnter(" + position(enter->x, enter->y) + ", " + *files + ")";
    }
    if (const auto* over = std::get_if<DragDropEvent::Over>(&event.value))
        return "window.quenda.fileDragDrop.onDragOver(" + position(over->x, over->y) + ")";
    if (const auto* drop = std::get_if<DragDropEvent::Drop>(&event.value)) {
        auto files = files_of(drop->paths);
        if (!files) return std::unexpected(std::move(files.error()));
        return "window.quenda.fileDragDrop.onDrop(" + position(drop->x, drop->y) + ", " + *files + ")";
    }
    return std::string("window.quenda.fileDragDrop.onDragLeave()");
}

}  // namespace quenda::window

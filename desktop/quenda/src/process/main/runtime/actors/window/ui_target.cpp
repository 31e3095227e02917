/*
 * Picks the content a window loads, a fixed URL for the development target or a folder next to the
 * executable for the bundled one, and renders that choice as text.
 */
#include "process/main/runtime/actors/window/ui_target.hpp"

#include <quenda/platform/process.hpp>

namespace quenda::process::main {
namespace {

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

base::Result<window::WindowContent> webview_source(UiTarget target) {
    if (target == UiTarget::Dev) return window::WindowContent{window::WindowContent::Url{std::string(kDevServerUrl)}};
    auto executable = platform::current_executable();
    if (!executable) return std::unexpected(std::move(executable.error()));
    // A root path is its own parent, so the comparison catches a path that has a parent but no
    // folder above it.
    if (!executable->has_parent_path() || executable->parent_path() == *executable)
        return base::fail("Failed to get parent directory");
    return window::WindowContent{window::WindowContent::UiDirectory{executable->parent_path() / "resources" / "ui"}};
}

std::string to_text(UiTarget target) {
    std::string text = target == UiTarget::Dev ? "Dev (" : "Bundled (";
    auto source = webview_source(target);
    // Two parentheses close Err and the target; the Ok forms need a third for Url or App.
    if (!source) return text + "Err(\"" + escaped(source.error().message()) + "\"))";
    if (const auto* url = std::get_if<window::WindowContent::Url>(&source->value))
        return text + "Ok(Url(\"" + escaped(url->url) + "\")))";
    const auto& app = std::get<window::WindowContent::UiDirectory>(source->value);
    return text + "Ok(App(\"" + escaped(app.path.string()) + "\")))";
}

}  // namespace quenda::process::main

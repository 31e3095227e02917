/*
 * Translates one posted page message into a request the window manager can take, keeping no state
 * between calls. The reader parses the text first, then branches on what it holds: a control
 * request goes through the per-alternative mapping, which stamps it with the window id given by
 * the caller, and a command is turned into a value without that id.
 */
#include "process/main/page_requests.hpp"

#include <utility>
#include <vector>

namespace quenda::process::main {
namespace wm = quenda::window;

namespace {

// Merges the lambdas' call operators into one overload set for std::visit. With no catch-all
// lambda, a control request alternative left unhandled fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::vector<wm::FramebufferView> framebuffer_views(std::vector<store::FramebufferView> views) {
    std::vector<wm::FramebufferView> out;
    out.reserve(views.size());
    for (auto& view : views) {
        std::optional<wm::SizingMode> sizing;
        // An absent mode stays absent; any mode other than Fill becomes Contain, so a newly added
        // one would too, silently.
        if (view.sizing_mode)
            sizing = *view.sizing_mode == store::SizingMode::Fill ? wm::SizingMode::Fill : wm::SizingMode::Contain;
        out.push_back(wm::FramebufferView{std::move(view.channel), view.x_ratio, view.y_ratio, view.width_ratio,
                                          view.height_ratio, view.mirrored, sizing});
    }
    return out;
}

}  // namespace

wm::WindowRequest window_request_of(wm::WindowId window, store::ControlRequest request) {
    using C = store::ControlRequest;
    // The lambdas take mutable references into the by-value parameter, so its strings and views
    // can be moved out.
    return std::visit(
        Overloaded{
            [&](C::UpdateFramebufferViews& r) -> wm::WindowRequest {
                return wm::requests::UpdateFramebufferViews{window, framebuffer_views(std::move(r.updates))};
            },
            [&](C::ToggleMaximize&) -> wm::WindowRequest { return wm::requests::ToggleMaximize{window}; },
            [&](C::StartDragging&) -> wm::WindowRequest { return wm::requests::StartDragging{window}; },
            [&](C::Close&) -> wm::WindowRequest { return wm::requests::Close{window}; },
            [&](C::Minimize&) -> wm::WindowRequest { return wm::requests::Minimize{window}; },
            [&](C::Shortcut& r) -> wm::WindowRequest {
                // Unlike the other requests, this one carries no window id.
                return wm::requests::Shortcut{r.ctrl, r.shift, r.meta, r.alt, std::move(r.code)};
            },
            [&](C::SetMinSize& r) -> wm::WindowRequest { return wm::requests::SetMinSize{r.width, r.height, window}; },
            [&](C::SetSize& r) -> wm::WindowRequest { return wm::requests::SetSize{r.width, r.height, window}; },
            [&](C::StaleSnapshot&) -> wm::WindowRequest { return wm::requests::StaleSnapshot{window}; },
        },
        request.value);
}

std::optional<wm::PageRequest> read_page_request(wm::WindowId window, std::string_view text) {
    auto message = store::read_page_message(text);
    if (!message) return std::nullopt;
    if (auto* control = std::get_if<store::ControlRequest>(&*message))
        return wm::PageRequest{window_request_of(window, std::move(*control))};
    // std::get throws if the message holds neither a control request nor a command.
    return wm::PageRequest{store::command_to_value(std::get<store::GenericCommand>(*message))};
}

}  // namespace quenda::process::main

#pragma once

// The web view scale check's judgement: the page's answer to "window.innerWidth" against the
// width the window's client area gives at its scale factor.

#include <quenda/window/handle.hpp>

#include <cstdint>
#include <string_view>

namespace quenda::window {

inline constexpr std::string_view kWindowTarget = "quenda_window::window";

struct ScalingReplyTo {
    EventLoopProxy proxy;
    WindowId window = 0;
};

struct ScalingCheck {
    ScalingReplyTo reply;
    double scale_factor = 1;
    std::int32_t expected_width = 0;
};

// The client width divided by the scale factor, rounded, held within 32 bits.
[[nodiscard]] std::int32_t expected_page_width(double client_width, double scale_factor);

// An answer that is no 32-bit integer logs "Failed to parse inner width for webview resize
// workaround: "; one more than 10 pixels off logs the warning and posts
// WebviewResizeWorkaround for the window.
void finish_scaling_check(std::string_view answer, const ScalingCheck& check);

}  // namespace quenda::window

#pragma once

// The test client on the shared X server (xvfb_server.hpp): a separate process that makes
// windows, paints, names cursors and injects input on request.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/scoped_env.hpp>

#include "pattern.hpp"
#include "xvfb_server.hpp"

namespace quenda::capture::x11::testing {

// The test client on the shared server. Each request is one line; the client answers one line.
class XClient {
public:
    XClient();
    // "window <title|-> x y w h [utility]" → the window id.
    std::uint32_t window(const std::string& title, int x, int y, int w, int h, bool utility = false);
    // Sends a request and returns the client's answer.
    std::string request(const std::string& line);

private:
    quenda::testing::PipedChild child_;
};

}  // namespace quenda::capture::x11::testing

/*
 * Drives a child process that acts as an X client: each request goes out as one line and the next
 * line read is taken as its answer, so the two sides must stay in step.
 */
#include <quenda/testing/xvfb.hpp>

#include <string>

#include <gtest/gtest.h>

namespace quenda::testing {

XClient::XClient() : child_({QUENDA_X_TEST_CLIENT, Xvfb::shared().display()}) {
    auto ready = child_.read_line();
    if (ready != "ready") ADD_FAILURE() << "x test client did not start: " << child_.err();
}

std::string XClient::request(const std::string& line) {
    child_.write_line(line);
    return child_.read_line().value_or("<no answer>");
}

// The title must be a single word, as the client splits the line at spaces. An answer that doesn't
// start with a number makes stoul throw.
std::uint32_t XClient::window(const std::string& title, int x, int y, int w, int h, bool utility) {
    const std::string answer = request("window " + (title.empty() ? std::string("-") : title) + " " +
                                       std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                                       std::to_string(h) + (utility ? " utility" : ""));
    return static_cast<std::uint32_t>(std::stoul(answer));
}

}  // namespace quenda::testing

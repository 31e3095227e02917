// Where the user interface comes from, and how the start-up line shows it.

#include "process/main/runtime/actors/window/ui_target.hpp"

#include <quenda/platform/process.hpp>

#include <gtest/gtest.h>

namespace quenda::process::main {
namespace {

// Pins both UI targets to their exact window content and start-up text, a directory beside the
// running executable or a fixed local address, and checks the bool that picks between them.
TEST(UiTarget, BundledFollowsTheExecutable) {
    auto executable = platform::current_executable();
    ASSERT_TRUE(executable);
    const std::filesystem::path ui = executable->parent_path() / "resources" / "ui";
    EXPECT_EQ(webview_source(UiTarget::Bundled), (window::WindowContent{window::WindowContent::UiDirectory{ui}}));
    // The path goes into the text as ui.string() gives it, so content and text must agree on its
    // exact spelling.
    EXPECT_EQ(to_text(UiTarget::Bundled), "Bundled (Ok(App(\"" + ui.string() + "\")))");
}

TEST(UiTarget, DevIsTheLocalDevelopmentServer) {
    EXPECT_EQ(webview_source(UiTarget::Dev),
              (window::WindowContent{window::WindowContent::Url{"http://localhost:34256/"}}));
    EXPECT_EQ(to_text(UiTarget::Dev), "Dev (Ok(Url(\"http://localhost:34256/\")))");
    EXPECT_EQ(ui_target_of(true), UiTarget::Dev);
    EXPECT_EQ(ui_target_of(false), UiTarget::Bundled);
}

}  // namespace
}  // namespace quenda::process::main

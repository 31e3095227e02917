// The accounts site's return link handed to a second start of the real program: the running
// main process turns it into the sign-in command, whose account actor refuses it while no
// sign-in was asked for, and no line of either process shows the login token.

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

constexpr std::string_view kListening = "Service IPC listener started on: ";
constexpr std::string_view kRefused = "Ignoring account authorization without a pending sign-in";

class SignInProcess : public ::testing::Test {
protected:
    SignInProcess() { fs::create_directories(home / "run"); }

    // This test's folders, no outside services, no window.
    EnvOverrides env() const {
        return quenda::testing::private_home_env(home.path(), {
            {"QUENDA_EXECUTION_SCOPE", "prod"},
            {"QUENDA_MODULES_BASE_URL", ""},
            {"QUENDA_WEBSITE_BASE_URL", ""},
            {"QUENDA_API_BASE_URL", "http://127.0.0.1:9"},
            {"QUENDA_WINDOW_BACKEND", "headless"},
        });
    }

    TempDir home;
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").c_str()};
};

TEST_F(SignInProcess, ASecondStartWithTheReturnLinkReachesTheAccountActor) {
    const std::string token = "Tk-7c1d9e";
    PipedChild main({QUENDA_EXECUTABLE}, env());
    std::string out = main.read_until(kListening);
    ASSERT_NE(out.find(kListening), std::string::npos) << out << main.err();

    const auto second = quenda::testing::run_child({QUENDA_EXECUTABLE, "quenda://account/authorize/" + token}, env());
    EXPECT_EQ(second.status, 0) << second.out << second.err;

    out += main.read_until(kRefused);
    main.kill(SIGTERM);
    out += main.read_to_end();
    EXPECT_EQ(main.wait(), 0) << out << main.err();
    EXPECT_NE(out.find(kRefused), std::string::npos) << out << main.err();
    EXPECT_EQ(out.find("Failed to handle deep link request"), std::string::npos) << out;
    EXPECT_EQ(out.find("Failed to dispatch command"), std::string::npos) << out;
    for (const std::string& text : {out, main.err(), second.out, second.err})
        EXPECT_EQ(text.find(token), std::string::npos) << text;
}

}  // namespace

/*
 * Checks how the endpoint addresses and the main socket's path follow from environment variables,
 * and how text is form-encoded. Settings that are read on each call are changed within the test
 * process through `ScopedEnv`. What depends on the execution scope runs in a death test's child,
 * which compares the result itself and reports it as exit status 0 or 1.
 */
#include "endpoints.hpp"
#include "ipc/port.hpp"

#include <gtest/gtest.h>

#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace quenda::endpoints;
using quenda::testing::ScopedEnv;

TEST(Endpoints, BaseUrlsFollowTheEnvironmentOnEveryCall) {
    // Both start unset, so the machine's own environment cannot decide the result.
    ScopedEnv api("QUENDA_API_BASE_URL", nullptr);
    ScopedEnv accounts("QUENDA_ACCOUNTS_BASE_URL", nullptr);
    EXPECT_EQ(api_base_url(), kDefaultApiBaseUrl);
    EXPECT_EQ(accounts_base_url(), kDefaultAccountsBaseUrl);
    {
        // Changed after a first read in the same process: a cached address would fail here.
        ScopedEnv set("QUENDA_ACCOUNTS_BASE_URL", "http://127.0.0.1:9");
        EXPECT_EQ(accounts_base_url(), "http://127.0.0.1:9");
    }
    ScopedEnv empty("QUENDA_API_BASE_URL", "");
    EXPECT_EQ(api_base_url(), "");
}

TEST(Endpoints, OutsideServicesAreUnsetUnlessTheEnvironmentNamesThem) {
    struct Setting {
        const char* variable;
        std::string (*read)();
    };
    for (const Setting s : {Setting{"QUENDA_ANALYTICS_HOST", &analytics_host}, Setting{"QUENDA_ANALYTICS_KEY", &analytics_key},
                            Setting{"QUENDA_ERROR_REPORTING_DSN", &error_reporting_dsn}}) {
        // `set` is destroyed before `unset` at the end of each pass, so the changes to one
        // variable nest.
        ScopedEnv unset(s.variable, nullptr);
        EXPECT_EQ(s.read(), "") << s.variable;
        ScopedEnv set(s.variable, "http://127.0.0.1:9");
        EXPECT_EQ(s.read(), "http://127.0.0.1:9") << s.variable;
    }
}

TEST(Endpoints, FormEncoding) {
    EXPECT_EQ(form_urlencode("https://a b/authorize-desktop?env=dev"),
              "https%3A%2F%2Fa+b%2Fauthorize-desktop%3Fenv%3Ddev");
    // Form encoding differs from plain percent-encoding: `*` stays, `~` becomes %7E and a space
    // turns into `+`. The two UTF-8 bytes of é are escaped one by one.
    EXPECT_EQ(form_urlencode("*-._~\xC3\xA9"), "*-._%7E%C3%A9");
}

// The scope is read once per process, so each scope is checked in a child.
TEST(EndpointsDeathTest, LoginUrlPerScope) {
    // Only "dev" adds `?env=dev` to the redirect address, and as that address is itself a query
    // value, it shows up as `%3Fenv%3Ddev`.
    const std::pair<const char*, const char*> cases[] = {
        {"prod", "https://acc.example/sign-in?redirectUrl=https%3A%2F%2Facc.example%2Fauthorize-desktop"},
        {"sidekick", "https://acc.example/sign-in?redirectUrl=https%3A%2F%2Facc.example%2Fauthorize-desktop"},
        {"dev", "https://acc.example/sign-in?redirectUrl=https%3A%2F%2Facc.example%2Fauthorize-desktop%3Fenv%3Ddev"},
    };
    for (const auto& [scope, expected] : cases) {
        // The environment changes stay in the child, so no scope leaks into the next case.
        EXPECT_EXIT(
            {
                setenv("QUENDA_EXECUTION_SCOPE", scope, 1);
                setenv("QUENDA_ACCOUNTS_BASE_URL", "https://acc.example", 1);
                std::exit(desktop_login_url() == expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << scope;
    }
}

TEST(EndpointsDeathTest, SocketNamesDifferOnlyByScope) {
    // A folder of the test's own makes the expected path known and keeps it apart from the
    // session's sockets.
    quenda::testing::TempDir runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    for (const char* scope : {"prod", "dev"}) {
        // For "dev" the path must end in `quenda/dev-quenda_main.sock`, with no trace of the
        // folder passed in. An error from either call makes `right` false before anything is
        // dereferenced.
        EXPECT_EXIT(
            {
                setenv("QUENDA_EXECUTION_SCOPE", scope, 1);
                auto name = quenda::ipc::main_ipc_socket_name("/ignored");
                auto socket = name ? name->to_socket_name() : std::unexpected(name.error());
                const bool right = name && *name == quenda::ipc::IpcAddress::name(std::string(scope) + "-quenda_main.sock") &&
                                   socket && socket->path() == runtime / "quenda" / (std::string(scope) + "-quenda_main.sock");
                std::exit(right ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << scope;
    }
}

}  // namespace

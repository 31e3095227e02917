#include <quenda/execution_scope/execution_scope.hpp>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

using quenda::execution_scope::ExecutionScope;
namespace es = quenda::execution_scope;

TEST(ExecutionScope, TextFormsRoundTrip) {
    for (auto scope : {ExecutionScope::Prod, ExecutionScope::Dev, ExecutionScope::Sidekick}) {
        EXPECT_EQ(es::try_parse_execution_scope(es::to_text(scope)), scope);
    }
    EXPECT_EQ(es::to_text(ExecutionScope::Sidekick), "sidekick");
}

TEST(ExecutionScopeDeathTest, AnythingElseIsFatal) {
    for (const char* bad : {"Dev", "DEV", " dev", "dev ", ""}) {
        EXPECT_EXIT(es::parse_execution_scope(bad), ::testing::ExitedWithCode(101),
                    std::string("^Invalid execution scope: ") + bad + "\n$")
            << "value: '" << bad << "'";
    }
}

// Each case runs in a fresh child so that the cached first read is the one under test.
TEST(ExecutionScopeDeathTest, ReadOnceFromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        ExecutionScope expected;
    };
    const Case cases[] = {{nullptr, ExecutionScope::Prod},
                          {"prod", ExecutionScope::Prod},
                          {"dev", ExecutionScope::Dev},
                          {"sidekick", ExecutionScope::Sidekick},
                          {"\xff\xfe", ExecutionScope::Prod}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.value) setenv("QUENDA_EXECUTION_SCOPE", c.value, 1);
                else unsetenv("QUENDA_EXECUTION_SCOPE");
                ExecutionScope seen[2];
                std::thread a([&] { seen[0] = es::execution_scope(); });
                std::thread b([&] { seen[1] = es::execution_scope(); });
                a.join();
                b.join();
                setenv("QUENDA_EXECUTION_SCOPE", "bogus", 1);  // later changes are not seen
                const bool ok = seen[0] == c.expected && seen[1] == c.expected && es::execution_scope() == c.expected;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace

// Error reports of the quenda executable itself, sent to a server of the test.
#include <gtest/gtest.h>

#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using quenda::testing::run_child;
using quenda::testing::TempDir;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Scope and DSN are the two inputs the tests vary. The rest is fixed so that settings of the
// machine running the tests cannot change what a report holds.
Env environment(const TempDir& home, const std::string& scope, const std::string& dsn) {
    return {{"HOME", home.path().string()},   {"XDG_DATA_HOME", std::nullopt}, {"QUENDA_EXECUTION_SCOPE", scope},
            {"QUENDA_ERROR_REPORTING_DSN", dsn}, {"SENTRY_ENVIRONMENT", std::nullopt}, {"NO_COLOR", "1"}};
}

// Skips two header lines and parses all that follows as one JSON value, so it suits an envelope
// with a single item. Without any newline, first + 1 wraps to 0 and the second search finds
// nothing either, so the check after both searches covers that case. Text that does not parse also
// gives nullopt.
std::optional<quenda::json::Value> event_of(const std::string& envelope) {
    const auto first = envelope.find('\n');
    const auto second = envelope.find('\n', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    auto parsed = quenda::json::parse(envelope.substr(second + 1));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

TEST(QuendaErrorReporting, AFatalRoleErrorIsDeliveredBeforeTheProcessEnds) {
    // The server has to exist before the DSN is built, because its port is part of the DSN. It
    // answers each request with 200, so the child sees its report accepted.
    quenda::http_testing::ScriptedServer server(quenda::http_testing::always({200, {}, "{}"}));
    TempDir home;
    // The last path segment is the project: 42 here becomes /api/42/envelope/ in the request
    // checked below.
    const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
    const auto r = run_child({QUENDA_EXECUTABLE, "screen-overlay", "--target", "bogus", "--target-id", "1"}, environment(home, "prod", dsn));
    EXPECT_EQ(r.status, 101) << r.err;
    // The report was sent before the process ended, so it is here without waiting.
    const auto requests = server.recorder().requests();
    // An assertion that stops the test, since the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u) << r.err;
    EXPECT_EQ(requests[0].path, "/api/42/envelope/");
    const auto event = event_of(requests[0].body);
    ASSERT_TRUE(event) << requests[0].body;
    EXPECT_EQ(event->find("tags")->find("service")->as_string(), "screen-overlay");
    EXPECT_EQ(event->find("level")->as_string(), "fatal");
    EXPECT_EQ(event->find("release")->as_string(), "0.16.0");
    const auto& records = event->find("exception")->find("values")->as_array();
    ASSERT_FALSE(records.empty());
    // The message is looked for in the last exception record, so records placed before it do not
    // matter.
    EXPECT_EQ(records.back().find("value")->as_string(), "Invalid target: bogus");
}

TEST(QuendaErrorReporting, NothingIsReportedInTheDevelopmentScope) {
    quenda::http_testing::ScriptedServer server(quenda::http_testing::always({200, {}, "{}"}));
    TempDir home;
    const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
    // The same failing command and a working DSN as in the test above; the scope alone differs, so
    // a count of zero comes from it.
    const auto r = run_child({QUENDA_EXECUTABLE, "screen-overlay", "--target", "bogus", "--target-id", "1"}, environment(home, "dev", dsn));
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(server.recorder().count(), 0u);
}

TEST(QuendaErrorReporting, AnInvalidDsnStopsTheProcessWithoutShowingIt) {
    TempDir home;
    // The command itself has nothing wrong with it, so the status of 101 comes from the DSN.
    const auto r = run_child({QUENDA_EXECUTABLE, "dump-build-info"},
                             environment(home, "prod", "https://SECRETKEY@host/not-a-project"));
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("Invalid error-reporting DSN"), std::string::npos) << r.err;
    // Both output streams are searched, because the message could repeat the value it rejects on
    // either one.
    EXPECT_EQ(r.err.find("SECRETKEY"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("SECRETKEY"), std::string::npos) << r.out;
}

}  // namespace

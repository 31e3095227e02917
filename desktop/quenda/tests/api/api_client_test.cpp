// The account API client against a local server: the session cookie rules, the answers'
// classes, and URLs formed by plain concatenation.

#include "api/client.hpp"

#include <quenda/http/testing.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/store/model/services.hpp>

#include <gtest/gtest.h>

namespace {

namespace api = quenda::api;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace http_testing = quenda::http_testing;
using http_testing::Answer;
using quenda::testing::ScopedEnv;

using rt::block_on;

// Runs the login and then reads the session back from the same client, so a test sees what the
// client kept, not only that the call succeeded. The client is taken by value and so lives in the
// coroutine's frame until the exchange ends.
rt::Task<base::Result<std::optional<std::string>>> login(api::ApiClient client, std::string token) {
    auto logging_in = client.token_login(std::move(token));
    auto done = co_await std::move(logging_in);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return client.session();
}

// Hands back the status and the session together, since a failed logout must still show whether
// the session was kept. The session is read only after the exchange has finished.
rt::Task<std::pair<base::Status, std::optional<std::string>>> logout(api::ApiClient client) {
    auto logging_out = client.logout();
    auto done = co_await std::move(logging_out);
    co_return std::pair{std::move(done), client.session()};
}

rt::Task<api::ApiResponse<store::UserMeResponse>> user_me(api::ApiClient client) {
    auto asking = client.user_me();
    co_return co_await std::move(asking);
}

// Create it only after the test has set QUENDA_API_BASE_URL. A failed creation throws, which gtest
// reports as a failure of the running test; ASSERT macros can't be used in a function that returns
// a value.
api::ApiClient client(std::optional<std::string> session = std::nullopt) {
    auto made = api::ApiClient::create(std::move(session));
    if (!made) throw std::runtime_error(made.error().message());
    return *made;
}

TEST(ApiClient, TokenLoginFindsTheSessionInTheFirstSetCookie) {
    struct Case {
        const char* what;
        int status;
        std::vector<quenda::http::Header> headers;
        base::Result<std::optional<std::string>> expected;
    };
    // The name is searched for as plain text, so "x-quenda-login-session=tail" also yields "tail".
    // The value runs to the first ";" or the next occurrence of the name, which is why "first "
    // keeps its trailing space. Only the first Set-Cookie header counts: "late" in the second is
    // not found. The 401 and 500 rows carry a usable cookie to show that the status decides before
    // any cookie does.
    const Case cases[] = {
        {"attributes after ; are cut", 200, {{"Set-Cookie", "quenda-login-session=abc123; Path=/; HttpOnly"}}, "abc123"},
        {"a name ending in the cookie name", 200, {{"Set-Cookie", "x-quenda-login-session=tail"}}, "tail"},
        {"a second occurrence ends the value", 200,
         {{"Set-Cookie", "quenda-login-session=first quenda-login-session=second"}}, "first "},
        {"an empty session", 200, {{"Set-Cookie", "quenda-login-session=; Path=/"}}, ""},
        {"the cookie in the second header", 200,
         {{"Set-Cookie", "other=1"}, {"Set-Cookie", "quenda-login-session=late"}},
         base::fail("No session cookie found")},
        {"no Set-Cookie", 200, {}, base::fail("No session cookie found")},
        {"401", 401, {{"Set-Cookie", "quenda-login-session=abc"}}, base::fail("Failed to login with token")},
        {"500", 500, {{"Set-Cookie", "quenda-login-session=abc"}}, base::fail("Failed to login with token")},
    };
    for (const auto& c : cases) {
        // A fresh server for each case keeps its recorded requests apart, so the count of one
        // below belongs to this case alone.
        http_testing::ScriptedServer server(http_testing::always(Answer{c.status, c.headers, "{}"}));
        ScopedEnv base_url("QUENDA_API_BASE_URL", server.origin().c_str());
        auto session = block_on(login(client(), "the-token"));
        if (c.expected) {
            ASSERT_TRUE(session) << c.what << ": " << session.error().message();
            EXPECT_EQ(*session, *c.expected) << c.what;
        } else {
            ASSERT_FALSE(session) << c.what;
            // Only the message is compared, so each failing row has to give its exact text.
            EXPECT_EQ(session.error().message(), c.expected.error().message()) << c.what;
        }
        auto requests = server.recorder().requests();
        // Guards the indexing below, and shows that a 401 or 500 is not retried.
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/auth/token-login");
        EXPECT_EQ(requests[0].body, R"({"token":"the-token"})");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        // The client was made without a session, so it has no cookie to send.
        EXPECT_FALSE(requests[0].header("Cookie"));
    }
}

TEST(ApiClient, ASetCookieValueThatIsNotVisibleTextFails) {
    // The literal is split because a hex escape takes in every hex digit after it: "\x01c" would
    // be the single character 0x1C.
    auto found = api::session_from_set_cookie("quenda-login-session=ab\x01" "c");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "Invalid session cookie header");
    // These two bytes are a valid UTF-8 letter, yet they are refused, while the space and tab in
    // the next check are accepted and kept.
    EXPECT_FALSE(api::session_from_set_cookie("quenda-login-session=\xC3\xA9"));
    EXPECT_EQ(api::session_from_set_cookie("quenda-login-session=a b\tc"), "a b\tc");
}

TEST(ApiClient, LogoutClearsTheSessionWhateverTheStatus) {
    for (int status : {200, 401, 500}) {
        http_testing::ScriptedServer server(http_testing::always(Answer{status, {}, "gone"}));
        ScopedEnv base_url("QUENDA_API_BASE_URL", server.origin().c_str());
        auto [done, session] = block_on(logout(client("sess-1")));
        // Any HTTP answer counts as a completed logout, so even a 500 gives success and drops the
        // session.
        EXPECT_TRUE(done) << status;
        EXPECT_FALSE(session) << status;
        auto requests = server.recorder().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/auth/logout");
        EXPECT_EQ(requests[0].header("Cookie"), "quenda-login-session=sess-1");
    }
    // A failed exchange keeps it.
    ScopedEnv base_url("QUENDA_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(http_testing::refused_port())).c_str());
    // The connection is refused, so no status arrives at all. That is what separates this case
    // from the 500 above: the call fails and "sess-1" stays.
    auto [done, session] = block_on(logout(client("sess-1")));
    EXPECT_FALSE(done);
    EXPECT_EQ(session, "sess-1");
}

TEST(ApiClient, UserMeAnswersAreClassified) {
    struct Case {
        const char* what;
        Answer answer;
        // Compared with the answer's index(), so reordering the alternatives of ApiResponse
        // changes what these numbers mean.
        std::size_t variant;  // Success, Unauthorized, Status, Other
    };
    // A 200 is a success only if its body parses as a profile: a null picture is accepted, but a
    // missing email or a body that is not JSON gives 3. A 401 has its own alternative, while the
    // 403 falls under the general status one.
    const Case cases[] = {
        {"a profile", Answer{200, {}, R"({"id":"u1","email":"a@b.c","picture_url":"http://p"})"}, 0},
        {"a null picture", Answer{200, {}, R"({"id":"u1","email":"a@b.c","picture_url":null})"}, 0},
        {"no email", Answer{200, {}, R"({"id":"u1"})"}, 3},
        {"not JSON", Answer{200, {}, "oops"}, 3},
        {"401", Answer{401, {}, "no"}, 1},
        {"403", Answer{403, {}, "forbidden here"}, 2},
    };
    for (const auto& c : cases) {
        http_testing::ScriptedServer server(http_testing::always(c.answer));
        ScopedEnv base_url("QUENDA_API_BASE_URL", server.origin().c_str());
        auto answer = block_on(user_me(client("s")));
        EXPECT_EQ(answer.index(), c.variant) << c.what;
        EXPECT_EQ(server.recorder().requests().at(0).path, "/protected/user/me");
    }
    // The loop checks only which alternative comes back; from here on its contents are checked
    // too, beginning with the 403, whose body becomes the message unchanged.
    http_testing::ScriptedServer server(http_testing::always(Answer{403, {}, "forbidden here"}));
    ScopedEnv base_url("QUENDA_API_BASE_URL", server.origin().c_str());
    auto status = block_on(user_me(client("s")));
    ASSERT_TRUE(std::holds_alternative<api::ApiStatus>(status));
    EXPECT_EQ(std::get<api::ApiStatus>(status).status_code, 403);
    EXPECT_EQ(std::get<api::ApiStatus>(status).message, "forbidden here");

    // Swapping the script keeps the same server and origin, so the base URL set above still holds
    // for the next client.
    server.set_script(http_testing::always(Answer{200, {}, R"({"id":"u1","email":"a@b.c","picture_url":null})"}));
    auto profile = block_on(user_me(client("s")));
    ASSERT_TRUE(std::holds_alternative<api::ApiSuccess<store::UserMeResponse>>(profile));
    // The null picture_url arrives as nullopt.
    EXPECT_EQ(std::get<0>(profile).value, (store::UserMeResponse{"u1", "a@b.c", std::nullopt}));
}

TEST(ApiClient, TheBaseUrlIsUsedAsItIs) {
    http_testing::ScriptedServer server(
        http_testing::always(Answer{200, {{"Set-Cookie", "quenda-login-session=abc"}}, "{}"}));
    {
        ScopedEnv base_url("QUENDA_API_BASE_URL", (server.origin() + "/").c_str());
        ASSERT_TRUE(block_on(login(client(), "t")));
        // The base's trailing slash and the path's leading one are both kept, hence the double
        // slash.
        EXPECT_EQ(server.recorder().requests().at(0).path, "//auth/token-login");
    }
    {
        ScopedEnv base_url("QUENDA_API_BASE_URL", "");
        EXPECT_TRUE(std::holds_alternative<api::ApiOther>(block_on(user_me(client("s")))));
        EXPECT_FALSE(block_on(login(client(), "t")));
    }
    {
        ScopedEnv base_url("QUENDA_API_BASE_URL", nullptr);
        // Only the built-in default is read here; nothing is sent, so the test needs no network.
        EXPECT_EQ(client().base_url(), "https://api.quenda.app");
    }
    // The login in the first block is the only request that reached this server.
    EXPECT_EQ(server.recorder().count(), 1u);
}

}  // namespace

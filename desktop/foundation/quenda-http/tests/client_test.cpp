/*
 * Tests the HTTP client against live local servers: ordinary and malformed answers, file and chunk
 * transfer, redirects, refused schemes, TLS and cancellation. A table covers the cases that differ
 * only in server, method, options and outcome; each row starts its own server, and one loop sends
 * the request and checks the result. Requests carry marked secrets in the query, fragment, headers
 * and body, and the checks look for that marker in error texts and captured log lines. The last
 * part turns to the scripted test server itself and how it takes a fixed port.
 */
#include <quenda/http/client.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include <quenda/http/testing.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace quenda::http {
namespace {

using http_testing::Answer;
using http_testing::RawServer;
using http_testing::ScriptedServer;

// The marker shared by all the planted values below, so a single substring search finds a leak of
// any of them. A new secret must contain it to be covered.
constexpr std::string_view kSecret = "SECRET";
const std::string kQuery = "?token=SECRET-QUERY#frag-SECRET";
const Header kCookie{"Cookie", "session=SECRET-COOKIE"};
const Header kAuthorization{"Authorization", "Bearer SECRET-AUTH"};
const std::string kBody = "payload SECRET-BODY";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a row expects: a response, or an error whose text starts with a category.
struct Expected {
    // Stays 0 in rows that expect an error, where status, body and headers are not compared.
    long status = 0;
    std::string body;
    std::vector<Header> headers;  // present in this order (others may come between)
    // Decides which half of the table test runs: when set, only the error is checked, otherwise
    // only the response.
    std::optional<std::string_view> error_category;
};

// The table fills the fields by position, so a changed order here must be followed in every row of
// it.
struct Row {
    std::string name;
    // Starts what the row needs and returns the URL base (scheme, host and port).
    std::function<std::string(std::vector<std::shared_ptr<void>>& keep)> serve;
    std::string method = "GET";
    ClientOptions options;
    Expected expected;
};

template <class T, class... A>
std::shared_ptr<T> keep_alive(std::vector<std::shared_ptr<void>>& keep, A&&... args) {
    // The vector holds shared_ptr<void>, which remembers how to destroy the real type. One list
    // can thus own servers of different classes.
    auto p = std::make_shared<T>(std::forward<A>(args)...);
    keep.push_back(p);
    return p;
}

std::function<std::string(std::vector<std::shared_ptr<void>>&)> scripted(Answer answer) {
    // The server starts when the returned function is called, not while the table is built, so
    // just the current row's server is running.
    return [answer](std::vector<std::shared_ptr<void>>& keep) {
        return keep_alive<ScriptedServer>(keep, http_testing::always(answer))->origin();
    };
}

std::function<std::string(std::vector<std::shared_ptr<void>>&)> raw(RawServer::Behaviour behaviour) {
    return [behaviour](std::vector<std::shared_ptr<void>>& keep) { return keep_alive<RawServer>(keep, behaviour)->origin(); };
}

std::vector<Row> rows() {
    // In each row the nested braces fill Expected in the order status, body, headers, error
    // category.
    std::vector<Row> out;
    out.push_back({"ok with a body", scripted({200, {}, "hello"}), "POST", {}, {200, "hello", {}, {}}});
    out.push_back({"no content", scripted({204, {}, ""}), "DELETE", {}, {204, "", {}, {}}});
    out.push_back({"server error is a response", scripted({500, {}, "broken"}), "POST", {}, {500, "broken", {}, {}}});
    out.push_back({"repeated headers keep their order",
                   scripted({200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "c=3"}}, "x"}), "GET", {},
                   {200, "x", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "c=3"}}, {}}});
    // The final true selects chunked sending. The expected Transfer-Encoding header proves that
    // the answer really came without a length.
    out.push_back({"chunked without a length", scripted({200, {}, "chunked body", "text/plain", true}), "GET", {},
                   {200, "chunked body", {{"Transfer-Encoding", "chunked"}}, {}}});
    out.push_back({"answer without a length until close", raw(RawServer::Behaviour::NoLength), "GET", {},
                   {200, "raw body", {}, {}}});
    // The server announces 108 bytes and sends 8, and the row wants an error, not a response with
    // the short body.
    out.push_back({"answer cut short", raw(RawServer::Behaviour::CutShort), "GET", {},
                   {0, "", {}, kConnectionError}});
    out.push_back({"refused port",
                   [](std::vector<std::shared_ptr<void>>&) {
                       // No server is kept here: the port is picked when the row runs and has no
                       // listener.
                       return "http://127.0.0.1:" + std::to_string(http_testing::refused_port());
                   },
                   "POST", {}, {0, "", {}, kConnectionFailed}});
    // The server never answers, so the row ends through the 200 ms total limit, the one limit that
    // is set.
    out.push_back({"no answer within the total limit", raw(RawServer::Behaviour::Silent), "POST",
                   ClientOptions{.connect_timeout = std::nullopt, .total_timeout = std::chrono::milliseconds(200), .low_speed = std::nullopt}, {0, "", {}, kRequestTimeout}});
    out.push_back({"reset", raw(RawServer::Behaviour::Reset), "POST", {}, {0, "", {}, kConnectionError}});
    return out;
}

// Takes the place where the text came from, so a failure shows whether an error or a log line
// leaked.
void expect_no_secret(const std::string& text, const std::string& where) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << where << ": " << text;
}

TEST(HttpClient, ServerBehaviourTable) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        testing::LogCapture logs;
        // Declared after the log capture and before the client, so at the end of each row the
        // client goes first, then the servers, and the capture last.
        std::vector<std::shared_ptr<void>> keep;
        const std::string base = row.serve(keep);
        auto client = Client::create(row.options);
        ASSERT_TRUE(client);
        Request request{row.method, base + "/path/x" + kQuery, {kCookie, kAuthorization}, {}};
        // Only the POST rows send a body, so the body secret is at stake in those rows alone.
        if (row.method == "POST") request.body = kBody;
        auto response = client->send_blocking(request);
        if (row.expected.error_category) {
            // An assertion, because the lines below read the error, which exists only when there
            // is no response.
            ASSERT_FALSE(response) << "status " << response->status;
            const std::string text = response.error().detailed();
            EXPECT_TRUE(response.error().message().starts_with(*row.expected.error_category)) << text;
            // The error must still name the method and the URL up to the path. Dropping the URL
            // altogether would hide the secrets but fail here.
            EXPECT_NE(text.find(row.method + " " + base + "/path/x"), std::string::npos) << text;
            expect_no_secret(text, "error");
        } else {
            ASSERT_TRUE(response) << response.error().detailed();
            EXPECT_EQ(response->status, row.expected.status);
            EXPECT_EQ(response->body, row.expected.body);
            auto it = response->headers.begin();
            for (const auto& want : row.expected.headers) {
                // Each search starts just after the previous match, which checks order and lets
                // other headers come between. If c=3 came before b=2, the search for c=3 would
                // reach the end and fail.
                it = std::find(it, response->headers.end(), want);
                EXPECT_NE(it, response->headers.end()) << want.name << ": " << want.value;
                // Stops here because advancing past the end is undefined behaviour.
                if (it == response->headers.end()) break;
                ++it;
            }
        }
        // Runs for successes and failures alike, since a request that went well can leak through
        // the log too.
        for (const auto& entry : logs.entries()) expect_no_secret(entry.text, "log line");
    }
}

TEST(HttpClient, TheAnnouncedLengthIsReported) {
    ScriptedServer server(http_testing::always({200, {}, "12345"}));
    auto client = Client::create();
    auto response = client->send_blocking({"GET", server.origin() + "/", {}, {}});
    ASSERT_TRUE(response);
    // The body "12345" has 5 bytes, and the server announces that length because the answer is not
    // chunked.
    EXPECT_EQ(response->content_length, 5u);
}

TEST(HttpClient, FileUploadAndDownloadAreByteForByte) {
    testing::TempDir dir;
    std::string content;
    // 7919 is odd, so any 256 values of i in a row produce each byte value once, zero and line
    // ends included. The sequence begins 0, 239, 222. A transfer that altered text or stopped at a
    // zero byte would show.
    for (unsigned i = 0; i < 300'000; ++i) content.push_back(static_cast<char>((i * 7919u) % 256u));
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the upload opens it.
        std::ofstream(dir / "up.bin", std::ios::binary) << content;
    }
    // Echoes the upload, so one exchange tests both directions.
    ScriptedServer server([](const http_testing::RecordedRequest& r) { return Answer{200, {}, r.body, "application/octet-stream"}; });
    auto client = Client::create();
    auto response = client->send_blocking({"PUT", server.origin() + "/echo", {}, FileBody{dir / "up.bin"}}, dir / "down.bin");
    ASSERT_TRUE(response) << response.error().detailed();
    EXPECT_EQ(response->status, 200);
    // The body went to the file given as the target, so none is left in the response.
    EXPECT_TRUE(response->body.empty());
    ASSERT_EQ(server.recorder().requests().size(), 1u);
    EXPECT_EQ(server.recorder().requests()[0].method, "PUT");
    // Compared inside EXPECT_TRUE, so a mismatch does not print 300,000 bytes.
    EXPECT_TRUE(server.recorder().requests()[0].body == content);
    EXPECT_TRUE(read_file(dir / "down.bin") == content);
}

TEST(HttpClient, ChunkCallbackGetsTheWholeBodyAndItsErrorAborts) {
    ScriptedServer server(http_testing::always({200, {}, std::string(100'000, 'z')}));
    auto client = Client::create();
    std::string collected;
    // The body may arrive in several pieces, so the callback appends them. An empty Status tells
    // the client to go on.
    auto response = client->send_blocking({"GET", server.origin() + "/", {}, {}}, ChunkCallback([&](std::string_view c) {
                                              collected.append(c);
                                              return base::Status{};
                                          }));
    ASSERT_TRUE(response);
    EXPECT_EQ(collected, std::string(100'000, 'z'));

    auto refused = client->send_blocking({"GET", server.origin() + "/", {}, {}},
                                         ChunkCallback([](std::string_view) { return base::Status(base::fail("disk full")); }));
    ASSERT_FALSE(refused);
    // The callback's own message must come through behind the client's prefix, so the caller can
    // see why the transfer stopped.
    EXPECT_EQ(refused.error().message(), "HTTP request failed: disk full");
}

TEST(HttpClient, RedirectToAnotherPortKeepsTheMethodAndDropsCredentials) {
    // Has to exist before the redirecting server, whose Location needs its port. Both run at once
    // on the same host, so they differ in the port alone.
    ScriptedServer target(http_testing::always({200, {}, "landed"}));
    // Status 307 requires the method and body to be repeated at the new address; after a 302, many
    // clients turn a POST into a GET.
    ScriptedServer origin(http_testing::always({307, {{"Location", target.origin() + "/landed"}}, ""}));
    auto client = Client::create();
    auto response = client->send_blocking({"POST", origin.origin() + "/start" + kQuery,
                                           {kCookie, kAuthorization, {"X-Kept", "yes"}}, kBody});
    ASSERT_TRUE(response) << response.error().detailed();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "landed");
    auto received = target.recorder().requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/landed");
    EXPECT_EQ(received[0].body, kBody);
    // An ordinary header must survive the hop, which shows that the credentials are dropped by
    // choice and not along with all the headers.
    EXPECT_EQ(received[0].header("X-Kept"), "yes");
    EXPECT_FALSE(received[0].header("Cookie"));
    EXPECT_FALSE(received[0].header("Authorization"));
    // The first hop got them: they are dropped because the port changed.
    EXPECT_EQ(origin.recorder().requests().at(0).header("Cookie"), kCookie.value);
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
    // Following this would turn a server's answer into a read of a local file.
    ScriptedServer origin(http_testing::always({302, {{"Location", "file:///etc/passwd"}}, ""}));
    auto client = Client::create();
    auto response = client->send_blocking({"GET", origin.origin() + "/", {}, {}});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message().starts_with(kRequestFailed)) << response.error().detailed();
}

TEST(HttpClient, OnlyHttpAndHttpsAreAccepted) {
    testing::TempDir dir;
    // The file really exists, so the refusal of its URL cannot come from a missing file.
    std::ofstream(dir / "f.txt") << "local";
    auto client = Client::create();
    for (const std::string& url : {"file://" + (dir / "f.txt").string(), std::string("ftp://127.0.0.1/x"), std::string("not a url")}) {
        auto response = client->send_blocking({"GET", url, {}, {}});
        ASSERT_FALSE(response) << url;
        EXPECT_TRUE(response.error().message().starts_with(kRequestFailed)) << url;
    }
}

TEST(HttpClient, ASelfSignedCertificateIsATlsError) {
    testing::TempDir dir;
    // Nothing tells the client to trust this certificate, so the handshake has to fail.
    auto tls = http_testing::make_self_signed_certificate(dir.path());
    ScriptedServer server(http_testing::always({200, {}, "secure"}), tls);
    testing::LogCapture logs;
    auto client = Client::create();
    auto response = client->send_blocking({"POST", server.origin() + "/x" + kQuery, {kCookie}, kBody});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message().starts_with(kTlsError)) << response.error().detailed();
    expect_no_secret(response.error().detailed(), "error");
    for (const auto& entry : logs.entries()) expect_no_secret(entry.text, "log line");
    // The failure comes before any HTTP is sent, so the cookie and the body never reached the
    // script.
    EXPECT_EQ(server.recorder().count(), 0u);
}

TEST(HttpClient, CancellationAbortsARequestInFlight) {
    RawServer server(RawServer::Behaviour::Silent);
    auto client = Client::create();
    rt::CancellationToken token;
    // One worker thread drives the request while the test thread waits and cancels.
    auto runtime = rt::Runtime::multi_thread(1);
    ASSERT_TRUE(runtime);
    auto handle = runtime->spawn(client->send({"POST", server.origin() + "/x" + kQuery, {kCookie}, kBody}, {}, token));
    // Cancel only once the request has reached the server (and end it when it never does).
    const bool reached = quenda::testing::eventually([&] { return server.connections() > 0; });
    // Comes before the check of reached, so the join below can end even when the server saw no
    // connection.
    token.cancel();
    EXPECT_TRUE(reached) << "the request never reached the server";
    auto outcome = handle.blocking_join();
    // There are two layers: the join itself must succeed, and the response inside it must then be
    // the cancellation error.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), kRequestCanceled);
    expect_no_secret(outcome->error().detailed(), "error");
}

TEST(HttpClient, DescribeRequestDropsUserQueryAndFragment) {
    EXPECT_EQ(describe_request("GET", "https://user:pw@example.test:8443/a/b?k=v#f"), "GET https://example.test:8443/a/b");
    // A URL that cannot be parsed is replaced as a whole, since its parts cannot be told apart for
    // removal.
    EXPECT_EQ(describe_request("POST", "::"), "POST <invalid URL>");
}

// A port the system has just handed out, free again.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    // 0 stands for failure; the test asserts a port above 0 before using it.
    return bound ? ntohs(address.sin_port) : 0;
}

// One request that asks the server to close the connection, read to its end: the server
// closes first, so its side of the connection waits out TIME_WAIT on the port.
bool request_closed_by_server(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // "Connection: close" makes the server end the connection after its answer. Without it the
        // read loop below would wait while the connection was kept alive.
        const std::string_view request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answered = true;
        }
    }
    ::close(fd);
    return answered;
}

// A server on a fixed port listens again at once after an earlier one on that port whose
// connections wait out TIME_WAIT; a port another server listens on stays refused.
TEST(ScriptedServerPort, AFixedPortIsTakenAgainDuringTimeWaitButNotWhileListenedOn) {
    const auto script = [](const http_testing::RecordedRequest&) { return Answer{200, {}, "ok"}; };
    const int port = free_port();
    ASSERT_GT(port, 0);
    {
        // The inner scope ends this server before the port is taken again below.
        ScriptedServer first(script, std::nullopt, port);
        ASSERT_EQ(first.port(), port);
        ASSERT_TRUE(request_closed_by_server(port));
        ScriptedServer beside(script, std::nullopt, port);
        // 0 is what the server reports when its bind was refused.
        EXPECT_EQ(beside.port(), 0) << "a second server listened on a port in use";
    }
    ScriptedServer again(script, std::nullopt, port);
    EXPECT_EQ(again.port(), port);
    // A matching port shows only that the bind worked; an answered request shows that the new
    // server is serving.
    EXPECT_TRUE(request_closed_by_server(port));
}

}  // namespace
}  // namespace quenda::http

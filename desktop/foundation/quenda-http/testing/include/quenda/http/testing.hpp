#pragma once

// Local HTTP servers for tests of everything that talks HTTP: each listens on 127.0.0.1 on
// a free port, answers as the test scripts it and records what it received. Nothing here
// ever reaches an outside address.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include <quenda/http/client.hpp>

namespace httplib {
class Server;
}

namespace quenda::http_testing {

// For a server on a fixed port: the port can be listened on again while connections of an
// earlier server on it wait out TIME_WAIT, and a port another socket listens on stays refused.
void reuse_fixed_port(httplib::Server& server);

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // without the "?"
    std::vector<http::Header> headers;
    std::string body;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
    int status = 200;
    std::vector<http::Header> headers;  // in order; repeated names allowed
    std::string body;
    std::string content_type = "text/plain";
    bool chunked = false;  // sent without a length
    // When set, called on the server's thread once the first half of the body has gone out,
    // before the second half is sent: a test holds the body there (a gate of its own).
    std::function<void()> midway{};
};

using Script = std::function<Answer(const RecordedRequest&)>;

// The requests a server has received, in order; safe across threads.
class Recorder {
public:
    void add(RecordedRequest request);
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t count() const;
    // Waits until at least `n` requests came in; false after a generous safety limit, so a
    // broken test fails instead of hanging.
    bool wait_for(std::size_t n) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
};

// A cpp-httplib server answering every request through the script.
class ScriptedServer {
public:
    // A plain HTTP server; with `tls` an HTTPS server using that certificate and key. Port 0
    // takes a free port.
    struct Tls {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    explicit ScriptedServer(Script script, std::optional<Tls> tls = std::nullopt, int port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    [[nodiscard]] int port() const;
    // "http://127.0.0.1:<port>" (or https).
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] Recorder& recorder() const;
    // Replaces the script for later requests.
    void set_script(Script script);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Answers every request with the same answer.
Script always(Answer answer);

// A bare TCP server for answers a proper server never gives.
class RawServer {
public:
    enum class Behaviour {
        NoLength,  // "200 OK" with a body and no length, then closes
        Silent,    // reads the request and never answers
        Reset,     // reads the request and resets the connection
        CutShort,  // announces a longer body than it sends, then closes
        Verbatim,  // reads the request and its body, sends `body` as the whole answer, closes
        Stalled,   // announces twice the body's length, sends the body, then nothing more
    };
    explicit RawServer(Behaviour behaviour, std::string body = "raw body");
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string origin() const;
    // Connections accepted so far.
    [[nodiscard]] std::size_t connections() const;

    class Impl;

private:
    int port_ = 0;  // set by the implementation as it binds, so declared first
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int refused_port();

// A self-signed certificate and key for "127.0.0.1", made with the openssl tool in `dir`.
ScriptedServer::Tls make_self_signed_certificate(const std::filesystem::path& dir);

}  // namespace quenda::http_testing

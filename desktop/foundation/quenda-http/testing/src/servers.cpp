/*
 * Runs two kinds of loopback HTTP server on background threads, and makes the ports and
 * certificate that tests use with them. The scripted kind lets cpp-httplib parse each request,
 * turns it into a plain record, asks the current script for an answer, stores the record and then
 * fills in the response. The raw kind works its sockets by hand on a single thread, taking
 * connections one after another and ending each in the configured way. Both bind before they start
 * their thread, so the port is settled when the constructor returns, and both destructors signal
 * the thread and join it before the sockets and state it uses go away.
 */
#include <quenda/http/testing.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <thread>

// Handed to posix_spawnp below, so the child runs with this process's environment.
extern char** environ;

namespace quenda::http_testing {

// Must be called before the server binds, since the callback runs on the socket as it is set up.
// It takes the place of the library's default socket options. On Linux SO_REUSEADDR lets a bind
// pass over TIME_WAIT but not over a listening socket, whereas SO_REUSEPORT would let two
// listeners share the port.
void reuse_fixed_port(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

namespace {

// Long enough for any sanitizer build; only a broken test ever reaches it.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

// Copies what the script and the tests may look at, so that nothing refers to the library's
// request after the handler returns. The headers come in the order of the library's multimap,
// which need not be the order on the wire.
RecordedRequest record(const httplib::Request& request) {
    RecordedRequest out;
    out.method = request.method;
    const auto question = request.target.find('?');
    // Without a "?" the position is npos and substr takes the whole target. "/a?b=1" gives path
    // "/a" and query "b=1"; "/a?" and "/a" both give an empty query.
    out.path = request.target.substr(0, question);
    if (question != std::string::npos) out.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) {
        // cpp-httplib adds these itself; they were never sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        out.headers.push_back(http::Header{name, value});
    }
    out.body = request.body;
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return http::find_header(headers, name); }

void Recorder::add(RecordedRequest request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // Wakes all waiters because each may wait for a different count. The lock is already released,
    // so a woken thread can take it at once.
    changed_.notify_all();
}

std::vector<RecordedRequest> Recorder::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while further requests
    // come in.
    return requests_;
}

std::size_t Recorder::count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool Recorder::wait_for(std::size_t n) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so requests that came in before the call
    // count too. The result is the condition's final value, false when the limit passes first.
    return changed_.wait_for(lock, kSafetyLimit, [&] { return requests_.size() >= n; });
}

Script always(Answer answer) {
    // The answer lives in the closure and is copied out on each call, so concurrent requests do
    // not share one object.
    return [answer = std::move(answer)](const RecordedRequest&) { return answer; };
}

class ScriptedServer::Impl {
public:
    Impl(Script script, const std::optional<Tls>& tls, int port) : script_(std::move(script)) {
        if (tls) {
            server_ = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
            scheme_ = "https";
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        // Answers go out in several writes; without this each waits for a delayed acknowledgement.
        server_->set_tcp_nodelay(true);
        // The handler captures this, so the object must stay in place while the server runs; the
        // destructor joins the thread before any member goes.
        auto handler = [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); };
        server_->Get(".*", handler);
        server_->Post(".*", handler);
        server_->Put(".*", handler);
        server_->Delete(".*", handler);
        server_->Patch(".*", handler);
        server_->Options(".*", handler);
        if (port == 0) {
            port_ = server_->bind_to_any_port("127.0.0.1");
        } else {
            reuse_fixed_port(*server_);
            // A refused bind leaves port_ at 0, which port() then reports. That is how a caller
            // learns that a fixed port was taken, as no exception is thrown here.
            if (server_->bind_to_port("127.0.0.1", port)) port_ = port;
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop before the accept loop runs would be lost, and the loop would never end.
        while (port_ > 0 && !server_->is_running()) std::this_thread::yield();
    }
    ~Impl() {
        // Stopping makes listen_after_bind return; without it the join would wait forever.
        server_->stop();
        thread_.join();
    }

    void answer(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded = record(request);
        Script script;
        {
            std::lock_guard lock(script_mutex_);
            // The script is copied under the lock and called outside it, so one that blocks holds
            // up neither set_script nor other requests. A request already past this point finishes
            // with the old script.
            script = script_;
        }
        Answer answer = script(recorded);
        // Recorded only after the script has returned: a script that blocks keeps its request out
        // of the count, and a waiter woken by the count knows that the script has run.
        recorder_.add(std::move(recorded));
        response.status = answer.status;
        // Adds to a multimap, so a repeated name such as Set-Cookie becomes another header and
        // does not replace the earlier one.
        for (const auto& h : answer.headers) response.headers.emplace(h.name, h.value);
        if (answer.chunked) {
            // The provider runs after this function has returned, so it owns copies of the body
            // and the hook. It sends everything in one call, and done() writes the final chunk
            // that tells the client the body is complete.
            response.set_chunked_content_provider(
                answer.content_type, [body = answer.body, midway = answer.midway](std::size_t, httplib::DataSink& sink) {
                    const std::size_t half = body.size() / 2;
                    sink.write(body.data(), half);
                    if (midway) midway();
                    sink.write(body.data() + half, body.size() - half);
                    sink.done();
                    return true;
                });
        } else if (answer.midway) {
            const std::size_t length = answer.body.size();
            // The library calls this provider again until the announced length has gone out,
            // passing the offset reached. With a 10-byte body the first call sends bytes 0 to 4
            // and runs the hook, and the second starts at offset 5 and sends the rest.
            response.set_content_provider(
                length, answer.content_type,
                [body = answer.body, midway = answer.midway](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    const std::size_t half = body.size() / 2;
                    if (offset < half) {
                        sink.write(body.data() + offset, half - offset);
                        midway();
                        return true;
                    }
                    sink.write(body.data() + offset, body.size() - offset);
                    return true;
                });
        } else if (!answer.body.empty()) {
            response.set_content(answer.body, answer.content_type);
        }
    }

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string scheme_ = "http";
    std::mutex script_mutex_;
    Script script_;
    Recorder recorder_;
};

ScriptedServer::ScriptedServer(Script script, std::optional<Tls> tls, int port)
    : impl_(std::make_unique<Impl>(std::move(script), tls, port)) {}
ScriptedServer::~ScriptedServer() = default;
int ScriptedServer::port() const { return impl_->port_; }
std::string ScriptedServer::origin() const { return impl_->scheme_ + "://127.0.0.1:" + std::to_string(impl_->port_); }
Recorder& ScriptedServer::recorder() const { return impl_->recorder_; }
void ScriptedServer::set_script(Script script) {
    // The same lock as in answer(), because handlers read the script on the server's threads.
    std::lock_guard lock(impl_->script_mutex_);
    impl_->script_ = std::move(script);
}

namespace {

// Binds without listening: the raw server calls listen itself, and refused_port depends on nobody
// doing so. Port 0 makes the system choose a port, which getsockname then reads back.
int listen_socket(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

class RawServer::Impl {
public:
    Impl(Behaviour behaviour, std::string body, int* port) : behaviour_(behaviour), body_(std::move(body)) {
        listen_fd_ = listen_socket(port);
        ::listen(listen_fd_, 16);
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        // Started last, once the listening socket and the stop pipe that run() polls are set up.
        thread_ = std::thread([this] { run(); });
    }
    ~Impl() {
        // The byte is never read, so the pipe stays readable and every later poll sees the stop as
        // well. Once the thread is joined, the held connections can be closed without a lock.
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(stop_[1], &byte, 1);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listen_fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    std::atomic<std::size_t> connections_{0};

private:
    // Waits for `fd` to be readable; false once the server stops.
    bool wait_readable(int fd) const {
        // The stop pipe is polled beside the socket, so a wait without a timeout can still be
        // ended. If both are ready, the stop wins.
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            return (fds[1].revents & POLLIN) == 0;
        }
    }

    // Reads up to the end of the headers, and with `with_body` the announced body too.
    bool read_request(int fd, bool with_body) const {
        std::string data;
        std::array<char, 4096> buffer{};
        std::size_t wanted = std::string::npos;
        for (;;) {
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos && wanted == std::string::npos) {
                if (!with_body) return true;
                // Headers ending at offset 60 with an announced length of 5 give 60 + 4 + 5 = 69
                // bytes to wait for; the 4 is the blank line's "\r\n\r\n". Body bytes that came in
                // with the headers are already counted in data.
                wanted = end + 4 + announced_length(data.substr(0, end));
            }
            if (wanted != std::string::npos && data.size() >= wanted) return true;
            if (!wait_readable(fd)) return false;
            const auto n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) return false;
            data.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    static std::size_t announced_length(std::string headers) {
        // Header names are case-insensitive, so the text is lowercased before the search.
        for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = headers.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        // 17 is the length of "\r\ncontent-length:". strtoull skips the space after the colon and
        // stops at the first character that is no digit.
        return static_cast<std::size_t>(std::strtoull(headers.c_str() + at + 17, nullptr, 10));
    }

    void send_all(int fd, const std::string& text) const {
        std::size_t sent = 0;
        while (sent < text.size()) {
            // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error here; otherwise SIGPIPE would end the test process.
            const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    void run() {
        while (wait_readable(listen_fd_)) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counted on accept, before the request is read, so a count of 1 does not yet mean
            // that the request has arrived.
            connections_.fetch_add(1);
            if (!read_request(fd, behaviour_ == Behaviour::Verbatim)) {
                ::close(fd);
                return;
            }
            switch (behaviour_) {
                case Behaviour::NoLength:
                    // With neither a length nor chunking, the close of the connection is what
                    // marks the end of the body.
                    send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_);
                    ::shutdown(fd, SHUT_WR);
                    ::close(fd);
                    break;
                case Behaviour::CutShort:
                    // The default "raw body" has 8 bytes, so 108 are announced and the close comes
                    // 100 bytes early.
                    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size() + 100) +
                                     "\r\nConnection: close\r\n\r\n" + body_);
                    ::shutdown(fd, SHUT_WR);
                    ::close(fd);
                    break;
                case Behaviour::Verbatim:
                    send_all(fd, body_);
                    ::shutdown(fd, SHUT_WR);
                    ::close(fd);
                    break;
                case Behaviour::Silent:
                    // Kept open so that the client sees neither data nor a close; the destructor
                    // closes it.
                    held_.push_back(fd);
                    break;
                case Behaviour::Stalled:
                    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size() * 2) +
                                     "\r\n\r\n" + body_);
                    held_.push_back(fd);
                    break;
                case Behaviour::Reset: {
                    // Lingering switched on with a time of 0 makes close send a reset in place of
                    // the usual orderly end.
                    linger hard{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    ::close(fd);
                    break;
                }
            }
        }
    }

    Behaviour behaviour_;
    std::string body_;
    int listen_fd_ = -1;
    int stop_[2]{-1, -1};
    std::vector<int> held_;
    std::thread thread_;
};

RawServer::RawServer(Behaviour behaviour, std::string body)
    : impl_(std::make_unique<Impl>(behaviour, std::move(body), &port_)) {}
RawServer::~RawServer() = default;
std::string RawServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::size_t RawServer::connections() const { return impl_->connections_.load(); }

int refused_port() {
    int port = 0;
    // The socket never listened and had no connection, so closing it frees the port at once and a
    // connect to it is refused.
    const int fd = listen_socket(&port);
    ::close(fd);
    return port;
}

ScriptedServer::Tls make_self_signed_certificate(const std::filesystem::path& dir) {
    ScriptedServer::Tls tls{dir / "cert.pem", dir / "key.pem"};
    std::vector<std::string> args{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", tls.key.string(), "-out", tls.certificate.string(), "-days", "1",
                                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change or go away before the
    // spawn. The null pointer added next ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the tool's output and error streams to /dev/null, which keeps its progress text out of
    // the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return tls;
}

}  // namespace quenda::http_testing

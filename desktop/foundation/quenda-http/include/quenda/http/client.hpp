#pragma once

// The program's HTTP client over libcurl. Every service the program talks to (analytics,
// error reports, accounts, modules, updates) goes through it.
//
// Safety: header values, bodies and a URL's query, fragment and user part never reach a log
// line or an error text; an error names only the method and the URL without them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::http {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

// The value of the first header of that name (ASCII case-insensitive), if any.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

// A body read from a file as it is sent.
struct FileBody {
    std::filesystem::path path;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;  // sent in this order
    std::variant<std::monostate, std::string, FileBody> body;
};

// Where the response body goes: memory (Response::body), a file (created or replaced), or a
// callback per chunk whose error aborts the transfer.
using ChunkCallback = std::function<base::Status(std::string_view chunk)>;
// As ChunkCallback, also told the body's length as the response announces it (none without
// one), for a reader that shows its progress.
using SizedChunkCallback = std::function<base::Status(std::string_view chunk, std::optional<std::uint64_t> length)>;
using BodySink = std::variant<std::monostate, std::filesystem::path, ChunkCallback, SizedChunkCallback>;

struct Response {
    long status = 0;
    std::vector<Header> headers;                // in order, repeated names kept
    std::optional<std::uint64_t> content_length;  // as announced
    std::string body;                           // only when the sink is memory

    // The first header of that name (ASCII case-insensitive), if any.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct LowSpeedLimit {
    std::uint64_t bytes_per_second = 0;
    std::chrono::seconds duration{0};
};

// Limits of every request of a client; none unless set.
struct ClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<LowSpeedLimit> low_speed;
};

// Error texts begin with one of these categories, so callers can tell network failures apart.
inline constexpr std::string_view kConnectionFailed = "Connection failed: ";
inline constexpr std::string_view kRequestTimeout = "Request timeout: ";
inline constexpr std::string_view kNetworkError = "Network error: ";
inline constexpr std::string_view kConnectionError = "Connection error: ";
inline constexpr std::string_view kTlsError = "TLS error: ";
inline constexpr std::string_view kRequestFailed = "HTTP request failed: ";
inline constexpr std::string_view kRequestCanceled = "Request canceled";

// "METHOD scheme://host[:port]/path", without user part, query and fragment.
std::string describe_request(std::string_view method, std::string_view url);

class Client {
public:
    // Shares connections and name lookups between its requests. Copies share them too.
    static base::Result<Client> create(ClientOptions options = {});

    // Sends on the calling thread and waits for the whole response.
    [[nodiscard]] base::Result<Response> send_blocking(Request request, BodySink sink = {},
                                                       std::optional<rt::CancellationToken> cancel = {}) const;
    // Sends on the current runtime's blocking pool.
    [[nodiscard]] rt::Task<base::Result<Response>> send(Request request, BodySink sink = {},
                                                        std::optional<rt::CancellationToken> cancel = {}) const;

    [[nodiscard]] const ClientOptions& options() const;

    class State;

private:
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quenda::http

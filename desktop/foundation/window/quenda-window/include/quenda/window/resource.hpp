#pragma once

// The custom protocol "quenda": "app" serves the user interface's files from its bundle
// folder, "resource" asks the registered handlers. The web view's callback hands each
// request to ResourceManager::handle_request, which never waits; the requests are served on
// the thread "resource-manager", each by a task of its own.

#include <quenda/base/error.hpp>
#include <quenda/base/fd.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/window/requests.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::window {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The web view's request; only the URI is read.
struct HttpRequest {
    std::string method = "GET";
    std::string uri;
    HttpHeaders headers{};
    std::string body{};
};

// A file answered in chunks by whoever sends the answer, so that no answer holds a whole
// file in memory. Opened when the answer is built; the file closes with the last copy of the
// stream (copies share the file and its position).
class FileStream {
public:
    static constexpr std::size_t kChunkSize = 64 * 1024;

    // Where the last copy hands the file's descriptor when the stream ends, instead of closing
    // it on its own thread: a close on a drive that stops answering never returns.
    using Closer = std::function<void(base::UniqueFd)>;
    // A read of the file's next bytes, at most as many as asked, into a buffer of its own; it
    // keeps the file open while it runs.
    using ReadStep = std::function<base::Result<std::string>()>;
    // Where each read goes instead of being made on the reading thread: it runs the step, or
    // fails, and answers the bytes the step gave. A step it gave up on may still be running,
    // with its own buffer, when it answers.
    using Reader = std::function<base::Result<std::string>(ReadStep)>;
    // What a step through the reader reads at least: a page reads a few KiB at a time, and each
    // step costs a hand-over to another thread and back.
    static constexpr std::size_t kReadAhead = 256 * 1024;

    // Blocks: open and stat. Errors carry the system's text.
    static base::Result<FileStream> open(const std::filesystem::path& path, Closer closer = nullptr,
                                         Reader reader = nullptr);

    // The file's size when it was opened.
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Reads the next bytes into `buffer` (blocks, through the reader when there is one, which
    // reads ahead: the bytes past `buffer` are given by the next reads); 0 at the end of the file.
    [[nodiscard]] base::Result<std::size_t> read(std::span<char> buffer);
    // The next chunk of at most kChunkSize bytes (blocks); empty at the end of the file.
    [[nodiscard]] base::Result<std::string> next_chunk();

private:
    // Bytes a step read past the buffer it was asked for, from `at` on.
    struct ReadAhead {
        std::string bytes;
        std::size_t at = 0;
    };
    FileStream(std::shared_ptr<base::UniqueFd> fd, std::uint64_t size, Reader reader)
        : fd_(std::move(fd)), size_(size), reader_(std::move(reader)),
          ahead_(reader_ ? std::make_shared<ReadAhead>() : nullptr) {}
    std::shared_ptr<base::UniqueFd> fd_;
    std::uint64_t size_ = 0;
    Reader reader_;
    // Shared by the copies, as the file's position is.
    std::shared_ptr<ReadAhead> ahead_;
};

struct HttpResponse {
    std::uint16_t status = 200;
    HttpHeaders headers{};
    std::string body{};
    // When present, the body is this file's contents instead of `body`, sent chunk by chunk.
    std::optional<FileStream> file{};
    // The first header of that name (case-insensitive), if any.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Called once with the answer; dropped unanswered when the manager stops first.
using Responder = std::move_only_function<void(HttpResponse)>;
// The folder of the user interface's files; absent when the page comes from the
// development server.
using BundleDir = std::shared_ptr<const std::filesystem::path>;

inline constexpr std::size_t kResourceQueueCapacity = 10000;
// Where the web view serves the "app" location: the origin of "resource" answers.
inline constexpr std::string_view kAppOrigin = "quenda://app";

class ResourceError {
public:
    enum class Kind : std::uint8_t { BadRequest, NotFound, Other };

    static ResourceError bad_request(std::string message) { return {Kind::BadRequest, base::Error(std::move(message))}; }
    static ResourceError not_found(std::string message) { return {Kind::NotFound, base::Error(std::move(message))}; }
    static ResourceError other(base::Error error) { return {Kind::Other, std::move(error)}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& message() const { return error_.message(); }
    [[nodiscard]] const base::Error& error() const { return error_; }
    // 400, 404 or 500.
    [[nodiscard]] std::uint16_t status() const;
    // The kind's name and, in parentheses, the quoted message: BadRequest("no such tag").
    [[nodiscard]] std::string debug() const;
    // The status and the message as the body, no headers.
    [[nodiscard]] base::Result<HttpResponse> into_response() const;

    friend bool operator==(const ResourceError&, const ResourceError&) = default;

private:
    ResourceError(Kind kind, base::Error error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    base::Error error_;
};

template <class T>
using ResourceResult = std::expected<T, ResourceError>;

// A "resource" request: the first path segment and the ones after it, as written.
struct ResourceRequest {
    std::string tag;
    std::vector<std::string> parts;
    friend bool operator==(const ResourceRequest&, const ResourceRequest&) = default;
};

struct ResourceBody {
    struct File {
        std::filesystem::path path;  // opened when the answer is built, then sent in chunks
        std::optional<FileStream> opened{};  // or opened already by the handler
    };
    struct Text {
        std::string text;
    };
    struct Bytes {
        std::vector<std::uint8_t> bytes;
    };
    std::variant<File, Text, Bytes> value;
};

struct ResourceResponse {
    std::string content_type;
    ResourceBody body;
};

// Implemented by the main process's services. Both operations may be called from several
// request tasks at once.
class ResourceHandler {
public:
    virtual ~ResourceHandler() = default;
    [[nodiscard]] virtual bool can_handle(const ResourceRequest& request) const = 0;
    // The handler is kept alive by the caller until the task completes.
    [[nodiscard]] virtual rt::Task<ResourceResult<ResourceResponse>> handle(ResourceRequest request) const = 0;
};

using SharedResourceHandler = std::shared_ptr<const ResourceHandler>;

struct ProtocolRequest {
    std::string mode;
    std::string path;
    friend bool operator==(const ProtocolRequest&, const ProtocolRequest&) = default;
};

// "quenda://" mode "/" path; the path is kept as written (query and escapes included).
ResourceResult<ProtocolRequest> parse_protocol_request(std::string_view url);
// The JavaScript types gain "; charset=utf-8"; every other type is returned unchanged.
std::string javascript_with_charset(std::string_view mime);
// The media type of a file name by its extension (case-insensitive), before the charset
// adjustment; "application/octet-stream" when unknown.
std::string_view media_type_of(const std::filesystem::path& file);
// Splits a "resource" path: the query cut off, then tag and parts at every "/".
ResourceRequest resource_request_of(std::string_view path);

// The answer of the first handler that accepts the request ("no handler found" otherwise).
rt::Task<ResourceResult<ResourceResponse>> serve_resource(ResourceRequest request,
                                                         std::vector<SharedResourceHandler> handlers);

struct ResourceManagerMessage {
    struct Serve {
        HttpRequest request;
        BundleDir bundle_dir;
        Responder responder;
    };
    struct RegisterHandler {
        SharedResourceHandler handler;
    };
    std::variant<Serve, RegisterHandler> value;
};

// Cloneable: copies share the queue. The thread ends when every copy is gone or after
// stop().
class ResourceManager {
public:
    // Starts the thread "resource-manager"; fails only when the thread cannot be spawned.
    static base::Result<ResourceManager> create(rt::broadcast::Sender<ManagerEvent> events, bool ui_from_dev_server);

    // Never waits: a full queue answers 429, a stopped manager 503.
    void handle_request(HttpRequest request, BundleDir bundle_dir, Responder responder) const;
    // Waits for room in the queue; fails with "failed to send resource manager request" once
    // the manager has stopped.
    [[nodiscard]] rt::Task<base::Status> register_handler(SharedResourceHandler handler) const;
    // Ends the loop as a closed queue would (what is queued is dropped unanswered) and waits
    // for the thread. Not from the "resource-manager" thread itself.
    void stop() const;

    struct Control;

private:
    explicit ResourceManager(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    std::shared_ptr<Control> control_;
};

}  // namespace quenda::window

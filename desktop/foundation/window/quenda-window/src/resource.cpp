#include <quenda/window/resource.hpp>

#include <quenda/log/log.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/thread.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenda::window {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kScheme = "quenda://";

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A string as a quoted literal, quotes and backslashes escaped.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// What a header value may hold: visible characters, spaces and tabs.
base::Status check_header_value(std::string_view value) {
    // Carriage return and line feed are among the refused bytes: either would end the header line
    // early and let the rest of the value pass as another header. Bytes from 0x80 up are let
    // through.
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return base::fail("invalid HTTP header value");
    }
    return {};
}

HttpResponse plain_response(std::uint16_t status, std::string body) { return HttpResponse{status, {}, std::move(body)}; }

// Opens on the blocking pool; a failure is logged and answered as "failed to read file".
rt::Task<ResourceResult<FileStream>> open_file_blocking(fs::path path) {
    // Two results are nested here: joined fails when the job itself broke down, *joined when the
    // file couldn't be opened. The log gets the detail of either, the caller only the general
    // text.
    auto job = rt::spawn_blocking([path] { return FileStream::open(path); });
    auto joined = co_await std::move(job);
    base::Error error;
    if (!joined) {
        error = base::Error("background task failed");
    } else if (!*joined) {
        error = joined->error();
    } else {
        co_return std::move(**joined);
    }
    QLOG_ERROR(kResourceTarget, "failed to read file: {}", error.message());
    co_return std::unexpected(ResourceError::other(base::Error("failed to read file")));
}

base::Result<std::size_t> read_from(int fd, std::span<char> buffer) {
    for (;;) {
        // May return fewer bytes than asked for, and 0 at the end of the file. A read interrupted
        // by a signal is tried again instead of being reported as a failure.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::fail(base::last_os_error());
    }
}

// Compares whole steps of the path, so "a/../b" is caught while "a..b/c" is not.
bool has_parent_step(const fs::path& path) {
    return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

// The bundle's file a path names, as written: no decoding, no default document.
ResourceResult<fs::path> resolve_app_file(const BundleDir& bundle, std::string_view path) {
    if (!bundle) return std::unexpected(ResourceError::not_found("invalid protocol request. missing bundle path"));
    std::error_code ec;
    // With the error code, a bundle path that can't be looked up counts as no directory and
    // doesn't throw.
    if (!fs::is_directory(*bundle, ec))
        return std::unexpected(ResourceError::not_found("invalid protocol request. bundle path is not a directory"));
    const auto not_found = std::unexpected(ResourceError::not_found("invalid protocol request. file not found"));
    const fs::path relative{std::string(path)};
    // A rooted path has to be refused before the join below, because the / operator lets an
    // absolute right side replace the left one. A NUL would cut the name short once it is passed
    // on as a C string.
    if (path.empty() || path.find('\0') != std::string_view::npos || relative.has_root_name() ||
        relative.has_root_directory() || has_parent_step(relative))
        return not_found;
    const fs::path file = *bundle / relative;
    if (!fs::is_regular_file(file, ec)) return not_found;
    // Links are followed, but only to files that are still inside the bundle.
    const fs::path real = fs::canonical(file, ec);
    if (ec) return not_found;
    // The bundle path is resolved as well: if it leads through a link itself, the unresolved path
    // would not match the resolved file.
    const fs::path root = fs::canonical(*bundle, ec);
    if (ec) return not_found;
    // The comparison goes step by step, not by characters. For the root /app/ui, the file
    // /app/ui2/x stops at "ui" and is refused, although its text begins with the root's.
    const auto [stop, _] = std::ranges::mismatch(root, real);
    if (stop != root.end()) return not_found;
    return real;
}

rt::Task<ResourceResult<HttpResponse>> serve_app(std::string path, BundleDir bundle, bool dev_ui) {
    auto file = resolve_app_file(bundle, path);
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto opening = open_file_blocking(*file);
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // The type follows the resolved file, not the requested name: a link a.txt that leads to
    // b.html in the bundle is served as text/html.
    const std::string content_type = javascript_with_charset(media_type_of(*file));
    if (auto valid = check_header_value(content_type); !valid) {
        QLOG_ERROR(kResourceTarget, "failed to build response: {}", valid.error().message());
        co_return std::unexpected(ResourceError::other(base::Error("failed to build response")));
    }
    HttpResponse response{200, {{"Content-Type", content_type}}, {}, std::move(*stream)};
    // Outside dev_ui a bundle file carries no such header, unlike the answers of
    // serve_resource_path, which have one in both cases.
    if (dev_ui) response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    co_return response;
}

rt::Task<ResourceResult<HttpResponse>> serve_resource_path(std::string path, std::vector<SharedResourceHandler> handlers,
                                                          bool dev_ui) {
    auto serving = serve_resource(resource_request_of(path), std::move(handlers));
    auto answer = co_await std::move(serving);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::string body;
    std::optional<FileStream> stream;
    // A handler may give a file already open or just its path. An open one is taken over as it is;
    // a path is opened on the blocking pool, as for bundle files.
    if (auto* file = std::get_if<ResourceBody::File>(&answer->body.value); file != nullptr && file->opened) {
        stream.emplace(std::move(*file->opened));
    } else if (file != nullptr) {
        auto opening = open_file_blocking(file->path);
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        stream.emplace(std::move(*opened));
    } else if (auto* text = std::get_if<ResourceBody::Text>(&answer->body.value)) {
        body = std::move(text->text);
    } else {
        const auto& bytes = std::get<ResourceBody::Bytes>(answer->body.value).bytes;
        body.assign(bytes.begin(), bytes.end());
    }
    // The content type comes from a handler here, so it is checked before it becomes a header.
    if (auto valid = check_header_value(answer->content_type); !valid)
        co_return std::unexpected(ResourceError::other(base::Error("failed to build response: " + valid.error().message())));
    HttpResponse response{200, {{"Content-Type", answer->content_type}}, std::move(body), std::move(stream)};
    // With dev_ui any origin may read the answer, otherwise only kAppOrigin.
    response.headers.emplace_back("Access-Control-Allow-Origin", dev_ui ? std::string("*") : std::string(kAppOrigin));
    co_return response;
}

rt::Task<ResourceResult<HttpResponse>> answer(std::string uri, BundleDir bundle,
                                             std::vector<SharedResourceHandler> handlers, bool dev_ui) {
    auto parsed = parse_protocol_request(uri);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (parsed->mode == "app") {
        auto serving = serve_app(std::move(parsed->path), std::move(bundle), dev_ui);
        co_return co_await std::move(serving);
    }
    if (parsed->mode == "resource") {
        auto serving = serve_resource_path(std::move(parsed->path), std::move(handlers), dev_ui);
        co_return co_await std::move(serving);
    }
    co_return std::unexpected(ResourceError::bad_request("invalid protocol request. invalid mode"));
}

// One request, answered once.
rt::Task<void> serve_request(HttpRequest request, BundleDir bundle, Responder responder,
                             std::vector<SharedResourceHandler> handlers, bool dev_ui) {
    // Of the whole request only the address is used.
    auto answering = answer(std::move(request.uri), std::move(bundle), std::move(handlers), dev_ui);
    auto result = co_await std::move(answering);
    if (result) {
        responder(std::move(*result));
        co_return;
    }
    // The log gets the error with its causes through debug(), while the response holds only the
    // status and the top message.
    QLOG_ERROR(kResourceTarget, "resource manager error: {}", result.error().debug());
    auto response = result.error().into_response();
    if (!response) {
        QLOG_ERROR(kResourceTarget, "failed to send error response: {}", response.error().message());
        co_return;
    }
    responder(std::move(*response));
}

rt::Task<void> run_resource_manager(rt::mpsc::Receiver<ResourceManagerMessage> queue, rt::CancellationToken stop,
                                    bool dev_ui) {
    // Only this loop touches the list, so it needs no lock. Each request gets a copy of it as it
    // stands, and a handler registered later doesn't reach requests already started.
    std::vector<SharedResourceHandler> handlers;
    for (;;) {
        auto next = queue.recv();
        auto stopping = stop.cancelled();
        auto either = rt::select(next, stopping);
        auto event = co_await either;
        // Index 1 is the stop token. An empty message at index 0 means that the queue is closed
        // and used up; both end the loop.
        if (event.index() == 1) break;
        std::optional<ResourceManagerMessage>& message = std::get<0>(event);
        if (!message) break;
        if (auto* registration = std::get_if<ResourceManagerMessage::RegisterHandler>(&message->value)) {
            handlers.push_back(std::move(registration->handler));
            continue;
        }
        // Anything but a registration is taken to be a Serve; with a third kind of message this
        // get would throw.
        auto& serve = std::get<ResourceManagerMessage::Serve>(message->value);
        // Detached: a slow request holds up no other.
        rt::spawn(serve_request(std::move(serve.request), std::move(serve.bundle_dir), std::move(serve.responder),
                                handlers, dev_ui));
    }
    // What is still queued is dropped with the receiver, unanswered.
    queue.close();
}

// A free coroutine that takes the sender and the handler by value: its frame owns both, so the
// task can still run after the ResourceManager that made it has gone.
rt::Task<base::Status> send_registration(rt::mpsc::Sender<ResourceManagerMessage> sender, SharedResourceHandler handler) {
    auto sending = sender.send(ResourceManagerMessage{ResourceManagerMessage::RegisterHandler{std::move(handler)}});
    auto sent = co_await sending;
    if (!sent) co_return base::fail("failed to send resource manager request");
    co_return base::Status{};
}

}  // namespace

// ------------------------------------------------------------------ values

base::Result<FileStream> FileStream::open(const fs::path& path, Closer closer, Reader reader) {
    // O_CLOEXEC keeps the descriptor out of programs this process starts. It has an owner at once,
    // so the early returns below can't leak it.
    base::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.get() < 0) return base::fail(base::last_os_error());
    std::shared_ptr<base::UniqueFd> fd;
    // With a closer, the last holder hands the descriptor over instead of closing it, and this
    // holds for the early returns below too. Nothing may escape from a shared_ptr's deleter, hence
    // the catch for whatever the closer throws.
    if (closer) {
        fd = std::shared_ptr<base::UniqueFd>(new base::UniqueFd(std::move(opened)), [closer](base::UniqueFd* last) {
            try {
                closer(std::move(*last));
            } catch (...) {
                QLOG_ERROR(kResourceTarget, "failed to hand a file's close over; closed here");
            }
            delete last;
        });
    } else {
        fd = std::make_shared<base::UniqueFd>(std::move(opened));
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so the answer is about the very file that will be
    // read, even if the path has come to name another one.
    if (::fstat(fd->get(), &status) != 0) return base::fail(base::last_os_error());
    // Needed because opening a directory for reading succeeds. The size below is that of this
    // moment and doesn't follow later changes.
    if (!S_ISREG(status.st_mode)) return base::fail("not a file: " + path.string());
    return FileStream(std::move(fd), static_cast<std::uint64_t>(status.st_size), std::move(reader));
}

// Returns 0 at the end of the file. Without a reader it reads straight into the buffer; with one,
// it serves from the bytes read ahead and has the reader run a step when they are used up.
base::Result<std::size_t> FileStream::read(std::span<char> buffer) {
    if (!reader_) return read_from(fd_->get(), buffer);
    // Spares a read ahead for a call that can't take any bytes.
    if (buffer.empty()) return 0;
    ReadAhead& ahead = *ahead_;
    // Refilled only when used up, so a call may return less than asked for with more of the file
    // to come: with 10 bytes left and room for 64 it returns 10, and the next call refills.
    if (ahead.at == ahead.bytes.size()) {
        // The step reads into a buffer of its own and holds the file: a reader may give up on it
        // while the drive holds it, and this buffer is gone by the time it returns.
        ReadStep step = [fd = fd_, size = std::max(buffer.size(), kReadAhead)]() -> base::Result<std::string> {
            std::string bytes(size, '\0');
            auto got = read_from(fd->get(), bytes);
            if (!got) return std::unexpected(std::move(got.error()));
            // Cut to what was really read. At the end of the file the string is empty, which makes
            // the result below 0.
            bytes.resize(*got);
            return bytes;
        };
        auto answered = reader_(std::move(step));
        // The read-ahead stays used up after a failure, so the next call asks the reader again.
        if (!answered) return std::unexpected(std::move(answered.error()));
        ahead.bytes = std::move(*answered);
        ahead.at = 0;
    }
    const std::size_t got = std::min(ahead.bytes.size() - ahead.at, buffer.size());
    std::copy_n(ahead.bytes.data() + ahead.at, got, buffer.data());
    ahead.at += got;
    return got;
}

// An empty chunk means the end of the file. Chunks before it may be shorter than kChunkSize, so a
// short one is no sign of the end.
base::Result<std::string> FileStream::next_chunk() {
    std::string chunk(kChunkSize, '\0');
    auto got = read(chunk);
    if (!got) return std::unexpected(std::move(got.error()));
    chunk.resize(*got);
    return chunk;
}

// Names are compared without regard to case, and the first match wins. The view points into this
// response, so it lasts only as long as that header does.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

std::uint16_t ResourceError::status() const {
    switch (kind_) {
        case Kind::BadRequest: return 400;
        case Kind::NotFound: return 404;
        case Kind::Other: break;
    }
    return 500;
}

std::string ResourceError::debug() const {
    // Indexed by the value of kind_, so the names have to stay in the order of the enumerators.
    static constexpr std::array<std::string_view, 3> kNames{"BadRequest", "NotFound", "Other"};
    std::string text = error_.message();
    // An error "read failed" with the one cause "no such file" comes out as Other("read failed: no
    // such file").
    for (const auto& cause : error_.causes()) text += ": " + cause;
    return std::string(kNames[static_cast<std::size_t>(kind_)]) + "(" + quoted_text(text) + ")";
}

base::Result<HttpResponse> ResourceError::into_response() const { return plain_response(status(), error_.message()); }

ResourceResult<ProtocolRequest> parse_protocol_request(std::string_view url) {
    if (!url.starts_with(kScheme)) return std::unexpected(ResourceError::bad_request("invalid protocol request. bad protocol"));
    std::string_view rest = url.substr(kScheme.size());
    rest = rest.substr(0, rest.find(kScheme));  // up to a second occurrence of the prefix
    const auto slash = rest.find('/');
    if (rest.empty()) return std::unexpected(ResourceError::bad_request("invalid protocol request. missing mode"));
    if (slash == std::string_view::npos)
        return std::unexpected(ResourceError::bad_request("invalid protocol request. missing path"));
    return ProtocolRequest{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::string javascript_with_charset(std::string_view mime) {
    // An exact match is needed, so a type that already has parameters is returned unchanged and
    // doesn't get a second charset.
    if (mime == "application/javascript" || mime == "text/javascript") return std::string(mime) + "; charset=utf-8";
    return std::string(mime);
}

std::string_view media_type_of(const fs::path& file) {
    struct Row {
        std::string_view extension;
        std::string_view type;
    };
    // The extensions stand in lower case and without the dot, because the search text is brought
    // into that form first.
    static constexpr std::array kTable{
        Row{"html", "text/html"},         Row{"htm", "text/html"},
        Row{"js", "application/javascript"}, Row{"mjs", "application/javascript"},
        Row{"css", "text/css"},           Row{"json", "application/json"},
        Row{"map", "text/plain"},         Row{"txt", "text/plain"},
        Row{"svg", "image/svg+xml"},      Row{"png", "image/png"},
        Row{"jpg", "image/jpeg"},         Row{"jpeg", "image/jpeg"},
        Row{"gif", "image/gif"},          Row{"webp", "image/webp"},
        Row{"ico", "image/x-icon"},       Row{"woff2", "font/woff2"},
        Row{"woff", "application/font-woff"}, Row{"ttf", "font/ttf"},
        Row{"wasm", "application/wasm"},
    };
    // Only the last suffix counts and it includes the dot: "App.JS" gives ".JS" and then "js", and
    // "app.js.map" gives "map". A name such as ".js" has no extension, and one that ends in a dot
    // has just ".", so both get the general type.
    const std::string extension = file.extension().string();
    if (extension.size() < 2) return "application/octet-stream";
    const std::string wanted = lower(std::string_view(extension).substr(1));
    for (const Row& row : kTable)
        if (row.extension == wanted) return row.type;
    return "application/octet-stream";
}

ResourceRequest resource_request_of(std::string_view path) {
    // The query goes first, so that a slash inside it doesn't make further parts.
    path = path.substr(0, path.find('?'));
    ResourceRequest request;
    std::size_t start = 0;
    const std::size_t first = path.find('/');
    request.tag = std::string(path.substr(0, first));
    // Without a slash the whole path is the tag and there are no parts.
    if (first == std::string_view::npos) return request;
    start = first + 1;
    for (;;) {
        const std::size_t end = path.find('/', start);
        // Empty parts are kept: "t/a//b" gives "a", "" and "b", and "t/" gives one empty part.
        request.parts.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return request;
}

rt::Task<ResourceResult<ResourceResponse>> serve_resource(ResourceRequest request,
                                                         std::vector<SharedResourceHandler> handlers) {
    // Handlers are asked in the order of registration, and the first to accept gets the request,
    // even if it then fails. The vector is this coroutine's own copy, which keeps that handler
    // alive while its answer is awaited.
    for (const SharedResourceHandler& handler : handlers) {
        if (!handler->can_handle(request)) continue;
        // The request can be moved from inside the loop because the next line leaves it for good.
        auto handling = handler->handle(std::move(request));
        co_return co_await std::move(handling);
    }
    co_return std::unexpected(ResourceError::not_found("no handler found"));
}

// ------------------------------------------------------------------ the manager

struct ResourceManager::Control {
    rt::mpsc::Sender<ResourceManagerMessage> sender;
    rt::CancellationToken stop;
    // Guards thread, which both stop and the destructor come to through join.
    std::mutex mutex;
    std::optional<rt::ThreadJoinHandle<void>> thread;
    // Shared with the thread instead of borrowed, since the thread can outlive this object when
    // the last copy goes on it. Until the thread stores its id, the default value matches no
    // running thread.
    std::shared_ptr<std::atomic<std::thread::id>> thread_id = std::make_shared<std::atomic<std::thread::id>>();

    explicit Control(rt::mpsc::Sender<ResourceManagerMessage> tx) : sender(std::move(tx)) {}
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    // The sender has to go before the join: without a stop, the loop ends only when its queue
    // closes, and joining first would wait on a thread that is waiting for messages.
    ~Control() {
        { auto gone = std::move(sender); }  // the queue closes and the loop ends
        join();
    }

    void join() {
        // Held during the join, so a second caller waits until the thread has ended and then finds
        // nothing left to join.
        std::lock_guard lock(mutex);
        if (!thread) return;
        // The last copy may go on the manager's own thread (inside a request): it then ends
        // by itself.
        if (thread_id->load() != std::this_thread::get_id()) (void)thread->join();
        thread.reset();
    }
};

base::Result<ResourceManager> ResourceManager::create(rt::broadcast::Sender<ManagerEvent> events, bool ui_from_dev_server) {
    auto [tx, rx] = rt::mpsc::channel<ResourceManagerMessage>(kResourceQueueCapacity);
    auto control = std::make_shared<Control>(std::move(tx));
    // The thread gets the token and the id, not the control: a reference to that would keep a
    // sender alive inside the thread, and the queue would never close by itself.
    auto thread = rt::spawn_thread(
        {.name = "resource-manager"},
        [rx = std::move(rx), events = std::move(events), stop = control->stop, id = control->thread_id,
         ui_from_dev_server]() mutable {
            // Stored before any request runs, as a request may drop the last copy on this thread
            // and join then has to recognise it.
            id->store(std::this_thread::get_id());
            auto runtime = rt::Runtime::current_thread();
            // create doesn't wait for the thread, so this failure can't be its result and is
            // announced as an event instead.
            if (!runtime) {
                QLOG_ERROR(kResourceTarget, "unable to create resource runtime: {}", runtime.error().message());
                (void)events.send(events::CriticalError{"unable to create resource runtime"});
                return;
            }
            runtime->block_on(run_resource_manager(std::move(rx), stop, ui_from_dev_server));
        });
    // The control goes with this return; it holds no thread yet, so its join comes back at once.
    if (!thread) return std::unexpected(std::move(thread.error()));
    control->thread.emplace(std::move(*thread));
    return ResourceManager(std::move(control));
}

void ResourceManager::handle_request(HttpRequest request, BundleDir bundle_dir, Responder responder) const {
    // Doesn't wait for room in the queue. A refused message comes back inside the error with its
    // responder, so the request is still answered, on the caller's thread: 429 when the queue is
    // full, 503 when it is closed.
    auto queued = control_->sender.try_send(
        ResourceManagerMessage{ResourceManagerMessage::Serve{std::move(request), std::move(bundle_dir), std::move(responder)}});
    if (queued) return;
    auto& refused = std::get<ResourceManagerMessage::Serve>(queued.error().value.value);
    if (queued.error().is_full()) {
        QLOG_ERROR(kResourceTarget, "unable to handle resource manager request: channel is full");
        refused.responder(plain_response(429, "resource manager is at capacity"));
    } else {
        QLOG_ERROR(kResourceTarget, "unable to handle resource manager request: channel is closed");
        refused.responder(plain_response(503, "resource manager is not running"));
    }
}

rt::Task<base::Status> ResourceManager::register_handler(SharedResourceHandler handler) const {
    return send_registration(control_->sender, std::move(handler));
}

void ResourceManager::stop() const {
    // Cancelled before the join, because other copies of the manager may still hold the queue open
    // and the loop would go on. Called on the manager's own thread, it doesn't wait for the end.
    control_->stop.cancel();
    control_->join();
}

}  // namespace quenda::window

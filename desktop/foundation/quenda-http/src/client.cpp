/*
 * Runs each HTTP request as one curl easy handle driven by a multi handle of its own, on whichever
 * thread calls perform. Both ways of sending, blocking and through the runtime's pool, end in
 * perform, which checks the URL, sets the handle up through configure, loops until curl is done or
 * the token is canceled, and turns the outcome into a Response or an Error. While the loop runs,
 * curl calls the static functions of Transfer to collect headers, deliver the response body and
 * read the request body. What requests of one client have in common is the State, which holds its
 * options and the curl share.
 */
#include <quenda/http/client.hpp>

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <quenda/rt/runtime.hpp>

namespace quenda::http {

namespace {

constexpr long kMaxRedirects = 10;
// Used for both the first URL and redirect targets; perform tests the first URL's scheme by itself
// as well, to give a clearer error.
constexpr std::string_view kAllowedProtocols = "http,https";

struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function's static is built once even when several threads arrive together, so the global
// setup runs a single time. Client::create calls this before it makes the first curl share.
void ensure_global_init() { static GlobalInit init; }

// Folds only A to Z, whatever the locale: 'C' is 67, and 67 - 65 + 97 = 99 is 'c', so
// "Content-Type" equals "content-type". Bytes outside that range must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Owns a parsed URL for the length of a scope. The setters are called on the raw handle; get
// copies a part out.
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    [[nodiscard]] std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        // A part the URL does not have is reported by curl as an error code, so absent and failed
        // both come back as nullopt. The text curl hands out is curl's allocation, hence the copy
        // and curl_free below.
        if (curl_url_get(url, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
        std::string text(out);
        curl_free(out);
        return text;
    }
};

// Which category a curl failure belongs to.
std::string_view category(CURLcode code) {
    struct Entry {
        CURLcode code;
        std::string_view category;
    };
    static constexpr std::array kTable{
        Entry{CURLE_COULDNT_CONNECT, kConnectionFailed},
        Entry{CURLE_OPERATION_TIMEDOUT, kRequestTimeout},
        Entry{CURLE_COULDNT_RESOLVE_HOST, kNetworkError},
        Entry{CURLE_COULDNT_RESOLVE_PROXY, kNetworkError},
        Entry{CURLE_RECV_ERROR, kConnectionError},
        Entry{CURLE_SEND_ERROR, kConnectionError},
        Entry{CURLE_GOT_NOTHING, kConnectionError},
        Entry{CURLE_PARTIAL_FILE, kConnectionError},
        Entry{CURLE_HTTP2, kConnectionError},
        Entry{CURLE_HTTP2_STREAM, kConnectionError},
        Entry{CURLE_SSL_CONNECT_ERROR, kTlsError},
        Entry{CURLE_PEER_FAILED_VERIFICATION, kTlsError},
        Entry{CURLE_SSL_CERTPROBLEM, kTlsError},
        Entry{CURLE_SSL_CIPHER, kTlsError},
        Entry{CURLE_SSL_CACERT_BADFILE, kTlsError},
        Entry{CURLE_SSL_ISSUER_ERROR, kTlsError},
        Entry{CURLE_SSL_PINNEDPUBKEYNOTMATCH, kTlsError},
        Entry{CURLE_SSL_INVALIDCERTSTATUS, kTlsError},
        Entry{CURLE_SSL_ENGINE_NOTFOUND, kTlsError},
        Entry{CURLE_SSL_ENGINE_SETFAILED, kTlsError},
        Entry{CURLE_SSL_ENGINE_INITFAILED, kTlsError},
        Entry{CURLE_SSL_SHUTDOWN_FAILED, kTlsError},
        Entry{CURLE_SSL_CRL_BADFILE, kTlsError},
        Entry{CURLE_USE_SSL_FAILED, kTlsError},
    };
    for (const auto& entry : kTable) {
        if (entry.code == code) return entry.category;
    }
    // Codes not in the table, such as too many redirects or a failed write, fall into the general
    // category. A new code needs a row only if callers should tell it apart.
    return kRequestFailed;
}

}  // namespace

// With repeated names the earliest in the list wins; the later ones can be read only by walking
// the list.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

std::string describe_request(std::string_view method, std::string_view url) {
    std::string out(method);
    out += ' ';
    UrlHandle handle;
    // Text that does not parse is left out altogether, since its private parts could not be found
    // and removed.
    if (curl_url_set(handle.url, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        out += "<invalid URL>";
        return out;
    }
    // Setting a part to null removes it, so a path written as /a?k=1#f is reported as /a. A
    // further part that may carry private data has to be added to this list.
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        curl_url_set(handle.url, part, nullptr, 0);
    }
    out += handle.get(CURLUPART_URL).value_or("<invalid URL>");
    return out;
}

// The curl share of a client: connections, name lookups and TLS sessions, each behind a lock.
class Client::State {
public:
    explicit State(ClientOptions options) : options_(std::move(options)) {
        share_ = curl_share_init();
        if (share_ == nullptr) return;
        // The lock functions and their user pointer are set before any data is shared, so curl has
        // them from the first access. The pointer is this object, which is why State can be
        // neither copied nor moved.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &State::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &State::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~State() {
        // Runs before the members are destroyed, so the mutexes still exist if curl locks during
        // the cleanup. Transfers must have let go of the share by then; perform cleans up its easy
        // handle before it returns, while its caller still holds the State.
        if (share_ != nullptr) curl_share_cleanup(share_);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // False when curl could not make a share. Client::create refuses such a State, so a Client it
    // returns has a share.
    [[nodiscard]] bool ok() const { return share_ != nullptr; }
    [[nodiscard]] CURLSH* share() const { return share_; }
    [[nodiscard]] const ClientOptions& options() const { return options_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->mutex_for(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<State*>(user)->mutex_for(data).unlock(); }
    // One mutex for each kind of shared data, so a name lookup does not wait for the TLS session
    // cache. lock and unlock both choose through here and must reach the same mutex for the same
    // kind; a kind beyond the array uses the first.
    std::mutex& mutex_for(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return mutexes_[index < mutexes_.size() ? index : 0];
    }

    ClientOptions options_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

namespace {

// Wakes the transfer's poll when the request is canceled, so cancellation is immediate.
struct MultiWake {
    std::mutex mutex;
    // Null once the transfer is over. Read and cleared under the mutex, because cancellation may
    // come from another thread.
    CURLM* multi = nullptr;
};

class MultiWakeTarget final : public rt::detail::WakeTarget {
public:
    explicit MultiWakeTarget(std::shared_ptr<MultiWake> wake) : wake_(std::move(wake)) {}
    // The mutex is held across the wakeup call, so MultiHandles cannot destroy the multi handle in
    // the middle of it. After the transfer has ended this does nothing.
    void wake() noexcept override {
        std::lock_guard lock(wake_->mutex);
        if (wake_->multi != nullptr) curl_multi_wakeup(wake_->multi);
    }

private:
    std::shared_ptr<MultiWake> wake_;
};

// The state of one request that curl's callbacks reach through their user pointer. It borrows the
// request and the sink, which must outlive it, and owns the two files.
struct Transfer {
    const Request* request = nullptr;
    Response response;
    const BodySink* sink = nullptr;
    CURL* easy = nullptr;
    std::FILE* upload = nullptr;
    std::FILE* download = nullptr;
    std::size_t memory_offset = 0;
    // The sink's own error, kept here because curl would report just a failed write.
    std::optional<base::Error> sink_error;

    // Gets one header line per call. "Content-Type:  text/html \r\n" is stored as the name
    // "Content-Type" and the value "text/html". The return value is the untrimmed length, since
    // any other number makes curl abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& self = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new response (after a redirect or an interim answer): only the last one counts.
            self.response.headers.clear();
            return n;
        }
        const auto colon = line.find(':');
        // The empty line that ends the headers has no colon and is passed over here.
        if (colon == std::string_view::npos) return n;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        self.response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
        return n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& self = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        // A file sink has its file opened before the transfer starts, so it is settled first. A
        // short count from fwrite, as on a full disk, makes curl fail the transfer.
        if (self.download != nullptr) return std::fwrite(data, 1, n, self.download);
        base::Status status;
        if (const auto* callback = std::get_if<ChunkCallback>(self.sink)) {
            status = (*callback)(std::string_view(data, n));
        } else if (const auto* sized = std::get_if<SizedChunkCallback>(self.sink)) {
            // Stays -1 when the response announces no length, and the callback is then told none
            // rather than zero.
            curl_off_t length = -1;
            std::optional<std::uint64_t> announced;
            if (curl_easy_getinfo(self.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
                announced = static_cast<std::uint64_t>(length);
            status = (*sized)(std::string_view(data, n), announced);
        } else {
            self.response.body.append(data, n);
            return n;
        }
        if (!status) {
            self.sink_error = std::move(status.error());
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }

    // Fills curl's buffer with the next piece of the body; zero means the body has ended. A
    // 10-byte text read through a 4-byte buffer gives 4, 4, 2 and then 0.
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto& self = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (self.upload != nullptr) {
            const std::size_t got = std::fread(buffer, 1, n, self.upload);
            // fread returns 0 both at the end of the file and on an error. Without this test a
            // read error would look like the end of the body.
            if (got == 0 && std::ferror(self.upload)) return CURL_READFUNC_ABORT;
            return got;
        }
        const auto* text = std::get_if<std::string>(&self.request->body);
        if (text == nullptr) return 0;
        const std::size_t left = text->size() - self.memory_offset;
        const std::size_t take = std::min(left, n);
        std::memcpy(buffer, text->data() + self.memory_offset, take);
        self.memory_offset += take;
        return take;
    }

    // Redirects that keep the method send the body again from its start.
    static int on_seek(void* user, curl_off_t offset, int origin) {
        auto& self = *static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
        if (self.upload != nullptr) {
            // fseek also clears the end-of-file mark left by the first sending, so the file can be
            // read again.
            return std::fseek(self.upload, static_cast<long>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK
                                                                                      : CURL_SEEKFUNC_FAIL;
        }
        self.memory_offset = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // Closes what is still open on every way out of perform. A path that closes a file earlier
    // must set its pointer to null, as perform does for the download.
    ~Transfer() {
        if (upload != nullptr) std::fclose(upload);
        if (download != nullptr) std::fclose(download);
    }
};

// The message, which begins with its category, is the error itself; the method and the stripped
// URL go into a second Error given as its cause.
base::Error request_error(std::string message, const Request& request) {
    return base::Error(std::move(message), base::Error(describe_request(request.method, request.url)));
}

struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    // curl copies the line, so a temporary string will do. The first append turns the null list
    // into a real one, so the pointer should be handed to curl after the last append.
    void append(const std::string& line) {
        if (auto* next = curl_slist_append(list, line.c_str())) list = next;
    }
};

struct MultiHandles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::shared_ptr<MultiWake> wake;
    // The order matters. The wake pointer is cleared first, so a late cancellation finds null
    // instead of a handle being destroyed; then the easy handle leaves the multi handle before
    // either is cleaned up, as curl requires.
    ~MultiHandles() {
        if (wake) {
            std::lock_guard lock(wake->mutex);
            wake->multi = nullptr;
        }
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

base::Result<Response> perform(const Client::State& state, const Request& request, const BodySink& sink,
                               const std::optional<rt::CancellationToken>& cancel);

}  // namespace

base::Result<Client> Client::create(ClientOptions options) {
    ensure_global_init();
    auto state = std::make_shared<State>(std::move(options));
    if (!state->ok()) return base::fail("Failed to create HTTP client");
    return Client(std::move(state));
}

const ClientOptions& Client::options() const { return state_->options(); }

base::Result<Response> Client::send_blocking(Request request, BodySink sink,
                                             std::optional<rt::CancellationToken> cancel) const {
    return perform(*state_, request, sink, cancel);
}

namespace {

// Takes its arguments by value so that they live in the coroutine itself; the Client that started
// the request may be gone before it ends.
rt::Task<base::Result<Response>> send_on_pool(std::shared_ptr<Client::State> state, Request request, BodySink sink,
                                              std::optional<rt::CancellationToken> cancel) {
    // Made before the request is moved into the job, because the error below still needs it.
    const std::string description = describe_request(request.method, request.url);
    auto job = [state = std::move(state), request = std::move(request), sink = std::move(sink),
                cancel = std::move(cancel)]() { return perform(*state, request, sink, cancel); };
    auto outcome = co_await rt::spawn_blocking(std::move(job));
    // There are two layers of result: this one says that the pool did not complete the job, while
    // the one inside is the request's own outcome from perform.
    if (!outcome) co_return base::fail(std::string(kRequestFailed) + outcome.error().message(), base::Error(description));
    co_return std::move(*outcome);
}

}  // namespace

rt::Task<base::Result<Response>> Client::send(Request request, BodySink sink,
                                              std::optional<rt::CancellationToken> cancel) const {
    return send_on_pool(state_, std::move(request), std::move(sink), std::move(cancel));
}

namespace {

base::Status configure(CURL* easy, const Client::State& state, const Request& request, Transfer& transfer,
                       CurlList& headers, char* error_buffer) {
    const auto& options = state.options();
    curl_easy_setopt(easy, CURLOPT_SHARE, state.share());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps curl from using signals for its timeouts, which would be unsafe with requests running
    // on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // curl copies string options, so these temporaries may end with the statement.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, std::string(kAllowedProtocols).c_str());
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, std::string(kAllowedProtocols).c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps a POST a POST after a 301, 302 or 303 answer, where curl would otherwise go on with a
    // GET. The body is then sent again, which is what on_seek is for.
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    if (options.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    // With 100 bytes per second and 30 seconds, a transfer that stays below that speed for 30
    // seconds is ended. curl reports it as a timeout, so it gets the same category as the other
    // limits.
    if (options.low_speed) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed->bytes_per_second));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed->duration.count()));
    }

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    // Set whenever the request has a body, even an empty one: an empty string is sent as a body of
    // length 0, while no body at all takes the branches further down.
    std::optional<curl_off_t> body_size;
    if (const auto* text = std::get_if<std::string>(&request.body)) {
        body_size = static_cast<curl_off_t>(text->size());
    } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
        // The Transfer owns the file from here on, so the early returns below need not close it.
        // The "e" asks for close-on-exec, which keeps the file out of child processes.
        transfer.upload = std::fopen(file->path.c_str(), "rbe");
        if (transfer.upload == nullptr) return base::fail("Failed to open the request body", base::last_os_error());
        std::error_code ec;
        const auto size = std::filesystem::file_size(file->path, ec);
        if (ec) return base::fail("Failed to open the request body", base::Error(ec.message()));
        body_size = static_cast<curl_off_t>(size);
    }

    const std::string& method = request.method;
    if (body_size) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
        if (method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, *body_size);
        } else {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, *body_size);
            // An upload goes out as PUT by default, so another method, such as PATCH, needs its
            // name set.
            if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // Interim "100 Continue" round trips only add latency for the sizes sent here.
        headers.append("Expect:");
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // Replaces just the method's name: a DELETE without a body is otherwise handled as a GET.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // In curl's notation "Name:" with nothing after it removes a header, as done for Expect above,
    // while "Name;" sends it with an empty value. So a header X-Flag with no value is passed as
    // "X-Flag;".
    for (const auto& h : request.headers) headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // curl keeps this pointer without copying the list, so the list must live until the easy
    // handle is cleaned up; perform declares it before the handles for that reason.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    return {};
}

// Returns a Response for any status the server answers with, 404 and 500 included; an error means
// that the exchange itself did not complete. The locals are destroyed in reverse order, so the
// curl handles go before the buffers, lists and files they point to.
base::Result<Response> perform(const Client::State& state, const Request& request, const BodySink& sink,
                               const std::optional<rt::CancellationToken>& cancel) {
    {
        UrlHandle url;
        if (curl_url_set(url.url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
            return std::unexpected(request_error(std::string(kRequestFailed) + "Invalid URL", request));
        }
        const auto scheme = url.get(CURLUPART_SCHEME).value_or("");
        if (scheme != "http" && scheme != "https") {
            return std::unexpected(request_error(std::string(kRequestFailed) + "Unsupported URL scheme", request));
        }
    }
    // Tested before any file is opened, so a request canceled in advance does not empty an
    // existing response file.
    if (cancel && cancel->is_cancelled()) return std::unexpected(request_error(std::string(kRequestCanceled), request));

    Transfer transfer;
    transfer.request = &request;
    transfer.sink = &sink;
    // curl may write its error buffer until the easy handle is cleaned up, so both outlive the
    // handles that point at them.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    CurlList headers;
    MultiHandles handles;
    handles.easy = curl_easy_init();
    handles.multi = curl_multi_init();
    transfer.easy = handles.easy;
    if (handles.easy == nullptr || handles.multi == nullptr) {
        return std::unexpected(request_error(std::string(kRequestFailed) + "Failed to create a transfer", request));
    }
    if (auto configured = configure(handles.easy, state, request, transfer, headers, error_buffer.data()); !configured) {
        return std::unexpected(request_error(std::string(kRequestFailed) + configured.error().message(), request));
    }
    if (const auto* path = std::get_if<std::filesystem::path>(&sink)) {
        // Opened after configure, so a request body that cannot be read leaves an existing
        // response file as it was. From here on the old content is gone, and a failed transfer
        // leaves what it had written so far.
        transfer.download = std::fopen(path->c_str(), "wbe");
        if (transfer.download == nullptr) {
            return std::unexpected(request_error(std::string(kRequestFailed) + "Failed to create the response file", request));
        }
    }

    handles.wake = std::make_shared<MultiWake>();
    handles.wake->multi = handles.multi;
    std::optional<rt::CancellationToken::WaitFuture> cancel_wait;
    if (cancel) {
        cancel_wait.emplace(cancel->cancelled());
        auto* target = new MultiWakeTarget(handles.wake);
        // Registers the waker with the token. The result of the poll is not needed, since the loop
        // asks the token itself and so also sees a cancellation that came before this line.
        cancel_wait->poll(rt::Waker::adopt(target));
    }

    curl_multi_add_handle(handles.multi, handles.easy);
    CURLcode result = CURLE_OK;
    bool canceled = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(handles.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        // The multi handle has a single transfer, so the first finished message is this one's. It
        // is looked at before the token, so a transfer that finishes in the same round as a
        // cancellation counts as finished.
        if (CURLMsg* msg = curl_multi_info_read(handles.multi, &queued); msg != nullptr && msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
            break;
        }
        if (cancel && cancel->is_cancelled()) {
            canceled = true;
            break;
        }
        // Returns on network activity, on a wakeup or after at most a second. A wakeup sent
        // between the token test and this call is not lost: curl remembers it and the poll returns
        // at once.
        curl_multi_poll(handles.multi, nullptr, 0, 1000, nullptr);
    }
    cancel_wait.reset();

    if (canceled) return std::unexpected(request_error(std::string(kRequestCanceled), request));
    // Comes before the curl result, because a callback's error also makes curl fail with a write
    // error, whose text would hide the real reason.
    if (transfer.sink_error) {
        return std::unexpected(request_error(std::string(kRequestFailed) + transfer.sink_error->message(), request));
    }
    if (result != CURLE_OK) {
        // curl fills the buffer only for some failures; otherwise its general text for the code is
        // used.
        std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(result);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        return std::unexpected(request_error(std::string(category(result)) + detail, request));
    }
    if (transfer.download != nullptr) {
        // Data may still sit in the stream's buffer, so a full disk may show only now. The
        // exchange leaves null behind, so the destructor does not close the file a second time.
        const bool flushed = std::fflush(transfer.download) == 0;
        std::fclose(std::exchange(transfer.download, nullptr));
        if (!flushed) return std::unexpected(request_error(std::string(kRequestFailed) + "Failed to write the response file", request));
    }
    // After redirects this is the status of the last response, the same one whose headers were
    // kept.
    curl_easy_getinfo(handles.easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(handles.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        transfer.response.content_length = static_cast<std::uint64_t>(length);
    }
    return std::move(transfer.response);
}

}  // namespace

}  // namespace quenda::http

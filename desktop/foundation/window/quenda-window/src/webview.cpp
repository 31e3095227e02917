#include <quenda/window/webview.hpp>

#include <quenda/log/log.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// ------------------------------------------------------------------ file bodies as streams

// A FileStream read by WebKit on GIO's worker threads, chunk by chunk, so that no answer
// holds a whole file in memory.
extern "C" {
struct QuendaFileInput {
    GInputStream parent;
    quenda::window::FileStream* file;
};
struct QuendaFileInputClass {
    GInputStreamClass parent_class;
};
}

G_DEFINE_TYPE(QuendaFileInput, quenda_file_input, G_TYPE_INPUT_STREAM)

namespace {

gssize file_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<QuendaFileInput*>(stream);
    if (self->file == nullptr) return 0;
    auto read = self->file->read(std::span<char>(static_cast<char*>(buffer), count));
    if (!read) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, read.error().message().c_str());
        return -1;
    }
    return static_cast<gssize>(*read);
}

gboolean file_input_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<QuendaFileInput*>(stream);
    delete std::exchange(self->file, nullptr);
    return TRUE;
}

void file_input_finalize(GObject* object) {
    auto* self = reinterpret_cast<QuendaFileInput*>(object);
    delete std::exchange(self->file, nullptr);
    G_OBJECT_CLASS(quenda_file_input_parent_class)->finalize(object);
}

}  // namespace

static void quenda_file_input_class_init(QuendaFileInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = &file_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = &file_input_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = &file_input_close;
}

static void quenda_file_input_init(QuendaFileInput* self) { self->file = nullptr; }

namespace quenda::window {

namespace {

constexpr std::string_view kSchemeName = "quenda";
constexpr const char* kStateKey = "quenda-webview";
// Set on a view once it is destroyed: the scripts still running in it end with kViewDestroyed.
constexpr const char* kDestroyedKey = "quenda-webview-destroyed";
constexpr const char* kUriList = "text/uri-list";
constexpr std::string_view kLogTarget = "quenda_window::webview";

// The script world of the "ipc" handler: no page script runs in it, so only the relay below
// reaches the handler, and it says which frame a text came from.
constexpr const char* kBridgeWorld = "quenda-bridge";

// In the page's own world of every frame: `window.ipc.postMessage` hands the text to the
// relay of the same frame.
constexpr const char* kPostMessageScript =
    "window.ipc = Object.freeze({ postMessage: (message) => { window.dispatchEvent("
    "new CustomEvent('quenda-ipc-message', { detail: String(message) })); } });";

// In the bridge's world of every frame: each text goes to the handler with the address of its
// frame and whether that frame is the top one, as this world sees them (a page cannot change
// what its objects are here).
constexpr const char* kRelayScript =
    "(() => { const handler = window.webkit.messageHandlers.ipc;"
    " window.addEventListener('quenda-ipc-message', (event) => {"
    " if (typeof event.detail !== 'string') return;"
    " handler.postMessage({ main: window.top === window, address: String(window.location.href), text: event.detail });"
    " }); })();";

// The one context of every web view: the scheme and its security, no website data on disk.
WebKitWebContext* shared_context();

// The views open now, oldest first (the loop's thread alone). A view made while one is open
// runs in that one's web process instead of one of its own: WebKit starts a web process by
// forking this process, and a fork made once a project is open inherits the project's database,
// whose copy the child closes before its exec. On a drive that stopped answering that close never
// returns, so the child holds every descriptor it inherited and the new page never loads.
std::vector<WebKitWebView*>& open_web_views() {
    static auto* views = new std::vector<WebKitWebView*>();
    return *views;
}

// A view leaves the list as it is destroyed, whoever destroys it (its window's close, or GTK's
// when another X client destroyed the window): WebKit closes its page then, and a view related to
// a closed page gets a web process of its own.
void on_view_destroyed(GtkWidget* widget, gpointer) {
    std::erase(open_web_views(), WEBKIT_WEB_VIEW(widget));
    g_object_set_data(G_OBJECT(widget), kDestroyedKey, GINT_TO_POINTER(1));
}

// ------------------------------------------------------------------ the scheme's answers

GInputStream* body_stream(HttpResponse& response, gint64& length) {
    if (response.file) {
        auto* stream = static_cast<QuendaFileInput*>(g_object_new(quenda_file_input_get_type(), nullptr));
        length = static_cast<gint64>(response.file->size());
        stream->file = new FileStream(std::move(*response.file));
        return G_INPUT_STREAM(stream);
    }
    length = static_cast<gint64>(response.body.size());
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
}

void finish_request(WebKitURISchemeRequest* request, HttpResponse response) {
    gint64 length = 0;
    GInputStream* stream = body_stream(response, length);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
}

void fail_request(WebKitURISchemeRequest* request, const char* message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// One request until it is answered: the answer goes to the loop's thread, which finishes the
// request; a responder dropped unanswered fails it there.
class PendingRequest {
public:
    explicit PendingRequest(WebKitURISchemeRequest* request)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest() {
        if (request_ != nullptr) post(request_, std::nullopt);
    }

    void answer(HttpResponse response) { post(std::exchange(request_, nullptr), std::move(response)); }

private:
    struct Answer {
        WebKitURISchemeRequest* request;
        std::optional<HttpResponse> response;
    };
    static void post(WebKitURISchemeRequest* request, std::optional<HttpResponse> response) {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* answer = static_cast<Answer*>(data);
                if (answer->response) finish_request(answer->request, std::move(*answer->response));
                else fail_request(answer->request, "the request was dropped unanswered");
                return G_SOURCE_REMOVE;
            },
            new Answer{request, std::move(response)},
            [](gpointer data) {
                auto* answer = static_cast<Answer*>(data);
                g_object_unref(answer->request);
                delete answer;
            });
    }
    WebKitURISchemeRequest* request_;
};

}  // namespace

// ------------------------------------------------------------------ the state

struct WebView::State {
    Options options;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Scripts given before the first page finished loading, in order.
    bool committed = false;
    std::vector<std::pair<std::string, Evaluated>> pending;
    // The drag under way: its context, whether its Enter went out, what the data asked for
    // will be used for, and the point of that request.
    GdkDragContext* drag = nullptr;
    bool entered = false;
    enum class Asking : std::uint8_t { Nothing, Enter, Drop } asking = Asking::Nothing;
    int ask_x = 0;
    int ask_y = 0;
    guint leave_source = 0;
    // Widgets above the view whose drags are the view's.
    std::vector<GtkWidget*> drag_sources;
    // Its web process ended and the page waits to be loaded again; when it was loaded again
    // lately; left blank once its process ended too often.
    bool ended = false;
    std::vector<std::chrono::steady_clock::time_point> loaded_again;
    bool left_blank = false;

    ~State() {
        if (leave_source != 0) g_source_remove(leave_source);
        for (GtkWidget* above : drag_sources) {
            g_signal_handlers_disconnect_by_data(above, this);
            g_object_unref(above);
        }
        if (view != nullptr) {
            g_signal_handlers_disconnect_by_data(view, this);
            g_signal_handlers_disconnect_by_data(content, this);
            g_object_set_data(G_OBJECT(view), kStateKey, nullptr);
            gtk_widget_destroy(GTK_WIDGET(view));
            g_object_unref(view);
        }
        if (content != nullptr) g_object_unref(content);
    }

    [[nodiscard]] int scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(view))); }
    void send_drag(DragDropEvent event) const {
        if (options.on_drag) options.on_drag(std::move(event));
    }
};

namespace {

// The view destroyed, or on its way: its own destruction or its window's under way (WebKit
// closes the page before the view's "destroy" comes, and the scripts waiting end then).
bool being_destroyed(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    if (g_object_get_data(G_OBJECT(view), kDestroyedKey) != nullptr || gtk_widget_in_destruction(widget)) return true;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    return top != nullptr && top != widget && gtk_widget_in_destruction(top);
}

void evaluate_now(WebKitWebView* view, const std::string& script, WebView::Evaluated done) {
    if (!done) {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return;
    }
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<WebView::Evaluated> done(static_cast<WebView::Evaluated*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string message = error != nullptr ? error->message : "the script gave no result";
                g_clear_error(&error);
                if (being_destroyed(WEBKIT_WEB_VIEW(source))) {
                    (*done)(std::unexpected(base::Error(std::move(message)).with_kind(kViewDestroyed)));
                    return;
                }
                (*done)(base::fail(std::move(message)));
                return;
            }
            std::string text;
            if (!jsc_value_is_undefined(value)) {
                gchar* written = jsc_value_to_string(value);
                if (written != nullptr) text = written;
                g_free(written);
            }
            g_object_unref(value);
            (*done)(std::move(text));
        },
        new WebView::Evaluated(std::move(done)));
}

WebView::State& state_of(gpointer data) { return *static_cast<WebView::State*>(data); }

// "scheme://authority" of an address, or the whole address without query and fragment when it
// has no authority ("about:blank").
std::string_view origin_of(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return uri.substr(0, uri.find_first_of("?#"));
    return uri.substr(0, uri.find_first_of("/?#", scheme_end + 3));
}

// The origin of the page the view was made for: its address's, or "about:blank" for HTML text.
std::string_view own_origin(const WebView::State& state) {
    return std::holds_alternative<WebView::Address>(state.options.content)
               ? origin_of(std::get<WebView::Address>(state.options.content).url)
               : std::string_view("about:blank");
}

// Only the page the view was made for speaks to the application and hears from it.
bool from_own_page(const WebView::State& state) {
    const gchar* current = webkit_web_view_get_uri(state.view);
    return current != nullptr && origin_of(current) == own_origin(state);
}

// Scripts carry the application's state and the user's files: they run only in a page of the
// own origin.
void run_script(const WebView::State& state, const std::string& script, WebView::Evaluated done) {
    if (from_own_page(state)) {
        evaluate_now(state.view, script, std::move(done));
        return;
    }
    if (done) done(base::fail("the view shows a page of another origin"));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    WebView::State& state = state_of(data);
    if (state.committed || state.ended || event != WEBKIT_LOAD_FINISHED) return;
    state.committed = true;
    for (auto& [script, done] : std::exchange(state.pending, {})) run_script(state, script, std::move(done));
}

// The page the view was made for.
void load_own_page(const WebView::State& state) {
    if (const auto* html = std::get_if<WebView::HtmlText>(&state.options.content)) {
        webkit_web_view_load_html(state.view, html->html.c_str(), nullptr);
    } else {
        webkit_web_view_load_uri(state.view, std::get<WebView::Address>(state.options.content).url.c_str());
    }
}

// ------------------------------------------------------------------ the web process's end

// A page whose web process crashed is loaded again, so that its window works again, but not more
// than this many times within this span: a process that ends at once would be started for good.
constexpr std::size_t kLoadsAgain = 3;
constexpr auto kLoadsAgainSpan = std::chrono::seconds(60);

// Each view of the process that ended is told in the same turn of the loop; they are loaded
// again together on the next turn, and the end is logged once. Loaded anew in order, oldest first,
// the views run in one new web process again (each later one in the one it was related to).
struct EndedProcess {
    guint source = 0;
    WebKitWebProcessTerminationReason reason = WEBKIT_WEB_PROCESS_CRASHED;
};
EndedProcess& ended_process() {
    static auto* ended = new EndedProcess();
    return *ended;
}

std::string pages(std::size_t count) { return std::to_string(count) + (count == 1 ? " page" : " pages"); }

gboolean load_ended_pages_again(gpointer) {
    EndedProcess& ended = ended_process();
    ended.source = 0;
    const auto now = std::chrono::steady_clock::now();
    std::size_t again = 0;
    std::size_t left = 0;
    std::vector<WebView::Evaluated> unanswered;
    for (WebKitWebView* view : open_web_views()) {
        auto* state = static_cast<WebView::State*>(g_object_get_data(G_OBJECT(view), kStateKey));
        if (state == nullptr || !std::exchange(state->ended, false)) continue;
        std::erase_if(state->loaded_again, [&](auto at) { return now - at >= kLoadsAgainSpan; });
        if (state->loaded_again.size() < kLoadsAgain) {
            ++again;
            state->loaded_again.push_back(now);
            load_own_page(*state);
            if (state->options.on_loaded_again) state->options.on_loaded_again();
            continue;
        }
        ++left;
        state->left_blank = true;
        for (auto& [script, done] : std::exchange(state->pending, {}))
            if (done) unanswered.push_back(std::move(done));
    }
    if (again + left == 0) return G_SOURCE_REMOVE;
    std::string what = again > 0 ? "loading " + pages(again) + " again" : "";
    if (left > 0)
        what += (what.empty() ? "" : "; ") + pages(left) + " left blank, having ended " + std::to_string(kLoadsAgain + 1) +
                " times within " + std::to_string(kLoadsAgainSpan.count()) + " s";
    QLOG_ERROR(kLogTarget, "The web process {}: {}",
               ended.reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "passed its memory limit" : "crashed", what);
    // Last, as a caller may close a window here.
    for (auto& done : unanswered) done(base::fail("the page's web process ended"));
    return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason != WEBKIT_WEB_PROCESS_CRASHED && reason != WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) return;
    WebView::State& state = state_of(data);
    state.ended = true;
    // What is evaluated from now on waits for the page loaded again.
    state.committed = false;
    EndedProcess& ended = ended_process();
    ended.reason = reason;
    if (ended.source == 0) ended.source = g_idle_add(&load_ended_pages_again, nullptr);
}

// An address as a log line shows it: without query and fragment, and a data address without
// its data.
std::string_view shown_address(std::string_view uri) {
    if (uri.starts_with("data:")) return uri.substr(0, uri.find(','));
    return uri.substr(0, uri.find_first_of("?#"));
}
std::string_view shown_origin(std::string_view uri) { return shown_address(origin_of(uri)); }

// What the relay posts: the text, the address of the frame it came from and whether that frame
// is the top one; nothing for a value of another shape.
struct PostedText {
    bool top = false;
    std::string address;
    std::string text;
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
        gchar* written = jsc_value_to_string(value);
        if (written != nullptr) text = written;
        g_free(written);
    }
    g_object_unref(value);
    return text;
}

std::optional<PostedText> read_posted(JSCValue* value) {
    if (!jsc_value_is_object(value)) return std::nullopt;
    auto address = string_property(value, "address");
    auto text = string_property(value, "text");
    if (!address || !text) return std::nullopt;
    JSCValue* top = jsc_value_object_get_property(value, "main");
    const bool is_top = jsc_value_is_boolean(top) && jsc_value_to_boolean(top);
    g_object_unref(top);
    return PostedText{is_top, std::move(*address), std::move(*text)};
}

// A text is heard only from the top frame of a page of the view's own origin: a frame inside
// the page, whatever its origin, and a page the view was sent to are not.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    WebView::State& state = state_of(data);
    if (!state.options.on_message) return;
    auto posted = read_posted(webkit_javascript_result_get_js_value(result));
    if (!posted) {
        QLOG_WARN(kLogTarget, "Ignoring a message of an unknown form");
        return;
    }
    if (origin_of(posted->address) != own_origin(state)) {
        QLOG_WARN(kLogTarget, "Ignoring a message from a page of another origin: {}", shown_origin(posted->address));
        return;
    }
    if (!posted->top) {
        QLOG_WARN(kLogTarget, "Ignoring a message from a subframe: {}", shown_origin(posted->address));
        return;
    }
    if (!from_own_page(state)) {
        const gchar* current = webkit_web_view_get_uri(state.view);
        QLOG_WARN(kLogTarget, "Ignoring a message from a page of another origin: {}",
                  shown_origin(current != nullptr ? current : ""));
        return;
    }
    state.options.on_message(std::move(posted->text));
}

// ------------------------------------------------------------------ where the view may go

bool is_web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

// The view and its frames show pages of the own origin only; an empty frame and a frame of
// its parent's own markup ("about:srcdoc") load nothing from elsewhere.
bool stays_in_view(const WebView::State& state, std::string_view uri) {
    return origin_of(uri) == own_origin(state) || uri == "about:blank" || uri == "about:srcdoc";
}

// Navigations to another origin are refused; a link the user clicks to a web address (or a
// new window a page asks for) opens in the user's browser instead. Answers to navigations
// keep WebKit's handling: what it cannot show becomes a download, which is cancelled.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebView::State& state = state_of(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view uri = requested != nullptr ? requested : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && stays_in_view(state, uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link, not a script's navigation: the scripts the view evaluates count as the user's
    // gestures.
    const bool followed = new_window || (webkit_navigation_action_get_navigation_type(action) ==
                                             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                                         webkit_navigation_action_is_user_gesture(action));
    if (followed && is_web_address(uri) && state.options.on_external_link) {
        QLOG_INFO(kLogTarget, "Opening a link in the browser: {}", shown_origin(uri));
        state.options.on_external_link(std::string(uri));
        return TRUE;
    }
    QLOG_WARN(kLogTarget, "Refusing a navigation to another origin: {}", shown_origin(uri));
    return TRUE;
}

// WebKit's own menu holds what this program has no use for: opening a link, an image or a
// frame in a window it never makes, saving one (a download, which is cancelled), copying an
// address, media controls, history and reload. Only the editing of text stays.
bool kept_in_context_menu(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return true;
        default: return false;
    }
}

// The kept items, with a separator only between two of them.
void filter_context_menu(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> items;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next)
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(item->data));
    bool after_kept = false;
    WebKitContextMenuItem* pending_separator = nullptr;
    for (WebKitContextMenuItem* item : items) {
        if (webkit_context_menu_item_is_separator(item)) {
            if (!after_kept || pending_separator != nullptr) {
                webkit_context_menu_remove(menu, item);
            } else {
                pending_separator = item;
            }
        } else if (kept_in_context_menu(webkit_context_menu_item_get_stock_action(item))) {
            after_kept = true;
            pending_separator = nullptr;
        } else {
            webkit_context_menu_remove(menu, item);
        }
    }
    if (pending_separator != nullptr) webkit_context_menu_remove(menu, pending_separator);
}

// Connected before any other handler; a menu left empty is not shown at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    filter_context_menu(menu);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// No page saves anything: a download is cancelled as it starts, before it has a file.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    QLOG_WARN(kLogTarget, "Cancelling a download: {}", shown_address(uri != nullptr ? uri : ""));
    webkit_download_cancel(download);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* state = view != nullptr ? static_cast<WebView::State*>(g_object_get_data(G_OBJECT(view), kStateKey)) : nullptr;
    if (state == nullptr || !state->options.on_scheme_request) {
        fail_request(request, "no handler for the request");
        return;
    }
    HttpRequest http;
    if (const gchar* method = webkit_uri_scheme_request_get_http_method(request)) http.method = method;
    http.uri = webkit_uri_scheme_request_get_uri(request);
    auto pending = std::make_unique<PendingRequest>(request);
    state->options.on_scheme_request(std::move(http), [pending = std::move(pending)](HttpResponse response) mutable {
        pending->answer(std::move(response));
    });
}

WebKitWebContext* shared_context() {
    static WebKitWebContext* context = [] {
        WebKitWebContext* made = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(made, kSchemeName.data(), &on_scheme_request, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
        webkit_security_manager_register_uri_scheme_as_secure(security, kSchemeName.data());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kSchemeName.data());
        g_signal_connect(made, "download-started", G_CALLBACK(&on_download_started), nullptr);
        return made;
    }();
    return context;
}

// ------------------------------------------------------------------ file drags

std::vector<std::filesystem::path> paths_of(GtkSelectionData* selection) {
    std::vector<std::filesystem::path> paths;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

void ask_for_files(WebView::State& state, GtkWidget* widget, GdkDragContext* context, WebView::State::Asking asking,
                   int x, int y, guint time) {
    state.asking = asking;
    state.ask_x = x;
    state.ask_y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    WebView::State& state = state_of(data);
    if (state.leave_source != 0) g_source_remove(std::exchange(state.leave_source, 0));
    if (state.drag != context) {
        state.drag = context;
        state.entered = false;
        ask_for_files(state, widget, context, WebView::State::Asking::Enter, x, y, time);
    } else if (state.entered) {
        const int scale = state.scale();
        state.send_drag(DragDropEvent{DragDropEvent::Over{x * scale, y * scale}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// GTK tells of a leave just before every drop: the leave counts once the current turn of the
// loop has passed without a drop.
gboolean finish_leave(gpointer data) {
    WebView::State& state = state_of(data);
    state.leave_source = 0;
    const bool entered = state.entered;
    state.drag = nullptr;
    state.entered = false;
    if (entered) state.send_drag(DragDropEvent{DragDropEvent::Leave{}});
    return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    WebView::State& state = state_of(data);
    // WebKit's own handling stays out of it.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (state.leave_source == 0) state.leave_source = g_idle_add_full(G_PRIORITY_HIGH, &finish_leave, &state, nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    WebView::State& state = state_of(data);
    if (state.leave_source != 0) g_source_remove(std::exchange(state.leave_source, 0));
    state.drag = nullptr;
    state.entered = false;
    ask_for_files(state, widget, context, WebView::State::Asking::Drop, x, y, time);
    return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
    WebView::State& state = state_of(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const auto asking = std::exchange(state.asking, WebView::State::Asking::Nothing);
    const bool readable = gtk_selection_data_get_length(selection) >= 0 &&
                          gtk_selection_data_get_target(selection) == gdk_atom_intern_static_string(kUriList);
    std::vector<std::filesystem::path> paths = readable ? paths_of(selection) : std::vector<std::filesystem::path>{};
    const int scale = state.scale();
    const int x = state.ask_x * scale;
    const int y = state.ask_y * scale;
    if (asking == WebView::State::Asking::Enter && context == state.drag) {
        state.entered = true;
        state.send_drag(DragDropEvent{DragDropEvent::Enter{std::move(paths), x, y}});
    } else if (asking == WebView::State::Asking::Drop) {
        state.send_drag(DragDropEvent{DragDropEvent::Drop{std::move(paths), x, y}});
        gtk_drag_finish(context, readable, FALSE, time);
    }
}

void connect_drags(GtkWidget* widget, WebView::State& state) {
    g_signal_connect(widget, "drag-motion", G_CALLBACK(&on_drag_motion), &state);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(&on_drag_leave), &state);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(&on_drag_drop), &state);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(&on_drag_data), &state);
}

}  // namespace

// ------------------------------------------------------------------ the view

WebView::WebView(std::unique_ptr<State> state) : state_(std::move(state)) {}
WebView::WebView(WebView&&) noexcept = default;
WebView& WebView::operator=(WebView&&) noexcept = default;
WebView::~WebView() = default;

base::Result<WebView> WebView::create(Options options) {
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    State& s = *state;

    s.content = webkit_user_content_manager_new();
    // In the page's own world without `world`.
    const auto add_script = [&](const char* source, WebKitUserContentInjectedFrames frames, const char* world) {
        constexpr auto kStart = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* user = world != nullptr
                                     ? webkit_user_script_new_for_world(source, frames, kStart, world, nullptr, nullptr)
                                     : webkit_user_script_new(source, frames, kStart, nullptr, nullptr);
        webkit_user_content_manager_add_script(s.content, user);
        webkit_user_script_unref(user);
    };
    add_script(kRelayScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, kBridgeWorld);
    add_script(kPostMessageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
    for (const auto& script : s.options.initialization_scripts)
        add_script(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
    g_signal_connect(s.content, "script-message-received::ipc", G_CALLBACK(&on_script_message), &s);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(s.content, "ipc", kBridgeWorld))
        return base::fail("the script-message handler \"ipc\" could not be registered");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_user_agent(settings, s.options.user_agent.c_str());
    // Drawn on the processor: the windows' pages hold no 3D content, and a display without
    // hardware acceleration is common here.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // A view made while none is open starts the web process; a later one runs in the oldest open
    // view's (and takes its context). The settings and the content manager given here stay the
    // view's own, so its scripts and its "ipc" handler are its alone.
    const std::vector<WebKitWebView*>& open = open_web_views();
    GtkWidget* widget =
        open.empty() ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_context(), "settings",
                                               settings, "user-content-manager", s.content, nullptr))
                     : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", open.front(), "settings", settings,
                                               "user-content-manager", s.content, nullptr));
    g_object_unref(settings);
    if (widget == nullptr) return base::fail("the web view could not be created");
    s.view = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
    open_web_views().push_back(s.view);
    g_signal_connect(s.view, "destroy", G_CALLBACK(&on_view_destroyed), nullptr);
    g_object_set_data(G_OBJECT(s.view), kStateKey, &s);
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(s.view, &transparent);

    g_signal_connect(s.view, "load-changed", G_CALLBACK(&on_load_changed), &s);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), &s);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(&on_decide_policy), &s);
    g_signal_connect(s.view, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
    if (s.options.on_drag) connect_drags(GTK_WIDGET(s.view), s);

    load_own_page(s);
    gtk_widget_show(widget);
    return WebView(std::move(state));
}

GtkWidget* WebView::widget() const { return GTK_WIDGET(state_->view); }

void WebView::evaluate(std::string_view script, Evaluated done) const {
    if (state_->left_blank) {
        if (done) done(base::fail("the page's web process ended"));
        return;
    }
    if (!state_->committed) {
        state_->pending.emplace_back(std::string(script), std::move(done));
        return;
    }
    run_script(*state_, std::string(script), std::move(done));
}

void WebView::take_drags_of(GtkWidget* above) const {
    if (!state_->options.on_drag || above == nullptr) return;
    GtkTargetEntry entry{const_cast<gchar*>(kUriList), 0, 0};
    gtk_drag_dest_set(above, GtkDestDefaults(0), &entry, 1, GDK_ACTION_COPY);
    state_->drag_sources.push_back(GTK_WIDGET(g_object_ref(above)));
    connect_drags(above, *state_);
}

void WebView::set_bounds(int x, int y, int width, int height) const {
    GtkAllocation allocation{x, y, std::max(1, width), std::max(1, height)};
    gtk_widget_size_allocate(GTK_WIDGET(state_->view), &allocation);
}

}  // namespace quenda::window

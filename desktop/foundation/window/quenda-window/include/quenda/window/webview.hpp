#pragma once

// A WebKitGTK web view as the windows of this program use it: a page given as HTML text or
// an address, scripts run at the start of every top-level document, the page's messages
// posted through `window.ipc.postMessage`, script evaluation, the "quenda" scheme answered by
// the owner, and file drags taken over from WebKit. Everything here runs on the thread of the
// GTK loop, except the scheme's responder, which may answer from any thread.
//
// The view keeps to the origin of the page it was made for (its address's, "about:blank" for
// HTML text): it and its frames navigate nowhere else, a link the user follows to a web
// address goes to the user's browser instead, only the top frame of a page of that origin is
// heard, scripts are evaluated only in such a page, and no download is ever taken.
//
// All web views share one web context: the scheme "quenda" is registered with it as secure
// and CORS-enabled, and it keeps no website data on disk. A view made while others are open
// runs in the web process of the oldest; when that process crashes, each of its views loads
// its page again (at most three times within a minute, then it is left blank).

#include <quenda/base/error.hpp>
#include <quenda/window/requests.hpp>
#include <quenda/window/resource.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct _GtkWidget;

namespace quenda::window {

// Windows' user agent, with the platform's own token.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

// A script's failure because its view was destroyed before the page answered (its window closed,
// or destroyed by another X client): nobody is left to show its answer to.
inline constexpr base::ErrorKind kViewDestroyed{"the view was destroyed"};

class WebView {
public:
    struct HtmlText {
        std::string html;
    };
    struct Address {
        std::string url;
    };
    using Evaluated = std::move_only_function<void(base::Result<std::string>)>;

    struct Options {
        std::variant<HtmlText, Address> content;
        // In this order, in the top frame, before the page's own scripts.
        std::vector<std::string> initialization_scripts;
        // Each text the page posts through `window.ipc.postMessage` (from its top frame, while
        // it is of the own origin).
        std::function<void(std::string)> on_message;
        // The web address of a link the user followed out of the own origin, or of a new
        // window the page asked for; without it such links are refused like other navigations.
        std::function<void(std::string)> on_external_link;
        // Requests of the "quenda" scheme; the responder may be called from any thread, and
        // one dropped unanswered fails the request.
        std::function<void(HttpRequest, Responder)> on_scheme_request;
        // When set, file drags over the view come here and WebKit's own drop never runs.
        std::function<void(DragDropEvent)> on_drag;
        // The page is loaded anew after its web process ended: what the page held is gone, and
        // scripts given from now on run in the new page.
        std::function<void()> on_loaded_again;
        std::string user_agent = std::string(kUserAgent);
    };

    // Builds the view and starts loading; place widget() into a container to show it.
    static base::Result<WebView> create(Options options);

    WebView(WebView&&) noexcept;
    WebView& operator=(WebView&&) noexcept;
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;
    ~WebView();

    [[nodiscard]] _GtkWidget* widget() const;

    // Runs the script in the page's main world; `done` gets the result as text, or the
    // page's error. Scripts given before the first page has finished loading wait for it, so
    // they reach the page that the initialization scripts prepared, its body included, and so
    // do scripts given while the page is loaded again after its web process crashed. While the
    // view shows a page of another origin, or is left blank by a web process that kept
    // crashing, nothing runs, and `done` gets an error.
    void evaluate(std::string_view script, Evaluated done = nullptr) const;

    // The view's place inside its container, in the container's (logical) pixels; the
    // change takes effect at once.
    void set_bounds(int x, int y, int width, int height) const;

    // File drags over a widget that lies above the view and has its origin go to on_drag
    // as if they were over the view (GTK gives a drag to the topmost widget under it).
    void take_drags_of(_GtkWidget* above) const;

    struct State;

private:
    explicit WebView(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quenda::window

// The picker's page in three bare WebKitGTK windows: no project code, the same page, the same
// initialization script and the same state pushes as the screen picker. Arguments: one
// "name,x,y,width,height" per monitor. It ends when a page sends Cancel (Escape).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds one undecorated, always-on-top WebKitGTK window per monitor argument and drives the same
// HTML page in all of them. Before the page loads, each web view gets a small ipc bridge and the
// init script filled in with that window's index. When a view finishes loading, state_script turns
// the monitor list into JavaScript calls that are evaluated in that view. Messages from the pages
// come back through on_message, which stops the GTK main loop and so ends the program.
struct Monitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened yields an empty string, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the searched
    // text, such as a quote becoming backslash-quote, is not matched again. An empty search text
    // would never end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The state with the first `count` monitors, as a script (the names are plain ASCII).
std::string state_script(const std::vector<Monitor>& monitors, std::size_t count) {
    // count must not exceed the number of monitors, as the loop indexes without a check.
    std::string json = R"({"mode":{"kind":"Region"},"windows":[)";
    for (std::size_t i = 0; i < count; ++i) {
        const Monitor& m = monitors[i];
        if (i > 0) json += ",";
        json += "{\"id\":" + std::to_string(i) + ",\"display_id\":\"" + m.name + "\",\"x\":" + std::to_string(m.x) +
                ",\"y\":" + std::to_string(m.y) + ",\"width\":" + std::to_string(m.width) +
                ",\"height\":" + std::to_string(m.height) + "}";
    }
    json += R"(],"current_region":null,"region_aspect_ratio_lock":null})";
    // The JSON travels inside a double-quoted JavaScript string, so its own quotes are escaped
    // last, once the whole text is built.
    replace_all(json, "\"", "\\\"");
    return "window.stateManager.updateState(\"" + json + "\")";
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    // The quotes are part of the search, so Cancel matches only as a whole quoted string, not
    // inside a longer word.
    if (text != nullptr && std::string(text).find("\"Cancel\"") != std::string::npos) gtk_main_quit();
    g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    // GTK removes the options it recognizes from argv, leaving the monitor specs for the loop
    // below.
    gtk_init(&argc, &argv);
    std::vector<Monitor> monitors;
    for (int i = 1; i < argc; ++i) {
        std::string spec = argv[i];
        // Stream extraction splits on whitespace: "A,0,0,800,600" becomes "A 0 0 800 600". A name
        // must therefore hold no space or comma.
        replace_all(spec, ",", " ");
        Monitor m;
        std::istringstream(spec) >> m.name >> m.x >> m.y >> m.width >> m.height;
        monitors.push_back(m);
    }
    const std::string page = read_file(QUENDA_PICKER_PAGE);
    const std::string init = read_file(QUENDA_PICKER_INIT);
    const char* ipc = "window.ipc = { postMessage: (m) => window.webkit.messageHandlers.ipc.postMessage(String(m)) };";

    std::vector<WebKitWebView*> views;
    std::vector<bool> loaded(monitors.size(), false);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        gtk_window_move(GTK_WINDOW(window), monitors[i].x, monitors[i].y);
        gtk_window_set_default_size(GTK_WINDOW(window), monitors[i].width, monitors[i].height);
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string script = init;
        // This index is the same number state_script writes as the window's id.
        replace_all(script, "###WINDOW_ID###", std::to_string(i));
        replace_all(script, "###UNIT_MODE###", "physical");
        // The bridge is added first so that window.ipc exists when the init script runs.
        for (const std::string& s : {std::string(ipc), script}) {
            WebKitUserScript* user = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, user);
            webkit_user_script_unref(user);
        }
        // The signal detail, the handler name registered next and messageHandlers.ipc in the
        // bridge must all agree.
        g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(&on_message), nullptr);
        webkit_user_content_manager_register_script_message_handler(content, "ipc");
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // The content manager can only be set at construction, hence g_object_new.
        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(settings);
        const GdkRGBA transparent{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &transparent);
        gtk_container_add(GTK_CONTAINER(window), view);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
        gtk_widget_show_all(window);
        views.push_back(WEBKIT_WEB_VIEW(view));
    }
    // The same pushes as the picker's start, each page's once it has loaded: window k gets
    // the states with k + 1 to n windows.
    struct Loaded {
        // Borrowed from main, whose vector outlives the main loop.
        std::vector<Monitor>* monitors;
        std::size_t index;
    };
    // Loads advance only inside gtk_main, so connecting after the load calls misses no event.
    for (std::size_t i = 0; i < views.size(); ++i) {
        g_signal_connect_data(
            views[i], "load-changed",
            G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                if (event != WEBKIT_LOAD_FINISHED) return;
                const auto* loaded = static_cast<Loaded*>(data);
                // With three monitors, window 0 gets states of 1, 2 and 3 windows, window 1 of 2
                // and 3, window 2 only of 3. The first state a page sees thus already lists its
                // own window.
                for (std::size_t count = loaded->index + 1; count <= loaded->monitors->size(); ++count) {
                    const std::string script = state_script(*loaded->monitors, count);
                    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
                }
            }),
            new Loaded{&monitors, i}, +[](gpointer data, GClosure*) { delete static_cast<Loaded*>(data); },
            GConnectFlags(0));
    }
    gtk_main();
    return 0;
}

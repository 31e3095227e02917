// A drag source in a process of its own, for the drop tests: a 100 × 100 window at the given
// root position offering either a URI list of the given paths ("files") or plain text
// ("text"). It prints "ready" once its window is mapped, "begin" when a drag starts and
// "end" when it ends, and leaves when its standard input closes.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;
std::string g_text;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    if (!g_text.empty()) {
        gtk_selection_data_set_text(data, g_text.c_str(), -1);
        return;
    }
    std::vector<gchar*> uris;
    for (auto& uri : g_uris) uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer) {
    char buffer[64];
    if (::read(0, buffer, sizeof buffer) <= 0) gtk_main_quit();
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    gtk_init(nullptr, nullptr);
    const bool files = std::strcmp(argv[1], "files") == 0;
    const int x = std::atoi(argv[2]);
    const int y = std::atoi(argv[3]);
    for (int i = 4; i < argc; ++i) {
        if (!files) {
            g_text = argv[i];
            continue;
        }
        gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        g_uris.emplace_back(uri);
        g_free(uri);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    GtkTargetEntry entry{const_cast<gchar*>(files ? "text/uri-list" : "text/plain"), 0, 0};
    gtk_drag_source_set(window, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-data-get", G_CALLBACK(&on_get), nullptr);
    g_signal_connect(window, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("begin"); }),
                     nullptr);
    g_signal_connect(window, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("end"); }),
                     nullptr);
    gtk_widget_show_all(window);
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration();
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), &on_stdin, nullptr);
    say("ready");
    gtk_main();
    g_io_channel_unref(in);
    return 0;
}

/*
 * Runs a virtual X server and an openbox window manager as child processes for tests. One server
 * serves the whole process: its constructor starts Xvfb, reads the display number from a pipe,
 * exports it as DISPLAY and then lays out the monitors over a short-lived xcb connection. The
 * window manager's constructor asks for that server first, so its child inherits DISPLAY from the
 * environment. Both kinds of child go through the same start and stop helpers, and a pid of zero
 * or less means there is nothing to stop.
 */
#include <quenda/testing/xvfb.hpp>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace quenda::testing {

namespace {

// Blocks until a newline, end of file or a read error; an empty result means that no number came.
std::string read_display_number(int fd) {
    std::string text;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// The monitors in order; the first takes the screen's output (unless `bind_first` is false),
// which removes the automatic monitor the server makes for it.
void set_monitors(const std::string& display, const std::vector<XMonitor>& monitors, bool bind_first = true) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) throw std::runtime_error("cannot connect to Xvfb");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    xcb_randr_output_t output = XCB_NONE;
    // The output ids lie inside the reply, so the first is copied out before the reply is freed.
    if (resources && xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
        output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
    std::free(resources);

    bool bound = bind_first;
    for (const XMonitor& m : monitors) {
        const int outputs = bound && output != XCB_NONE ? 1 : 0;
        bound = false;
        // The request is written by hand: the library's SetMonitor sends a length that is no
        // multiple of four when the monitor names an output.
        std::vector<std::uint8_t> request(8 + sizeof(xcb_randr_monitor_info_t) + 4 * outputs);
        // Layout: a 4-byte request header that xcb fills in, the 4-byte root window, the 24-byte
        // monitor record, then 4 bytes per output. That makes 32 bytes without an output and 36
        // with one.
        auto* info = reinterpret_cast<xcb_randr_monitor_info_t*>(request.data() + 8);
        std::memcpy(request.data() + 4, &root, 4);
        info->name = intern(c, m.name.c_str());
        info->primary = m.primary;
        info->automatic = 0;
        info->nOutput = static_cast<std::uint16_t>(outputs);
        info->x = m.x;
        info->y = m.y;
        info->width = m.width;
        info->height = m.height;
        info->width_in_millimeters = m.width / 4;
        info->height_in_millimeters = m.height / 4;
        if (outputs) std::memcpy(request.data() + 8 + sizeof(xcb_randr_monitor_info_t), &output, 4);
        // xcb_send_request may use the two entries before the pointer it is given, so the data
        // starts at the third.
        iovec parts[4] = {{}, {}, {request.data(), request.size()}, {nullptr, 0}};
        xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
        // Waits for the server's verdict, so a monitor is in place before the next one is sent.
        if (auto* error = xcb_request_check(c, cookie)) {
            std::free(error);
            xcb_disconnect(c);
            throw std::runtime_error("RRSetMonitor failed");
        }
    }
    xcb_disconnect(c);
}

// Starts a program on the shared server, with extra environment entries; it ends with this
// process.
pid_t start_child(std::vector<std::string> args, int display_fd, std::vector<std::string> env = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Inherited entries follow the extra ones, so a lookup that takes the first match, as glibc's
    // getenv does, finds the extra value.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken once env has stopped growing; a reallocation would move short strings and
    // leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls here. SIGTERM lets a server remove its socket and lock file.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come; a changed parent pid
        // shows that case.
        if (::getppid() != parent) ::_exit(127);
        if (display_fd >= 0) ::dup2(display_fd, 3);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

void stop_child(pid_t& pid) {
    // Besides making a second call harmless, this keeps 0 and -1 from kill, where they address a
    // process group or every process it may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

Xvfb& Xvfb::shared(std::uint32_t monitor_width, std::uint32_t monitor_height) {
    const auto w = static_cast<std::uint16_t>(monitor_width);
    const auto h = static_cast<std::uint16_t>(monitor_height);
    return shared({{"QA-1", 0, 0, w, h, true}, {"QA-2", static_cast<std::int16_t>(w), 0, w, h, false}});
}

Xvfb& Xvfb::shared(const std::vector<XMonitor>& monitors) {
    // Built on the first call; later calls get the same server and their monitor list is ignored.
    // If the constructor throws, the next call tries again.
    static Xvfb server(monitors);
    return server;
}

Xvfb::Xvfb(const std::vector<XMonitor>& monitors) : monitors_(monitors) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int width = 0;
    int height = 0;
    // The screen must reach the furthest right and bottom edges: two 1920x1080 monitors side by
    // side give "3840x1080x24".
    for (const XMonitor& m : monitors) {
        width = std::max(width, m.x + m.width);
        height = std::max(height, m.y + m.height);
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The parent's write end is closed right after this, so that a server that exits without
    // announcing itself ends the read instead of blocking it.
    pid_ = start_child({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"}, fds[1]);
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    // A constructor that throws runs no destructor: end the server here, not at exit.
    try {
        const std::string number = read_display_number(fds[0]);
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb announced no display");
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        set_monitors(display_, monitors);
    } catch (...) {
        stop();
        throw;
    }
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::restore_monitors() const {
    // The first monitor is skipped because it holds the output; the others are set again without
    // one. With a single monitor nothing is sent.
    if (monitors_.size() > 1) set_monitors(display_, {monitors_.begin() + 1, monitors_.end()}, false);
}

void Xvfb::stop() { stop_child(pid_); }

Openbox::Openbox() {
    const std::string display = Xvfb::shared().display();
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) throw std::runtime_error("cannot connect to Xvfb");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t check = intern(c, "_NET_SUPPORTING_WM_CHECK");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Selected before openbox starts, so that its property change cannot be missed.
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    // A manager left by an earlier instance has gone: its check window is deleted with it.
    xcb_delete_property(c, root, check);
    // xcb buffers requests, and nothing below waits for a reply that would push these out.
    xcb_flush(c);
    // Its log and caches go to a folder of its own, removed with it.
    pid_ = start_child({"openbox", "--sm-disable"}, -1,
                       {"XDG_CACHE_HOME=" + (home_ / "cache").string(), "XDG_CONFIG_HOME=" + (home_ / "config").string()});
    // Ready once it has announced itself; the limit only guards against a hung start.
    bool ready = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready && std::chrono::steady_clock::now() < limit) {
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        // Drains what xcb has already queued before sleeping, since poll sees just the socket and
        // not that queue.
        while (auto* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == check)
                ready = true;
            std::free(event);
        }
        if (!ready) ::poll(&fd, 1, 1000);
    }
    xcb_disconnect(c);
    if (!ready) {
        stop_child(pid_);
        throw std::runtime_error("openbox did not start");
    }
}

// Runs before the members are destroyed, so openbox has exited by the time home_ goes.
Openbox::~Openbox() { stop_child(pid_); }

}  // namespace quenda::testing

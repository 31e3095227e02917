/*
 * Starts an Xvfb process, learns its display number through a pipe, points DISPLAY at it and lays
 * out two RandR monitors on its single screen. The order is fixed: the monitors can be set only
 * after the server has announced its number, which is also the sign that it accepts connections.
 * The process id is the state that decides whether there is a server to end, both in the
 * destructor and when the constructor fails halfway.
 */
#include "xvfb_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace quenda::capture::x11::testing {

namespace {

// Reads up to the newline. An empty result means that the pipe was closed or failed before a
// number came.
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

// Two monitors side by side; the first takes the screen's output, which removes the
// automatic monitor the server makes for it. Without `bound`, only the second is set.
void set_monitors(const std::string& display, std::uint32_t w, std::uint32_t h, bool bound_too = true) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) throw std::runtime_error("cannot connect to Xvfb");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    xcb_randr_output_t output = XCB_NONE;
    if (resources && xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
        output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
    std::free(resources);

    struct Spec {
        const char* name;
        std::int16_t x;
        bool bound;
    };
    for (auto [name, x, bound] : {Spec{"QA-1", 0, true}, Spec{"QA-2", static_cast<std::int16_t>(w), false}}) {
        // Skipping the first monitor leaves it untouched, so the second can be put back alone.
        if (bound && !bound_too) continue;
        const int outputs = bound && output != XCB_NONE ? 1 : 0;
        // The request is written by hand: the library's SetMonitor sends a length that is no
        // multiple of four when the monitor names an output.
        std::vector<std::uint8_t> request(8 + sizeof(xcb_randr_monitor_info_t) + 4 * outputs);
        // The first four bytes are the request header, which xcb fills in when sending, and the
        // next four are the root window. The monitor data follows at byte 8, then the output id if
        // there is one: 8 + 24 + 4 = 36 bytes, or 32 without it.
        auto* info = reinterpret_cast<xcb_randr_monitor_info_t*>(request.data() + 8);
        std::memcpy(request.data() + 4, &root, 4);
        info->name = intern(c, name);
        info->primary = bound;
        info->automatic = 0;
        info->nOutput = static_cast<std::uint16_t>(outputs);
        info->x = x;
        info->y = 0;
        info->width = static_cast<std::uint16_t>(w);
        info->height = static_cast<std::uint16_t>(h);
        info->width_in_millimeters = w / 4;
        info->height_in_millimeters = h / 4;
        if (outputs) std::memcpy(request.data() + 8 + sizeof(xcb_randr_monitor_info_t), &output, 4);
        // xcb_send_request uses the two entries before the pointer it is given for itself, so the
        // array starts with two spare ones and parts + 2 is passed.
        iovec parts[4] = {{}, {}, {request.data(), request.size()}, {nullptr, 0}};
        xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
        // The check waits for the server's verdict, so the monitor is in place when the loop goes
        // on. It can report an error only because the request was sent as checked.
        if (auto* error = xcb_request_check(c, cookie)) {
            std::free(error);
            xcb_disconnect(c);
            throw std::runtime_error("RRSetMonitor failed");
        }
    }
    xcb_disconnect(c);
}

}  // namespace

// The sizes count only in the call that starts the server; later calls get the same server
// whatever they pass. If the constructor throws, the static stays unset and the next call tries
// again.
Xvfb& Xvfb::shared(std::uint32_t monitor_width, std::uint32_t monitor_height) {
    static Xvfb server(monitor_width, monitor_height);
    return server;
}

Xvfb::Xvfb(std::uint32_t monitor_width, std::uint32_t monitor_height)
    : monitor_width_(monitor_width), monitor_height_(monitor_height) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The screen is two monitors wide: 640 by 360 gives "1280x360x24".
    const std::string screen = std::to_string(monitor_width * 2) + "x" + std::to_string(monitor_height) + "x24";
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must not change from here on. The list is
    // built before the fork because the child may not allocate memory.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls here. The server ends with this process even when a
        // test aborts; SIGTERM lets it remove its socket and lock file.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, no signal would ever come. A changed
        // parent id reveals that case.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], 3);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    // A constructor that throws runs no destructor: end the server here, not at exit.
    try {
        // Waits until the server reports its number. The parent's copy of the write end is already
        // closed, so a server that dies early ends the read instead of blocking it forever.
        const std::string number = read_display_number(fds[0]);
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb announced no display");
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        set_monitors(display_, monitor_width, monitor_height);
    } catch (...) {
        stop();
        throw;
    }
}

Xvfb::~Xvfb() { stop(); }

// Uses the sizes kept from the start and leaves "QA-1" alone.
void Xvfb::restore_second_monitor() const { set_monitors(display_, monitor_width_, monitor_height_, false); }

// Can be called again without effect, as the id is reset at the end. The guard matters: kill with
// -1 would signal every process it may reach. Waiting for the child leaves no zombie and returns
// only once the server has ended.
void Xvfb::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace quenda::capture::x11::testing

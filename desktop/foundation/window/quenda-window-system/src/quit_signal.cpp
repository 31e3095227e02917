#include <quenda/window_system/quit_signal.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <quenda/base/error.hpp>
#include <quenda/base/fatal.hpp>

namespace quenda::window_system {

namespace {

// The handler may only write a byte, and only to a descriptor that stays valid for as long
// as the handler is installed: the pipes live as long as the process, and so does the handler.
std::atomic<int> g_quit_write{-1};
int g_quit_read = -1;
// The same signals again, for whoever must see them while the loop's thread is held up:
// nobody drains this one, so it stays readable from the first one on.
std::atomic<int> g_seen_write{-1};
int g_seen_read = -1;
// A byte for each signal, for the one reader that counts them.
std::atomic<int> g_each_write{-1};
int g_each_read = -1;
std::mutex g_quit_mutex;
int g_quit_users = 0;
bool g_installed = false;

extern "C" void on_quit_signal(int) {
    const int saved = errno;
    const char byte = 'q';
    // Seen first: the handler may run on another thread than the loop's, and a loop woken by
    // its quit asks the seen pipe why it ended. It must find the signal there already.
    (void)!::write(g_seen_write.load(std::memory_order_relaxed), &byte, 1);
    (void)!::write(g_each_write.load(std::memory_order_relaxed), &byte, 1);
    (void)!::write(g_quit_write.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

void drain_fd(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Whether the signal is ignored now. The first listener asks before the program has touched
// the signal: what whoever started the process chose (nohup's SIGHUP, the SIGINT of a shell's
// background job).
bool ignored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

int open_pipe(std::atomic<int>& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        base::fatal("Failed to create the quit pipe: " + base::last_os_error().message());
    write_end.store(fds[1]);
    return fds[0];
}

// Under g_quit_mutex.
void open_pipes() {
    if (g_quit_read >= 0) return;
    g_quit_read = open_pipe(g_quit_write);
    g_seen_read = open_pipe(g_seen_write);
    g_each_read = open_pipe(g_each_write);
}

}  // namespace

int quit_signals_seen_fd() {
    std::lock_guard lock(g_quit_mutex);
    open_pipes();
    return g_seen_read;
}

int quit_signals_each_fd() {
    std::lock_guard lock(g_quit_mutex);
    open_pipes();
    return g_each_read;
}

// Whether a quit signal was ignored at the start reads the same before and after the handlers'
// install: the install leaves an ignored one ignored and nothing else ignores them.
void hold_ignored_quit_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGHUP}) {
        if (ignored(signal)) sigaddset(&held, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

QuitListener::QuitListener() {
    std::lock_guard lock(g_quit_mutex);
    open_pipes();
    if (g_quit_users++ > 0) return;
    drain_fd(g_quit_read);
    if (g_installed) return;
    g_installed = true;
    struct sigaction action {};
    action.sa_handler = &on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A hang-up (its terminal closed) quits as the others do: in order, its save included. A
    // hang-up or a Ctrl-C ignored when the process started stays ignored (a program started
    // with nohup outlives its terminal); SIGTERM always quits.
    ::sigaction(SIGTERM, &action, nullptr);
    for (const int signal : {SIGINT, SIGHUP}) {
        if (!ignored(signal)) ::sigaction(signal, &action, nullptr);
    }
}

// The handlers stay: what runs after the loop (the quit's save) must not be cut by a second
// signal, and the process's own bound ends a quit that hangs.
QuitListener::~QuitListener() {
    std::lock_guard lock(g_quit_mutex);
    --g_quit_users;
}

int QuitListener::fd() const { return g_quit_read; }

void QuitListener::drain() const { drain_fd(g_quit_read); }

}  // namespace quenda::window_system

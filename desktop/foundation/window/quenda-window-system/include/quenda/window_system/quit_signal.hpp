#pragma once

// SIGINT, SIGTERM and SIGHUP (its terminal closed) as a readable descriptor: the process's
// loops end on them with code 0. SIGINT and SIGHUP are left alone where they were ignored when
// the handlers were installed (the process's start: nohup, a shell's background job).
// One pipe serves the process; the handlers are installed by the first listener and stay for
// the rest of the process, so that a signal after the loop has ended (during the quit) never
// ends the process. A quit left over from an earlier listener is forgotten when the first of
// the next listeners starts.

namespace quenda::window_system {

class QuitListener {
public:
    QuitListener();
    ~QuitListener();
    QuitListener(const QuitListener&) = delete;
    QuitListener& operator=(const QuitListener&) = delete;

    // Readable once a quit signal has arrived.
    [[nodiscard]] int fd() const;
    // Forgets the signals read so far.
    void drain() const;
};

// Readable from the first quit signal caught while a listener lived, for the rest of the
// process: no listener drains it, so what must not wait for the loop that reads the
// listeners' descriptor (a bound on the process's end) sees the signal even while that
// loop's thread is held up.
[[nodiscard]] int quit_signals_seen_fd();

// One byte for each quit signal caught since the handlers were installed, for one reader that
// drains it to count them (a second signal during the quit).
[[nodiscard]] int quit_signals_each_fd();

// Blocks, on the calling thread, SIGINT and SIGHUP where the process started with them ignored,
// so that its children outlive them as it does. A spawner that resets them to their defaults
// in its children (GLib does, in every process it starts: WebKit's web and network processes
// among them) leaves the mask they inherit as it is: a child started from this thread then
// holds the signal instead of dying of it. A signal not ignored at the start is left alone.
void hold_ignored_quit_signals();

}  // namespace quenda::window_system

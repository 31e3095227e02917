#pragma once

// The bound on the main process's end: once the program is asked to quit, the process ends
// within 10 s whatever a step of its shutdown or of its exit waits for. The runtime's own wait
// is bounded, but a window's teardown, a thread joined by a destructor or a static's release at
// the exit is not, and a program that was asked to quit must not stay.
//
// The bound is armed by the quit's start, whichever comes first: a quit signal, seen here rather
// than by the loop, whose thread a step can hold up (a nested loop, a join, a synchronous wait)
// so that the loop never ends; the page's quit ("request.exit"), said by the runtime; or the end
// of the window manager's loop.
//
// The loop's thread is to come back from its loop within the quit's 5 s (the runtime's time for
// its closes and saves, which start from the quit's start and not from the loop): a loop still
// held then (a stalled modal dialog, a call that never returns) has the quit's end made without
// it, on a thread of its own, while the bound still ends the process at its time.

#include "process/main/runtime/quit_progress.hpp"
#include "process/main/runtime/runtime.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace quenda::process::main {

inline constexpr std::chrono::seconds kExitBound{10};

struct ExitBoundOptions {
    // Readable from the first quit signal on (the window manager's).
    int signals_seen_fd = -1;
    // A byte for each quit signal, for the bound alone to read (the window manager's).
    int signals_each_fd = -1;
    std::chrono::milliseconds bound = kExitBound;
    // Ends the process once the bound is out; it does not return in the program.
    std::function<void()> end_now;
    // How long after the quit's start the loop's thread may still be in its loop.
    std::chrono::milliseconds loop_bound = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::kRuntimeShutdownLimit);
    // Makes the quit's end without the loop's thread (the program's end_in_order), once the
    // loop is held past loop_bound; nothing watches the loop when unset.
    std::function<void()> end_without_loop;
};

class ExitBound {
public:
    // From here on the quit's start arms the bound: `progress` is told what its start sets
    // going, which is said once ("Quit signal received, the main process ends within 10 s", or
    // "Quit requested, ..." for a quit without a signal). During the bound a quit signal after
    // the first is said once ("Quit signal received again, the quit goes on") and otherwise
    // changes nothing: the quit it would cut short goes on.
    ExitBound(std::shared_ptr<runtime::QuitProgress> progress, ExitBoundOptions options);
    ExitBound(const ExitBound&) = delete;
    ExitBound& operator=(const ExitBound&) = delete;
    // The bound's thread and its descriptor stay: the process's end ends them.
    ~ExitBound() = default;

    // Said on the loop's own thread once the loop has ended, before anything of the shutdown
    // is: the quit begins then unless it already has, and the loop counts as held no more.
    void loop_ended() const;

private:
    std::shared_ptr<runtime::QuitProgress> progress_;
    // Readable once the loop has ended.
    int loop_back_ = -1;
};

}  // namespace quenda::process::main

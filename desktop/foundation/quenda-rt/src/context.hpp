#pragma once

// Per-thread state of the runtime, private to this library.

#include <string>

#include <quenda/rt/clock.hpp>

namespace quenda::rt::detail {

class RuntimeCore;
class TaskCore;

struct ThreadContext {
    RuntimeCore* core = nullptr;  // the runtime whose work runs on this thread
    bool driving = false;         // this thread drives a runtime: blocking waits are refused
    TaskCore* task = nullptr;     // the task being polled right now
    std::string name;             // full name given by the thread frame
};

ThreadContext& thread_context();

// Moves a manual clock to its next armed timer; false for a real clock or with none armed.
bool advance_manual_clock(const Clock& clock);

// Sets the runtime of the calling thread for a scope.
class CoreScope {
public:
    CoreScope(RuntimeCore* core, bool driving);
    ~CoreScope();
    CoreScope(const CoreScope&) = delete;
    CoreScope& operator=(const CoreScope&) = delete;

private:
    RuntimeCore* previous_core_;
    bool previous_driving_;
};

}  // namespace quenda::rt::detail

#pragma once

// Per-thread state of the runtime, private to this library.

#include <string>

#include <quenda/rt/clock.hpp>

namespace asio {
class io_context;
}

namespace quenda::rt::detail {

class RuntimeCore;
class TaskCore;
struct WorkerSlot;

struct ThreadContext {
    RuntimeCore* core = nullptr;  // the runtime whose work runs on this thread
    bool driving = false;         // this thread drives a runtime: blocking waits are refused
    TaskCore* task = nullptr;     // the task being polled right now
    // On a worker of a multi-thread runtime: that runtime, the worker's own slot (where the
    // task woken by the task being polled waits to run next), and how many tasks of that slot
    // it has run so in a row.
    RuntimeCore* worker_of = nullptr;
    WorkerSlot* slot = nullptr;
    unsigned next_in_row = 0;
    std::string name;             // full name given by the thread frame
};

ThreadContext& thread_context();

// Moves a manual clock to its next armed timer; false for a real clock or with none armed.
bool advance_manual_clock(const Clock& clock);

// Something registered with a runtime's reactor. A stopping runtime detaches what is still
// registered before its reactor goes, so nothing outlives the reactor it refers to.
class IoRegistration {
public:
    virtual void detach() noexcept = 0;

protected:
    ~IoRegistration() = default;
};

asio::io_context& core_io(RuntimeCore& core);
// False when the runtime is stopping (nothing may register any more).
bool add_io_registration(RuntimeCore& core, IoRegistration* registration);
void remove_io_registration(RuntimeCore& core, IoRegistration* registration);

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

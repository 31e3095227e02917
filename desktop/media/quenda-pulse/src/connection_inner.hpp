#pragma once

// What the connection and its streams share: the main loop, its lock and the context.

#include <pulse/pulseaudio.h>

#include <quenda/base/error.hpp>
#include <quenda/pulse/pulse_connection.hpp>

namespace quenda::pulse {

struct PulseConnection::Inner {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    ~Inner() {
        if (loop != nullptr) pa_threaded_mainloop_stop(loop);
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_threaded_mainloop_free(loop);
    }
    [[nodiscard]] base::Error context_error() const { return base::Error(pa_strerror(pa_context_errno(context))); }
};

class Lock {
public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

inline bool usable(pa_context* context) { return pa_context_get_state(context) == PA_CONTEXT_READY; }

inline void signal_operation(pa_operation* /*op*/, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Waits, under the loop's lock, for an operation to end; false when it was cancelled (its
// connection failed before the answer came) instead of done.
inline bool finish(pa_threaded_mainloop* loop, pa_operation* op) {
    pa_operation_set_state_callback(op, &signal_operation, loop);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return done;
}

}  // namespace quenda::pulse

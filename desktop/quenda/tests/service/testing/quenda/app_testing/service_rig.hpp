#pragma once

// The children of the service-process tests and benchmark: a program that doubles as a
// service process runs the product's six services with a test task registry in the task
// worker, plus a scripted service whose arguments say how it behaves.

#include <cstdint>
#include <string>

#include <quenda/json/json.hpp>
#include <quenda/task/families.hpp>

#include "service/kinds.hpp"

namespace service_rig {

// Arguments {"mode": ...}: "echo" sends every message back and ends on Exit or when the
// queue closes; "ignore_exit" echoes and never ends by itself; "fail" fails at once with
// "scripted failure" (caused by "the cause"). A message {"exit": n} ends the process with
// status n at once.
struct ScriptedKind : quenda::service::ServiceTypes<quenda::json::Value, quenda::json::Value, quenda::json::Value> {
    static constexpr std::string_view kName = "scripted";
    static constexpr bool kEnableGpu = false;
};

// The test kinds of the task worker: "echo" returns its text; "updates" sends `count`
// updates (steps 1..count) then returns; "first_wait" sends `count` updates and returns the
// number of the first send that had to wait, as text ("0": none did); "throw" throws;
// "wait_cancel" returns the error Cancelled once its token is cancelled; "cancel_cleanup" sends
// one update, waits for its token and, once cancelled, removes the file named by its text
// before it returns Cancelled; "stuck_read" sends one update, then blocks in a read that
// never returns, its token unread; "tells_when_asked" sends one update, a second once a file
// named by its text and ".tell" appears, then blocks as "stuck_read" does; "held_read" sends one
// update, then reads a byte of the file its text names 2 MiB in, and fails once that read returns;
// "spins" sends one update, opens and reads that file once, then keeps a processor busy, telling
// and reading nothing, until its token is cancelled (Cancelled).
struct RigTaskArgs {
    std::string text;
    std::uint64_t count = 0;
    friend bool operator==(const RigTaskArgs&, const RigTaskArgs&) = default;
};
struct RigTaskResult {
    std::string text;
    friend bool operator==(const RigTaskResult&, const RigTaskResult&) = default;
};
struct RigTaskUpdate {
    std::uint64_t step = 0;
    friend bool operator==(const RigTaskUpdate&, const RigTaskUpdate&) = default;
};
void register_rig_types();

// When argv is a service process's ("service --service N --ipc P [--enable-gpu]"), runs it
// and returns its exit status; otherwise -1. The name "silent" never connects and waits to
// be killed. The capture sources are the microphones listed in the file named by the
// environment variable QUENDA_TEST_MICROPHONES, one id a line. With QUENDA_TEST_RESULT_GATE
// set, the task worker holds its first run's result, once the run has ended, until the file it
// names exists ("Holding the result of <id>" said first). Log lines go to the session
// named in the environment, in the folder QUENDA_TEST_LOG_DIR.
int run_child(int argc, char** argv);

}  // namespace service_rig

template <>
struct quenda::json::Describe<service_rig::RigTaskArgs> {
    using T = service_rig::RigTaskArgs;
    static constexpr auto desc = record<T>("RigTaskArgs", field<&T::text>("text"), field<&T::count>("count"));
};
template <>
struct quenda::json::Describe<service_rig::RigTaskResult> {
    using T = service_rig::RigTaskResult;
    static constexpr auto desc = record<T>("RigTaskResult", field<&T::text>("text"));
};
template <>
struct quenda::json::Describe<service_rig::RigTaskUpdate> {
    using T = service_rig::RigTaskUpdate;
    static constexpr auto desc = record<T>("RigTaskUpdate", field<&T::step>("step"));
};

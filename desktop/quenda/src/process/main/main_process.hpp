#pragma once

// The main role: one main process per execution scope holds the single-instance lock for
// its whole life; a second start forwards its request to it instead. The main thread runs
// the window event loop while the thread "main-runtime" runs the actors. The runtime's quit
// begins with the quit itself, not with the loop's end; once the loop has ended the runtime gets
// what is left of the 5 s since the quit began to stop, and the process ends within 10 s of it
// (exit_bound.hpp). A loop still held when those 5 s are out is left behind: end_in_order.

#include "entry.hpp"
#include "process/main/runtime/runtime.hpp"

#include <quenda/base/error.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::process::main {

inline constexpr std::string_view kSingleInstanceLockPrefix = "quenda-single-instance-";
inline constexpr int kLockFailedExitCode = 2;
// The runtime did not end within its bound after the loop: the quit's last steps (its save
// among them) may not have happened.
inline constexpr int kRuntimeOutlastedExitCode = 1;

// The fatal text of a runtime that did not start: "unable to receive initialization signal"
// alone when its thread ended without signalling, otherwise "Failed to initialize runtime: "
// and the error.
std::string runtime_start_failure(const base::Error& error);

// What a test program that runs the whole main role puts in the program's place (see
// MainRuntimeArgs); the program itself leaves every field unset.
struct MainProcessOverrides {
    std::optional<std::filesystem::path> service_executable = std::nullopt;
    std::shared_ptr<quenda::dialog::DialogBackend> dialogs = nullptr;
    std::function<void(const runtime::RuntimeContext&)> on_started = nullptr;
};

// The orderly quit's end, from any thread and whatever the window's loop is doing (a loop held
// past its time, the display lost under it): begins the quit unless it has begun, lets the
// runtime end within the quit's 5 s (its closes and saves among its steps, which the quit's start
// set going), names each project it left unwritten, ends the children left and ends the process
// through the held end, with status 0 when the runtime ended and 1 otherwise. The first caller
// makes that end, or the loop's thread once its loop has ended: any other caller waits for the
// process to end. It does not return.
[[noreturn]] void end_in_order();

// Runs the role to its end; the exit status (0, or 2 when the single-instance lock fails
// for another reason than being held, or 3 when a secondary instance cannot forward).
int run_main_process(entry::MainArgs args, MainProcessOverrides overrides = {});

}  // namespace quenda::process::main

#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace quenda::base {

// Thrown by fatal() on a thread that runs inside a thread frame (see quenda-rt): a fatal
// error ends only that thread, and its owner sees it through the join handle.
class FatalError : public std::exception {
public:
    explicit FatalError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Exit status of every fatal error.
inline constexpr int kFatalExitStatus = 101;

// Called with the message and its location before the process ends; the logging set-up
// installs one that writes an error record. Without one the message goes to standard error.
using FatalHook = std::function<void(std::string_view message, const std::source_location& where)>;
void set_fatal_hook(FatalHook hook);

// Told of every fatal error after it has been logged: one that ends a thread frame (thread
// and task frames call notify_fatal_observer) or the process (fatal() calls it before the
// process ends, so the observer may report it first). Error reporting installs one.
enum class FatalEnd { Thread, Process };
using FatalObserver = std::function<void(std::string_view message, FatalEnd end)>;
void set_fatal_observer(FatalObserver observer);
void notify_fatal_observer(std::string_view message, FatalEnd end);

// While a scope of this type lives on a thread, fatal() on that thread throws FatalError
// instead of ending the process.
class ThreadFatalScope {
public:
    ThreadFatalScope();
    ~ThreadFatalScope();
    ThreadFatalScope(const ThreadFatalScope&) = delete;
    ThreadFatalScope& operator=(const ThreadFatalScope&) = delete;

private:
    bool previous_;
};

// Stops with a message: ends the current thread frame, or the process with status 101.
[[noreturn]] void fatal(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace quenda::base

#pragma once

// How far the quit has got. Its start is said once, by whichever comes first: a quit signal
// (seen by the process's exit bound), the page's "request.exit" (the command actor's), or the
// end of the window manager's loop; it arms the exit bound, ends what the start-up still waits
// for, and the 5 s the quit's closes and saves are given count from it. The runtime's thread
// moves the quit on as its steps run, and the main thread, whose wait for the runtime is
// bounded, says where it stood when that wait ran out.

#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime {

class QuitProgress {
public:
    // Where the quit stands, read at once.
    struct Standing {
        // The step running, as a person reads it ("the projects' save").
        std::string step;
        // The open projects whose file the quit has still to write.
        std::vector<std::string> unwritten;
    };

    // What the quit's start sets going (the exit bound's arming), given before anything can
    // begin the quit.
    void on_begin(std::function<void()> armed) {
        const std::lock_guard lock(begin_mutex_);
        armed_ = std::move(armed);
    }
    // The quit begins at `at`, unless it has already. The first call runs what on_begin gave
    // (the others wait for it to have run) and cancels quitting(); true for it alone.
    bool begin_quit(rt::Instant at) { return start(at, false); }
    // The page's quit: begins the quit as begin_quit does, with closes of its own, which the
    // quit's steps wait for from here until closes_ended (its closes over, or its time for them
    // out). False, and no closes, when the quit has begun already: it is joined.
    bool begin_quit_with_closes(rt::Instant at) { return start(at, true); }
    [[nodiscard]] std::optional<rt::Instant> began() const {
        const std::lock_guard lock(mutex_);
        return began_;
    }
    // Cancelled once the quit has begun.
    [[nodiscard]] const rt::CancellationToken& quitting() const { return quitting_; }

    // The page's quit closes the open projects itself, and a close ends by telling the command
    // actor: the quit's steps wait for those closes before they stop anything.
    void closes_ended() { closes_over_.cancel(); }
    // Cancelled once the page's closes have ended; nothing when the page's quit closes nothing.
    [[nodiscard]] std::optional<rt::CancellationToken> page_closes() const {
        const std::lock_guard lock(mutex_);
        if (!closing_) return std::nullopt;
        return closes_over_;
    }

    // The steps say themselves, until the quit's time has run out (ran_out).
    void begin(std::string_view step) {
        const std::lock_guard lock(mutex_);
        if (!ran_out_) step_ = step;
    }
    // Replaces the list: the quit's save first names what it will write, then what is left.
    void set_unwritten(std::vector<std::string> project_ids) {
        const std::lock_guard lock(mutex_);
        if (!ran_out_) unwritten_ = std::move(project_ids);
    }
    // The quit's time for its writes ran out while `step` still waited for `unwritten`: the
    // standing stays so, whatever the steps after it say, since those only wait behind it.
    void ran_out(std::string_view step, std::vector<std::string> unwritten) {
        const std::lock_guard lock(mutex_);
        if (ran_out_) return;
        ran_out_ = true;
        step_ = step;
        unwritten_ = std::move(unwritten);
    }
    [[nodiscard]] Standing standing() const {
        const std::lock_guard lock(mutex_);
        return Standing{step_, unwritten_};
    }

private:
    bool start(rt::Instant at, bool with_closes) {
        const std::lock_guard lock(begin_mutex_);
        {
            const std::lock_guard state(mutex_);
            if (began_) return false;
            began_ = at;
            closing_ = with_closes;
        }
        if (armed_) armed_();
        quitting_.cancel();
        return true;
    }

    // Held while the quit's start is said, so that no caller goes on before it has been.
    std::mutex begin_mutex_;
    std::function<void()> armed_;
    rt::CancellationToken quitting_;
    rt::CancellationToken closes_over_;

    mutable std::mutex mutex_;
    bool closing_ = false;
    std::optional<rt::Instant> began_;
    bool ran_out_ = false;
    std::string step_ = "the runtime's start";
    std::vector<std::string> unwritten_;
};

}  // namespace quenda::process::main::runtime

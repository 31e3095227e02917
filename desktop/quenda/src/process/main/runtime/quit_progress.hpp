#pragma once

// How far the quit has got: the runtime's thread moves it on as its steps run, and the main
// thread, whose wait for the runtime is bounded, says where it stood when that wait ran out.

#include <mutex>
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

    void begin(std::string_view step) {
        const std::lock_guard lock(mutex_);
        step_ = step;
    }
    // Replaces the list: the quit's save first names what it will write, then what is left.
    void set_unwritten(std::vector<std::string> project_ids) {
        const std::lock_guard lock(mutex_);
        unwritten_ = std::move(project_ids);
    }
    [[nodiscard]] Standing standing() const {
        const std::lock_guard lock(mutex_);
        return Standing{step_, unwritten_};
    }

private:
    mutable std::mutex mutex_;
    std::string step_ = "the runtime's start";
    std::vector<std::string> unwritten_;
};

}  // namespace quenda::process::main::runtime

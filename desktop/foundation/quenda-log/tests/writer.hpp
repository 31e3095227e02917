#pragma once

// Drives a log_writer child process (see log_writer.cpp).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/piped_child.hpp>

namespace quenda::log::test {

class Writer {
public:
    // mode "master" or "slave"; env overrides apply to this child only.
    Writer(std::string mode, std::string name, std::optional<std::filesystem::path> log_dir,
           quenda::testing::EnvOverrides env = {}, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{QUENDA_LOG_WRITER, std::move(mode), std::move(name)};
        if (log_dir) argv.push_back(log_dir->string());
        argv.insert(argv.end(), extra.begin(), extra.end());
        env.insert(env.begin(), {"NO_COLOR", "1"});  // plain terminal lines unless a test asks otherwise
        child_ = std::make_unique<quenda::testing::PipedChild>(argv, env);
        const auto ready = next_answer();
        EXPECT_TRUE(ready && ready->starts_with("ready")) << ready.value_or("(ended)") << "\n" << child_->err();
    }

    // Sends a command and returns its answer.
    std::string ask(const std::string& command) {
        child_->write_line(command);
        return next_answer().value_or("(ended)");
    }
    void log(const std::string& level, const std::string& text, const std::string& target = "quenda_log_test") {
        EXPECT_EQ(ask("log " + level + " " + target + " " + text), "ok");
    }
    // Ends the writer's input and waits for it and its children to exit.
    int finish() {
        child_->close_stdin();
        rest_ += child_->read_to_end();
        return child_->wait();
    }
    // Terminal lines seen so far (everything on standard output that is not an answer).
    const std::string& terminal() const { return terminal_; }
    std::string stdout_rest() const { return rest_; }
    quenda::testing::PipedChild& child() { return *child_; }

private:
    std::optional<std::string> next_answer() {
        while (auto line = child_->read_line()) {
            if (line->starts_with("> ")) return line->substr(2);
            terminal_ += *line + "\n";
        }
        return std::nullopt;
    }

    std::unique_ptr<quenda::testing::PipedChild> child_;
    std::string terminal_;
    std::string rest_;
};

}  // namespace quenda::log::test

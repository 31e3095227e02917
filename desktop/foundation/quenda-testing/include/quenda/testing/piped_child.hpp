#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda::testing {

using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The program's environment under a private home, as a first start of a user's would see it:
// its data, runtime, cache and config folders below `home`, the development scope, no analytics
// or error reports, no inherited log session or window backend, no colours. `more` comes last,
// and a later entry wins over an earlier one.
inline EnvOverrides private_home_env(const std::filesystem::path& home, const EnvOverrides& more = {}) {
    EnvOverrides env{
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"QUENDA_EXECUTION_SCOPE", "dev"},
        {"QUENDA_ANALYTICS_HOST", ""},
        {"QUENDA_ERROR_REPORTING_DSN", ""},
        {"QUENDA_LOG_SESSION_ID", std::nullopt},
        {"QUENDA_WINDOW_BACKEND", std::nullopt},
        {"NO_COLOR", "1"},
    };
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// True when `text` holds each of `parts`, each one after the end of the one before (a child's
// log lines in the order they must come).
inline bool in_order(std::string_view text, const std::vector<std::string>& parts) {
    std::size_t from = 0;
    for (const auto& part : parts) {
        const std::size_t at = text.find(part, from);
        if (at == std::string_view::npos) return false;
        from = at + part.size();
    }
    return true;
}

// The process group a child starts in: this process's, or one of its own that it leads and
// its own children join, as a shell's foreground job (which a hang-up or a Ctrl-C reaches
// whole).
enum class ProcessGroup : unsigned char { Shared, Own };

// A child process that runs beside the test: its standard input and output are pipes the
// test writes and reads line by line, its standard error goes to a file. Reads wait for
// the child's output up to a generous limit that only guards against a hung child. The
// destructor kills a child that is still running.
class PipedChild {
public:
    // argv[0] is the program's path. Fails the current test (and returns a child that is
    // not running) when the program cannot be started.
    PipedChild(const std::vector<std::string>& argv, const EnvOverrides& env = {},
               ProcessGroup group = ProcessGroup::Shared);
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    pid_t pid() const { return pid_; }

    void write_line(std::string_view line);
    void close_stdin();
    // Stops reading the child's output: its later writes to standard output fail.
    void close_stdout();

    // The next line of standard output without its line feed; nothing at its end or when
    // the limit passes.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Standard output up to and including the first occurrence of the text, or everything
    // read until the end or the limit when it never comes.
    std::string read_until(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Everything until the end of standard output.
    std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(60));

    void kill(int signal);
    // The signal to every process of the child's own group (ProcessGroup::Own), as the
    // terminal sends it to its foreground job; nothing once the child is reaped.
    void kill_group(int signal);
    // Waits for the exit; the status, or 128 + the signal.
    int wait();
    // Standard error so far.
    std::string err() const;

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    ProcessGroup group_ = ProcessGroup::Shared;
    int in_ = -1;
    int out_ = -1;
    bool out_ended_ = false;
    std::optional<int> status_;
    std::string pending_;
    int err_fd_ = -1;  // the child's standard error
};

}  // namespace quenda::testing

#pragma once

// Terminal lines: "HH:MM:SS [LEVEL] [name:pid] message", the level label in the level's
// colour and the process label in a colour chosen by the process id.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <quenda/base/error.hpp>
#include <quenda/log/output.hpp>

namespace quenda::log {

enum class Color : std::uint8_t { Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

// Automatic colour mode: colour unless the environment asks for none (NO_COLOR set and
// not empty, TERM unset or "dumb").
bool environment_allows_color();

// A buffered stream on a file descriptor that writes colours as escape sequences when
// colours are on. Pieces collect in the buffer until flush() hands them over in one go.
class TerminalStream {
public:
    TerminalStream(int fd, bool colors) : fd_(fd), colors_(colors) {}
    void write(std::string_view text) { buffer_.append(text); }
    // Reset to the defaults, then the foreground colour.
    void set_color(Color color);
    void reset();
    // On failure the buffered text is dropped, so a later line starts afresh.
    base::Status flush();
    bool colors() const { return colors_; }

private:
    int fd_;
    bool colors_;
    std::string buffer_;
};

// A new stream on standard output in automatic colour mode.
std::unique_ptr<TerminalStream> open_terminal_stdout();

Color level_color(Level level);
// Blue, green, cyan, magenta, white by the process id modulo 5.
Color process_color(std::uint32_t pid);

// The local wall-clock time of day, "HH:MM:SS".
std::string terminal_time_text(std::chrono::system_clock::time_point now);

// One line, flushed at its end; returns the first error.
base::Status write_terminal_line(TerminalStream& stream, std::string_view time_text, Level level,
                                 std::string_view name, std::uint32_t pid, std::string_view message);

// Records as terminal lines: errors on standard error, the rest on standard output.
class TerminalOutput final : public LogOutput {
public:
    TerminalOutput(LevelFilter level, std::string name);
    // On given streams (tests).
    TerminalOutput(LevelFilter level, std::string name, std::unique_ptr<TerminalStream> out,
                   std::unique_ptr<TerminalStream> err);

    bool enabled(Level level) const override { return passes(level, level_); }
    void log(const Record& record) override;
    void flush() override;

private:
    LevelFilter level_;
    std::string name_;
    std::mutex mutex_;
    std::unique_ptr<TerminalStream> out_;
    std::unique_ptr<TerminalStream> err_;
};

}  // namespace quenda::log

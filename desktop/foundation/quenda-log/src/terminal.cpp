/*
 * Prints log records as coloured lines on standard output or standard error. A record that passes
 * the output's level is given a local time, and its line is then composed piece by piece on one
 * TerminalStream and ended by a flush. The output's mutex is held for that whole sequence, so
 * threads that share a TerminalOutput cannot mix their pieces. Whether a stream colours at all is
 * settled when it is constructed, and the colour calls then add nothing on a plain one.
 */
#include <quenda/log/terminal.hpp>

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include <quenda/base/fd.hpp>

namespace quenda::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

bool environment_allows_color() {
    const char* term = std::getenv("TERM");
    if (term == nullptr || std::string_view(term) == "dumb") return false;
    // An empty NO_COLOR counts as unset, while any other value, even "0", turns colour off.
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || no_color[0] == '\0';
}

void TerminalStream::set_color(Color color) {
    if (!colors_) return;
    // The reset comes first so that no earlier attribute carries over into the new colour.
    buffer_.append(kReset);
    // The enum value becomes a single digit, so it has to stay within 0 to 7; a value of 1 gives
    // ESC[31m.
    const char sequence[] = {'\x1b', '[', '3', static_cast<char>('0' + static_cast<int>(color)), 'm'};
    // The array has no terminating null, hence the explicit size.
    buffer_.append(sequence, sizeof sequence);
}

void TerminalStream::reset() {
    if (colors_) buffer_.append(kReset);
}

base::Status TerminalStream::flush() {
    auto status = base::write_all(fd_, buffer_);
    // Cleared after a failed write too, so lost text is not repeated in front of the next line.
    buffer_.clear();
    return status;
}

std::unique_ptr<TerminalStream> open_terminal_stdout() {
    return std::make_unique<TerminalStream>(STDOUT_FILENO, environment_allows_color());
}

Color level_color(Level level) {
    switch (level) {
        case Level::Error: return Color::Red;
        case Level::Warn: return Color::Yellow;
        case Level::Info: return Color::Blue;
        case Level::Debug: return Color::Cyan;
        case Level::Trace: return Color::White;
    }
    return Color::White;
}

Color process_color(std::uint32_t pid) {
    static constexpr Color kColors[] = {Color::Blue, Color::Green, Color::Cyan, Color::Magenta, Color::White};
    // The divisor must match the length of the table. Pid 1234 leaves 4 and gets White; Red and
    // Yellow are not in the table, which keeps them for levels.
    return kColors[pid % 5];
}

std::string terminal_time_text(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return "unknown";
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

base::Status write_terminal_line(TerminalStream& stream, std::string_view time_text, Level level,
                                 std::string_view name, std::uint32_t pid, std::string_view message) {
    stream.write(time_text);
    stream.set_color(level_color(level));
    // Padding to five characters lines up the columns: "[INFO ]" is as wide as "[ERROR]".
    stream.write(fmt::format(" [{:<5}]", level_name(level)));
    stream.reset();
    stream.set_color(process_color(pid));
    stream.write(fmt::format(" [{}:{}]", name, pid));
    stream.reset();
    stream.write(" ");
    stream.write(message);
    stream.write("\n");
    return stream.flush();
}

TerminalOutput::TerminalOutput(LevelFilter level, std::string name)
    : TerminalOutput(level, std::move(name), open_terminal_stdout(),
                     std::make_unique<TerminalStream>(STDERR_FILENO, environment_allows_color())) {}

TerminalOutput::TerminalOutput(LevelFilter level, std::string name, std::unique_ptr<TerminalStream> out,
                               std::unique_ptr<TerminalStream> err)
    : level_(level), name_(std::move(name)), out_(std::move(out)), err_(std::move(err)) {}

void TerminalOutput::log(const Record& record) {
    if (!passes(record.level, level_)) return;
    // Read before the lock is taken, so a thread that had to wait may print a slightly earlier
    // time than the line above it.
    const std::string time = terminal_time_text(std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    TerminalStream& stream = record.level == Level::Error ? *err_ : *out_;
    (void)write_terminal_line(stream, time, record.level, name_, static_cast<std::uint32_t>(::getpid()),
                              record.message);
}

void TerminalOutput::flush() {
    std::lock_guard lock(mutex_);
    (void)out_->flush();
    (void)err_->flush();
}

}  // namespace quenda::log

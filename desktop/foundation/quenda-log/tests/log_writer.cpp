// A small process that starts a logger as master or slave and logs what its standard input
// tells it to, so tests can drive several real writers of one session step by step.
//
//   log_writer master|slave NAME [LOG_DIR] [--level LEVEL]
//
// Its answers are the standard-output lines that begin with "> " (the logger's own terminal
// lines go there too). It answers "> ready <pid>" once the logger is up, then each command
// with one line:
//   log LEVEL TARGET TEXT   log TEXT (\n in it becomes a line feed) at LEVEL  -> "ok"
//   tick                    wait until the wall clock's millisecond changes   -> "ok"
//   spawn NAME              start a slave writer of that name as a child      -> "ok"
//   to I COMMAND            pass COMMAND to child I, wait for its answer      -> "ok"
//   session                 the session id in the environment                 -> "session <id>"
//   install                 try to install a second logger                    -> the outcome
// At "quit" or the end of input it ends its children's input, waits for them and exits 0.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <quenda/log/logger.hpp>
#include <quenda/log/session.hpp>
#include <quenda/testing/piped_child.hpp>

namespace {

using quenda::log::Level;

std::string self_path;
std::string log_dir_arg;

std::optional<Level> parse_level(std::string_view text) {
    if (text == "error") return Level::Error;
    if (text == "warn") return Level::Warn;
    if (text == "info") return Level::Info;
    if (text == "debug") return Level::Debug;
    if (text == "trace") return Level::Trace;
    return std::nullopt;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string word(std::string& rest) {
    const auto space = rest.find(' ');
    std::string w = rest.substr(0, space);
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
    return w;
}

void reply(const std::string& line) {
    std::cout << "> " << line << '\n' << std::flush;
}

// The next answer of a child writer, past its terminal lines.
std::optional<std::string> answer(quenda::testing::PipedChild& child) {
    while (auto line = child.read_line()) {
        if (line->starts_with("> ")) return line->substr(2);
    }
    return std::nullopt;
}

std::string run(std::string command, std::vector<std::unique_ptr<quenda::testing::PipedChild>>& children) {
    const std::string verb = word(command);
    if (verb == "log") {
        const auto level = parse_level(word(command));
        const std::string target = word(command);
        if (!level) return "bad level";
        const std::string text = unescape(command);
        QLOG(*level, target, "{}", text);
        return "ok";
    }
    if (verb == "tick") {
        const auto start = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        while (std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) == start) {
        }
        return "ok";
    }
    if (verb == "spawn") {
        std::vector<std::string> argv{self_path, "slave", word(command)};
        if (!log_dir_arg.empty()) argv.push_back(log_dir_arg);
        auto child = std::make_unique<quenda::testing::PipedChild>(argv);
        const auto ready = answer(*child);
        if (!ready || !ready->starts_with("ready")) return "spawn failed";
        children.push_back(std::move(child));
        return "ok";
    }
    if (verb == "to") {
        const auto index = std::stoul(word(command));
        if (index >= children.size()) return "no such child";
        children[index]->write_line(command);
        return answer(*children[index]).value_or("child ended");
    }
    if (verb == "session") {
        const char* id = std::getenv(quenda::log::kLogSessionEnv);
        return std::string("session ") + (id ? id : "");
    }
    if (verb == "install") {
        quenda::log::LoggerConfig config;
        config.name = "second";
        config.log_dir = log_dir_arg.empty() ? std::nullopt : std::optional<std::filesystem::path>(log_dir_arg);
        config.level = quenda::log::max_level();
        const auto installed = quenda::log::Logger::install(config);
        return installed ? "installed" : installed.error().message();
    }
    return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: log_writer master|slave NAME [LOG_DIR] [--level LEVEL]\n";
        return 2;
    }
    self_path = argv[0];
    const std::string mode = argv[1];
    quenda::log::LoggerConfig config;
    config.name = argv[2];
    config.level = quenda::log::LevelFilter::Trace;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--level" && i + 1 < argc) {
            config.level = quenda::log::filter_of(parse_level(argv[++i]).value_or(Level::Info));
        } else {
            log_dir_arg = arg;
            config.log_dir = arg;
        }
    }
    const auto started = mode == "master" ? quenda::log::Logger::init_master(config)
                                          : quenda::log::Logger::init_slave(config);
    if (!started) {
        std::cerr << "logger: " << started.error().message() << "\n";
        return 1;
    }
    reply("ready " + std::to_string(::getpid()));

    std::vector<std::unique_ptr<quenda::testing::PipedChild>> children;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") reply(run(line, children));
    for (auto& child : children) {
        child->close_stdin();
        child->wait();
    }
    return 0;
}

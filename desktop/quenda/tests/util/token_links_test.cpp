// Sign-in links in all but their exact form, as a mangling sender or an attacker may hand them
// over: on the main command line and forwarded by second starts, the real program takes each
// for a deep link or a project path, and no line of its output or of its session's log files
// holds the token they carry.

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;

constexpr std::string_view kToken = "SIGNINTOKEN7";

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The lines of the text that hold the token in any case.
std::vector<std::string> lines_with_token(const std::string& text) {
    std::vector<std::string> found;
    const std::string token = lowered(std::string(kToken));
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (lowered(line).find(token) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count_of(const std::string& text, std::string_view fragment) {
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

std::string with_token(std::string_view form) {
    std::string text(form);
    text.replace(text.find('T'), 1, kToken);
    return text;
}

TEST(TokenLinks, NoLogLineOfTheProgramHoldsTheTokenOfANearMissSignInLink) {
    // "T" stands for the token.
    const std::vector<std::string> forwarded{
        with_token("quenda://account%2Fauthorize%2FT"),
        with_token("quenda://account/authorize%3BT"),
        with_token("quenda://account\\authorize\\T"),
        with_token("quenda://T@account/authorize/x"),
        // Taken for project paths.
        with_token(" quenda://account/authorize/T"),
        with_token(" quenda://account/authorize/T "),
        // In brackets, or after a folder: a link still.
        with_token("<quenda://account/authorize/T>"),
        with_token("(quenda://account/authorize/T)"),
        with_token("./QUENDA:/account/authorize/T"),
        // A deep link still, the space trimmed when it is read.
        with_token("quenda://account/authorize/T "),
    };
    const std::string first = with_token("quenda://account/authorize%2FT");

    quenda::testing::TempDir home;
    fs::create_directories(home / "run");
    const EnvOverrides env = quenda::testing::private_home_env(home.path(), {{"QUENDA_WINDOW_BACKEND", "headless"}});
    PipedChild main({QUENDA_EXECUTABLE, first}, env);
    std::string out = main.read_until("Service IPC listener started on: ");
    ASSERT_NE(out.find("Service IPC listener started on: "), std::string::npos) << out << main.err();

    std::string others;
    std::size_t links = 1;
    std::size_t paths = 0;
    for (const std::string& target : forwarded) {
        const auto run = quenda::testing::run_child({QUENDA_EXECUTABLE, target}, env);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        others += run.out + run.err;
        if (target.starts_with("quenda://")) {
            ++links;
        } else {
            ++paths;
        }
    }
    // Every target has been dealt with: each link dropped or refused by the account actor,
    // each path tried as a project.
    // (Warnings and errors go to standard error.)
    const auto handled = [&] {
        const std::string err = main.err();
        const std::size_t dropped = count_of(err, "Failed to handle deep link request: ") +
                                    count_of(out, "Ignoring account authorization without a pending sign-in") +
                                    count_of(err, "Ignoring account authorization without a pending sign-in");
        return dropped == links && count_of(err, "Failed to dispatch command: Failed to open project: ") == paths;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!handled() && std::chrono::steady_clock::now() < deadline) {
        if (auto line = main.read_line(std::chrono::milliseconds(100))) out += *line + "\n";
    }
    EXPECT_TRUE(handled()) << "every link and path handled, in:\n" << out << main.err();
    main.kill(SIGTERM);
    out += main.read_to_end();
    EXPECT_EQ(main.wait(), 0) << out << main.err();

    EXPECT_EQ(count_of(out, "Received external request to open deep link: "), links - 1) << out;
    EXPECT_EQ(count_of(out, "Received external request to open project: "), paths) << out;
    EXPECT_EQ(lines_with_token(out), std::vector<std::string>{}) << out;
    EXPECT_EQ(lines_with_token(main.err()), std::vector<std::string>{});
    EXPECT_EQ(lines_with_token(others), std::vector<std::string>{});
    std::size_t log_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home / "data" / "quenda" / "logs")) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(lines_with_token(read_all(entry.path())), std::vector<std::string>{}) << entry.path();
        if (entry.path().extension() == ".log") ++log_files;
    }
    // The main process's, and one for each second start.
    EXPECT_GE(log_files, 1 + forwarded.size());
}

}  // namespace

/*
 * Runs argument lines through parse_with_fallback and checks whether main was put in for them and
 * what came out: a parsed command, compared with one built by hand, or an exit with its status and
 * texts. A table of lines drives one loop, and each line is split into words before it is parsed.
 * A separate test passes a byte that is not valid UTF-8.
 */
#include "cli.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace quenda::cli;

// Splits at whitespace and knows no quotes, so a case cannot hold an empty argument or one with a
// space in it. The program's path goes first, as in argv: an empty line still gives a vector of
// one.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out{"/opt/quenda/quenda"};
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

struct Case {
    std::string line;
    // Checked for failing lines too: "log --bogus" is expected to report the injection and end
    // with status 2.
    bool injected;
    std::optional<CliCommand> command;  // nullopt: the parse ends the process
    // Read only when command is nullopt.
    int status = 0;
};

TEST(CommandLine, FallbackTable) {
    // The bare word help is a target of main like any other word; only --help and -h are expected
    // to print the help.
    Main help_target;
    help_target.target = "help";
    Main ui_dev;
    ui_dev.ui = "dev";
    Main project;
    project.target = "/home/ann/My_Project";
    Main link;
    link.target = "quenda://open?x=1";
    // Without its options, "service" is expected to fall back to main's target; the line with
    // --service and --ipc gives the Service command.
    Main service_word;
    service_word.target = "service";
    Main full;
    full.ui = "bundled";
    full.template_ = "blank";
    full.tool = "zoom";
    full.recorder = true;
    full.preview_first_take = true;
    full.create_if_not_exist = true;
    full.target = "p";
    Log log_list;
    log_list.list = true;
    Log log_all;
    log_all.session = "123";
    log_all.watch = true;
    log_all.override_log_path = "/tmp/x";
    ScreenOverlay overlay{"window", "158010", 10, std::nullopt, std::nullopt, std::nullopt};
    // The two ends of a 32-bit int must be accepted. One more, 2147483648, is expected to end with
    // status 2 in a later case.
    ScreenOverlay negative{"screen", "X", -2147483648, 2147483647, 0, -5};

    const Case cases[] = {
        {"", true, Main{}},
        {"/home/ann/My_Project", true, project},
        {"quenda://open?x=1", true, link},
        {"--ui dev", true, ui_dev},
        {"--ui=dev", true, ui_dev},
        {"-u dev", true, ui_dev},
        {"main --ui bundled --template blank --tool zoom --recorder --preview-first-take --create-if-not-exist p",
         false, full},
        {"log -l", false, log_list},
        {"log --session 123 -w --override-log-path /tmp/x", false, log_all},
        {"log --bogus", true, std::nullopt, 2},
        {"service", true, service_word},
        {"service --service player --ipc F:::/x:::3 --enable-gpu", false, Service{"player", "F:::/x:::3", true}},
        {"help", true, help_target},
        {"--help", true, std::nullopt, 0},
        {"-h", true, std::nullopt, 0},
        {"--version", true, std::nullopt, 2},
        {"dump-build-info", false, DumpBuildInfo{}},
        {"screen-overlay --target window --target-id 158010 --region-x 10", false, overlay},
        {"screen-overlay --target screen --target-id X --region-x -2147483648 --region-y 2147483647 "
         "--region-width 0 --region-height -5",
         false, negative},
        {"screen-overlay --target screen --target-id X --region-x 1e3", true, std::nullopt, 2},
        {"screen-overlay --target screen --target-id X --region-x 2147483648", true, std::nullopt, 2},
        {"screen-picker --mode region", false, ScreenPicker{"region"}},
        {"main a b", true, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("arguments: " + c.line);
        const auto outcome = parse_with_fallback(words(c.line));
        EXPECT_EQ(outcome.injected_main, c.injected);
        if (c.command) {
            // An ASSERT, because std::get would throw on the other alternative. It leaves the
            // whole test, so the cases after a failing one are not run.
            ASSERT_TRUE(std::holds_alternative<Cli>(outcome.result));
            EXPECT_TRUE(std::get<Cli>(outcome.result).command == *c.command);
        } else {
            ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome.result));
            const auto& exit = std::get<ParseExit>(outcome.result);
            EXPECT_EQ(exit.status, c.status);
            // Status 0 means help was asked for, so the text is in out and err is empty. Other
            // statuses are usage errors, with the two the other way round.
            if (c.status == 0) {
                EXPECT_NE(exit.out.find("--preview-first-take"), std::string::npos) << "help of main expected";
                EXPECT_TRUE(exit.err.empty());
            } else {
                EXPECT_FALSE(exit.err.empty());
                EXPECT_TRUE(exit.out.empty());
            }
        }
    }
}

TEST(CommandLine, InvalidUnicodeIsAUsageError) {
    // The byte 0xff occurs in no UTF-8 sequence.
    auto outcome = parse_with_fallback({"quenda", "\xff"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome.result));
    EXPECT_EQ(std::get<ParseExit>(outcome.result).status, 2);
}

}  // namespace

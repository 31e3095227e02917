// Choosing a source slot's region with the screen picker, over the real store, window actor
// (on the headless window manager) and command queue. This program is its own picker child:
// started as "screen-picker --mode region", it prints the document the test asks for.

#include <quenda/app_testing/window_fixture.hpp>
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/screen_picker_handler.hpp"

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using namespace quenda::window_actor_testing;
namespace command = quenda::process::main::runtime::actors::command;
namespace project = quenda::process::main::runtime::actors::project;
namespace account = quenda::process::main::runtime::actors::account;
namespace store = quenda::store;
using quenda::log::Level;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

constexpr const char* kOutputVariable = "QUENDA_TEST_PICKER_OUTPUT";
constexpr const char* kStatusVariable = "QUENDA_TEST_PICKER_STATUS";
constexpr const char* kRunsVariable = "QUENDA_TEST_PICKER_RUNS";

// The child's side: the document asked for, or an error naming the arguments it got.
int run_picker_child(int argc, char** argv) {
    // Append mode adds one line per start, so the file's text tells a test how many times the
    // picker ran.
    if (const char* runs = std::getenv(kRunsVariable)) std::ofstream(runs, std::ios::app) << "run\n";
    std::string out = std::getenv(kOutputVariable) ? std::getenv(kOutputVariable) : "";
    // A right command line is the program, "screen-picker", "--mode" and "region", hence four. The
    // count is tested first, so argv[2] and argv[3] are read only when they exist. On a mismatch
    // the error document replaces the requested one, and the test fails on what the handler makes
    // of it.
    if (argc != 4 || std::string(argv[2]) != "--mode" || std::string(argv[3]) != "region")
        out = R"({"Error":"unexpected arguments"})";
    // Written by length with no newline added, so an empty document gives zero bytes and column
    // numbers in parse errors stay exact.
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Noise on the other stream: if the handler read it together with standard output, the
    // document would no longer parse.
    std::fputs("a line on standard error\n", stderr);
    return std::getenv(kStatusVariable) ? std::atoi(std::getenv(kStatusVariable)) : 0;
}

// The three sets of coordinates differ on purpose. The expected binding is 150, 160, 1200, 900,
// which matches only the physical values relative to the display; taking the logical or the
// absolute ones would change the numbers.
const std::string kRegion =
    R"({"display_id":"QA-2","logical_x":100,"logical_y":100,"logical_width":800,"logical_height":600,)"
    R"("logical_absolute_x":2020,"logical_absolute_y":100,"physical_x":150,"physical_y":160,"physical_width":1200,)"
    R"("physical_height":900,"physical_absolute_x":3030,"physical_absolute_y":150})";

// Swaps the display ID, whose placeholder is 4 characters long and occurs once, and wraps the
// region as a successful result. The ID goes in unescaped, so it must not hold quotes or
// backslashes.
std::string region_of(const std::string& display_id) {
    std::string text = kRegion;
    text.replace(text.find("QA-2"), 4, display_id);
    return R"({"Success":{"Region":)" + text + "}}";
}

store::Source source(std::string id, store::SourceKind kind, store::SourceStatus status = store::SourceStatus::Connected) {
    store::Source out;
    out.id = std::move(id);
    out.kind = std::move(kind);
    out.name = out.id;
    out.status = status;
    return out;
}

class RegionSelection : public WindowActorTest {
protected:
    // Seeds one source for each way a display ID can match or miss. The write access ends with the
    // constructor, before a test body runs the handler on the same store.
    RegionSelection() {
        auto state = store_manager.store()->blocking_write();
        auto& sources = state->root.app.sources;
        sources.insert("cam", source("cam", store::SourceKind::Camera{}));
        // True marks a window rather than a display; a region naming this ID must find no match
        // even though the source exists.
        sources.insert("win-1", source("win-1", store::SourceKind::Screen{true}));
        sources.insert("QA-1", source("QA-1", store::SourceKind::Screen{false}));
        sources.insert("QA-2", source("QA-2", store::SourceKind::Screen{false}));
        sources.insert("QA-3", source("QA-3", store::SourceKind::Screen{false}, store::SourceStatus::Disconnected));
    }

    // Runs one whole selection for project "p" and source "s". The variables are set before the
    // handler runs because the child takes its document and exit status from the environment it
    // inherits.
    quenda::base::Status select(const std::string& output, int status = 0) {
        ScopedEnv printed(kOutputVariable, output.c_str());
        const std::string code = std::to_string(status);
        ScopedEnv exit(kStatusVariable, code.c_str());
        auto result = run(command::handlers::select_region_with_screen_picker("p", "s", store_manager.store(), *window,
                                                                               queue.first));
        settle();
        return result;
    }

    // The command a successful pick should queue: the chosen display and the physical region from
    // kRegion, under the same "p" and "s" that select passes.
    static store::GenericCommand binding(const std::string& source_id) {
        return store::GenericCommand{
            .kind = K::ProjectSourceBindingUpdate{source_id, store::SourceConfiguration{store::SourceConfiguration::Screen{
                                                                 store::ScreenRegion{150, 160, 1200, 900}}}},
            .scope = store::Scope(store::ProjectSourceScope{"p", "s"})};
    }
};

TEST_F(RegionSelection, Outcomes) {
    // When bound is set, level and line are not looked at; when it is empty, no command may be
    // queued and that line must be logged at that level.
    struct Row {
        const char* name;
        std::string output;
        int status;
        std::optional<std::string> bound;  // the source bound, or the line logged
        Level level;
        std::string line;
    };
    const std::string failed = "Failed to select region with screen picker: ";
    const std::string unmatched = "No matching source found for screen picker selection with display ID: ";
    // The document decides the outcome, not the exit status: status 3 with a valid region still
    // binds. White space may follow the document but nothing else may. For a document of N
    // characters on one line, the extra "x" is reported at column N + 1.
    const Row rows[] = {
        {"a region with a failed exit", region_of("QA-2"), 3, "QA-2", Level::Info, ""},
        {"white space after it", region_of("QA-2") + "\n  \n", 0, "QA-2", Level::Info, ""},
        {"a disconnected display", region_of("QA-3"), 0, "QA-3", Level::Info, ""},
        {"empty output", "", 0, std::nullopt, Level::Error, failed + "EOF while parsing a value at line 1 column 0"},
        {"trailing text", region_of("QA-2") + "x", 0, std::nullopt, Level::Error,
         failed + "trailing characters at line 1 column " + std::to_string(region_of("QA-2").size() + 1)},
        {"not UTF-8", "\"Canc\xff\"", 0, std::nullopt, Level::Error, failed + "the screen picker's output is not valid UTF-8"},
        {"a picker error", R"({"Error":"x"})", 1, std::nullopt, Level::Error, failed + "Failed to get screen picker result: x"},
        {"canceled", R"("Canceled")", 0, std::nullopt, Level::Info, "Screen picker cancelled"},
        {"a screen", R"({"Success":{"Screen":{}}})", 0, std::nullopt, Level::Error,
         "Invalid screen picker selection for region selection"},
        {"a window", R"({"Success":{"Window":{}}})", 0, std::nullopt, Level::Error,
         "Invalid screen picker selection for region selection"},
        {"a window source", region_of("win-1"), 0, std::nullopt, Level::Error, unmatched + "win-1"},
        {"a camera", region_of("cam"), 0, std::nullopt, Level::Error, unmatched + "cam"},
        {"no source", region_of("QA-9"), 0, std::nullopt, Level::Error, unmatched + "QA-9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Lets work left from the previous row finish before its traces are dropped; in the other
        // order a late event would count towards this row.
        settle();
        forget_seen();
        // Several rows expect the same line, such as "a screen" and "a window", so an old entry
        // could satisfy the next row.
        logs.clear();
        // Success even for rows where the picker fails or is cancelled: those outcomes are logged,
        // not returned as errors.
        EXPECT_TRUE(select(row.output, row.status).has_value());
        // The release is asked for in the background, in its own time.
        ASSERT_TRUE(eventually([&] {
            // Waits for both the hiding and the showing. Accepting more than two leaves any extra
            // change to the exact comparison below.
            settle();
            return visibility_of(kMainWindow).size() >= 2;
        }));
        const auto commands = queued_commands();
        if (row.bound) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(quenda::json::to_text(commands[0]), quenda::json::to_text(binding(*row.bound)));
        } else {
            EXPECT_TRUE(commands.empty());
            EXPECT_TRUE(logs.contains(row.level, command::kLogTarget, row.line)) << row.line;
        }
        // Hidden while the picker ran, then given back.
        EXPECT_EQ(visibility_of(kMainWindow), (std::vector<bool>{false, true}));
    }
}

// A size beyond the bound region's signed range is held at its largest value.
TEST_F(RegionSelection, SizesBeyondTheSignedRangeAreHeld) {
    // One past the signed maximum (2147483648) and the unsigned maximum (4294967295) are both
    // tried. A plain wrapping conversion would give -2147483648 and -1, where 2147483647 is
    // expected for each.
    std::string output = region_of("QA-2");
    output.replace(output.find("1200"), 4, "4294967295");
    // The key is replaced together with its value; 21 is the length of "physical_height":900 with
    // its quotes.
    output.replace(output.find("\"physical_height\":900"), 21, "\"physical_height\":2147483648");
    EXPECT_TRUE(select(output).has_value());
    const auto commands = queued_commands();
    ASSERT_EQ(commands.size(), 1u);
    store::GenericCommand expected = binding("QA-2");
    expected.kind = K::ProjectSourceBindingUpdate{
        "QA-2", store::SourceConfiguration{store::SourceConfiguration::Screen{
                    store::ScreenRegion{150, 160, 2147483647, 2147483647}}}};
    EXPECT_EQ(quenda::json::to_text(commands[0]), quenda::json::to_text(expected));
}

TEST_F(RegionSelection, TheRequestStartsItWithItsScope) {
    ScopedEnv printed(kOutputVariable, region_of("QA-1").c_str());
    // Only the sending halves of the project and account channels are kept, so nothing receives on
    // them; the request has to succeed without either actor.
    command::CommandActorContext context{
        queue.first, store_manager, *window,
        project::ProjectActorHandle{quenda::rt::mpsc::channel<project::ProjectActorRequest>(1).first,
                                    std::make_shared<quenda::rt::RwLock<project::ProjectHandleMap>>()},
        account::AccountActorHandle{quenda::rt::mpsc::channel<account::AccountRequest>(1).first}};
    store::GenericCommand request{.kind = K::RequestProjectSourceSelectRegionWithScreenPicker{},
                                  .scope = store::Scope(store::ProjectSourceScope{"p", "s"})};
    // Calls the plain function from inside a task on the runtime. The parameters are taken by
    // value so that they live as long as the task.
    auto dispatching = [](command::CommandActorContext c, store::GenericCommand r) -> quenda::rt::Task<quenda::base::Result<bool>> {
        co_return command::dispatch_pre_store_effect(c, r);
    };
    auto handled = run(dispatching(context, request));
    ASSERT_TRUE(handled.has_value()) << handled.error().message();
    EXPECT_TRUE(*handled);
    std::vector<store::GenericCommand> commands;
    EXPECT_TRUE(eventually([&] {
        // Reading the queue empties it, so commands are gathered across polls. The dispatch can
        // return before the picker has finished, which is why the test polls at all.
        for (auto& c : queued_commands()) commands.push_back(std::move(c));
        return !commands.empty();
    }));
    ASSERT_EQ(commands.size(), 1u);
    auto expected = binding("QA-1");
    EXPECT_EQ(quenda::json::to_text(commands[0]), quenda::json::to_text(expected));
    EXPECT_FALSE(commands[0].transaction.has_value());
    EXPECT_FALSE(commands[0].interaction.has_value());
    EXPECT_FALSE(commands[0].source_window.has_value());
}

TEST_F(RegionSelection, AStoppedWindowActorStartsNoPicker) {
    TempDir dir;
    const std::string runs = (dir.path() / "runs").string();
    ScopedEnv counted(kRunsVariable, runs.c_str());
    // A first run with the window actor alive shows that the counter works; without it, an empty
    // file would prove nothing.
    EXPECT_TRUE(select(region_of("QA-2")).has_value());
    run(window->shutdown());
    // Set again because the setting made inside select ended with that call.
    ScopedEnv printed(kOutputVariable, region_of("QA-2").c_str());
    auto result = run(command::handlers::select_region_with_screen_picker("p", "s", store_manager.store(), *window,
                                                                           queue.first));
    ASSERT_FALSE(result.has_value());
    // Unlike a picker failure, a stopped window actor comes back to the caller as an error.
    EXPECT_EQ(result.error().message(), "channel closed");
    std::ifstream in(runs);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One line, from the first run. A second would mean the picker was started before the window
    // was asked to hide.
    EXPECT_EQ(text, "run\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the test framework starts: otherwise the child would run the whole suite,
    // print its report as the document and start further children.
    if (argc > 1 && std::string(argv[1]) == "screen-picker") return run_picker_child(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

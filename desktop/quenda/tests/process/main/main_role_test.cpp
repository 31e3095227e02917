// The main role of the real executable: one main process per scope, the secondary instance
// that forwards to it, the registration for the shell, and the start and stop. Every quenda
// runs under the test's own HOME and XDG folders, without analytics or error-reporting
// services; starts from other folders use hard links of the built executable.

#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/named_lock/named_lock.hpp>
#include <quenda/platform/desktop_entry.hpp>
#include <quenda/platform/runtime_dir.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <gtest/gtest.h>

#include "process/main/main_process.hpp"

#include "run_program.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quenda::testing::EnvOverrides;
using quenda::testing::in_order;
using quenda::testing::PipedChild;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

constexpr std::string_view kListening = "Service IPC listener started on: ";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The arguments of an Exec value by the desktop-entry rules: the string-value escapes first,
// then the quoting rules, then "%%" as "%"; a field code such as "%u" is dropped.
std::vector<std::string> parse_exec(std::string_view value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next) {
            case 's': unescaped += ' '; break;
            case 'n': unescaped += '\n'; break;
            case 't': unescaped += '\t'; break;
            case 'r': unescaped += '\r'; break;
            case '\\': unescaped += '\\'; break;
            default: ADD_FAILURE() << "bad escape \\" << next; unescaped += next;
        }
    }
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < unescaped.size()) {
        if (unescaped[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (unescaped[i] == '"') {
            for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
                if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
                arg += unescaped[i];
            }
            EXPECT_LT(i, unescaped.size()) << "unterminated quote in " << value;
            ++i;
        } else {
            for (; i < unescaped.size() && unescaped[i] != ' '; ++i) arg += unescaped[i];
            if (arg.size() == 2 && arg[0] == '%' && arg[1] != '%') continue;
        }
        std::string plain;
        for (std::size_t k = 0; k < arg.size(); ++k) {
            plain += arg[k];
            if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
        }
        args.push_back(plain);
    }
    return args;
}

std::string key_value(const std::string& entry, std::string_view key) {
    std::istringstream lines(entry);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with(std::string(key) + "=")) return line.substr(key.size() + 1);
    return {};
}

// The built executable under another folder (a hard link, so /proc/self/exe names it there);
// removed with the folder.
class ExecutableCopy {
public:
    explicit ExecutableCopy(const std::string& folder_name) {
        std::string pattern = std::string(QUENDA_TEST_BINARY_DIR) + "/main-role-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        root_ = pattern;
        fs::create_directories(root_ / folder_name);
        executable_ = root_ / folder_name / "quenda";
        std::error_code ec;
        fs::create_hard_link(QUENDA_EXECUTABLE, executable_, ec);
        if (ec) fs::copy_file(QUENDA_EXECUTABLE, executable_);
    }
    ~ExecutableCopy() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    ExecutableCopy(const ExecutableCopy&) = delete;
    ExecutableCopy& operator=(const ExecutableCopy&) = delete;

    [[nodiscard]] const fs::path& path() const { return executable_; }

private:
    fs::path root_;
    fs::path executable_;
};

class MainRoleTest : public ::testing::Test {
protected:
    MainRoleTest() { fs::create_directories(home / "run"); }

    // The child's environment: this test's folders, no outside services.
    EnvOverrides env(const std::string& scope) const {
        return quenda::testing::private_home_env(home.path(), {
            {"QUENDA_EXECUTION_SCOPE", scope},
            // No window is drawn, whichever window system the machine has.
            {"QUENDA_WINDOW_BACKEND", "headless"},
        });
    }

    // A main process, once its main socket listens; what it printed so far goes to `out`.
    std::unique_ptr<PipedChild> start_main(const std::string& scope, std::string& out,
                                           const fs::path& exe = QUENDA_EXECUTABLE, const EnvOverrides& more = {}) {
        EnvOverrides overrides = env(scope);
        overrides.insert(overrides.end(), more.begin(), more.end());
        auto child = std::make_unique<PipedChild>(std::vector<std::string>{exe.string()}, overrides);
        out = child->read_until(kListening);
        EXPECT_NE(out.find(kListening), std::string::npos) << out << child->err();
        return child;
    }

    // SIGTERM, then the rest of the output; the exit status. A check of a status prints the
    // child's standard error before its log: a sanitizer's report there says why the status is
    // not 0, and a long log is what a shortened report of the run leaves out.
    static int stop(PipedChild& child, std::string& out) {
        child.kill(SIGTERM);
        out += child.read_to_end();
        return child.wait();
    }

    // A start from `exe` up to its listening socket, then its stop.
    void start_and_stop(const std::string& scope, const fs::path& exe, std::string& out) {
        auto child = start_main(scope, out, exe);
        EXPECT_EQ(stop(*child, out), 0) << child->err() << out;
    }

    quenda::testing::ChildResult launch(const std::string& scope, const std::vector<std::string>& args) {
        std::vector<std::string> argv{QUENDA_EXECUTABLE};
        argv.insert(argv.end(), args.begin(), args.end());
        return quenda::testing::run_child(argv, env(scope));
    }

    [[nodiscard]] fs::path socket_path(const std::string& scope) const {
        auto path = quenda::platform::local_socket_path(scope + "-quenda_main.sock");
        EXPECT_TRUE(path);
        return path ? *path : fs::path();
    }

    // The main role under its driver (QUENDA_MAIN_ROLE_DRIVER), once its main socket listens.
    // Its services meet a sound server of their own, as on a desktop: without one the audio
    // outputs' service fails, which the main says at ERROR.
    std::unique_ptr<PipedChild> start_driven(std::string& out) {
        sound.emplace();
        EXPECT_TRUE(sound->ready());
        auto child = std::make_unique<PipedChild>(std::vector<std::string>{QUENDA_MAIN_ROLE_DRIVER, QUENDA_EXECUTABLE},
                                                  env("dev"));
        out = child->read_until(kListening);
        EXPECT_NE(out.find(kListening), std::string::npos) << out << child->err();
        return child;
    }

    // Writes the driver one request and reads up to its answer; the rest of the answer's line.
    static std::string ask(PipedChild& child, std::string& out, const std::string& request, const std::string& answer) {
        child.write_line(request);
        const std::string said = "driver: " + answer;
        out += child.read_until(said);
        if (!out.ends_with(said)) {
            ADD_FAILURE() << request << ": no \"" << said << "\"\n" << out << child.err();
            return {};
        }
        std::string rest = child.read_line().value_or("");
        out += rest + "\n";
        return rest;
    }

    struct Created {
        std::string id;
        fs::path folder;
    };
    // The page's "request.project.create", answered: the project is in the store and open.
    static Created create(PipedChild& child, std::string& out) {
        const std::string rest = ask(child, out, "create", "project ");
        const auto space = rest.find(' ');
        if (space == std::string::npos) return {};
        return {rest.substr(0, space), fs::path(rest.substr(space + 1))};
    }

    static std::string saved_render_target(const fs::path& folder) {
        quenda::sqlite_manager::testing::RawDatabase db(folder / "project.qdproj");
        return db.rows("SELECT render_target FROM projects").at(0).at(0);
    }

    TempDir home;
    std::optional<quenda::testing::PulseDaemon> sound;
    // This process meets the children's socket and lock in the same per-user folder.
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").c_str()};
};

TEST_F(MainRoleTest, AMainProcessListensAndEndsOnSigtermReleasingItsLock) {
    std::string out;
    auto main = start_main("dev", out);
    EXPECT_TRUE(quenda::bench::accepts_connection(socket_path("dev")));
    // The event thread logs on its own time: the start's event is seen while the loop runs,
    // often before the socket listens.
    const std::string started = "Received event: 'desktop.app.started'";
    if (out.find(started) == std::string::npos) out += main->read_until(started);
    EXPECT_NE(out.find(started), std::string::npos) << out;
    EXPECT_EQ(stop(*main, out), 0) << main->err() << out;

    EXPECT_TRUE(in_order(out, {"Loading UI from target: ", "Received event: 'desktop.app.started'",
                               "Quit requested, ending the window manager's loop",
                               "Received event: 'desktop.app.closing'"}))
        << out;
    EXPECT_TRUE(in_order(out, {"Quit requested, ending the window manager's loop",
                               "Eventloop ended, waiting for clean runtime shutdown...", "Exiting the main process"}))
        << out;
    EXPECT_EQ(out.find("Received event: 'desktop.app.closing'"), out.rfind("Received event: 'desktop.app.closing'"));
    EXPECT_FALSE(fs::exists(socket_path("dev")));

    auto lock = quenda::named_lock::NamedLock::create("quenda-single-instance-dev", false);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(quenda::named_lock::NamedLock::try_lock(*lock));
}

// How often `part` occurs in `text`.
std::size_t count_in(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A program started with a terminal's quit ignored, by nohup or as a shell's background job
// (which ignores Ctrl-C's SIGINT), keeps it ignored: that signal is not a quit, and a SIGTERM
// after it quits in order, as the one quit signal said. Had the first been caught, it would have
// begun the quit and the SIGTERM would be said as a second signal.
TEST_F(MainRoleTest, ASignalIgnoredAtTheStartStaysIgnoredAndSigtermThenQuitsInOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> launcher;
        int ignored;
    };
    const Case cases[] = {
        {"started by nohup, its terminal closed (SIGHUP)", {"/usr/bin/nohup"}, SIGHUP},
        {"a shell's background job, Ctrl-C (SIGINT)", {"/bin/sh", "-c", "trap '' INT; exec \"$0\""}, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = c.launcher;
        argv.emplace_back(QUENDA_EXECUTABLE);
        PipedChild main(argv, env("dev"));
        std::string out = main.read_until(kListening);
        ASSERT_NE(out.find(kListening), std::string::npos) << out << main.err();
        main.kill(c.ignored);
        main.kill(SIGTERM);
        out += main.read_to_end();
        EXPECT_EQ(main.wait(), 0) << out << main.err();
        EXPECT_EQ(count_in(out, "Quit signal received, the main process ends within 10 s"), 1u) << out;
        EXPECT_EQ(count_in(out, "Quit signal received again"), 0u) << "the ignored signal was caught\n" << out;
        EXPECT_TRUE(in_order(out, {"Quit requested, ending the window manager's loop",
                                   "Eventloop ended, waiting for clean runtime shutdown...", "Exiting the main process"}))
            << out;
    }
}

TEST_F(MainRoleTest, ASecondLaunchForwardsItsProjectToTheMainProcessAndLeaves) {
    std::string out;
    auto main = start_main("prod", out);
    const std::string project = (home / "projects" / "demo project").string();
    const auto second = launch("prod", {project});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(in_order(second.out, {"Secondary instance detected, sending relevant control requests to main instance...",
                                      "Registering secondary process...", "Requesting open project: " + project + "\n",
                                      "Waiting for messages to be processed..."}))
        << second.out;
    EXPECT_EQ(second.out.find("Loading UI from target: "), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("Registering file and protocol..."), std::string::npos) << second.out;

    out += main->read_until("Received external request to open project: " + project + "\n");
    EXPECT_EQ(stop(*main, out), 0) << out;
    EXPECT_NE(out.find("Received external request to open project: " + project + "\n"), std::string::npos) << out;
}

TEST_F(MainRoleTest, ASecondLaunchWithADeepLinkSendsOnlyThatAndOneWithoutTargetLeavesAtOnce) {
    std::string out;
    auto main = start_main("prod", out);
    const auto bare = launch("prod", {});
    EXPECT_EQ(bare.status, 0) << bare.out << bare.err;
    // Error lines go to standard error.
    EXPECT_NE(bare.err.find("No project path or deep link provided when processing secondary instance, exiting."),
              std::string::npos)
        << bare.out << bare.err;
    EXPECT_EQ(bare.out.find("Connecting to main instance..."), std::string::npos) << bare.out;

    // An account link: its login token stays out of both logs.
    const auto linked = launch("prod", {"quenda://account/authorize?token=SECRET"});
    EXPECT_EQ(linked.status, 0) << linked.out << linked.err;
    EXPECT_TRUE(in_order(linked.out, {"Registering secondary process...",
                                      "Requesting open deep link: quenda://account/authorize\n",
                                      "Waiting for messages to be processed..."}))
        << linked.out;
    EXPECT_EQ(linked.out.find("Requesting open project: "), std::string::npos) << linked.out;
    EXPECT_EQ(linked.out.find("SECRET"), std::string::npos) << linked.out;

    out += main->read_until("Received external request to open deep link: quenda://account/authorize");
    EXPECT_EQ(stop(*main, out), 0) << out;
    EXPECT_NE(out.find("Received external request to open deep link: quenda://account/authorize"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Received external request to open project"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
}

TEST_F(MainRoleTest, WithTheLockHeldAndNothingListeningForwardingFailsWithStatusThree) {
    auto lock = quenda::named_lock::NamedLock::create("quenda-single-instance-prod", false);
    ASSERT_TRUE(lock);
    auto held = quenda::named_lock::NamedLock::try_lock(*lock);
    ASSERT_TRUE(held);
    const auto second = launch("prod", {"/projects/demo"});
    EXPECT_EQ(second.status, 3) << second.out << second.err;
    EXPECT_NE(second.out.find("Connecting to main instance..."), std::string::npos) << second.out;
    EXPECT_NE(second.err.find("Failed to send control requests to main instance: Failed to connect to IPC: "),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("Registering secondary process..."), std::string::npos) << second.out;
}

TEST_F(MainRoleTest, MainProcessesOfTheProdAndDevScopesRunSideBySide) {
    std::string prod_out;
    std::string dev_out;
    auto prod = start_main("prod", prod_out);
    auto dev = start_main("dev", dev_out);
    EXPECT_TRUE(quenda::bench::accepts_connection(socket_path("prod")));
    EXPECT_TRUE(quenda::bench::accepts_connection(socket_path("dev")));
    EXPECT_EQ(stop(*dev, dev_out), 0) << dev_out;
    EXPECT_EQ(stop(*prod, prod_out), 0) << prod_out;
    EXPECT_EQ(dev_out.find("Secondary instance detected"), std::string::npos) << dev_out;
}

// A first start in fresh folders learns the machine: the disk space (read four seconds in),
// the capture permissions and the sources, each through its own real child.
TEST_F(MainRoleTest, AFreshStartLogsDiskSpacePermissionsAndSources) {
    const quenda::testing::PulseDaemon sound;
    ASSERT_TRUE(sound.ready());
    const auto& screen = quenda::testing::Xvfb::shared();
    std::string out;
    auto main = start_main("dev", out, QUENDA_EXECUTABLE, {{"DISPLAY", screen.display()}});
    const std::vector<std::string> lines{"Disk stats updated - Main volume: ", "Permissions changed: ",
                                         "Sources updated:"};
    for (const std::string& line : lines) {
        if (out.find(line) == std::string::npos) out += main->read_until(line, std::chrono::seconds(30));
    }
    EXPECT_EQ(stop(*main, out), 0) << main->err() << out;
    for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The disk is read at four seconds and at once again as its minute-long period starts; the
    // permissions and the sources are reported only when they change.
    for (const std::string& line : {lines[1], lines[2]})
        EXPECT_EQ(out.find(line), out.rfind(line)) << line << " more than once\n" << out;
    EXPECT_EQ(out.find("Failed to initialize"), std::string::npos) << out;
}

// The command of the desktop entry a main process started from `exe` writes: through env
// with one OpenBLAS thread when the process was started without another number of them.
std::vector<std::string> entry_command(const fs::path& exe, const char* blas_threads) {
    if (blas_threads != nullptr && std::string_view(blas_threads) != "1") return {exe.string()};
    return {"env", "OPENBLAS_NUM_THREADS=1", exe.string()};
}

TEST_F(MainRoleTest, AStartWritesADesktopEntryAndAMimePackageForItsPath) {
    const ExecutableCopy odd("odd \"folder\" $HOME `x` 100% \\ name");
    // env would take a path with a "=" for a variable.
    const ExecutableCopy assignment("a=b");
    const std::vector<std::string> through_env{"env", "OPENBLAS_NUM_THREADS=1", odd.path().string()};
    struct Case {
        const char* what;
        const ExecutableCopy& exe;
        const char* threads;  // nullptr: not set
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {"no OpenBLAS threads chosen", odd, nullptr, through_env},
        // What the entry's own command gives the process it starts, which must write it again.
        {"started by its entry", odd, "1", through_env},
        // A number the user chose is the session's, which starts the entry.
        {"two threads chosen", odd, "2", {odd.path().string()}},
        {"a path env cannot start", assignment, nullptr, {assignment.path().string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        const auto threads = c.threads ? std::optional<std::string>(c.threads) : std::nullopt;
        auto main = start_main("prod", out, c.exe.path(), {{"OPENBLAS_NUM_THREADS", threads}});
        EXPECT_EQ(stop(*main, out), 0) << out;
        EXPECT_NE(out.find("Registering file and protocol..."), std::string::npos) << out;
        EXPECT_EQ(main->err().find("Failed to register file and protocol"), std::string::npos) << main->err();
        const std::string entry = read_file(home / "data" / "applications" / "quenda.desktop");
        EXPECT_EQ(parse_exec(key_value(entry, "Exec")), c.command) << entry;
    }
    // Only what the desktop reads is written.
    EXPECT_FALSE(fs::exists(home / "data" / "quenda" / "registry.json"));

    const std::string entry = read_file(home / "data" / "applications" / "quenda.desktop");
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
    EXPECT_EQ(key_value(entry, "MimeType"), "x-scheme-handler/quenda;application/x-quenda-project;");

    // The desktop's MIME database, once built from the package, knows project files.
    const fs::path mime = home / "data" / "mime";
    ASSERT_EQ(quenda::testing::run_child({"/usr/bin/update-mime-database", mime.string()}).status, 0);
    std::ofstream(home / "project.qdproj") << "{}";
    const auto type = quenda::testing::run_child(
        {"/usr/bin/gio", "info", "-a", "standard::content-type", (home / "project.qdproj").string()},
        {{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.path().string()}});
    EXPECT_NE(type.out.find("standard::content-type: application/x-quenda-project"), std::string::npos)
        << type.out << type.err;
}

// The desktop starts the entry's command for a link (here GLib's launcher, as a desktop's file
// manager or browser does): the secondary it starts hands the link to the main process.
TEST_F(MainRoleTest, TheDesktopEntryHandsALinkToTheMainProcess) {
    std::string out;
    auto main = start_main("prod", out, QUENDA_EXECUTABLE, {{"OPENBLAS_NUM_THREADS", std::nullopt}});
    const fs::path entry = home / "data" / "applications" / "quenda.desktop";
    ASSERT_EQ(parse_exec(key_value(read_file(entry), "Exec")).front(), "env");
    const auto launched = quenda::testing::run_child({"/usr/bin/gio", "launch", entry.string(),
                                                      "quenda://account/authorize?token=SECRET"},
                                                     env("prod"));
    EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
    const std::string received = "Received external request to open deep link: quenda://account/authorize";
    out += main->read_until(received);
    EXPECT_EQ(stop(*main, out), 0) << out;
    EXPECT_NE(out.find(received), std::string::npos) << out;
}

TEST_F(MainRoleTest, StartsFromOtherFoldersAndScopesRewriteOnlyTheirOwnEntry) {
    const ExecutableCopy first("first");
    const ExecutableCopy second("second");
    const fs::path applications = home / "data" / "applications";
    const auto exec_of = [&](const std::string& file) { return parse_exec(key_value(read_file(applications / file), "Exec")); };
    const char* threads = std::getenv("OPENBLAS_NUM_THREADS");
    std::string out;
    start_and_stop("prod", first.path(), out);
    EXPECT_EQ(exec_of("quenda.desktop"), entry_command(first.path(), threads));

    start_and_stop("dev", second.path(), out);
    EXPECT_EQ(exec_of("quenda.desktop"), entry_command(first.path(), threads));
    EXPECT_EQ(exec_of("quenda-dev.desktop"), entry_command(second.path(), threads));
    EXPECT_EQ(key_value(read_file(applications / "quenda-dev.desktop"), "MimeType"),
              "x-scheme-handler/quenda-dev;application/x-quenda-project;");

    // Back in prod from the second folder: its entry follows.
    start_and_stop("prod", second.path(), out);
    EXPECT_EQ(exec_of("quenda.desktop"), entry_command(second.path(), threads));
}

TEST_F(MainRoleTest, ADesktopEntryThatCannotBeWrittenFailsTheRegistrationButNotTheStart) {
    fs::create_directories(home / "data" / "applications" / "quenda.desktop");
    // The failure also goes to error reporting, here a server of the test.
    quenda::http_testing::ScriptedServer server(quenda::http_testing::always({200, {}, "{}"}));
    const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
    std::string out;
    auto main = start_main("prod", out, QUENDA_EXECUTABLE, {{"QUENDA_ERROR_REPORTING_DSN", dsn}});
    EXPECT_TRUE(quenda::bench::accepts_connection(socket_path("prod")));
    EXPECT_EQ(stop(*main, out), 0) << out;
    EXPECT_TRUE(in_order(main->err(), {"Failed to register file and protocol: Failed to write desktop entry ",
                                       "Caused by:", "Is a directory"}))
        << main->err();
    EXPECT_FALSE(fs::exists(home / "data" / "mime" / "packages" / "quenda.xml"));

    // Sent before the process ended (its release of error reporting waits for the queue).
    std::vector<quenda::json::Value> reports;
    for (const auto& request : server.recorder().requests()) {
        const std::string& body = request.body;
        const auto second_line = body.find('\n', body.find('\n') + 1);
        auto event = quenda::json::parse(body.substr(second_line + 1));
        if (event && event->find("extra") != nullptr && event->find("extra")->find("message") != nullptr &&
            event->find("extra")->find("message")->as_string() == "Failed to register file and protocol")
            reports.push_back(std::move(*event));
    }
    ASSERT_EQ(reports.size(), 1u);
    const auto& exceptions = reports[0].find("exception")->find("values")->as_array();
    ASSERT_FALSE(exceptions.empty());
    bool names_the_entry = false;
    for (const auto& exception : exceptions)
        names_the_entry |= exception.find("value")->as_string().starts_with("Failed to write desktop entry ");
    EXPECT_TRUE(names_the_entry);
}

// The lines at ERROR of the main process `child` (the services say theirs under their own names,
// and a launch of the program that finds it running under its own number).
std::vector<std::string> main_errors(PipedChild& child) {
    const std::string own = "[ERROR] [main:" + std::to_string(child.pid()) + "]";
    std::vector<std::string> out;
    std::istringstream lines(child.err());
    for (std::string line; std::getline(lines, line);)
        if (line.find(own) != std::string::npos) out.push_back(line);
    return out;
}

// The page's close asked twice in a row while the project's drive does not answer: the second
// close finds the first under way and is answered at once, a refusal said at INFO (a double
// click is no error), and the page's creation after it is answered too, all while the first
// waits on the drive. The quit lets the drive answer again (the driver releases it once the
// command actor has stopped): the first close writes the project and the program ends as usual,
// with nothing said at ERROR.
TEST_F(MainRoleTest, ASecondCloseOfAProjectBeingClosedIsAnsweredAtOnceAndACreationAfterIt) {
    std::string out;
    auto main = start_driven(out);
    const Created first = create(*main, out);
    ASSERT_FALSE(first.id.empty());
    ask(*main, out, "edit " + first.id + " 1333", "edited");
    ask(*main, out, "hold " + first.id, "held");
    ask(*main, out, "command request.project.close " + first.id, "sent");
    ask(*main, out, "command request.project.close " + first.id, "sent");

    const std::string refused = "Failed to close project: Project not found: " + first.id;
    out += main->read_until(refused);
    ASSERT_NE(out.find(refused), std::string::npos) << "the second close was never answered\n" << out << main->err();
    const Created second = create(*main, out);
    EXPECT_FALSE(second.id.empty()) << "a creation after the closes was never answered";
    EXPECT_EQ(out.find("Project saved. (" + first.id + ")"), std::string::npos)
        << "the first close ended though its drive does not answer";

    EXPECT_EQ(stop(*main, out), 0) << main->err() << out;
    EXPECT_TRUE(in_order(out, {"driver: held", "driver: released", "Project saved. (" + first.id + ")"})) << out;
    EXPECT_NE(saved_render_target(first.folder).find("1333"), std::string::npos);
    // The first close, released only once the quit has stopped the command actor, may find its
    // queue gone: that is the quit's cut, said at INFO, as the second close's refusal is.
    EXPECT_EQ(main_errors(*main), std::vector<std::string>{}) << main->err();
}

// The page's close, then at once the page's exit, while the close's first write is slow (2 s):
// the exit waits for the close under way instead of asking for it again, the program ends by
// itself within the quit's bounds, nothing is said at ERROR, and
// the project's file holds every edit.
TEST_F(MainRoleTest, AnExitRightAfterAProjectsCloseEndsTheProgramWithEveryEditWritten) {
    std::string out;
    auto main = start_driven(out);
    const Created made = create(*main, out);
    ASSERT_FALSE(made.id.empty());
    ask(*main, out, "edit " + made.id + " 1111", "edited");
    ask(*main, out, "edit " + made.id + " 2222", "edited");
    ask(*main, out, "hold " + made.id + " 2000", "held");
    ask(*main, out, "command request.project.close " + made.id, "sent");
    ask(*main, out, "command request.exit", "sent");
    const auto asked = std::chrono::steady_clock::now();

    // Generous beside the program's own bounds: it only tells a quit that never ends from a slow one.
    out += main->read_until("Exiting the main process", std::chrono::seconds(40));
    ASSERT_NE(out.find("Exiting the main process"), std::string::npos)
        << "the program did not end after the page's exit\n" << out << main->err();
    const auto took = std::chrono::steady_clock::now() - asked;
    out += main->read_to_end();
    EXPECT_EQ(main->wait(), 0) << main->err() << out;
    // The process's bound on a quit (the runtime's own, 5 s, is said when it runs out).
    EXPECT_LT(took, std::chrono::seconds(10)) << "the quit took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << out << main->err();
    EXPECT_EQ(out.find("did not end within"), std::string::npos) << out;
    EXPECT_EQ(main_errors(*main), std::vector<std::string>{}) << main->err();
    EXPECT_NE(saved_render_target(made.folder).find("\"width\":2222"), std::string::npos) << saved_render_target(made.folder);
}

// SIGTERM while the window manager's loop is held (its thread stopped for good, as a stalled
// modal dialog keeps it): the quit's save runs all the same, from the quit's start, and once the
// quit's 5 s are out the program ends without the loop, by its orderly end rather than by the
// exit bound's last resort. One project's edit is in its file; the other, whose drive stopped
// answering for good, is named as not saved, and the status says the runtime did not end.
TEST_F(MainRoleTest, AQuitWhileTheWindowsLoopIsHeldSavesEveryProjectOrNamesIt) {
    std::string out;
    auto main = start_driven(out);
    const Created written = create(*main, out);
    const Created stalled = create(*main, out);
    ASSERT_FALSE(written.id.empty());
    ASSERT_FALSE(stalled.id.empty());
    ask(*main, out, "edit " + written.id + " 1444", "edited");
    ask(*main, out, "edit " + stalled.id + " 1555", "edited");
    ask(*main, out, "stall " + stalled.id, "stalled");
    ask(*main, out, "hold-loop", "loop held");

    EXPECT_EQ(stop(*main, out), quenda::process::main::kRuntimeOutlastedExitCode) << main->err() << out;
    EXPECT_EQ(main->err().find("The main process did not end in time"), std::string::npos) << main->err();
    EXPECT_NE(saved_render_target(written.folder).find("\"width\":1444"), std::string::npos)
        << saved_render_target(written.folder) << "\n" << out;
    EXPECT_NE(main->err().find("Project " + stalled.id + " was not saved before the program ends"), std::string::npos)
        << main->err();
    EXPECT_TRUE(in_order(out, {"driver: loop held", "Quit signal received, the main process ends within 10 s",
                               "Saved project " + written.id + " before the program ends",
                               "The window's loop has not ended 5 s after the quit began: the quit ends without it",
                               "Exiting the main process"}))
        << out;
    EXPECT_FALSE(fs::exists(socket_path("dev")));
}

TEST(DesktopExecArgument, ParsesBackToTheArgumentByTheDesktopEntryRules) {
    const std::vector<std::string> arguments{
        "/opt/quenda/quenda", "/a b/c", "/x\"y\"/z", "/$HOME/`id`", "/50%/%u", "/back\\slash\\\\", "/tab\tnew\nline\r",
    };
    for (const auto& argument : arguments) {
        const std::string value = quenda::platform::desktop_exec_argument(argument);
        EXPECT_EQ(value.find('\n'), std::string::npos) << value;
        EXPECT_EQ(parse_exec(value + " %u"), std::vector<std::string>{argument}) << value;
    }
}

// A runtime thread that ended without signalling stops the process with that text alone; a
// runtime that failed to start stops it with its error after "Failed to initialize runtime".
TEST(RuntimeStartFailure, NamesTheMissingSignalAloneAndAttachesAnyOtherError) {
    using quenda::base::Error;
    using quenda::process::main::runtime_start_failure;
    EXPECT_EQ(runtime_start_failure(Error("unable to receive initialization signal")),
              "unable to receive initialization signal");
    EXPECT_EQ(runtime_start_failure(Error("Resource temporarily unavailable")),
              "Failed to initialize runtime: Resource temporarily unavailable");
}

}  // namespace

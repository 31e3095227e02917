// The program's own folders and its diagnostics archive against what someone else could plant
// in a user's home: links in and at the log folder, a data folder others may write to, a link
// at a database's name, and the archive's own weak spots (attachments of the kernel's files,
// two exports in one second, attachments of one name, the program stopped during an export).
// The real program runs under a private home; the exports come from its page on the
// development address (a local server on localhost:34256), as any page of the program asks
// for them.

#include <quenda/async_archive/testing/zip_check.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/testing/planted_entries.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/machine_lock.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace planted_files {

namespace fs = std::filesystem;
namespace http_testing = quenda::http_testing;
namespace zip = quenda::async_archive::testing;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kPagePort = 34256;
// What the fake secrets hold: no archive entry may ever contain it.
constexpr std::string_view kFakeKey = "fake-account-key-0c5e11";
constexpr std::string_view kFakeSshKey = "fake-id-rsa-5b9f02";
constexpr std::string_view kStarted = "Service IPC listener started on: ";

std::string mode_text(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    return fmt::format("{:o}", st.st_mode & 07777);
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The page: once it has the store's snapshot it asks for the given exports; every patch that
// brings the outcome of one is told back as an event, which the program logs, and so is the
// path that the notification's action shows.
std::string export_page(const std::vector<std::vector<std::string>>& exports) {
    std::string asks;
    for (const auto& attachments : exports) {
        quenda::json::Value::Array paths;
        for (const auto& path : attachments) paths.push_back(quenda::json::Value(path));
        asks += "    q.ipc.send({ kind: { kind: 'request.export_diagnostics', message: 'help', attachment_paths: " +
                quenda::json::to_text(quenda::json::Value(std::move(paths))) + " } });\n";
    }
    return R"(<!doctype html>
<html><body><script>
const q = window.quenda;
let started = false;
const track = (name) => q.ipc.send({ kind: { kind: 'request.event.track', name, params: null } });
const shown = (value) => {
  if (value === null || typeof value !== 'object') return;
  if (value.kind === 'request.open_file_in_folder') track('diagnostics-shown:' + value.path);
  for (const inner of Object.values(value)) shown(inner);
};
q.ipc.addMessageListener((event) => {
  if (event.kind === 'StoreSnapshot') {
    if (started) return;
    started = true;
)" + asks + R"(  } else if (event.kind === 'StorePatch') {
    for (const record of event.records) {
      const text = JSON.stringify(record);
      if (text.includes('Diagnostics exported')) track('diagnostics-exported');
      if (text.includes('Diagnostics export failed')) track('diagnostics-failed');
      shown(record);
    }
  }
});
</script></body></html>
)";
}

class PlantedFiles : public ::testing::Test {
protected:
    // Below a folder every user may enter, as a home below /home is: what others may write to
    // there is theirs to change.
    PlantedFiles() {
        root.let_everyone_in();
        fs::create_directories(home / "run");
        fs::create_directories(home / "config");
        fs::create_directories(documents);
        fs::create_directories(data);
        std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
        // A key at the account key's name, and the user's own SSH key.
        std::ofstream(data / "account.key") << kFakeKey;
        fs::create_directories(ssh);
        std::ofstream(ssh / "id_rsa") << kFakeSshKey;
    }

    EnvOverrides env(const EnvOverrides& more = {}) const { return quenda::testing::private_home_env(home, more); }

    // Starts the program without a window and stops it once it has logged `until` and `also`
    // (on its standard output, or with the errors on its standard error); its whole output.
    std::string run_headless(std::string_view until = kStarted, std::string_view also = {}) const {
        PipedChild child({QUENDA_EXECUTABLE}, env({{"QUENDA_WINDOW_BACKEND", "headless"}}));
        std::string out;
        const auto seen = [&](std::string_view text) {
            return out.find(text) != std::string::npos || child.err().find(text) != std::string::npos;
        };
        const auto seen_now = [&] { return seen(until) && seen(also); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!seen_now() && std::chrono::steady_clock::now() < deadline) {
            if (auto line = child.read_line(std::chrono::milliseconds(50))) out += *line + "\n";
        }
        const bool all_seen = seen_now();
        child.kill(SIGTERM);
        out += child.read_to_end();
        const int status = child.wait();
        EXPECT_TRUE(all_seen) << "\"" << until << "\" and \"" << also << "\" in:\n" << out << child.err();
        EXPECT_EQ(status, 0) << out << child.err();
        return out + child.err();
    }

    // Starts the program without a window and waits for it to end by itself, three minutes at
    // most (then it is stopped: a program that runs on ends with 128 + SIGTERM); its status and
    // its whole output.
    std::pair<int, std::string> run_to_exit() const {
        PipedChild child({QUENDA_EXECUTABLE}, env({{"QUENDA_WINDOW_BACKEND", "headless"}}));
        std::string out = child.read_to_end(std::chrono::minutes(3));
        child.kill(SIGTERM);
        const int status = child.wait();
        return {status, out + child.err()};
    }

    // Runs the program on the page that asks for the exports, until each has come out (as
    // exported or failed), or `stop_when` (given) holds, or three minutes have passed; then
    // stops it with `stop_signal` (a SIGKILL ends it as 128 + 9, anything else as 0). Its whole
    // output.
    std::string run_exports(const std::vector<std::vector<std::string>>& exports,
                            const std::function<bool()>& stop_when = nullptr, int stop_signal = SIGTERM) {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
        quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
        quenda::testing::MachineLock port_lock("port-34256");
        const std::string page = export_page(exports);
        http_testing::ScriptedServer server(
            [&page](const http_testing::RecordedRequest& request) {
                http_testing::Answer answer;
                answer.status = request.path == "/" ? 200 : 404;
                answer.body = request.path == "/" ? page : "";
                answer.content_type = "text/html";
                return answer;
            },
            std::nullopt, kPagePort);
        PipedChild child({QUENDA_EXECUTABLE, "--ui", "dev"}, env());
        std::string out;
        const auto outcomes = [&] {
            return count_of(out, "Received event: 'desktop.diagnostics-exported'") +
                   count_of(out, "Received event: 'desktop.diagnostics-failed'");
        };
        // The page tells an export's outcome, then the path its action shows, from one record:
        // an export is done once both have arrived.
        const auto shown_all = [&] {
            return count_of(out, "Received event: 'desktop.diagnostics-shown:") >=
                   count_of(out, "Received event: 'desktop.diagnostics-exported'");
        };
        const auto done = [&] { return stop_when ? stop_when() : outcomes() >= exports.size() && shown_all(); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (auto line = child.read_line(std::chrono::milliseconds(stop_when ? 1 : 50))) out += *line + "\n";
        }
        const bool finished = done();
        child.kill(stop_signal);
        out += child.read_to_end();
        const int status = child.wait();
        EXPECT_TRUE(finished) << (stop_when ? std::string("the state to stop in")
                                            : "the outcome of " + std::to_string(exports.size()) + " exports")
                              << ", in:\n" << out << child.err();
        EXPECT_EQ(status, stop_signal == SIGKILL ? 128 + SIGKILL : 0) << out << child.err();
        return out + child.err();
    }

    // The finished archives in the documents folder (never a link).
    std::vector<fs::path> archives() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(documents)) {
            if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".zip")
                found.push_back(entry.path());
        }
        return found;
    }

    std::vector<fs::path> parts() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(documents)) {
            if (entry.path().extension() == ".part") found.push_back(entry.path());
        }
        return found;
    }

    quenda::testing::TempDir root;
    fs::path home = root / "home";
    fs::path data = home / "data" / "quenda";
    fs::path documents = home / "Documents";
    fs::path ssh = home / ".ssh";
};

// A log folder that is a link to a folder others may write to is moved aside before anything
// is logged into it; links and other names of the secrets planted in the log folder stay out
// of the archive, and are left where they are.
TEST_F(PlantedFiles, LinksInAndAtTheLogFolderLeadNowhere) {
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directory_symlink(shared, data / "logs");
    const std::string first = run_headless();
    EXPECT_THAT(first, HasSubstr("The log directory \"" + (data / "logs").string() + "\" was a link: moved it aside to \"" +
                                 (data / "logs.moved-aside-1").string() + "\" and made a new one"));
    EXPECT_TRUE(fs::is_symlink(data / "logs.moved-aside-1"));
    EXPECT_FALSE(fs::is_symlink(data / "logs"));
    EXPECT_EQ(mode_text(data / "logs"), "700");
    // Nothing was written into the folder the link led to.
    EXPECT_TRUE(fs::is_empty(shared));

    const fs::path logs = data / "logs";
    fs::create_symlink("../account.key", logs / "planted-key.log");
    fs::create_directory_symlink(ssh, logs / "planted-dir");
    fs::create_hard_link(data / "account.key", logs / "planted-hard.log");
    fs::create_directories(logs / "planted-sub");
    fs::create_symlink(ssh / "id_rsa", logs / "planted-sub" / "deep.log");
    // A session folder of the user's whose process file is another name of the account key.
    const fs::path planted_session = logs / "1000000000";
    fs::create_directories(planted_session);
    ASSERT_EQ(::chmod(planted_session.c_str(), 0700), 0);
    fs::create_hard_link(data / "account.key", planted_session / "1-0.log");
    const std::string out = run_exports({{}});

    EXPECT_THAT(out, Not(HasSubstr("Received event: 'desktop.diagnostics-failed'"))) << out;
    EXPECT_THAT(out, HasSubstr("Failed to add log file: \"" + (planted_session / "1-0.log").string() +
                               "\" is private application data")) << out;
    // What is no session is not even looked at, and stays.
    EXPECT_THAT(out, Not(HasSubstr("Failed to add log file: \"" + (logs / "planted").string()))) << out;
    for (const fs::path& planted : {logs / "planted-key.log", logs / "planted-dir", logs / "planted-hard.log",
                                    logs / "planted-sub" / "deep.log", planted_session / "1-0.log"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << planted;
    }
    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    const zip::PyCheck check = zip::expect_readable(found[0]);
    const auto names = zip::names(check);
    std::size_t log_files = 0;
    for (const auto& entry : check.entries) {
        EXPECT_THAT(entry.name, Not(HasSubstr("planted"))) << entry.name;
        EXPECT_THAT(entry.name, Not(HasSubstr("id_rsa"))) << entry.name;
        EXPECT_THAT(entry.content, Not(HasSubstr(kFakeKey))) << entry.name;
        EXPECT_THAT(entry.content, Not(HasSubstr(kFakeSshKey))) << entry.name;
        if (entry.name.starts_with("logs/") && entry.name.ends_with(".log")) ++log_files;
    }
    // The program's own log files are all there: those of both runs.
    EXPECT_GE(log_files, 2u) << ::testing::PrintToString(names);
    EXPECT_THAT(names, Contains("system_info.txt"));
}

// The names of an archive's entries, as unzip lists them.
std::vector<std::string> unzip_listing(const fs::path& archive) {
    const auto listed = quenda::testing::run_child({"/usr/bin/unzip", "-l", archive.string()});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    // "  Length      Date    Time    Name", a rule, one line an entry, a rule, the totals.
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    int rules = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("---------")) {
            ++rules;
            continue;
        }
        if (rules != 1) continue;
        std::istringstream fields(line);
        std::string length, date, time, name;
        fields >> length >> date >> time;
        std::getline(fields >> std::ws, name);
        names.push_back(name);
    }
    return names;
}

// A log folder that is the user's link to a folder of theirs holding other things (a year's
// photos, numbered folders of photos and of notes, numbered folders holding only what a
// session's names are: a "lock" with the user's text, a "4242-1.log" of other content, a copy
// of their SSH key named "1-1.log" beside an empty "lock"): a start (whose clean-up of old
// sessions passes over them all) and a diagnostics export leave every one as it was, and the
// archive holds only the program's own session files.
TEST_F(PlantedFiles, ALogFolderLinkedToAFolderOfTheUsersKeepsWhatItHolds) {
    const fs::path pictures = home / "Pictures";
    quenda::log::testing::plant_users_numbered_folders(pictures);
    const fs::path with_key = pictures / "1400000000";
    fs::create_directories(with_key);
    std::ofstream(with_key / "lock");
    fs::copy_file(ssh / "id_rsa", with_key / "1-1.log");
    fs::create_directories(data);
    fs::create_directory_symlink(pictures, data / "logs");
    const auto before = quenda::log::testing::tree_of(pictures);

    // The clean-up tells of what it passed over in one line, not in one for each.
    constexpr std::string_view kPassedOver = "Skipping numbered entries that are not log sessions of this program GC: ";
    const std::string started = run_headless(kStarted, kPassedOver);
    EXPECT_EQ(count_of(started, kPassedOver), 1u) << started;
    EXPECT_THAT(started, Not(HasSubstr("Skipping invalid session directory GC: 1"))) << started;
    const std::string out = run_exports({{}});

    EXPECT_THAT(out, Not(HasSubstr("Received event: 'desktop.diagnostics-failed'"))) << out;
    EXPECT_TRUE(fs::is_symlink(data / "logs"));
    // Every entry that was there is there as it was (the folder itself may be narrowed).
    const auto after = quenda::log::testing::tree_of(pictures);
    for (const auto& [name, what] : before) {
        if (name.empty()) continue;
        const auto found = after.find(name);
        ASSERT_NE(found, after.end()) << name << " was removed";
        EXPECT_EQ(found->second, what) << name;
    }
    // What the program added is its sessions: one for each start (one for both in one second).
    std::set<std::string> sessions;
    for (const auto& [name, what] : after) {
        if (!name.empty() && !before.contains(name) && name.find('/') == std::string::npos) sessions.insert(name);
    }
    EXPECT_TRUE(!sessions.empty() && sessions.size() <= 2) << ::testing::PrintToString(sessions);

    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    const auto names = unzip_listing(found[0]);
    std::size_t log_files = 0;
    for (const auto& name : names) {
        if (!name.starts_with("logs/")) continue;
        ++log_files;
        const auto slash = name.find('/', 5);
        ASSERT_NE(slash, std::string::npos) << name;
        EXPECT_TRUE(sessions.contains(name.substr(5, slash - 5))) << name;
        EXPECT_THAT(name, ::testing::EndsWith(".log")) << name;
    }
    EXPECT_GE(log_files, 2u) << ::testing::PrintToString(names);
    EXPECT_THAT(names, Contains("system_info.txt"));
}

// The data folder is used only when it is the user's own and no one else may write to it;
// a link at a database's name makes no database anywhere.
TEST_F(PlantedFiles, TheDataFolderIsTheUsersAloneAndNoDatabaseIsMadeThroughALink) {
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path foreign = root / "foreign";
    fs::create_directories(foreign);
    // Someone else's folder: one made for another user as root, else the root folder.
    const bool as_root = ::geteuid() == 0;
    const fs::path not_own = as_root && ::chown(foreign.c_str(), 65534, 65534) == 0 ? foreign : fs::path("/");
    struct Case {
        std::string name;
        fs::path real;
        std::string why;
        // Given to a folder this test made.
        mode_t mode = 0;
    };
    std::vector<Case> cases{Case{"a link into a folder everyone may write to", shared, "it is writable by others"},
                            Case{"someone else's folder", not_own, "it is not owned by the current user"}};
    // The group of other accounts, which only root can give.
    if (as_root) {
        cases.push_back(Case{"a folder the user may write to with a group of others", home / "group-writable",
                             "it is writable by others", 0770});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode != 0) {
            fs::create_directories(c.real);
            ASSERT_EQ(::chown(c.real.c_str(), ::getuid(), 65534), 0);
            ASSERT_EQ(::chmod(c.real.c_str(), c.mode), 0);
        }
        fs::remove_all(data);
        fs::create_directory_symlink(c.real, data);
        const auto [status, out] = run_to_exit();
        EXPECT_EQ(status, 101) << out;
        EXPECT_THAT(out, HasSubstr("Failed to obtain log directory: Refusing to use the runtime directory \"" +
                                   c.real.string() + "\" (reached through \"" + data.string() + "\"): " + c.why));
        if (c.real != fs::path("/")) {
            EXPECT_TRUE(fs::is_empty(c.real)) << c.real;
        }
    }

    // A folder of the user's own that others may read is taken (and narrowed), even through a
    // link; a dangling link at a database's name is refused, and its target never made.
    const fs::path readable = home / "readable";
    fs::create_directories(readable);
    ASSERT_EQ(::chmod(readable.c_str(), 0755), 0);
    fs::remove(data);
    fs::create_directory_symlink(readable, data);
    const fs::path target = root / "elsewhere" / "activity.db";
    fs::create_directories(target.parent_path());
    fs::create_symlink(target, readable / "activity.db");
    const std::string refusal = "Failed to initialize activity actor: Refusing to open a database through a link: \"" +
                                (readable / "activity.db").string() + "\"";
    const std::string out = run_headless(refusal);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(readable / "activity.db"));
    EXPECT_EQ(mode_text(readable), "700");
    EXPECT_TRUE(fs::is_directory(readable / "logs"));
}

// Every earlier archive of the names the program's exports may take for the next minutes
// (the program names an archive by the second).
std::vector<fs::path> earlier_archives(const fs::path& documents) {
    std::vector<fs::path> out;
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now - 2; second <= now + 240; ++second) {
        std::tm utc{};
        ::gmtime_r(&second, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &utc);
        out.push_back(documents / (std::string("quenda-diagnostics-") + stamp + ".zip"));
    }
    return out;
}

// An attachment of the kernel's files is left out and the rest written; two exports at once
// each write a whole archive, under a name of its own, never in place of an earlier one, and
// each notification shows its own; attachments of one name keep apart; entries keep the
// files' times.
TEST_F(PlantedFiles, TheDiagnosticsArchiveHoldsUpUnderStress) {
    // 2021-06-15 10:20:31 local time, which zip holds to two seconds.
    std::tm local{};
    local.tm_year = 121;
    local.tm_mon = 5;
    local.tm_mday = 15;
    local.tm_hour = 10;
    local.tm_min = 20;
    local.tm_sec = 31;
    local.tm_isdst = -1;
    const std::time_t modified = std::mktime(&local);
    std::vector<std::string> attachments{"/proc/self/mem"};
    for (const char* folder : {"first", "second", "third"}) {
        const fs::path file = home / folder / "notes.txt";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "notes of the " << folder << " folder";
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        attachments.push_back(file.string());
    }
    // Whatever second the exports take their name from, it is an earlier archive's.
    const std::vector<fs::path> earlier = earlier_archives(documents);
    for (const auto& archive : earlier) std::ofstream(archive) << "an earlier export";
    const std::string out = run_exports({attachments, attachments});

    EXPECT_EQ(count_of(out, "Received event: 'desktop.diagnostics-exported'"), 2u) << out;
    EXPECT_THAT(out, Not(HasSubstr("Received event: 'desktop.diagnostics-failed'"))) << out;
    EXPECT_EQ(count_of(out, "Failed to add attachment: \"/proc/self/mem\" is under /proc"), 2u) << out;
    EXPECT_TRUE(parts().empty()) << parts().front();
    for (const auto& archive : earlier) {
        EXPECT_TRUE(zip::read_file(archive) == "an earlier export") << archive << " was replaced";
    }
    std::vector<fs::path> found;
    for (const auto& archive : archives()) {
        if (std::find(earlier.begin(), earlier.end(), archive) == earlier.end()) found.push_back(archive);
    }
    // Two archives whatever seconds the exports had, each shown by its notification.
    ASSERT_EQ(found.size(), 2u);
    for (const auto& archive : found) {
        SCOPED_TRACE(archive.string());
        EXPECT_THAT(archive.filename().string(), ::testing::EndsWith(").zip"));
        EXPECT_THAT(out, HasSubstr("Received event: 'desktop.diagnostics-shown:" + archive.string() + "'"));
        const zip::PyCheck check = zip::expect_readable(archive);
        std::vector<std::string> attached;
        for (const auto& entry : check.entries) {
            if (!entry.name.starts_with("attachments/")) continue;
            attached.push_back(entry.name);
            EXPECT_EQ(entry.date_time, "2021-6-15 10:20:30") << entry.name;
        }
        EXPECT_EQ(attached, (std::vector<std::string>{"attachments/notes.txt", "attachments/notes (2).txt",
                                                      "attachments/notes (3).txt"}));
        for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
                 {"attachments/notes.txt", "notes of the first folder"},
                 {"attachments/notes (2).txt", "notes of the second folder"},
                 {"attachments/notes (3).txt", "notes of the third folder"},
                 {"message.txt", "help"}}) {
            bool seen = false;
            for (const auto& entry : check.entries) {
                if (entry.name != name) continue;
                seen = true;
                EXPECT_EQ(entry.content, content) << name;
            }
            EXPECT_TRUE(seen) << name;
        }
    }
}

// A page map says it is empty and reads for many minutes: as an attachment, under its own
// name or through a link to its folder, it is refused at once and the export ends.
TEST_F(PlantedFiles, AnAttachmentOfThePageMapEndsAtOnce) {
    fs::create_directory_symlink("/proc/self", home / "process");
    const fs::path notes = home / "notes.txt";
    std::ofstream(notes) << "notes";
    const std::vector<std::string> refused{"/proc/self/pagemap", (home / "process" / "pagemap").string()};
    std::vector<std::string> attachments = refused;
    attachments.push_back(notes.string());
    const std::string out = run_exports({attachments});

    EXPECT_EQ(count_of(out, "Received event: 'desktop.diagnostics-exported'"), 1u) << out;
    for (const auto& path : refused) {
        EXPECT_THAT(out, HasSubstr("Failed to add attachment: \"" + path + "\" is under /proc")) << out;
    }
    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    const auto names = zip::names(zip::expect_readable(found[0]));
    EXPECT_THAT(names, Contains("attachments/notes.txt"));
    EXPECT_THAT(names, Not(Contains("attachments/pagemap")));
}

// Attachments of incompressible bytes, many times over, made in `home`: the export takes long
// past the moment its ".part" appears.
std::vector<std::string> long_export_attachments(const fs::path& home) {
    const fs::path noise = home / "noise.bin";
    std::string bytes(8u << 20, '\0');
    std::uint32_t state = 0x9e3779b9u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    std::ofstream(noise, std::ios::binary) << bytes;
    return std::vector<std::string>(40, noise.string());
}

// The program stopped while an export is being written leaves no ".part" behind, and no
// archive either.
TEST_F(PlantedFiles, StoppedDuringAnExportItLeavesNoPart) {
    const std::vector<std::string> attachments = long_export_attachments(home);
    const std::string out = run_exports({attachments}, [&] { return !parts().empty(); });

    EXPECT_THAT(out, Not(HasSubstr("Received event: 'desktop.diagnostics-exported'"))) << out;
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(documents)) left.push_back(entry.path());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// A program killed while an export is being written leaves its ".part"; the next start removes
// it, and leaves alone a ".part" that an export holds (here the test's own lock on one).
TEST_F(PlantedFiles, APartThatAKilledExportLeftGoesAtTheNextStart) {
    const std::vector<std::string> attachments = long_export_attachments(home);
    (void)run_exports({attachments}, [&] { return !parts().empty(); }, SIGKILL);
    const std::vector<fs::path> left = parts();
    ASSERT_EQ(left.size(), 1u) << "the killed export left no .part";

    const fs::path held = documents / "quenda-diagnostics-2024-05-01_10-00-00.zip.0123456789abcdef.part";
    std::ofstream(held) << "an export's";
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::string out = run_headless(kStarted, "Removed an unfinished diagnostics archive");
    ::close(fd);
    EXPECT_THAT(out, HasSubstr("Removed an unfinished diagnostics archive: " + quenda::base::quoted_path(left[0])));
    EXPECT_EQ(parts(), std::vector<fs::path>{held});
}

}  // namespace planted_files
}  // namespace

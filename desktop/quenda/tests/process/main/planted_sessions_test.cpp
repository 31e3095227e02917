// Log sessions against links planted at the names of the sessions to come: the real program
// runs under a private home whose log folder holds a link at every name of the next two
// minutes (a session is named by the second its main process starts), all leading into one
// folder; then the log viewer is asked for the session the program wrote and for a linked one.

#include <quenda/testing/eventually.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {
namespace planted_sessions {

namespace fs = std::filesystem;
using quenda::testing::PipedChild;
using ::testing::HasSubstr;

constexpr int kPlantedNames = 120;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

bool is_session_name(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The session folders of the log folder that are folders, not links.
std::vector<fs::path> real_sessions(const fs::path& logs) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(logs)) {
        if (is_session_name(entry.path().filename().string()) && !entry.is_symlink() && entry.is_directory())
            found.push_back(entry.path());
    }
    return found;
}

// A process creates its log file and writes the header line after; one ended in between
// (the main process kills its services as it ends) leaves an empty file, which makes the
// session one no viewer opens. True when the folder holds at least `processes` log files and
// each of them has its whole header line.
bool all_headed(const fs::path& session, std::size_t processes) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(session)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream file(entry.path());
        std::string header;
        if (!std::getline(file, header) || file.eof()) return false;
        ++n;
    }
    return n >= processes;
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(PlantedSessions, LinksAtTheNextSessionNamesLeadNowhere) {
    quenda::testing::TempDir root;
    const fs::path home = root / "home";
    const fs::path logs = home / "data" / "quenda" / "logs";
    const fs::path target = root / "target";
    fs::create_directories(home / "run");
    fs::create_directories(home / "config");
    fs::create_directories(logs);
    fs::create_directories(target);
    for (const fs::path& dir : {home / "data" / "quenda", logs}) ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int ahead = 0; ahead < kPlantedNames; ++ahead) {
        fs::create_directory_symlink(target, logs / std::to_string(now + ahead));
    }
    const auto env = quenda::testing::private_home_env(home, {{"QUENDA_WINDOW_BACKEND", "headless"}});

    // The program runs until its session holds the files of two processes (the main process
    // and a service it started), wherever they went, three minutes at most; and is ended only
    // once every process it has said it starts has begun its file, so that it kills none of
    // them between the file's creation and its header.
    {
        PipedChild child({QUENDA_EXECUTABLE}, env);
        std::string out;
        const auto writers_begun = [&] {
            const std::size_t processes = std::max<std::size_t>(2, 1 + count_of(out, "Spawning service '"));
            const auto sessions = real_sessions(logs);
            return all_headed(target, processes) || (sessions.size() == 1 && all_headed(sessions.front(), processes));
        };
        // The program's output is read meanwhile, so that it never waits on a full pipe.
        const bool seen = quenda::testing::eventually(
            [&] {
                if (writers_begun()) return true;
                if (auto line = child.read_line(std::chrono::milliseconds(50))) out += *line + "\n";
                return false;
            },
            std::chrono::minutes(3));
        child.kill(SIGTERM);
        out += child.read_to_end();
        EXPECT_EQ(child.wait(), 0) << out << child.err();
        ASSERT_TRUE(seen) << "a session folder with the headed files of two processes and of every service started, in "
                          << ::testing::PrintToString(names_in(logs)) << ":\n" << out << child.err();
    }
    EXPECT_EQ(names_in(target), std::vector<std::string>{});
    const auto sessions = real_sessions(logs);
    ASSERT_EQ(sessions.size(), 1u);
    const fs::path session = sessions.front();
    const std::string id = session.filename().string();
    // The link that stood at the session's name was moved aside, as a link.
    const fs::path aside = logs / (id + ".moved-aside-1");
    EXPECT_TRUE(fs::is_symlink(aside)) << ::testing::PrintToString(names_in(logs));
    EXPECT_THAT(names_in(session), ::testing::Contains("lock"));

    // The log viewer shows the program's session as the newest, and a linked one is no session.
    const auto ask_viewer = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {QUENDA_EXECUTABLE, "log"});
        PipedChild viewer(args, quenda::testing::private_home_env(home));
        std::string out = viewer.read_to_end(std::chrono::minutes(3));
        const int status = viewer.wait();
        return std::pair{status, out + viewer.err()};
    };
    const auto [latest_status, latest] = ask_viewer({});
    EXPECT_EQ(latest_status, 0) << latest;
    EXPECT_THAT(latest, HasSubstr("[main:")) << latest;
    const std::string linked = std::to_string(now + kPlantedNames - 1);
    ASSERT_TRUE(fs::is_symlink(logs / linked));
    const auto [linked_status, asked] = ask_viewer({"-s", linked});
    EXPECT_EQ(linked_status, 101) << asked;
    EXPECT_THAT(asked, HasSubstr("No session found with the given id"));
    EXPECT_EQ(names_in(target), std::vector<std::string>{});
}

}  // namespace planted_sessions
}  // namespace

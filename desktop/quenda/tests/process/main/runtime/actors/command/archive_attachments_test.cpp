// The diagnostics export as the page asks for it, with attachments a hostile page might name:
// the data folder's secrets (under their own names and through a link to the folder), a link,
// a folder and a device, and a link planted where the archive is first written.

#include <quenda/app_testing/file_modes.hpp>
#include "process/main/runtime/actors/command/shell_handlers.hpp"
#include "util/paths.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store_persistence/account.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/async_archive/testing/zip_check.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace store = quenda::store;
namespace handlers = quenda::process::main::runtime::actors::command::handlers;
namespace zip = quenda::async_archive::testing;
using quenda::file_security_testing::mode_of;
using quenda::log::Level;
using quenda::testing::ScopedEnv;
using ::testing::Contains;
using ::testing::Not;

constexpr std::string_view kDiagnosticsTarget = "quenda::shared::diagnostics";

rt::Task<base::Status> save_session(fs::path database) {
    auto opening = quenda::store_persistence::AccountStorage::open(std::move(database));
    auto storage = co_await std::move(opening);
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    quenda::store_persistence::AccountValues values;
    values.session = "session-secret";
    values.email = "someone@example.com";
    auto saving = storage->save(std::move(values));
    co_return co_await std::move(saving);
}

// An export's outcome and the path its notification's action shows (empty without one).
struct Exported {
    base::Status status;
    std::string shown;
};

rt::Task<Exported> export_with(std::vector<std::string> attachments) {
    // Room for both notification commands: nothing else reads the queue.
    auto queue = rt::mpsc::channel<store::GenericCommand>(8);
    auto exporting = handlers::export_diagnostics(std::move(queue.first), std::move(attachments), std::string("help"));
    auto status = co_await std::move(exporting);
    Exported out{std::move(status), {}};
    while (auto command = queue.second.try_recv()) {
        const auto* update = command->kind.get_if<store::variants::CommandKind::NotificationUpdate>();
        if (update == nullptr || !update->update.actions) continue;
        for (const auto& action : *update->update.actions) {
            if (!action.command) continue;
            const auto* open = (**action.command).kind.get_if<store::variants::CommandKind::RequestOpenFileInFolder>();
            if (open != nullptr) out.shown = open->path;
        }
    }
    co_return out;
}

rt::Task<std::pair<Exported, Exported>> export_twice_at_once(std::vector<std::string> attachments) {
    auto first = rt::spawn(export_with(attachments));
    auto second = rt::spawn(export_with(std::move(attachments)));
    auto first_done = co_await first;
    auto second_done = co_await second;
    if (!first_done || !second_done) co_return std::pair{Exported{base::fail("join failed"), {}}, Exported{}};
    co_return std::pair{std::move(*first_done), std::move(*second_done)};
}

// Waits until the folder holds an entry ending in `extension`.
rt::Task<void> wait_for_entry(fs::path folder, std::string extension) {
    for (;;) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == extension) co_return;
        }
        auto pausing = rt::sleep(std::chrono::milliseconds(1));
        co_await std::move(pausing);
    }
}

// Incompressible bytes, enough that writing them takes a while.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t state = 0x9e3779b9u;
    for (char& byte : out) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return out;
}

class ArchiveAttachments : public ::testing::Test {
protected:
    ArchiveAttachments() {
        fs::create_directories(documents);
        fs::create_directories(home / "config");
        std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << documents.string() << "\"\n";
    }

    quenda::testing::TempDir home;
    fs::path documents = home / "Documents";
    fs::path data = home / "data" / "quenda";
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").c_str()};
    rt::Runtime runtime = std::move(rt::Runtime::current_thread().value());
};

TEST_F(ArchiveAttachments, SecretsLinksFoldersAndDevicesStayOutAndTheRestIsWrittenForTheOwnerOnly) {
    // The common umask: the archive's mode is the program's doing, not the umask's.
    quenda::file_security_testing::ScopedUmask umask(022);
    auto database = quenda::util::paths::account_database_path();
    ASSERT_TRUE(database);
    const auto saved = runtime.block_on(save_session(*database));
    ASSERT_TRUE(saved) << saved.error().detailed();
    ASSERT_TRUE(fs::is_regular_file(data / "account.key"));

    zip::write_file(home / "notes.txt", "what happened");
    zip::write_file(home / "victim.txt", "untouched");
    fs::create_symlink(home / "notes.txt", home / "shortcut.txt");
    fs::create_directories(home / "shots");
    fs::create_directory_symlink(data, home / "data-link");
    // Whatever second the export names its archive after, a link waits at its ".part".
    const auto now = std::chrono::system_clock::now();
    for (int second = -2; second <= 60; ++second) {
        auto archive = quenda::util::paths::diagnostics_archive_path_at(now + std::chrono::seconds(second));
        ASSERT_TRUE(archive);
        std::error_code ec;
        fs::create_symlink(home / "victim.txt", archive->string() + ".part", ec);
    }

    struct Refused {
        fs::path path;
        std::string why;
    };
    const std::vector<Refused> refused{
        {data / "account.key", " is private application data"},
        {data / "account.db", " is private application data"},
        {home / "data-link" / "account.key", " is private application data"},
        {home / "shortcut.txt", " is not a file"},
        {home / "shots", " is not a file"},
        {"/dev/zero", " is not a file"},
    };
    std::vector<std::string> attachments;
    for (const Refused& r : refused) attachments.push_back(r.path.string());
    attachments.push_back((home / "notes.txt").string());

    quenda::testing::LogCapture logs;
    const auto exported = runtime.block_on(export_with(attachments)).status;
    ASSERT_TRUE(exported) << exported.error().detailed();

    for (const Refused& r : refused) {
        EXPECT_TRUE(logs.contains(Level::Error, kDiagnosticsTarget,
                                  "Failed to add attachment: " + base::quoted_path(r.path) + r.why))
            << r.path;
    }
    EXPECT_TRUE(logs.matching("Failed to export diagnostics").empty());
    EXPECT_EQ(zip::read_file(home / "victim.txt"), "untouched");

    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(documents)) {
        if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".zip") archives.push_back(entry.path());
    }
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(mode_of(archives[0]), 0600u);
    const auto entries = zip::names(zip::expect_readable(archives[0]));
    EXPECT_THAT(entries, Contains("attachments/notes.txt"));
    EXPECT_THAT(entries, Contains("message.txt"));
    for (const char* name : {"attachments/account.key", "attachments/account.db", "attachments/shortcut.txt",
                             "attachments/shots", "attachments/zero"}) {
        EXPECT_THAT(entries, Not(Contains(name)));
    }
}

// Two exports at once (one second, so one archive name) each write an archive of their own
// and neither takes the other's nor an earlier one's: both end as exported, under names of
// their own, each shown by its own notification; nothing is left half-written.
TEST_F(ArchiveAttachments, TwoExportsAtOnceBothSucceed) {
    // Enough incompressible bytes that the two writes overlap.
    const std::string bytes = noise(8u << 20);
    zip::write_file(home / "big.bin", bytes);
    // Whatever second the exports name their archives after, an earlier archive has the name.
    std::vector<std::string> earlier;
    const auto now = std::chrono::system_clock::now();
    for (int second = -2; second <= 60; ++second) {
        auto archive = quenda::util::paths::diagnostics_archive_path_at(now + std::chrono::seconds(second));
        ASSERT_TRUE(archive);
        zip::write_file(*archive, "an earlier export");
        earlier.push_back(archive->string());
    }

    quenda::testing::LogCapture logs;
    const auto [first, second] = runtime.block_on(export_twice_at_once({(home / "big.bin").string()}));
    EXPECT_TRUE(first.status) << first.status.error().detailed();
    EXPECT_TRUE(second.status) << second.status.error().detailed();
    EXPECT_TRUE(logs.matching("Failed to export diagnostics").empty()) << ::testing::PrintToString(logs.entries());

    for (const auto& archive : earlier) {
        EXPECT_TRUE(zip::read_file(archive) == "an earlier export") << archive << " was replaced";
    }
    std::vector<std::string> archives;
    for (const auto& entry : fs::directory_iterator(documents)) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        const std::string path = entry.path().string();
        if (entry.path().extension() == ".zip" && std::find(earlier.begin(), earlier.end(), path) == earlier.end())
            archives.push_back(path);
    }
    EXPECT_THAT(archives, ::testing::UnorderedElementsAre(first.shown, second.shown));
    for (const auto& archive : archives) EXPECT_THAT(archive, ::testing::EndsWith(").zip"));
    // The log tells the name each archive got, not only the taken one it was after.
    for (const auto& archive : archives) {
        EXPECT_EQ(logs.matching("Exported diagnostics to " + archive + " (").size(), 1u)
            << archive << ::testing::PrintToString(logs.entries());
    }
    for (const auto& archive : archives) {
        const auto check = zip::expect_readable(archive);
        std::uint64_t attached = 0;
        for (const auto& entry : check.entries) {
            if (entry.name == "attachments/big.bin") attached = entry.file_size;
        }
        EXPECT_EQ(attached, bytes.size()) << archive;
    }
}

// The runtime stopping during an export (the program quitting) drops the export's task: the
// ".part" goes with it, and no archive takes its name. A step under way on its own thread when
// the task goes is the part's last owner, which removes it as that step ends.
TEST_F(ArchiveAttachments, AnExportStoppedMidwayLeavesNoPart) {
    zip::write_file(home / "big.bin", noise(8u << 20));
    std::optional<rt::Runtime> stopping(std::move(rt::Runtime::current_thread().value()));
    (void)stopping->spawn(export_with({(home / "big.bin").string(), (home / "big.bin").string()}));
    stopping->block_on(wait_for_entry(documents, ".part"));
    stopping.reset();
    std::vector<fs::path> left;
    const auto listed = [&] {
        left.clear();
        for (const auto& entry : fs::directory_iterator(documents)) left.push_back(entry.path());
        return left.empty();
    };
    EXPECT_TRUE(quenda::testing::eventually(listed)) << ::testing::PrintToString(left);
}

}  // namespace

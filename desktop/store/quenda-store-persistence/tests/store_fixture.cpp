/*
 * Builds two complete sets of records, writes and reads them through three databases in one
 * directory, and holds the main function of the test binary. Saving goes settings, activity,
 * account, each into its own file, so a process killed on the way can leave new values in the
 * earlier files and old ones in the later. A failed save ends the process with status 3, while a
 * failed load is reported and returned as nothing.
 */
#include "store_fixture.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/testing/killing_vfs.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store_persistence/activity.hpp>
#include <quenda/store_persistence/settings.hpp>

namespace stored_test {

using namespace quenda;
using namespace quenda::store;
using namespace quenda::store_persistence;

Records first_records() {
    // A loaded record has its loaded flag set, so it is set here too; otherwise records read back
    // would not compare equal to these.
    Records r{default_settings(), default_activity(), {}};
    r.settings.loaded = true;
    r.activity.loaded = true;
    r.account = {"first-session", "id-1", "one@example.org", std::nullopt};
    return r;
}

Records second_records() {
    // All three records differ from the first set, so each file shows by itself which save it
    // holds. In the account the email goes away and a picture appears: saving this over the first
    // set has to remove one row and add another.
    Records r = first_records();
    r.settings.show_timeline_diagnostics = true;
    r.settings.export_video_fps = -30;
    r.settings.override_projects_dir = "/tmp/projects \"two\"";
    r.settings.favorite_layout_presets = {LayoutKind::Fullscreen{LayoutSource{VideoContentKind::Screen, 1}}};
    r.activity.has_clicked_get_started = true;
    r.activity.latest_solid_background_kind = BackgroundKind::Solid{RgbColor{1, 2, 3}};
    r.account = {"second-session", "id-2", std::nullopt, "https://example.org/p.png"};
    return r;
}

namespace {

[[noreturn]] void save_failed(const base::Error& error) {
    std::cerr << "save failed: " << error.detailed() << '\n';
    std::exit(3);
}

}  // namespace

void save_records(const std::filesystem::path& dir, const Records& records) {
    if (auto s = save<SettingsStorage>(dir / "settings.db", records.settings); !s) save_failed(s.error());
    if (auto s = save<ActivityStorage>(dir / "activity.db", records.activity); !s) save_failed(s.error());
    if (auto s = save<AccountStorage>(dir / "account.db", records.account); !s) save_failed(s.error());
}

std::optional<Records> load_records(const std::filesystem::path& dir) {
    auto settings = load<SettingsStorage>(dir / "settings.db");
    auto activity = load<ActivityStorage>(dir / "activity.db");
    auto account = load<AccountStorage>(dir / "account.db");
    // All three loads have run by now. A null pointer stands for a success, and the first failure
    // in file order is the one printed.
    for (const base::Error* error : {settings ? nullptr : &settings.error(), activity ? nullptr : &activity.error(),
                                     account ? nullptr : &account.error()}) {
        if (error != nullptr) {
            std::cerr << "load failed: " << error->detailed() << '\n';
            return std::nullopt;
        }
    }
    return Records{std::move(*settings), std::move(*activity), std::move(*account)};
}

}  // namespace stored_test

// The test binary doubles as the crash test's child: "--save-killed-at N DIR" saves the
// second records into DIR through a file system that kills the process at its N-th
// file-changing operation (0: never), then prints how many it counted.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--save-killed-at") == 0) {
        // The file system must be in place before the first database is opened, or the saves would
        // run uncounted.
        quenda::sqlite_manager::testing::install_killing_vfs(std::stoull(argv[2]));
        stored_test::save_records(argv[3], stored_test::second_records());
        // Reached only when the process was not killed, so a run with 0 reports the total number
        // of operations.
        std::cout << quenda::sqlite_manager::testing::counted_file_operations() << std::endl;
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

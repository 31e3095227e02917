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
    Records r{default_settings(), default_activity(), {}};
    r.settings.loaded = true;
    r.activity.loaded = true;
    r.account = {"first-session", "id-1", "one@example.org", std::nullopt};
    return r;
}

Records second_records() {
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

rt::Task<base::Status> save_all(std::filesystem::path dir, Records records) {
    auto awaited6 = SettingsStorage::open(dir / "settings.db");
    auto settings = co_await std::move(awaited6);
    if (!settings) co_return std::unexpected(settings.error());
    auto awaited7 = settings->save(records.settings);
    if (auto s = co_await std::move(awaited7); !s) co_return s;
    auto awaited8 = ActivityStorage::open(dir / "activity.db");
    auto activity = co_await std::move(awaited8);
    if (!activity) co_return std::unexpected(activity.error());
    auto awaited9 = activity->save(records.activity);
    if (auto s = co_await std::move(awaited9); !s) co_return s;
    auto awaited10 = AccountStorage::open(dir / "account.db");
    auto account = co_await std::move(awaited10);
    if (!account) co_return std::unexpected(account.error());
    auto awaited11 = account->save(records.account);
    co_return co_await std::move(awaited11);
}

rt::Task<base::Result<Records>> load_all(std::filesystem::path dir) {
    Records r;
    auto awaited12 = SettingsStorage::open(dir / "settings.db");
    auto settings = co_await std::move(awaited12);
    if (!settings) co_return std::unexpected(settings.error());
    auto awaited13 = settings->load();
    auto s = co_await std::move(awaited13);
    if (!s) co_return std::unexpected(s.error());
    r.settings = std::move(*s);
    auto awaited14 = ActivityStorage::open(dir / "activity.db");
    auto activity = co_await std::move(awaited14);
    if (!activity) co_return std::unexpected(activity.error());
    auto awaited15 = activity->load();
    auto a = co_await std::move(awaited15);
    if (!a) co_return std::unexpected(a.error());
    r.activity = std::move(*a);
    auto awaited16 = AccountStorage::open(dir / "account.db");
    auto account = co_await std::move(awaited16);
    if (!account) co_return std::unexpected(account.error());
    auto awaited17 = account->load();
    auto v = co_await std::move(awaited17);
    if (!v) co_return std::unexpected(v.error());
    r.account = std::move(*v);
    co_return r;
}

}  // namespace

void save_records(const std::filesystem::path& dir, const Records& records) {
    auto saved = rt::block_on(save_all(dir, records));
    if (!saved) {
        std::cerr << "save failed: " << saved.error().detailed() << '\n';
        std::exit(3);
    }
}

std::optional<Records> load_records(const std::filesystem::path& dir) {
    auto loaded = rt::block_on(load_all(dir));
    if (!loaded) {
        std::cerr << "load failed: " << loaded.error().detailed() << '\n';
        return std::nullopt;
    }
    return std::move(*loaded);
}

}  // namespace stored_test

// The test binary doubles as the crash test's child: "--save-killed-at N DIR" saves the
// second records into DIR through a file system that kills the process at its N-th
// file-changing operation (0: never), then prints how many it counted.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--save-killed-at") == 0) {
        quenda::sqlite_manager::testing::install_killing_vfs(std::stoull(argv[2]));
        stored_test::save_records(argv[3], stored_test::second_records());
        std::cout << quenda::sqlite_manager::testing::counted_file_operations() << std::endl;
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The settings, activity and account records: defaults, stored forms, bad values and
// failed saves, on real database files.

#include <gtest/gtest.h>

#include <limits>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store_persistence/activity.hpp>
#include <quenda/store_persistence/settings.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "store_fixture.hpp"

namespace {

using namespace quenda;
using namespace quenda::store;
using namespace quenda::store_persistence;
using Rows = std::vector<std::vector<std::string>>;
using sqlite_manager::testing::RawDatabase;

using stored_test::load;
using stored_test::open_storage;
using stored_test::save;

// Puts rows straight into a store's table (the database made first by opening it).
template <class Storage>
void put(const std::filesystem::path& path, const std::string& table, const Rows& rows) {
    // A fatal assertion returns from this helper alone, and the calling test goes on. The opened
    // store is a temporary, gone before the raw connection is made.
    ASSERT_TRUE(rt::block_on(open_storage<Storage>(path)));
    RawDatabase raw(path);
    for (const auto& r : rows) {
        // Keys and values are pasted into the SQL as they are, so they must not contain a single
        // quote.
        raw.exec("INSERT INTO " + table + " (key, value) VALUES ('" + r[0] + "', '" + r[1] + "')");
    }
}

TEST(SettingsStore, EmptyDatabaseLoadsTheDefaults) {
    quenda::testing::TempDir dir;
    auto got = load<SettingsStorage>(dir / "settings.db");
    ASSERT_TRUE(got) << got.error().message();
    Settings expected = default_settings();
    expected.loaded = true;
    EXPECT_EQ(*got, expected);
    // These two defaults are spelled out because the comparison above would follow any change made
    // to default_settings().
    EXPECT_EQ(got->countdown_sound, CountdownSound::Sticks);
    EXPECT_EQ(got->preferred_video_encoder, VideoEncoderKind::HardwareLegacy);
}

// Each case stores one raw value, loads it, checks the field, saves the record and reads the raw
// text again. The written form may differ from the stored one: older spellings and missing fields
// are replaced by the current full form.
TEST(SettingsStore, StoredValuesLoadAndAreWrittenBackInTheirForm) {
    struct Case {
        const char* key;
        const char* stored;
        std::function<void(const Settings&)> check;
        const char* written_back;  // nullptr: the load fails
    };
    // What null means depends on the field: the encoder falls back to HardwareLegacy,
    // countdown_sound and teleprompter_transparency become absent, and playback_quality refuses
    // it. Numbers follow the field's type: 1 becomes 1.0 for a transparency, while 30.5 and
    // 3000000000, which is above the 32-bit maximum of 2147483647, fail for the frame rate. White
    // space around a value is accepted, any other trailing text is not.
    const std::vector<Case> cases = {
        {"preferred_video_encoder", R"({"kind":"Native"})",
         [](const Settings& s) { EXPECT_EQ(s.preferred_video_encoder, VideoEncoderKind::Hardware); },
         R"({"kind":"Hardware"})"},
        {"preferred_video_encoder", R"({"kind":"FFmpeg"})",
         [](const Settings& s) { EXPECT_EQ(s.preferred_video_encoder, VideoEncoderKind::Hardware); },
         R"({"kind":"Hardware"})"},
        {"preferred_video_encoder", "null",
         [](const Settings& s) { EXPECT_EQ(s.preferred_video_encoder, VideoEncoderKind::HardwareLegacy); },
         R"({"kind":"HardwareLegacy"})"},
        {"countdown_sound", "null", [](const Settings& s) { EXPECT_EQ(s.countdown_sound, std::nullopt); }, "null"},
        {"countdown_sound", R"({"kind":"Beep"})",
         [](const Settings& s) { EXPECT_EQ(s.countdown_sound, CountdownSound::Beep); }, R"({"kind":"Beep"})"},
        {"favorite_layout_presets", R"([{"kind":"Custom","sources":[{"source":{"content_kind":null,"layer_index":0}}]}])",
         [](const Settings& s) {
             // A fatal assertion in this lambda leaves just the lambda, which is enough to keep
             // the index below within range.
             ASSERT_EQ(s.favorite_layout_presets.size(), 1U);
             const auto* custom = s.favorite_layout_presets[0].get_if<LayoutKind::Custom>();
             ASSERT_NE(custom, nullptr);
             // The stored text has no ratios, so these come from the defaults for missing fields,
             // and the save then writes them out.
             EXPECT_EQ(custom->sources.at(0).x_ratio, 0.1);
             EXPECT_EQ(custom->sources.at(0).width_ratio, 0.8);
         },
         R"([{"kind":"Custom","sources":[{"source":{"content_kind":null,"layer_index":0},"x_ratio":0.1,"y_ratio":0.1,"width_ratio":0.8,"height_ratio":0.8,"border_radius_ratio":0.0,"hide_on_cursor_overlap":null,"lock_aspect_ratio":null}]}])"},
        {"export_video_fps", "30", [](const Settings& s) { EXPECT_EQ(s.export_video_fps, 30); }, "30"},
        {"export_video_fps", "-30", [](const Settings& s) { EXPECT_EQ(s.export_video_fps, -30); }, "-30"},
        {"export_video_fps", "30.5", {}, nullptr},
        {"export_video_fps", "3000000000", {}, nullptr},
        {"teleprompter_transparency", "1",
         [](const Settings& s) { EXPECT_EQ(s.teleprompter_transparency, 1.0); }, "1.0"},
        {"teleprompter_transparency", "null",
         [](const Settings& s) { EXPECT_EQ(s.teleprompter_transparency, std::nullopt); }, "null"},
        {"source_sync_adjustments", R"([{"source_id":"a","source_name":"b","adjustment_ms":-12}])",
         [](const Settings& s) { EXPECT_EQ(s.source_sync_adjustments.at(0).adjustment_ms, -12); },
         R"([{"source_id":"a","source_name":"b","adjustment_ms":-12}])"},
        {"show_timeline_diagnostics", " true\n\r\t", [](const Settings& s) { EXPECT_TRUE(s.show_timeline_diagnostics); },
         "true"},
        {"show_timeline_diagnostics", "truex", {}, nullptr},
        {"show_timeline_diagnostics", "true true", {}, nullptr},
        {"show_timeline_diagnostics", "null", {}, nullptr},
        {"playback_quality", "null", {}, nullptr},
        {"favorite_layout_presets", "null", {}, nullptr},
        {"playback_quality", R"({"kind":"Slowest"})", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        quenda::testing::TempDir dir;
        const auto path = dir / "settings.db";
        // The unknown key goes along in every case to show that it neither fails a load nor
        // survives a save.
        put<SettingsStorage>(path, "settings", {{c.key, c.stored}, {"unknown_key", "1"}});
        auto got = load<SettingsStorage>(path);
        // Cases that must fail have no check function, and calling an empty std::function throws,
        // so they end here.
        if (c.written_back == nullptr) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        c.check(*got);
        ASSERT_TRUE(save<SettingsStorage>(path, *got));
        RawDatabase raw(path);
        EXPECT_EQ(raw.rows("SELECT value FROM settings WHERE key = '" + std::string(c.key) + "'"),
                  (Rows{{c.written_back}}));
        // Two rows went in and 22 come out: a save writes the whole record, not just the fields
        // that were stored before.
        EXPECT_EQ(raw.rows("SELECT count(*) FROM settings"), (Rows{{"22"}}));
        EXPECT_EQ(raw.rows("SELECT key FROM settings WHERE key = 'unknown_key'"), Rows{});
    }
}

TEST(SettingsStore, TextsComeBackUnchanged) {
    quenda::testing::TempDir dir;
    const auto path = dir / "settings.db";
    Settings s = default_settings();
    s.loaded = true;
    // Covers a quote, a backslash, control characters, and UTF-8 sequences of two and four bytes,
    // which JSON escaping must carry both ways.
    s.audio_output_device_override = std::string("q\"uo\\te\x01\n\t caf\xC3\xA9 \xF0\x9F\x8E\xA5");
    s.override_projects_dir = "";
    ASSERT_TRUE(save<SettingsStorage>(path, s));
    auto got = load<SettingsStorage>(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, s);
}

TEST(SettingsStore, NumbersAreWrittenShortestAndNonFiniteOnesAsNull) {
    quenda::testing::TempDir dir;
    const auto path = dir / "settings.db";
    Settings s = default_settings();
    // 0.1 has no exact binary form; the shortest text that reads back as the same double is
    // expected, not a long run of digits.
    s.teleprompter_transparency = 0.1;
    // JSON has no NaN. The raw rows are compared below because a NaN is unequal even to itself, so
    // comparing whole records would not work.
    s.export_video_resolution_multiplier = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(save<SettingsStorage>(path, s));
    EXPECT_EQ(RawDatabase(path).rows("SELECT key, value FROM settings WHERE key IN ('teleprompter_transparency', "
                                     "'export_video_resolution_multiplier') ORDER BY key"),
              (Rows{{"export_video_resolution_multiplier", "null"}, {"teleprompter_transparency", "0.1"}}));
}

TEST(SettingsStore, ASaveFailingOnItsThirdInsertLeavesThePreviousRows) {
    quenda::testing::TempDir dir;
    const auto path = dir / "settings.db";
    Settings s = default_settings();
    s.loaded = true;
    ASSERT_TRUE(save<SettingsStorage>(path, s));
    const Rows before = RawDatabase(path).rows("SELECT key, value FROM settings ORDER BY key");
    // The trigger fires when two rows are present, which happens only if the save empties the
    // table first and then inserts row by row. RAISE(ABORT) undoes just the failing statement, so
    // getting the deleted rows back takes a transaction around the whole save.
    RawDatabase(path).exec(
        "CREATE TRIGGER third BEFORE INSERT ON settings WHEN (SELECT count(*) FROM settings) = 2 "
        "BEGIN SELECT RAISE(ABORT, 'third insert refused'); END");
    // With a changed value, a save that got through partly would differ from the earlier rows.
    s.show_timeline_diagnostics = true;
    auto saved = save<SettingsStorage>(path, s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "third insert refused");
    EXPECT_EQ(RawDatabase(path).rows("SELECT key, value FROM settings ORDER BY key"), before);
}

TEST(ActivityStore, EmptyDatabaseLoadsNothingButLoaded) {
    quenda::testing::TempDir dir;
    auto got = load<ActivityStorage>(dir / "activity.db");
    ASSERT_TRUE(got);
    // The expected record starts from a plain Activity and not from default_activity(), with just
    // the flag set.
    Activity expected;
    expected.loaded = true;
    EXPECT_EQ(*got, expected);
}

TEST(ActivityStore, SavesOnlyStoredFieldsAndEmptiesRecentProjects) {
    quenda::testing::TempDir dir;
    const auto path = dir / "activity.db";
    ASSERT_TRUE(rt::block_on(open_storage<ActivityStorage>(path)));
    // recent_projects has other columns than key and value, so put() cannot fill it.
    RawDatabase(path).exec("INSERT INTO recent_projects (project_id) VALUES ('p'); "
                           "INSERT INTO activity (key, value) VALUES ('unknown', '1')");
    Activity a;
    a.has_skipped_camera_permissions = true;
    a.latest_project_sources_configs = {{SourceKind::Screen{true}, {"x", "y"}}, {SourceKind::Microphone{}, {}}};
    a.latest_gradient_background_kind = BackgroundKind::Gradient{RgbColor{1, 2, 3}, RgbColor{-4, 5, 6}};
    // The field's name does not limit the kind it holds: a Media value without an id is stored
    // under the solid key as null and comes back the same.
    a.latest_solid_background_kind = BackgroundKind::Media{};
    // This field and the next are set but not stored. They are missing from the rows below and are
    // reset in the expected record.
    a.latest_wallpaper_background_kind = BackgroundKind::Wallpaper{"w"};
    a.latest_media_background_kind = BackgroundKind::Media{"m"};
    ASSERT_TRUE(save<ActivityStorage>(path, a));
    RawDatabase raw(path);
    EXPECT_EQ(raw.rows("SELECT count(*) FROM recent_projects"), (Rows{{"0"}}));
    EXPECT_EQ(raw.rows("SELECT key, value FROM activity WHERE key LIKE 'latest%' ORDER BY key"),
              (Rows{{"latest_gradient_background_kind",
                     R"({"kind":"Gradient","start":{"r":1,"g":2,"b":3},"end":{"r":-4,"g":5,"b":6}})"},
                    {"latest_project_sources_configs",
                     R"([{"project_source_kind":{"kind":"Screen","is_window":true},"preferred_source_affinities":["x","y"]},{"project_source_kind":{"kind":"Microphone"},"preferred_source_affinities":[]}])"},
                    {"latest_solid_background_kind", R"({"kind":"Media","media_id":null})"}}));
    // Three rows are the ones just listed; the other five have keys that do not begin with
    // "latest".
    EXPECT_EQ(raw.rows("SELECT count(*) FROM activity"), (Rows{{"8"}}));
    auto got = load<ActivityStorage>(path);
    ASSERT_TRUE(got);
    Activity expected = a;
    expected.loaded = true;
    expected.latest_wallpaper_background_kind.reset();
    expected.latest_media_background_kind.reset();
    EXPECT_EQ(*got, expected);
}

// A readable row sits beside each bad one, so a load that skipped the bad value would succeed and
// be noticed. The bad values are a gradient without its end, a null where only absence is allowed,
// a fractional colour part and a number in place of a boolean.
TEST(ActivityStore, AnUnreadableValueFailsTheWholeLoad) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"latest_background_kind", R"({"kind":"Gradient","start":{"r":1,"g":2,"b":3}})"},
             {"latest_background_kind", "null"},
             {"latest_solid_background_kind", R"({"kind":"Solid","color":{"r":1.5,"g":2,"b":3}})"},
             {"has_clicked_get_started", "1"},
         }) {
        SCOPED_TRACE(key + " = " + value);
        quenda::testing::TempDir dir;
        put<ActivityStorage>(dir / "activity.db", "activity", {{"has_skipped_camera_permissions", "true"}, {key, value}});
        EXPECT_FALSE(load<ActivityStorage>(dir / "activity.db"));
    }
}

TEST(AccountStore, AbsentValuesLeaveNoRowsAndValuesRoundTrip) {
    quenda::testing::TempDir dir;
    const auto path = dir / "account.db";
    auto empty = load<AccountStorage>(path);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, AccountValues{});
    ASSERT_TRUE(save<AccountStorage>(path, AccountValues{}));
    EXPECT_EQ(RawDatabase(path).rows("SELECT count(*) FROM account_values"), (Rows{{"0"}}));
    // The account id is left out, so three rows are expected. The session holds a quote, a
    // backslash and a control character, which have to survive both escaping and protection.
    const AccountValues values{"s\"e\\ss\x01ion", std::nullopt, "\xC3\xA9@example.org", "https://x/\n"};
    ASSERT_TRUE(save<AccountStorage>(path, values));
    EXPECT_EQ(RawDatabase(path).rows("SELECT key FROM account_values ORDER BY key"),
              (Rows{{"account_email"}, {"account_picture_url"}, {"account_session"}}));
    // Unlike the session, the email is stored as readable JSON, with its non-ASCII letter as plain
    // UTF-8 and not as an escape.
    EXPECT_EQ(RawDatabase(path).rows("SELECT value FROM account_values WHERE key = 'account_email'"),
              (Rows{{"\"\xC3\xA9@example.org\""}}));
    auto got = load<AccountStorage>(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, values);
}

TEST(AccountStore, AStoredValueIsOneJsonStringWithOnlySpaceAround) {
    struct Case {
        const char* stored;  // SQL text of the stored value
        std::optional<std::string> loaded;  // nothing: the load fails
    };
    // The texts carry their own SQL quotes so that the last case can be a real NULL and not the
    // word. The first has a space before and a newline and tab after the string, and loads as id;
    // a trailing x or a bare number fails.
    const std::vector<Case> cases = {
        {"' \"id\"\n\t'", "id"},
        {"'\"id\"x'", std::nullopt},
        {"'7'", std::nullopt},
        {"NULL", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        quenda::testing::TempDir dir;
        const auto path = dir / "account.db";
        // Opening creates the table the raw insert needs. put() would add quotes of its own around
        // the value, so the insert is written out here.
        ASSERT_TRUE(rt::block_on(open_storage<AccountStorage>(path)));
        RawDatabase(path).exec(std::string("INSERT INTO account_values (key, value) VALUES ('account_id', ") + c.stored +
                               ")");
        auto got = load<AccountStorage>(path);
        if (!c.loaded) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->account_id, c.loaded);
    }
}

}  // namespace

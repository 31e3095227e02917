// Opening databases: the migration lists applied, recorded and checked.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store_persistence/migrations.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace quenda;
using Rows = std::vector<std::vector<std::string>>;
using sqlite_manager::testing::RawDatabase;

// Path and list are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle while it is suspended. The opened database is dropped at the end and the
// caller gets just the status.
rt::Task<base::Status> open_with(std::filesystem::path path, std::vector<std::string> list) {
    auto opening = sqlite_manager::run_migrations(std::move(path), std::move(list));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(db.error());
    co_return base::Status{};
}

base::Status open(const std::filesystem::path& path, std::vector<std::string> list) {
    return rt::block_on(open_with(path, std::move(list)));
}

// Stands for the list of an earlier release: a database opened with first(7) has ids 0 to 6
// recorded. n must not exceed the list's size, since resize would then pad it with empty
// statements.
std::vector<std::string> first(std::size_t n) {
    auto list = store_persistence::project_migrations();
    list.resize(n);
    return list;
}

std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Ordering by id lets row i be compared with entry i of a migration list.
Rows recorded(const std::filesystem::path& p) {
    return RawDatabase(p).rows("SELECT id, sql FROM _quenda_migrations ORDER BY id");
}

// The sql column holds the full CREATE text, so an added column shows up here as well as an added
// table.
Rows schema(const std::filesystem::path& p) {
    return RawDatabase(p).rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
}

// Each case goes through the same steps: an optional earlier opening, optional tampering, then the
// opening under test. A failure must leave the schema as it was; a success must leave one recorded
// row for each list entry.
TEST(Schemas, MigrationsAreAppliedRecordedAndChecked) {
    const auto project = store_persistence::project_migrations();
    // The counts in the cases below, such as 18 and 20, rest on this size.
    ASSERT_EQ(project.size(), 18U);
    struct Case {
        const char* name;
        std::optional<std::size_t> before;  // entries applied by an earlier opening
        std::function<void(RawDatabase&)> tamper;
        std::vector<std::string> list;
        std::optional<std::string> error;  // the start of the failure's message
        std::size_t recorded_after = 0;
    };
    // Entries 0 to 9 are good, 10 fails and 11 is good again. With 9 recorded, the pending ones
    // are 9, 10 and 11: entry 9 would succeed by itself, yet the expected count stays 9, so the
    // pending entries are applied together or not at all.
    std::vector<std::string> failing = first(10);
    failing.push_back("ALTER TABLE missing ADD COLUMN x TEXT");
    failing.push_back(project[11]);
    // The second added entry alters the table the first one creates, so the two work only in list
    // order.
    std::vector<std::string> grown = project;
    grown.push_back("CREATE TABLE later (x TEXT)");
    grown.push_back("ALTER TABLE later ADD COLUMN y TEXT");
    // The last number is the count of recorded rows afterwards, tampering included. Deleting id 1
    // from seven rows leaves 6, and adding id 18 to eighteen leaves 19; the refused opening
    // repairs neither.
    const std::vector<Case> cases = {
        {"new file", std::nullopt, {}, project, std::nullopt, 18},
        {"empty list", std::nullopt, {}, {}, std::nullopt, 0},
        {"grown by two", 18, {}, grown, std::nullopt, 20},
        {"ids 0 to 6 recorded", 7, {}, project, std::nullopt, 18},
        {"text differs by one space", 7,
         [](RawDatabase& raw) { raw.exec("UPDATE _quenda_migrations SET sql = sql || ' ' WHERE id = 3"); }, project,
         "Inconsistent migration: ", 7},
        {"ids 0 and 2", 7, [](RawDatabase& raw) { raw.exec("DELETE FROM _quenda_migrations WHERE id = 1"); }, project,
         "Inconsistent sequence", 6},
        {"more recorded than listed", 18,
         [](RawDatabase& raw) { raw.exec("INSERT INTO _quenda_migrations (id, sql) VALUES (18, 'x')"); }, project,
         "Inconsistent sequence, migration 18 not found", 19},
        {"failing entry among three pending", 9, {}, failing, "no such table", 9},
        {"failing entry on a new file", std::nullopt, {}, failing, "no such table", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda::testing::TempDir dir;
        const auto path = dir / "project.qdproj";
        if (c.before) {
            ASSERT_TRUE(open(path, first(*c.before)));
        }
        // The cases that tamper all have an earlier opening, so the migrations table exists by
        // now. The raw connection closes at the end of this block, before the store opens the file
        // again.
        if (c.tamper) {
            RawDatabase raw(path);
            c.tamper(raw);
        }
        // A case without an earlier opening has no file yet, and its schema counts as empty.
        const Rows schema_before = std::filesystem::exists(path) ? schema(path) : Rows{};
        auto opened = open(path, c.list);
        if (c.error) {
            ASSERT_FALSE(opened);
            EXPECT_TRUE(opened.error().message().starts_with(*c.error)) << opened.error().message();
            // For a failure on a new file this means no tables at all, not even the one that
            // records migrations.
            EXPECT_EQ(schema(path), schema_before);
        } else {
            ASSERT_TRUE(opened) << opened.error().message();
        }
        // With an empty schema there is no migrations table to select from, so that state is read
        // as zero rows.
        const Rows rows = schema(path).empty() ? Rows{} : recorded(path);
        // This must stop the test on a mismatch, because the loop below indexes the case's list by
        // row number.
        ASSERT_EQ(rows.size(), c.recorded_after);
        if (!c.error) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(rows[i], (std::vector<std::string>{std::to_string(i), c.list[i]}));
            }
        }
    }
}

// Every database records the exact text of each migration it applied and refuses to open
// when its list says otherwise: these texts may never change, only grow at the end.
TEST(Schemas, MigrationTextsStayAsReleased) {
    // The texts are written out again here instead of being taken from the lists, so an edit to a
    // released entry shows as a difference. Whole lists are compared: a new migration has to be
    // added here too, at the end.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> lists = {
        {store_persistence::project_migrations(),
         {"CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)",
          "CREATE TABLE scenes (id TEXT PRIMARY KEY, project_id TEXT, seq TEXT, name TEXT, script TEXT)",
          "CREATE TABLE takes (id TEXT PRIMARY KEY, scene_id TEXT, name TEXT, started_at REAL, ended_at REAL)",
          "CREATE TABLE clips (id TEXT PRIMARY KEY, take_id TEXT, media TEXT, source TEXT, start_offset REAL, duration REAL)",
          "CREATE TABLE medias (id TEXT PRIMARY KEY, project_id TEXT, kind TEXT, status TEXT, source TEXT, project_source TEXT, duration REAL)",
          "CREATE TABLE project_sources (id TEXT PRIMARY KEY, project_id TEXT, name TEXT, kind TEXT, seq TEXT, preferred_source TEXT, enabled INTEGER)",
          "CREATE TABLE scene_timeline_segments (id TEXT PRIMARY KEY, scene_id TEXT, start REAL, duration REAL, edited INTEGER, segment_group TEXT, kind TEXT, segment_order INTEGER, created_at REAL)",
          "ALTER TABLE medias ADD COLUMN transcription_status TEXT",
          "ALTER TABLE project_sources DROP COLUMN preferred_source",
          "ALTER TABLE project_sources ADD COLUMN preferred_source_affinities TEXT",
          "ALTER TABLE project_sources ADD COLUMN preferred_source_configuration TEXT",
          "ALTER TABLE medias ADD COLUMN hidden_cursor INTEGER",
          "CREATE TABLE project_timeline (project_id TEXT PRIMARY KEY, background TEXT)",
          "ALTER TABLE medias ADD COLUMN prefers_mirrored INTEGER",
          "ALTER TABLE projects ADD COLUMN render_target TEXT",
          "ALTER TABLE medias ADD COLUMN tracks TEXT",
          "ALTER TABLE clips ADD COLUMN media_track TEXT",
          "ALTER TABLE medias ADD COLUMN audio_stats TEXT"}},
        {store_persistence::settings_migrations(),
         {"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"}},
        {store_persistence::activity_migrations(),
         {"CREATE TABLE activity (key TEXT PRIMARY KEY, value TEXT)",
          "CREATE TABLE recent_projects (project_id TEXT PRIMARY KEY, name TEXT, path TEXT, last_opened_at REAL)"}},
        {store_persistence::account_migrations(),
         {"CREATE TABLE account_values (key TEXT PRIMARY KEY, value TEXT)"}},
    };
    for (const auto& [list, released] : lists) EXPECT_EQ(list, released);
}

TEST(Schemas, OpeningAgainWritesNothing) {
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    ASSERT_TRUE(open(path, store_persistence::project_migrations()));
    const std::string bytes = bytes_of(path);
    ASSERT_TRUE(open(path, store_persistence::project_migrations()));
    // Comparing whole files also catches a write that leaves the tables alike, since SQLite counts
    // changes in the file header.
    EXPECT_EQ(bytes_of(path), bytes);
}

TEST(Schemas, OlderRowsKeepNullInAddedColumnsAndColumnsEndInOrder) {
    quenda::testing::TempDir dir;
    const auto path = dir / "project.qdproj";
    // The first seven entries create the tables; the first ALTER TABLE is entry 7. The row
    // inserted next is therefore older than the columns checked below.
    ASSERT_TRUE(open(path, first(7)));
    RawDatabase(path).exec("INSERT INTO medias (id, project_id) VALUES ('m', 'p')");
    ASSERT_TRUE(open(path, store_persistence::project_migrations()));
    RawDatabase raw(path);
    // RawDatabase gives an SQL NULL back as the text "NULL".
    EXPECT_EQ(raw.rows("SELECT transcription_status, hidden_cursor, prefers_mirrored, tracks, audio_stats FROM medias"),
              (Rows{{"NULL", "NULL", "NULL", "NULL", "NULL"}}));
    // cid is the column's position. Dropping preferred_source moves nothing behind enabled, which
    // was last already, and the two later columns follow in the order of their migrations.
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('project_sources') ORDER BY cid"),
              (Rows{{"id"}, {"project_id"}, {"name"}, {"kind"}, {"seq"}, {"enabled"}, {"preferred_source_affinities"},
                    {"preferred_source_configuration"}}));
}

TEST(Schemas, TheApplicationDatabasesGetTheirTables) {
    struct Case {
        std::vector<std::string> list;
        Rows tables;
    };
    const std::vector<Case> cases = {
        {store_persistence::settings_migrations(), {{"_quenda_migrations"}, {"settings"}}},
        {store_persistence::activity_migrations(), {{"_quenda_migrations"}, {"activity"}, {"recent_projects"}}},
        {store_persistence::account_migrations(), {{"_quenda_migrations"}, {"account_values"}}},
    };
    for (const auto& c : cases) {
        quenda::testing::TempDir dir;
        ASSERT_TRUE(open(dir / "app.db", c.list));
        // The name filter leaves out SQLite's internal tables. An underscore sorts before
        // lower-case letters, so _quenda_migrations comes first in each expected list.
        EXPECT_EQ(RawDatabase(dir / "app.db")
                      .rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
                  c.tables);
    }
}

}  // namespace

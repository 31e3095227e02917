// The settings and activity actors, one table run for both: load at start through the real
// command actor and store, a save per touching update or lag, failures that keep the rows.

#include <quenda/app_testing/account_fixture.hpp>

#include <quenda/store_persistence/activity.hpp>
#include <quenda/store_persistence/settings.hpp>

#include <bit>

namespace {

using namespace quenda::account_testing;
namespace settings = quenda::process::main::runtime::actors::settings;
namespace activity = quenda::process::main::runtime::actors::activity;
namespace persistence = quenda::store_persistence;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;

// Puts the kind under the same leading 0 and default scope every time, so records of one kind are
// alike and the tests turn on the kind alone.
store::GenericPatchRecord record(store::PatchKind kind) {
    return store::GenericPatchRecord{0, store::GenericPatch{std::move(kind), store::Scope{}}};
}

// Opens the storage only for the table that opening leaves behind, so a test can insert raw rows
// before the actor's first load. The path is taken by value because the coroutine's frame must own
// it across the suspension.
template <class Storage>
rt::Task<base::Status> create_schema(std::filesystem::path path) {
    auto opening = Storage::open(std::move(path));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return base::Status{};
}

// What differs between the two actors. Entries are filled by position, so a new field must take
// the same place in both rows of kCases.
struct FollowerCase {
    const char* name;   // as the messages write it
    const char* title;  // at the start of a sentence
    std::string_view target;
    void (*spawn)(follower::FollowerContext);
    // A function, not a path: kCases is built before any fixture runs, so the path is asked for
    // only inside a test.
    base::Result<std::filesystem::path> (*database)();
    rt::Task<base::Status> (*create)(std::filesystem::path);
    const char* table;
    // Rows in the table after one save of the default state. It changes whenever the node gains or
    // loses a stored key.
    std::size_t default_rows;
    store::PatchKind own_patch;
    bool (*loaded)(const store::Store&);
    // A stored row that cannot be read back.
    const char* bad_key;
};

// GoogleTest finds this by argument lookup; without it a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const FollowerCase& c, std::ostream* os) { *os << c.name; }

const FollowerCase kCases[] = {
    {"settings", "Settings", settings::kLogTarget, &settings::spawn_settings_actor,
     &quenda::util::paths::settings_database_path, &create_schema<persistence::SettingsStorage>, "settings", 22,
     store::PatchKind(store::SettingsPatch{}), [](const store::Store& s) { return s.root.settings.loaded; },
     "show_timeline_diagnostics"},
    {"activity", "Activity", activity::kLogTarget, &activity::spawn_activity_actor,
     &quenda::util::paths::activity_database_path, &create_schema<persistence::ActivityStorage>, "activity", 6,
     store::PatchKind(store::ActivityPatch{}), [](const store::Store& s) { return s.root.app.activity.loaded; },
     "latest_background_kind"},
};

class Follower : public DataTest, public ::testing::WithParamInterface<FollowerCase> {
protected:
    void start_both() {
        start();
        spawn_follower(GetParam().spawn, manager, queue.first);
        // Either outcome ends the wait, so a test that expects the load to fail can use this too
        // and then check which one happened.
        settle_until([&] { return GetParam().loaded(state()) || logged(line("Failed to initialize {0} actor: ")); });
    }
    // Saves that have ended, well or not.
    std::size_t ended_saves() const {
        return lines(Level::Info, line("{1} updated and saved to storage.")) +
               logs.matching(line("Failed to save {0} to storage: ")).size();
    }
    // Only for batches that make the actor save: with any other batch the count never rises and
    // the wait has nothing to end it.
    void publish_and_wait(std::vector<store::GenericPatchRecord> records) {
        // Counted before publishing, so that a save which ends quickly still counts as new.
        const std::size_t before = ended_saves();
        publish(std::move(records));
        settle_until([&] { return ended_saves() > before; });
    }
    std::filesystem::path database() const { return must(GetParam().database()); }
    std::size_t row_count() const { return rows(database(), GetParam().table).size(); }
    // Fills {0} with the name and {1} with the title: for settings, "{1} updated and saved to
    // storage." becomes "Settings updated and saved to storage." An argument the text does not use
    // is ignored. The text is not a compile-time constant here, hence fmt::runtime.
    std::string line(const char* fmt_text) const { return fmt::format(fmt::runtime(fmt_text), GetParam().name, GetParam().title); }
    // Counts saves begun, where ended_saves counts saves finished; a failed save appears in both.
    std::size_t saves() const { return lines(Level::Info, line("Persisting {0} to storage...")); }
    void publish(std::vector<store::GenericPatchRecord> records) { manager.publish_patches(std::move(records)); }
};

TEST_P(Follower, AnEmptyDatabaseLoadsTheDefaultsAndWritesNothing) {
    start_both();
    EXPECT_TRUE(GetParam().loaded(state()));
    EXPECT_TRUE(logs.contains(Level::Info, GetParam().target, line("Initializing {0}...")));
    // The actor's own update reaches the store, but is no patch of its node.
    EXPECT_EQ(saves(), 0u);
    // Loaded defaults live in the store alone until a first patch causes a save.
    EXPECT_EQ(row_count(), 0u);
}

TEST_P(Follower, TheFirstPatchWritesEveryRowAndABatchSavesOnce) {
    start_both();
    publish_and_wait({record(GetParam().own_patch)});
    EXPECT_EQ(saves(), 1u);
    EXPECT_TRUE(logs.contains(Level::Info, GetParam().target, line("{1} updated and saved to storage.")));
    EXPECT_EQ(row_count(), GetParam().default_rows);

    // Two records in one update must cost one save. A second save arriving after this wait would
    // still show below, where the count would be four instead of three.
    publish_and_wait({record(GetParam().own_patch), record(GetParam().own_patch)});
    EXPECT_EQ(saves(), 2u);

    // Other nodes and history counts are none of its business: the next save is the one
    // of the patch after them.
    publish({record(store::PatchKind(store::ProjectPatch{}))});
    manager.publish_history("p", store::History{});
    publish_and_wait({record(GetParam().own_patch)});
    EXPECT_EQ(saves(), 3u);
}

TEST_P(Follower, ALagIsLoggedWithItsCountAndSavesOnce) {
    start_both();
    // The broadcast's ring holds its capacity rounded up to a power of two.
    const std::size_t holds = std::bit_ceil(store::StoreManager::kBroadcastCapacity);
    // Nothing settles inside the loop, so the actor reads nothing while the ring overflows. With a
    // capacity of 100, say, the ring would hold 128, 131 updates would be sent and the oldest 3
    // lost.
    for (std::size_t i = 0; i < holds + 3; ++i) {
        publish({record(store::PatchKind(store::ProjectPatch{}))});
    }
    // Project patches alone cause no save, so this one comes from the lag itself: the lost updates
    // might have held the actor's own patch. The updates still in the ring add none.
    settle_until([&] { return ended_saves() == 1; });
    EXPECT_TRUE(logs.contains(Level::Warn, GetParam().target, line("{1} actor lagged store updates: 3")));
    EXPECT_EQ(row_count(), GetParam().default_rows);
    publish_and_wait({record(GetParam().own_patch)});
    EXPECT_EQ(saves(), 2u);
}

TEST_P(Follower, AFailedSaveKeepsTheRowsAndTheNextPatchSavesAgain) {
    start_both();
    publish_and_wait({record(GetParam().own_patch)});
    const auto before = rows(database(), GetParam().table);
    ASSERT_EQ(before.size(), GetParam().default_rows);
    {
        // A trigger belongs to the database's schema, so it also fires for inserts made over the
        // actor's own connection. If a save empties the table first, two inserts pass and the
        // third aborts; if it writes over existing rows, the first already does. Either way the
        // old rows must survive the failure.
        open_raw(database())->exec(fmt::format("CREATE TRIGGER refuse_third BEFORE INSERT ON {0} WHEN (SELECT count(*) FROM {0}) >= 2 "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                             GetParam().table));
    }
    publish_and_wait({record(GetParam().own_patch)});
    EXPECT_EQ(logs.matching(line("Failed to save {0} to storage: ")).size(), 1u);
    EXPECT_EQ(rows(database(), GetParam().table), before);

    open_raw(database())->exec("DROP TRIGGER refuse_third;");
    publish_and_wait({record(GetParam().own_patch)});
    // The first save and this last one; the refused save between them logged no success.
    EXPECT_EQ(lines(Level::Info, line("{1} updated and saved to storage.")), 2u);
    EXPECT_EQ(rows(database(), GetParam().table), before);
}

TEST_P(Follower, AnUnreadableValueEndsTheActorAndTheNodeStaysUnloaded) {
    // The table has to exist before the raw insert, and the bad row has to be there before the
    // actor loads.
    ASSERT_TRUE(runtime.block_on(GetParam().create(database())));
    open_raw(database())->exec(fmt::format("INSERT INTO {} (key, value) VALUES ('{}', 'not json')", GetParam().table,
                                             GetParam().bad_key));
    start_both();
    EXPECT_EQ(logs.matching(line("Failed to initialize {0} actor: ")).size(), 1u);
    EXPECT_FALSE(GetParam().loaded(state()));
    // Published without waiting for a save, since an ended actor makes none; settling gives a
    // wrong save the chance to show.
    publish({record(GetParam().own_patch)});
    settle();
    EXPECT_EQ(saves(), 0u);
    // The unreadable row is still the only one: the failed load did not replace it with defaults.
    EXPECT_EQ(rows(database(), GetParam().table).size(), 1u);
}

TEST_P(Follower, AClosedBroadcastEndsTheActorWithOneLine) {
    // A manager of its own, without a command actor holding a copy: dropping it closes the
    // broadcast.
    std::optional<store::StoreManager> own{store::StoreManager(store::testing::fixed_environment())};
    // The load's command goes to the test's tap, so no command actor is needed to take it.
    spawn_follower(GetParam().spawn, *own, tap.first);
    std::size_t loaded = 0;
    // Each call to tapped takes what has arrived so far, so the count is summed across polls. The
    // manager may be dropped only after this command, or the closing could meet the actor while it
    // is still loading.
    settle_until([&] { return (loaded += tapped().size()) == 1; });
    own.reset();
    settle_until([&] { return logged("Failed to receive store update"); });
    EXPECT_EQ(logs.matching(line("Failed to receive store update in {0} actor: Closed")).size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Error, GetParam().target, line("Failed to receive store update in {0} actor: Closed")));
    EXPECT_TRUE(logs.matching("Failed to initialize").empty());
}

// The command queue closed before the stored node could go to the store: the quit's way of
// stopping the actors once it has begun (INFO), a fault before (ERROR).
TEST_P(Follower, AQueueClosedAtTheStartIsAnErrorOnlyBeforeTheQuit) {
    for (const bool quit_begun : {false, true}) {
        SCOPED_TRACE(quit_begun ? "the quit begun" : "no quit");
        // Without this the second round's wait would be met at once by the first round's line, and
        // the count of one would fail.
        logs.clear();
        auto [commands, closed] = rt::mpsc::channel<store::GenericCommand>(1);
        { auto dropped = std::move(closed); }
        rt::CancellationToken quitting;
        // Cancelled before the spawn, so the actor finds the quit already begun when its send
        // fails.
        if (quit_begun) quitting.cancel();
        spawn_follower(GetParam().spawn, manager, commands, quitting);
        settle_until([&] { return logged(line("Failed to initialize {0} actor: ")); });
        const std::string said = line("Failed to initialize {0} actor: channel closed");
        EXPECT_TRUE(logs.contains(quit_begun ? Level::Info : Level::Error, GetParam().target, said)) << said;
        EXPECT_EQ(logs.matching(line("Failed to initialize {0} actor: ")).size(), 1u);
    }
}

// The name ends each test's full name, as in
// Nodes/Follower.ALagIsLoggedWithItsCountAndSavesOnce/settings, so it must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Nodes, Follower, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Touches, OnlyABatchWithThePatchOfItsNode) {
    struct Case {
        const char* what;
        store::StoreUpdate update;
        bool activity;
        bool settings;
    };
    // The mixed batch puts the matching patch second, so a check of the first record alone would
    // fail. The last two rows hold no patch at all: an empty batch, and the update's other
    // alternative.
    const Case cases[] = {
        {"project then activity",
         store::StoreUpdate{std::vector{record(store::PatchKind(store::ProjectPatch{})),
                                        record(store::PatchKind(store::ActivityPatch{}))}},
         true, false},
        {"settings", store::StoreUpdate{std::vector{record(store::PatchKind(store::SettingsPatch{}))}}, false, true},
        {"no records", store::StoreUpdate{std::vector<store::GenericPatchRecord>{}}, false, false},
        {"history", store::StoreUpdate{store::HistoryUpdate{"p", 1, 0}}, false, false},
    };
    // Both functions see every update, so one that answers for the other's node is caught as well.
    for (const auto& c : cases) {
        EXPECT_EQ(activity::touches_activity(c.update), c.activity) << c.what;
        EXPECT_EQ(settings::touches_settings(c.update), c.settings) << c.what;
    }
}

}  // namespace

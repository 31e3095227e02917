// The task-result cache on real folders, with the runtime on a manual clock.

#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "tasks/kinds.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/tasks.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace quenda::process::main::runtime::actors::cache {
namespace {

namespace fs = std::filesystem;
using log::Level;
using store::ComputeThumbnailTaskResult;
using store::Thumbnail;
using store::ThumbnailFormat;

// Exercises the cache at three levels, each on temporary folders: single entries through
// TaskResultCache, collection through collect_garbage, and the whole actor. Entry tests share the
// hand-made Folder, whose directory handle tells the cache where to work. Collection tests give
// files chosen ages and sizes, run one pass through Gc, then look at the surviving files and the
// completion message. Tests that wait use a manual clock, so long delays cost no real time.
constexpr std::uint64_t kMiB = 1024 * 1024;

using quenda::testing::write_file;

// Matches the start of the text only, because messages may end in paths or system errors that
// differ between runs.
bool has_log(const testing::LogCapture& logs, Level level, std::string_view prefix) {
    for (const testing::CapturedLog& e : logs.entries())
        if (e.level == level && e.target == kLogTarget && e.text.starts_with(prefix)) return true;
    return false;
}

// With auto_advance the clock moves on by itself when the runtime has only timers to wait for, so
// nobody has to step it. The caller's clock and the copy in the options share one time, which lets
// a test measure what passed.
rt::Runtime manual_runtime(const rt::ManualClock& clock) {
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    auto runtime = rt::Runtime::build(std::move(options));
    if (!runtime) base::fatal(runtime.error().message());
    return std::move(*runtime);
}

// A cache whose version folder is made by hand, for the TaskResultCache operations.
struct Folder {
    testing::TempDir root;
    fs::path version = root / "0.16.0___prod";
    // The optional holds a path here, which means the cache is on. An empty one stands for a cache
    // without a directory.
    CacheDirectory directory = std::make_shared<rt::Mutex<std::optional<fs::path>>>(std::optional<fs::path>(version));
    Folder() { fs::create_directories(version / "tasks"); }
    [[nodiscard]] fs::path entry(const std::string& key) const { return version / "tasks" / key; }
    // The receiving end of the channel is dropped at once, so this handle serves only operations
    // that need the directory, not requests to the actor.
    [[nodiscard]] CacheActorHandle handle() const { return {rt::mpsc::channel<CacheActorRequest>(8).first, directory}; }
};

// The three bytes are just the start of a JPEG. That is enough, because the cache stores the data
// without decoding the picture.
task::TaskResult thumbnail_result() {
    return ComputeThumbnailTaskResult{Thumbnail{ThumbnailFormat::Jpeg, {0xFF, 0xD8, 0xFF}, 8, 6}};
}

// The set is awaited to its end before the get begins. The key is copied for the first call and
// moved into the second.
rt::Task<std::optional<task::TaskResult>> set_then_get(TaskResultCache cache, std::string key,
                                                       task::TaskResult value) {
    auto stored = cache.set(key, std::move(value));
    co_await std::move(stored);
    auto found = cache.get(std::move(key));
    co_return co_await std::move(found);
}

class TaskResultCacheTest : public ::testing::Test {
protected:
    // Entries are read back by the type name in their JSON, so the types have to be registered
    // before the first test runs.
    static void SetUpTestSuite() { tasks::register_task_types(); }
};

TEST_F(TaskResultCacheTest, SetThenGetIsEqualAndAMissIsSilent) {
    Folder folder;
    rt::ManualClock clock;
    auto runtime = manual_runtime(clock);
    testing::LogCapture logs;
    const TaskResultCache cache(folder.handle());
    auto found = runtime.block_on(set_then_get(cache, "k1", thumbnail_result()));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, thumbnail_result());
    std::ifstream in(folder.entry("k1"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with(R"({"type":"ComputeThumbnailTaskResult","thumbnail":)")) << text;

    EXPECT_FALSE(runtime.block_on(cache.get("never")).has_value());
    // The capture covers the set, the hit and the miss, so none of them may log under the cache's
    // target.
    for (const testing::CapturedLog& e : logs.entries()) EXPECT_NE(e.target, kLogTarget) << e.text;
}

// Counts whatever lies in the folder, leftover temporary files included.
std::size_t count_entries(const Folder& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder.version / "tasks"), {}));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(TaskResultCacheTest, AStoredEntryIsReplacedWholeNeverRewrittenInPlace) {
    Folder folder;
    rt::ManualClock clock;
    auto runtime = manual_runtime(clock);
    const TaskResultCache cache(folder.handle());
    runtime.block_on(cache.set("k", thumbnail_result()));
    const std::string first = read_file(folder.entry("k"));
    // A second name of the stored file stands for a reader that opened it before the new set.
    const fs::path held = folder.root / "held";
    // Both names lead to the same file. A rewrite in place would change "held" as well, while
    // putting a new file under the name "k" leaves the old bytes behind "held".
    fs::create_hard_link(folder.entry("k"), held);

    const task::TaskResult larger = ComputeThumbnailTaskResult{Thumbnail{ThumbnailFormat::Jpeg, {1, 2, 3, 4, 5, 6, 7}, 16, 9}};
    auto found = runtime.block_on(set_then_get(cache, "k", larger));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, larger);
    EXPECT_EQ(read_file(held), first);
    EXPECT_NE(read_file(folder.entry("k")), first);
    EXPECT_EQ(count_entries(folder), 1U);  // no temporary file stays beside it
}

TEST_F(TaskResultCacheTest, GarbageIsLoggedAndKept) {
    Folder folder;
    rt::ManualClock clock;
    auto runtime = manual_runtime(clock);
    // This is valid JSON, but its type name is not the registered spelling, so the failure comes
    // from choosing the variant, not from parsing.
    write_file(folder.entry("bad"), R"({"type": "compute_thumbnail"})");
    testing::LogCapture logs;
    EXPECT_FALSE(runtime.block_on(TaskResultCache(folder.handle()).get("bad")).has_value());
    EXPECT_TRUE(has_log(logs, Level::Error, "Failed to deserialize task cache file: unknown variant `compute_thumbnail`"));
    EXPECT_TRUE(fs::exists(folder.entry("bad")));

    runtime.block_on(TaskResultCache(folder.handle()).remove("bad"));
    EXPECT_FALSE(fs::exists(folder.entry("bad")));
    // The file is already gone, so the second removal fails, which is logged and not thrown.
    runtime.block_on(TaskResultCache(folder.handle()).remove("bad"));
    EXPECT_TRUE(has_log(logs, Level::Error, "Failed to remove task cache file: "));
}

// Entries named by their age rank: "e0" is the oldest.
void make_entries(const Folder& folder, int count, std::uint64_t size) {
    // Ages start a day back and rise by one second per entry. Even e10000 is under three hours
    // younger than e0, so a file written later in a test is the newest.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int i = 0; i < count; ++i) {
        const fs::path p = folder.entry("e" + std::to_string(i));
        std::ofstream(p, std::ios::binary).put('x');
        if (size != 1) fs::resize_file(p, size);  // sparse
        // Set last, because writing and resizing would move the time to now.
        fs::last_write_time(p, base + std::chrono::seconds(i));
    }
}

struct Gc {
    // Only a reference, so the folder has to outlive this object.
    const Folder& folder;
    // Both ends are kept: the receiver must stay alive for the test to see the completion message.
    std::pair<rt::mpsc::Sender<CacheActorRequest>, rt::mpsc::Receiver<CacheActorRequest>> queue =
        rt::mpsc::channel<CacheActorRequest>(8);
    GcLock lock = std::make_shared<rt::Mutex<>>();

    base::Status run(CacheGcConfig config = {}) { return collect_garbage(config, folder.directory, lock, queue.first); }
    // Takes the message out of the queue, so each call answers for the runs since the last one and
    // does not see an old message again.
    bool finished() { return queue.second.try_recv().has_value(); }
};

TEST_F(TaskResultCacheTest, CollectionDropsTheOldestOfTooManyEntries) {
    Folder folder;
    // One more than the limit of 10000, so exactly e0 has to go. The one-byte files keep the total
    // size far from its own limit.
    make_entries(folder, 10001, 1);
    Gc gc{folder};
    testing::LogCapture logs;
    ASSERT_TRUE(gc.run().has_value());
    EXPECT_FALSE(fs::exists(folder.entry("e0")));
    EXPECT_TRUE(fs::exists(folder.entry("e1")));
    EXPECT_EQ(count_entries(folder), 10000U);
    EXPECT_TRUE(logs.contains(Level::Info, kLogTarget,
                              "Cache GC completed, removed 1 entries (total size: 0 MB, total entries: 10000)"));
    EXPECT_TRUE(gc.finished());
}

TEST_F(TaskResultCacheTest, CollectionKeepsExactlyTheSizeLimit) {
    Folder folder;
    // Four times 256 MiB is exactly 1024 MiB. Reaching the limit is allowed; only going beyond it
    // starts a removal.
    make_entries(folder, 4, 256 * kMiB);
    Gc gc{folder};
    ASSERT_TRUE(gc.run().has_value());
    EXPECT_EQ(count_entries(folder), 4U);
    // A pass that removes nothing sends no completion message.
    EXPECT_FALSE(gc.finished());

    // One byte tips the total over the limit. Dropping e0 brings it down to 768 MiB and one byte,
    // so one removal is enough and four entries stay. The log still says 1024 MB, as the extra
    // byte is lost in whole megabytes.
    write_file(folder.entry("newest"), "x");
    testing::LogCapture logs;
    ASSERT_TRUE(gc.run().has_value());
    EXPECT_FALSE(fs::exists(folder.entry("e0")));
    EXPECT_EQ(count_entries(folder), 4U);
    EXPECT_TRUE(logs.contains(Level::Info, kLogTarget,
                              "Removing old entries from cache (current size: 1024 MB, current entries: 5)"));
    EXPECT_TRUE(gc.finished());
}

TEST_F(TaskResultCacheTest, EqualTimesGoInListingOrder) {
    Folder folder;
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"a", "b", "c"}) {
        write_file(folder.entry(name), "x");
        fs::last_write_time(folder.entry(name), when);
    }
    // Read before the collection. The listing order belongs to the file system and need not be a,
    // b, c, so the expected victim is taken from the folder itself.
    const fs::path first_listed = fs::directory_iterator(folder.version / "tasks")->path();
    Gc gc{folder};
    // Three one-byte files fit the size limit of 1024 but exceed the limit of two entries, so one
    // goes.
    ASSERT_TRUE(gc.run(CacheGcConfig{1024, 2}).has_value());
    EXPECT_FALSE(fs::exists(first_listed));
    EXPECT_EQ(count_entries(folder), 2U);
}

// Looks one millisecond before the deadline, when the old folder must still be there, then waits
// for the removal and measures exactly ten seconds. The removal is spawned, not awaited, so that
// both timers run side by side.
rt::Task<bool> stale_removal_waits_ten_seconds(CacheLocation location, rt::ManualClock clock) {
    const rt::Instant start = clock.now();
    auto removal = rt::spawn(remove_stale_cache_folders_task(location));
    auto nearly = rt::sleep(std::chrono::milliseconds(9999));
    co_await nearly;
    const bool untouched = fs::exists(location.root / "0.15.2___prod");
    co_await removal;
    co_return untouched && clock.now() - start == std::chrono::seconds(10);
}

TEST_F(TaskResultCacheTest, StaleFoldersOfOtherVersionsGoAfterTenSeconds) {
    testing::TempDir root;
    testing::TempDir outside;
    // Removal covers other versions of the same "prod" suffix, newer ones as well as older, even
    // with more text after it. The current version, another suffix and names that do not fit the
    // pattern stay.
    for (const char* name : {"0.15.2___prod", "0.16.1___prod", "abc___prod___x", "0.16.0___prod", "0.15.2___dev", "logs",
                             "tmp___"})
        fs::create_directories(root / name / "tasks");
    write_file(root / "0.16.1___prod" / "tasks" / "k", "x");
    write_file(outside / "keep", "x");
    // A link that is named like a stale folder: the link must go, and the folder it leads to must
    // keep its contents.
    fs::create_directory_symlink(outside.path(), root / "0.14.0___prod");
    write_file(root / "0.13.0___prod", "a file, not a folder");

    rt::ManualClock clock;
    auto runtime = manual_runtime(clock);
    testing::LogCapture logs;
    EXPECT_TRUE(runtime.block_on(stale_removal_waits_ten_seconds(CacheLocation{root.path(), "0.16.0", "prod"}, clock)));
    for (const char* gone : {"0.15.2___prod", "0.16.1___prod", "abc___prod___x"})
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
    for (const char* kept : {"0.16.0___prod", "0.15.2___dev", "logs", "tmp___", "0.13.0___prod"})
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    // symlink_status looks at the link itself; a plain exists() would follow it to the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "0.14.0___prod")));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(has_log(logs, Level::Info, "Removing stale cache folders: ["));
}

rt::Task<bool> actor_then_cache_use(CacheLocation location) {
    CacheActorHandle handle = init_cache_actor(std::move(location));
    // A second more than a minute, so that the first collection has had its turn before the cache
    // is used.
    auto past_first_collection = rt::sleep(std::chrono::seconds(61));
    co_await past_first_collection;
    const TaskResultCache cache(handle);
    auto found = set_then_get(cache, "k", thumbnail_result());
    auto result = co_await std::move(found);
    auto removed = cache.remove("k");
    co_await std::move(removed);
    // True only if the stored entry could be read back. The removal is made in either case, so its
    // log line can be checked too.
    co_return result.has_value();
}

TEST_F(TaskResultCacheTest, ActorMakesTheVersionFolder) {
    testing::TempDir root;
    rt::ManualClock clock;
    auto runtime = manual_runtime(clock);
    testing::LogCapture logs;
    EXPECT_TRUE(runtime.block_on(actor_then_cache_use(CacheLocation{root.path(), "0.16.0", "prod"})));
    EXPECT_TRUE(fs::is_directory(root / "0.16.0___prod" / "tasks"));
    EXPECT_TRUE(
        logs.contains(Level::Info, kLogTarget, "Initializing cache in " + (root / "0.16.0___prod").string()));
}

TEST_F(TaskResultCacheTest, WithoutAVersionFolderTheCacheIsOff) {
    testing::TempDir dir;
    // A plain file in place of the root makes creating the version folder below it fail.
    write_file(dir / "root", "a file where the cache root should be");
    rt::ManualClock clock;
    auto runtime = manual_runtime(clock);
    testing::LogCapture logs;
    // Set, get and remove each find no directory: they warn and do nothing, and the caller sees a
    // miss instead of an error.
    EXPECT_FALSE(runtime.block_on(actor_then_cache_use(CacheLocation{dir / "root", "0.16.0", "prod"})));
    EXPECT_TRUE(has_log(logs, Level::Error,
                        "Failed to initialize cache actor: Failed to create version cache directory: " +
                            (dir / "root" / "0.16.0___prod").string()));
    EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, "Unable to set cache entry, no cache directory set"));
    EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, "Unable to get cache entry, no cache directory set"));
    EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, "Unable to remove cache entry, no cache directory set"));
    // The 61 seconds have passed here too, so this shows that no collection is started when the
    // folder could not be made.
    EXPECT_TRUE(logs.matching("cache GC").empty());
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::cache

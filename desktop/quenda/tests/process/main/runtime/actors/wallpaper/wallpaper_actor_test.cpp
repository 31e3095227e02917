// The wallpaper actor over the pictures tools/wallpapers writes, with a real module actor and a
// local module server; and the tool itself: the same bytes on every run, and the committed
// table's rows for the pictures it draws.

#include <quenda/app_testing/module_fixture.hpp>

#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"

#include <quenda/testing/child_process.hpp>

#include <memory>

namespace {

using namespace quenda::module_testing;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace wp = quenda::process::main::runtime::actors::wallpaper;
using mod::ModuleId;

http_testing::Answer answer(int status, std::string body) {
    http_testing::Answer out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// A coroutine, so init_wallpaper_actor runs while the runtime drives the task rather than in the
// plain test body. Both arguments are taken by value and live in the coroutine's own frame; the
// folder callback holds its own copy of the path and answers it without an error.
rt::Task<wp::WallpaperActorHandle> start_wallpaper_actor(mod::ModuleActorHandle modules, fs::path assets) {
    co_return wp::init_wallpaper_actor(std::move(modules), [assets] { return base::Result<fs::path>(assets); });
}

// The tool's path goes in front as the program to run, and a non-zero exit fails the test with
// what the tool wrote to its error stream. A fatal assertion leaves just this function: the caller
// goes on to its next line.
void run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), QUENDA_WALLPAPERS_TOOL);
    const auto result = quenda::testing::run_child(args);
    ASSERT_EQ(result.status, 0) << result.err;
}

// Keyed by file name without the folder, so two folders with the same content compare equal
// wherever they lie and in whatever order the directory is read. It does not descend into
// subfolders.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out[entry.path().filename().string()] = read_file(entry.path());
    return out;
}

// In the module table, but the fixture deletes its thumbnail.
constexpr std::string_view kMissing = "wallpaper-tevn-wp002-05";
// The picture whose full-size file lies in the assets next to its thumbnail.
constexpr std::string_view kShipped = "wallpaper-tevn-wp001-22";

// Runs the wallpaper actor on a private copy of the tool's assets. The tool runs once for the
// suite, and a test may then delete or add files in its own copy without changing what the next
// test sees.
class WallpaperActor : public ModuleActorTest {
protected:
    // The tool's assets, written once for the suite.
    static void SetUpTestSuite() {
        // Set before the tool runs, which writes into the folder, and kept until the suite ends
        // because each test's constructor copies from it.
        tool_output = std::make_unique<quenda::testing::TempDir>();
        run_tool({"assets", tool_output->path().string()});
    }
    static void TearDownTestSuite() { tool_output.reset(); }

    // The base class's `dir` and the `assets` path built from it exist before this body runs.
    // Copying a folder without options creates the target and takes the files directly inside it.
    // The thumbnail is removed from the copy, never from the shared output.
    WallpaperActor() {
        fs::copy(tool_output->path(), assets);
        fs::remove(assets / (std::string(kMissing) + ".jpg"));
    }

    // The module actor has to start first: the wallpaper actor is given its handle.
    void start_with(mod::ModuleTable table) {
        start(std::move(table));
        wallpapers = runtime.block_on(start_wallpaper_actor(*handle, assets));
    }
    // Blocks until the actor replies. The answer has two layers: a failed result is an error,
    // while a good result may still hold no path, so tests check the result before they look
    // inside it.
    wp::HighResPathResult high_res(std::string id) {
        return runtime.block_on(awaited(wallpapers->get_high_res_path(std::move(id))));
    }

    static inline std::unique_ptr<quenda::testing::TempDir> tool_output;
    fs::path assets = dir / "assets";
    // Empty until a test starts the actor, since each test chooses its module table or folder
    // first.
    std::optional<wp::WallpaperActorHandle> wallpapers;
};

TEST_F(WallpaperActor, ListsEveryWallpaperWhoseThumbnailShips) {
    start_with(mod::program_module_table());
    const auto listed = runtime.block_on(awaited(wallpapers->get_wallpapers()));
    ASSERT_TRUE(listed);
    // The tool writes 180 files: 179 thumbnails and one full-size picture. With one thumbnail
    // deleted, 178 wallpapers are left to list.
    EXPECT_EQ(listed->size(), 178u);
    EXPECT_FALSE(listed->contains(std::string(kMissing)));
    const auto& first = listed->at(std::string("wallpaper-tevn-wp001-01"));
    EXPECT_EQ(first.thumbnail_path, (assets / "wallpaper-tevn-wp001-01.jpg").string());
    // Nothing has been fetched yet, so a wallpaper that depends on its module has no full-size
    // path, while the shipped one has its path at once.
    EXPECT_FALSE(first.high_res_path);
    EXPECT_EQ(listed->at(std::string(kShipped)).high_res_path, (assets / "wallpaper-tevn-wp001-22-high-res.jpg").string());
    EXPECT_EQ(logs.matching("unable to get thumbnail path for wallpaper, not found: wallpaper-tevn-wp002-05").size(), 1u);

    // A wallpaper left out of the list is answered with no path, not with an error.
    const auto missing = high_res(std::string(kMissing));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(WallpaperActor, PathsAreTextWithBytesThatAreNotUtf8Replaced) {
    // The byte 0xFF cannot occur in UTF-8, so this folder name is valid on disk but not as text.
    const fs::path odd = dir / "assets-\xff";
    fs::copy(assets, odd);
    // Started by hand, because start_with would pass the fixture's own folder.
    start(mod::program_module_table());
    wallpapers = runtime.block_on(start_wallpaper_actor(*handle, odd));
    const auto listed = runtime.block_on(awaited(wallpapers->get_wallpapers()));
    ASSERT_TRUE(listed);
    // The replacement character U+FFFD is the three bytes EF BF BD in UTF-8. The folder is
    // expected under this name in the answers, though it is on disk under the other one.
    const fs::path shown = dir / "assets-\xEF\xBF\xBD";
    EXPECT_EQ(listed->at(std::string("wallpaper-tevn-wp001-01")).thumbnail_path,
              (shown / "wallpaper-tevn-wp001-01.jpg").string());
    EXPECT_EQ(listed->at(std::string(kShipped)).high_res_path, (shown / "wallpaper-tevn-wp001-22-high-res.jpg").string());
}

TEST_F(WallpaperActor, TheShippedPictureAndUnknownIdsNeedNoModule) {
    http_testing::ScriptedServer server(http_testing::always(answer(200, "")));
    auto table = mod::program_module_table();
    // Each row points at the local server, so a fetch of any module would show up in its request
    // count.
    for (auto& row : table) row.url = server.origin() + "/" + row.file_name;
    start_with(std::move(table));

    const auto shipped = high_res(std::string(kShipped));
    ASSERT_TRUE(shipped);
    EXPECT_EQ(*shipped, (assets / "wallpaper-tevn-wp001-22-high-res.jpg").string());
    // The two capitalised ids differ from a known one by case alone, which pins that ids are
    // matched exactly. The empty id and the unknown ones take the same way out: success without a
    // path.
    for (const char* id : {"wallpaper-tevn-wp004-27", "Wallpaper-tevn-wp001-01", "WALLPAPER-TEVN-WP001-01", "", "unknown"}) {
        const auto answer = high_res(id);
        ASSERT_TRUE(answer) << id;
        EXPECT_FALSE(*answer) << id;
    }
    // Both counts are needed: the first shows that nothing was downloaded, the second that the
    // module actor was not even asked to begin.
    EXPECT_EQ(server.recorder().count(), 0u);
    EXPECT_EQ(logs.matching("initializing module").size(), 0u);
}

TEST_F(WallpaperActor, AFetchedPictureIsAnsweredFromTheMapTheSecondTime) {
    const auto module = make_module(200'000, 7);
    const ModuleId id = ModuleId::WallpaperTevnWp00101;
    http_testing::ScriptedServer server(http_testing::always(answer(200, module.bytes)));
    // The row carries the real size and digest of the served bytes.
    start_with(table_with(id, server.origin() + "/w.jpg", module.bytes.size(), module.digest));

    const auto first = high_res("wallpaper-tevn-wp001-01");
    ASSERT_TRUE(first) << first.error().joined();
    ASSERT_TRUE(*first);
    EXPECT_EQ(**first, path_of(id).string());
    EXPECT_EQ(read_file(**first), module.bytes);
    fs::remove(**first);  // answered from the map: no file check
    const auto second = high_res("wallpaper-tevn-wp001-01");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(server.recorder().count(), 1u);

    // The list draws on the remembered path as well, and still shows it although the file has been
    // removed.
    const auto listed = runtime.block_on(awaited(wallpapers->get_wallpapers()));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at(std::string("wallpaper-tevn-wp001-01")).high_res_path, **first);
}

TEST_F(WallpaperActor, AFailedFetchAnswersTheErrorAndTheActorGoesOn) {
    const auto module = make_module(200'000, 8);
    const ModuleId id = ModuleId::WallpaperTevnWp00630;
    http_testing::ScriptedServer server(http_testing::always(answer(404, "Not Found")));
    start_with(table_with(id, server.origin() + "/w.jpg", module.bytes.size(), module.digest));

    const auto failed = high_res("wallpaper-tevn-wp006-30");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "unable to download module");
    // The same id is asked for again once the server has the picture. A failure that was
    // remembered like a success would make this second request fail too.
    server.set_script(http_testing::always(answer(200, module.bytes)));
    const auto served = high_res("wallpaper-tevn-wp006-30");
    ASSERT_TRUE(served) << served.error().joined();
    EXPECT_EQ(*served, path_of(id).string());
}

// ------------------------------------------------------------------ the picture tool

TEST(WallpaperTool, TwoRunsWriteTheSameBytes) {
    quenda::testing::TempDir again;
    run_tool({"assets", again.path().string()});
    quenda::testing::TempDir first;
    run_tool({"assets", first.path().string()});
    const auto a = folder_bytes(first.path());
    // Without the count, two runs that wrote nothing would compare equal and pass.
    EXPECT_EQ(a.size(), 180u);
    EXPECT_TRUE(a.contains("wallpaper-tevn-wp001-22-high-res.jpg"));
    // Compared as a plain condition, so a mismatch does not print the bytes of the pictures.
    EXPECT_TRUE(a == folder_bytes(again.path()));
}

TEST(WallpaperTool, ModulePicturesMatchTheCommittedTable) {
    quenda::testing::TempDir out;
    const ModuleId ids[] = {ModuleId::WallpaperTevnWp00101, ModuleId::WallpaperTevnWp00122, ModuleId::WallpaperTevnWp00630};
    std::vector<std::string> args{"module", out.path().string()};
    for (ModuleId id : ids) {
        const std::string_view file = mod::module_file_name(id);
        // The tool takes names without their extension: "wallpaper-tevn-wp001-22.jpg" loses its
        // last 4 characters and becomes "wallpaper-tevn-wp001-22". An extension of another length
        // would be cut wrongly here.
        args.emplace_back(file.substr(0, file.size() - 4));
    }
    run_tool(args);
    for (ModuleId id : ids) {
        SCOPED_TRACE(std::string(mod::module_name(id)));
        const fs::path path = out / std::string(mod::module_file_name(id));
        // Size and SHA-256 are both compared with the table, so a change in what the tool draws
        // fails here until the table's rows are updated with it.
        EXPECT_EQ(fs::file_size(path), mod::module_size(id));
        EXPECT_EQ(quenda::process::main::runtime::helpers::hash_file_sha256(path).value(), mod::module_checksum(id));
    }
    // The shipped full-size picture is the same picture as its module.
    quenda::testing::TempDir assets;
    run_tool({"assets", assets.path().string()});
    EXPECT_EQ(read_file(assets / "wallpaper-tevn-wp001-22-high-res.jpg"),
              read_file(out / "wallpaper-tevn-wp001-22.jpg"));
}

}  // namespace

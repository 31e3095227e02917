// Module downloads against files planted in the modules folder and a server that sends more
// than the module: a link at "<name>.part" or at the module's own name is never followed, and
// a body longer than the module's size is refused as it arrives.

#include <quenda/app_testing/module_fixture.hpp>


#include <regex>

namespace {

using namespace quenda::module_testing;
using quenda::log::Level;
using mod::ModuleId;

constexpr std::size_t kModuleLength = 256 * 1024 + 5;
constexpr ModuleId kModel = ModuleId::WhisperModelGgmlSmallQ5;

TEST_F(ModuleActorTest, ALinkPlantedAtThePartialNameIsReplacedNotFollowed) {
    const auto module = make_module(kModuleLength);
    http_testing::ScriptedServer server(http_testing::always(body_answer(module.bytes)));
    write_file(dir / "victim.txt", "untouched");
    fs::create_symlink(dir / "victim.txt", part_of(kModel));
    start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, module.digest));

    const auto path = get(kModel);
    ASSERT_TRUE(path) << path.error().joined();
    EXPECT_EQ(read_file(dir / "victim.txt"), "untouched");
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(read_file(*path), module.bytes);
    EXPECT_EQ(fs::symlink_status(part_of(kModel)).type(), fs::file_type::not_found);
}

TEST_F(ModuleActorTest, ALinkAtTheModulesNameIsNotTakenAsTheModule) {
    const auto module = make_module(kModuleLength);
    http_testing::ScriptedServer server(http_testing::always(body_answer(module.bytes)));
    // Of the module's size: the size check alone would take it.
    const std::string elsewhere = generated_bytes(kModuleLength, 7);
    write_file(dir / "elsewhere.bin", elsewhere);
    fs::create_symlink(dir / "elsewhere.bin", path_of(kModel));
    start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, module.digest));

    const auto path = get(kModel);
    ASSERT_TRUE(path) << path.error().joined();
    EXPECT_EQ(server.recorder().count(), 1u);
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(read_file(*path), module.bytes);
    EXPECT_EQ(read_file(dir / "elsewhere.bin"), elsewhere);
    EXPECT_TRUE(logs.contains(Level::Error, mod::kLogTarget,
                              "quick verification failed for existing module: module file is a symbolic link, removing it"));
}

TEST_F(ModuleActorTest, ABodyOfThreeTimesTheSizeIsRefusedNearTheSize) {
    const auto module = make_module(kModuleLength);
    const std::string three_times = module.bytes + module.bytes + module.bytes;
    const std::regex refused("unable to download module: .*invalid module size\\. expected (\\d+) bytes, got (\\d+) bytes");
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "without a length" : "with its length");
        logs.clear();
        http_testing::ScriptedServer server(http_testing::always(body_answer(three_times, chunked)));
        start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, module.digest));

        const auto failed = get(kModel);
        ASSERT_FALSE(failed);
        const std::string error = failed.error().joined();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(error, match, refused)) << error;
        EXPECT_EQ(match[1].str(), std::to_string(kModuleLength));
        // Ended with the chunk that went past the size, not at the end of the body.
        const std::uint64_t got = std::stoull(match[2].str());
        EXPECT_GT(got, kModuleLength);
        EXPECT_LE(got, kModuleLength + 64 * 1024) << error;
        EXPECT_EQ(logs.matching("Deep verifying").size(), 0u);
        EXPECT_EQ(logs.matching("unable to download module: ").size(), 1u);
        EXPECT_EQ(fs::symlink_status(part_of(kModel)).type(), fs::file_type::not_found);
        EXPECT_EQ(fs::symlink_status(path_of(kModel)).type(), fs::file_type::not_found);
    }
}

}  // namespace

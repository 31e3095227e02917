// A module's "<name>.part" swapped while its body is on the way, for a link to a file of the
// module's size and digest or for such a file itself: the file that was written is the one
// checked, and what the name leads to by then never becomes the module. The server holds the
// body halfway until the test has made the swap.

#include <quenda/app_testing/module_fixture.hpp>

#include <quenda/base/quoted.hpp>

#include <sys/stat.h>

namespace {

using namespace quenda::module_testing;
using quenda::log::Level;
using mod::ModuleId;

constexpr std::size_t kSwappedModuleLength = 256 * 1024 + 5;
constexpr ModuleId kSwappedModel = ModuleId::WhisperModelGgmlSmallQ5;

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_ino;
}

class ModuleSwapTest : public ModuleActorTest {
protected:
    // Swaps "<name>.part" halfway through the body for a link to the module's bytes elsewhere
    // or for a hard link of them.
    void swap_during_download(bool as_link) {
        const auto module = make_module(kSwappedModuleLength);
        auto gate = std::make_shared<Gate>();
        http_testing::Answer held = body_answer(module.bytes);
        held.midway = [gate] { gate->pass(); };
        http_testing::ScriptedServer server(http_testing::always(held));
        Gate::Opener opener{gate};
        start(table_with(kSwappedModel, server.origin() + "/m.bin", kSwappedModuleLength, module.digest));

        auto getting = runtime.spawn(handle->get_module_path(kSwappedModel));
        const fs::path part = part_of(kSwappedModel);
        ASSERT_TRUE(eventually([&] {
            std::error_code error;
            return gate->arrived() == 1 && fs::file_size(part, error) == kSwappedModuleLength / 2;
        })) << "the first half of the body in " << part;
        // The same bytes the server sends, elsewhere: a check by name would pass them.
        const fs::path planted = dir / "planted.bin";
        write_file(planted, module.bytes);
        fs::rename(part, dir / "moved-away.part");
        // A link, or a second name of the planted file, which its planter can change at will.
        if (as_link) {
            fs::create_symlink(planted, part);
        } else {
            fs::create_hard_link(planted, part);
        }
        gate->open();

        const auto path = runtime.block_on(joined(std::move(getting)));
        ASSERT_TRUE(path) << path.error().joined();
        EXPECT_EQ(*path, path_of(kSwappedModel));
        EXPECT_FALSE(fs::is_symlink(*path));
        EXPECT_NE(inode_of(*path), inode_of(planted));
        EXPECT_EQ(fs::hard_link_count(*path), 1u);
        EXPECT_EQ(read_file(*path), module.bytes);
        EXPECT_EQ(read_file(planted), module.bytes);
        EXPECT_TRUE(logs.contains(Level::Error, mod::kLogTarget,
                                  "refusing a module file replaced during download: " + quenda::base::quoted_path(part)));
        // A fresh download made the module.
        EXPECT_EQ(server.recorder().count(), 2u);
        EXPECT_EQ(log_count("downloading module: "), 2u);
        EXPECT_EQ(log_count("module ready: "), 1u);
        EXPECT_EQ(fs::symlink_status(part).type(), fs::file_type::not_found);
    }
};

TEST_F(ModuleSwapTest, ALinkSwappedInForThePartialFileNeverBecomesTheModule) { swap_during_download(true); }

TEST_F(ModuleSwapTest, AFileSwappedInForThePartialFileNeverBecomesTheModule) { swap_during_download(false); }

}  // namespace

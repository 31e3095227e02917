/*
 * Checks a slot that loads a model file once and hands out separate copies of the result, also
 * across copies of the slot itself. A counting loader shows how often the bytes were really
 * parsed, and deleting or rewriting the file between calls shows whether it is read again. A
 * missing file or a loader error leaves the slot open to another try, while an exception in the
 * loader closes it for later calls.
 */
#include <quenda/audio_filter_noise_cancelling/shared_model_slot.hpp>

#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using quenda::audio_filter_noise_cancelling::SharedModelSlot;
using Model = std::vector<int>;

void write_file(const std::filesystem::path& path, std::string_view text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test loads it.
    std::ofstream(path, std::ios::binary) << text;
}

// The atomic counter allows calls from several threads but makes the loader non-copyable, so the
// tests pass a lambda that refers to it.
struct CountingLoader {
    std::atomic<int> calls{0};
    quenda::base::Result<Model> operator()(std::span<const std::uint8_t> bytes) {
        // Counted before the empty check, so failed loads count too.
        ++calls;
        if (bytes.empty()) return quenda::base::fail("empty model");
        return Model(bytes.begin(), bytes.end());
    }
};

TEST(SharedModelSlot, FirstUserLoadsLaterUsersCopy) {
    quenda::testing::TempDir dir;
    write_file(dir / "model", "abc");
    SharedModelSlot<Model> slot(dir / "model");
    const auto copy = slot;  // as every filter holds its own copy of the slot
    CountingLoader loader;
    auto load = [&](std::span<const std::uint8_t> b) { return loader(b); };

    auto first = slot.load_or_copy(load);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (Model{'a', 'b', 'c'}));
    std::filesystem::remove(dir / "model");  // a second read would now fail

    auto second = copy.load_or_copy(load);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(loader.calls, 1);
    EXPECT_TRUE(copy.loaded());

    // Changing one taken copy changes neither the slot nor other copies.
    first->push_back(99);
    auto third = slot.load_or_copy(load);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(*third, (Model{'a', 'b', 'c'}));
}

TEST(SharedModelSlot, MissingFileFailsUntilItExists) {
    quenda::testing::TempDir dir;
    SharedModelSlot<Model> slot(dir / "model");
    CountingLoader loader;
    auto load = [&](std::span<const std::uint8_t> b) { return loader(b); };
    for (int i = 0; i < 2; ++i) {
        auto r = slot.load_or_copy(load);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    }
    // The file error comes before the loader is reached, so the loader never sees empty bytes for
    // a missing file.
    EXPECT_EQ(loader.calls, 0);
    EXPECT_FALSE(slot.loaded());

    write_file(dir / "model", "x");
    auto r = slot.load_or_copy(load);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Model{'x'});
}

TEST(SharedModelSlot, LoaderErrorLeavesTheSlotEmpty) {
    quenda::testing::TempDir dir;
    write_file(dir / "model", "");
    SharedModelSlot<Model> slot(dir / "model");
    CountingLoader loader;
    auto load = [&](std::span<const std::uint8_t> b) { return loader(b); };
    auto r = slot.load_or_copy(load);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "empty model");
    EXPECT_FALSE(slot.loaded());
    write_file(dir / "model", "ok");
    EXPECT_TRUE(slot.load_or_copy(load).has_value());
    // One failed call for the empty file and one good call for "ok": the error was not kept as the
    // slot's result.
    EXPECT_EQ(loader.calls, 2);
}

TEST(SharedModelSlot, HolderStoppedByAnExceptionPoisonsTheSlot) {
    quenda::testing::TempDir dir;
    write_file(dir / "model", "abc");
    SharedModelSlot<Model> slot(dir / "model");
    EXPECT_THROW((void)slot.load_or_copy([](std::span<const std::uint8_t>) -> quenda::base::Result<Model> {
        throw std::runtime_error("loader crashed");
    }),
                 std::runtime_error);
    // The file and this loader are both good, so the error can come only from the earlier
    // exception. Unlike a returned error, it is not cleared by trying again.
    auto r = slot.load_or_copy([](std::span<const std::uint8_t> b) -> quenda::base::Result<Model> {
        return Model(b.begin(), b.end());
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Poisoned lock");
}

TEST(SharedModelSlot, ConcurrentUsersShareOneLoad) {
    quenda::testing::TempDir dir;
    write_file(dir / "model", "shared");
    SharedModelSlot<Model> slot(dir / "model");
    CountingLoader loader;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        // Each thread captures its own copy of the slot, as filters do, while loader and ok are
        // shared by reference and must outlive the threads.
        threads.emplace_back([slot, &loader, &ok] {
            auto r = slot.load_or_copy([&](std::span<const std::uint8_t> b) { return loader(b); });
            // The file text "shared" has six bytes, so a complete copy has size 6; that there are
            // also six threads is a coincidence.
            if (r && r->size() == 6) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(loader.calls, 1);
}

}  // namespace

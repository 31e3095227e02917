/*
 * Runs a key store, kept in one JSON file, against real files in a temporary directory. The tests
 * make changes through the key handles that create_key returns, then check the result by reading
 * the whole store back or, for unreadable content, by reading the file itself.
 */
#include <quenda/platform/key_store.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quenda::platform::KeyStore;
using quenda::platform::StoredKey;
using quenda::platform::StoredValue;
using quenda::testing::TempDir;

TEST(KeyStore, KeysKeepTheirPlaceAndValuesAreReplacedWhereTheyStand) {
    TempDir dir;
    // Nothing here creates "nested": reading a store with no file yields an empty list, not an
    // error, and the first change still has to succeed.
    const KeyStore store(dir / "nested" / "registry.json");
    auto empty = store.read();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto first = store.create_key("Software\\Classes\\a");
    ASSERT_TRUE(first) << first.error().detailed();
    ASSERT_TRUE(first->set_string("x", "1"));
    ASSERT_TRUE(first->set_string("", "default"));
    // A subkey several levels deep adds one entry under its full path; the expected list below has
    // none for "shell" or "shell\open".
    auto command = first->create_subkey("shell\\open\\command");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->path(), "Software\\Classes\\a\\shell\\open\\command");
    ASSERT_TRUE(command->set_string("", "\"/p q\" \"%1\""));
    // Opened again and changed: nothing moves, the old value is gone.
    auto again = store.create_key("Software\\Classes\\a");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->set_string("x", "2"));

    auto keys = store.read();
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::vector<StoredKey>{
                         {"Software\\Classes\\a", {{"x", "2"}, {"", "default"}}},
                         {"Software\\Classes\\a\\shell\\open\\command", {{"", "\"/p q\" \"%1\""}}},
                     }));
}

TEST(KeyStore, WritersOnSeveralThreadsLoseNoKey) {
    TempDir dir;
    const KeyStore store(dir / "registry.json");
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&store, w] {
            for (int k = 0; k < 15; ++k) {
                // The names k0-0 to k3-14 are all distinct, so 4 x 15 creations must leave 60
                // keys. Overlapping load-and-save cycles would lose some.
                auto key = store.create_key("k" + std::to_string(w) + "-" + std::to_string(k));
                ASSERT_TRUE(key) << key.error().detailed();
                ASSERT_TRUE(key->set_string("", std::to_string(k)));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    auto keys = store.read();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 60u);
    for (const auto& key : *keys) EXPECT_EQ(key.values.size(), 1u) << key.path;
}

TEST(KeyStore, AStoreThatCannotBeReadFailsEveryChangeAndIsLeftAsItWas) {
    TempDir dir;
    // This is valid JSON with a number where the path belongs, so parsing alone does not reject
    // it. The temporary stream closes at the end of the statement, which puts the text on disk
    // before the store looks.
    std::ofstream(dir / "registry.json") << "[{\"path\": 1}]";
    const KeyStore store(dir / "registry.json");
    auto key = store.create_key("Software\\Classes\\a");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "Failed to create key Software\\Classes\\a");
    EXPECT_NE(key.error().detailed().find("Failed to read key store"), std::string::npos) << key.error().detailed();
    EXPECT_FALSE(store.read());
    std::ifstream in(dir / "registry.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[{\"path\": 1}]");
}

}  // namespace

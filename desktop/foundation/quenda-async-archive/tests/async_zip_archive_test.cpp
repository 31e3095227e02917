/*
 * Runs AsyncZipArchive through coroutines on a current-thread runtime and checks the messages it
 * reports and the archives it leaves on disk. The coroutines return plain values and the
 * assertions stand in the test bodies, because the ASSERT macros use a plain `return`, which a
 * coroutine does not allow.
 */
#include <quenda/async_archive/async_zip_archive.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zip_check.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = quenda::rt;
using quenda::async_archive::AsyncZipArchive;
using quenda::testing::TempDir;
using namespace quenda::async_archive::testing;
using ::testing::ElementsAre;

struct Outcome {
    std::vector<std::string> errors;  // the message of each failed step, in order
    bool finished = false;
};

// The path is taken by value so that the coroutine frame holds its own copy across suspensions. A
// failed create ends the run at once; the later steps go on after a failure, to show that the
// archive stays usable.
rt::Task<Outcome> write_archive(fs::path root) {
    Outcome out;
    auto archive = co_await AsyncZipArchive::create(root / "out.zip");
    if (!archive) {
        out.errors.push_back(archive.error().message());
        co_return out;
    }
    auto note = [&](const quenda::base::Status& st) {
        if (!st) out.errors.push_back(st.error().message());
    };
    note(co_await archive->add_directory(root / "logs", "logs"));
    note(co_await archive->add_file_in_folder(root / "photo.jpg", "attachments"));
    // A path ending in ".." has no last component to name the entry after.
    note(co_await archive->add_file_in_folder(root / "..", "attachments"));
    note(co_await archive->add_file_as(root / "missing", "missing"));
    note(co_await archive->add_bytes("a message", "message.txt"));
    auto finished = co_await std::move(*archive).finish();
    note(finished);
    out.finished = finished.has_value();
    co_return out;
}

TEST(AsyncZipArchive, WritesOnTheBlockingPoolAndPassesErrorsThrough) {
    TempDir tmp;
    fs::create_directories(tmp / "logs/s1");
    std::ofstream(tmp / "logs/s1/main.jsonl") << "{}\n";
    std::ofstream(tmp / "photo.jpg") << "jpeg";

    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    const Outcome out = runtime->block_on(write_archive(tmp.path()));
    EXPECT_TRUE(out.finished);
    // Just two of the five added items fail, and their messages come in the order of the calls.
    EXPECT_THAT(out.errors, ElementsAre("Path has no file name", "No such file or directory (os error 2)"));

    const auto py = expect_readable(tmp / "out.zip");
    // Entries stand in the order they were added, and the two failed steps left none.
    EXPECT_THAT(names(py), ElementsAre("logs/s1/main.jsonl", "attachments/photo.jpg", "message.txt"));
}

rt::Task<std::vector<std::string>> use_after_finish(fs::path root) {
    std::vector<std::string> errors;
    auto archive = co_await AsyncZipArchive::create(root / "out.zip");
    if (!archive) co_return std::vector<std::string>{archive.error().message()};
    // std::move only picks the overload for rvalues. `archive` is used again below on purpose, to
    // show that it answers with an error after finish.
    auto finished = co_await std::move(*archive).finish();
    if (!finished) errors.push_back(finished.error().message());
    auto added = co_await archive->add_bytes("late", "late.txt");
    errors.push_back(added ? std::string("accepted") : added.error().message());
    auto again = co_await std::move(*archive).finish();
    errors.push_back(again ? std::string("accepted") : again.error().message());
    co_return errors;
}

TEST(AsyncZipArchive, AFinishedArchiveTakesNothingMore) {
    TempDir tmp;
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    EXPECT_THAT(runtime->block_on(use_after_finish(tmp.path())),
                ElementsAre("Zip archive has been finished already", "Zip archive has been finished already"));
    auto py = python_check(tmp / "out.zip");
    ASSERT_EQ(py.status, 0) << py.error;
    // An archive finished without entries is still valid, and the late bytes have not reached it.
    EXPECT_TRUE(py.entries.empty());
}

rt::Task<std::string> create_error(fs::path path) {
    auto archive = co_await AsyncZipArchive::create(std::move(path));
    co_return archive ? std::string("created") : archive.error().message();
}

TEST(AsyncZipArchive, CreateReportsTheFileSystemError) {
    TempDir tmp;
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    // The parent folder is missing. ZipArchive::create passes over ENOENT from its unlink, so the
    // message comes from opening the new file.
    EXPECT_EQ(runtime->block_on(create_error(tmp / "nowhere/out.zip")), "No such file or directory (os error 2)");
}

}  // namespace

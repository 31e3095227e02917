// The module table, and the module actor over local HTTP servers with generated modules of a
// few MiB in a temporary modules folder.

#include <quenda/app_testing/module_fixture.hpp>

#include "process/main/runtime/start_up_tasks.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/scoped_env.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace quenda::module_testing;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace runtime_ns = quenda::process::main::runtime;
using quenda::log::Level;
using mod::ModuleId;

// 3,145,745 bytes, an odd number, so no read buffer of an even size divides it and the last piece
// of a body is a partial one.
constexpr std::size_t kModuleLength = 3 * 1024 * 1024 + 17;
// Value 1 in the module table. The expected log lines below spell out WhisperModelGgmlSmallQ5, so
// another module here needs those strings changed with it.
constexpr ModuleId kModel = ModuleId::WhisperModelGgmlSmallQ5;

// ------------------------------------------------------------------ the table

TEST(ModuleTable, HoldsEveryModuleByTheSetAndIndexRule) {
    // One expected table entry: the enumerator's number, which is also its index in the table,
    // then its name in the code and its file name on disk and on the server.
    struct Row {
        std::size_t value;
        std::string_view variant;
        std::string_view file_name;
    };
    // The rows sit where the numbering could slip. Wallpapers start at value 2, so wp001-22 is 2 +
    // 21 = 23. In set wp004 the values 117 and 118 are neighbours while the files are 26 and 28:
    // file numbers may skip, values may not. 180 is the last value.
    const Row rows[] = {
        {0, "WhisperModelGgmlTinyQ5", "whisper-model-ggml-tiny-q5_1.bin"},
        {1, "WhisperModelGgmlSmallQ5", "whisper-model-ggml-small-q5_1.bin"},
        {2, "WallpaperTevnWp00101", "wallpaper-tevn-wp001-01.jpg"},
        {11, "WallpaperTevnWp00110", "wallpaper-tevn-wp001-10.jpg"},
        {23, "WallpaperTevnWp00122", "wallpaper-tevn-wp001-22.jpg"},
        {117, "WallpaperTevnWp00426", "wallpaper-tevn-wp004-26.jpg"},
        {118, "WallpaperTevnWp00428", "wallpaper-tevn-wp004-28.jpg"},
        {180, "WallpaperTevnWp00630", "wallpaper-tevn-wp006-30.jpg"},
    };
    for (const Row& row : rows) {
        const auto id = mod::module_from_value(row.value);
        // An ASSERT, since the next lines dereference the id.
        ASSERT_TRUE(id) << row.value;
        EXPECT_EQ(mod::module_name(*id), row.variant);
        EXPECT_EQ(mod::module_file_name(*id), row.file_name);
    }
    EXPECT_EQ(mod::module_from_value(180), ModuleId::WallpaperTevnWp00630);
    // One past the end: 181 modules take the values 0 to 180, and a larger number gives no id
    // instead of an enumerator without a row.
    EXPECT_FALSE(mod::module_from_value(181));
    // Checks the enumerators' own numbers, without the conversion function. An enumerator inserted
    // in the middle would shift them away from their rows.
    EXPECT_EQ(static_cast<int>(ModuleId::WallpaperTevnWp00101), 2);
    EXPECT_EQ(static_cast<int>(ModuleId::WallpaperTevnWp00122), 23);

    const auto table = mod::program_module_table();
    ASSERT_EQ(table.size(), 181u);
    EXPECT_EQ(table[0].size, 32'152'673u);
    EXPECT_EQ(table[1].size, 190'085'487u);
    // The two Whisper rows carry no digest of their own. A download for such a row first asks the
    // server for a digest file, as ARowWithoutDigestChecksTheBodyByTheServersDigestFile shows.
    EXPECT_FALSE(table[0].checksum);
    EXPECT_FALSE(table[1].checksum);
    // Starts at 2, behind the two rows without a digest. From there on a row needs a digest of 64
    // characters, the length of a SHA-256 in hex, and a size above zero.
    for (std::size_t value = 2; value < table.size(); ++value) {
        ASSERT_TRUE(table[value].checksum) << value;
        EXPECT_EQ(table[value].checksum->size(), 64u);
        EXPECT_GT(table[value].size, 0u);
    }
}

TEST(ModuleTable, AddressesFollowTheConfiguredServer) {
    {
        // The inner block ends this override before the next one is made, so the two settings of
        // the variable never overlap.
        quenda::testing::ScopedEnv server("QUENDA_MODULES_BASE_URL", "http://127.0.0.1:9");
        EXPECT_EQ(mod::module_url(ModuleId::WhisperModelGgmlTinyQ5), "http://127.0.0.1:9/whisper-model-ggml-tiny-q5_1.bin");
        EXPECT_TRUE(mod::module_url(ModuleId::WhisperModelGgmlTinyQ5).ends_with("/whisper-model-ggml-tiny-q5_1.bin"));
    }
    quenda::testing::ScopedEnv none("QUENDA_MODULES_BASE_URL", "");
    EXPECT_EQ(mod::module_url(ModuleId::WhisperModelGgmlTinyQ5), "");
}

// ------------------------------------------------------------------ the actor

TEST_F(ModuleActorTest, ARightSizeFileIsReadyWithoutARequestOrAHash) {
    http_testing::ScriptedServer server(http_testing::always(body_answer("unused")));
    write_file(path_of(kModel), generated_bytes(kModuleLength, 9));  // damaged, right size
    start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, std::string(64, '0')));

    const auto path = get(kModel);
    ASSERT_TRUE(path) << path.error().joined();
    EXPECT_EQ(*path, path_of(kModel));
    EXPECT_EQ(server.recorder().count(), 0u);
    EXPECT_EQ(log_count("Quick verifying module WhisperModelGgmlSmallQ5 in path: "), 1u);
    EXPECT_EQ(log_count("Deep verifying"), 0u);
    EXPECT_TRUE(logs.contains(Level::Info, mod::kLogTarget,
                              "module ready: WhisperModelGgmlSmallQ5 -> " + base::quoted_path(path_of(kModel))));
}

// The quick check compares sizes: "short" has 5 bytes where 3,145,745 are expected, so the file is
// removed and the module downloaded. The deep check belongs to the download, which is why it is
// logged here and not for a file that passes the quick check.
TEST_F(ModuleActorTest, AWrongSizeFileIsRemovedDownloadedAndDeepChecked) {
    const auto module = make_module(kModuleLength);
    http_testing::ScriptedServer server(http_testing::always(body_answer(module.bytes)));
    write_file(path_of(kModel), "short");
    start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, module.digest));

    const auto path = get(kModel);
    ASSERT_TRUE(path) << path.error().joined();
    EXPECT_EQ(read_file(*path), module.bytes);
    EXPECT_FALSE(fs::exists(part_of(kModel)));
    EXPECT_TRUE(logs.contains(Level::Error, mod::kLogTarget,
                              "quick verification failed for existing module: invalid module size. expected " +
                                  std::to_string(kModuleLength) + " bytes, got 5 bytes, removing it"));
    EXPECT_EQ(log_count("Deep verifying module WhisperModelGgmlSmallQ5"), 1u);
    // An ASSERT, because the next line indexes the first request.
    ASSERT_EQ(server.recorder().count(), 1u);
    EXPECT_EQ(server.recorder().requests()[0].path, "/m.bin");
}

// The second get has to arrive while the first one's download is still running. The gate holds the
// server's answer for that long, and both gets are then answered from the same finished download.
TEST_F(ModuleActorTest, TwoGetsDuringOneDownloadAreBothAnsweredByOneReady) {
    const auto module = make_module(kModuleLength);
    auto gate = std::make_shared<Gate>();
    // The gate is captured by value, so the handler shares ownership of it; the module is only
    // referenced and has to outlive the server.
    http_testing::ScriptedServer server([&, gate](const http_testing::RecordedRequest&) {
        gate->pass();
        return body_answer(module.bytes);
    });
    // Declared after the server and so destroyed before it, also when an ASSERT returns early with
    // a handler still waiting at the gate.
    Gate::Opener opener{gate};
    start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, module.digest));

    auto first = runtime.spawn(handle->get_module_path(kModel));
    ASSERT_TRUE(eventually([&] { return gate->arrived() == 1; }));
    auto second = runtime.spawn(handle->get_module_path(kModel));
    // Waits for the log line before opening the gate. Without this the download could finish
    // first, and the second get would find a ready module instead of a running initialization.
    ASSERT_TRUE(eventually([&] { return log_count("module initialization already in progress: ") == 1; }));
    gate->open();

    const auto a = runtime.block_on(joined(std::move(first)));
    const auto b = runtime.block_on(joined(std::move(second)));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, path_of(kModel));
    EXPECT_EQ(*b, path_of(kModel));
    EXPECT_EQ(server.recorder().count(), 1u);
    // Both gets log that they are initializing, but the second stops at "already in progress": two
    // such lines, one request and one "module ready".
    EXPECT_EQ(log_count("initializing module: WhisperModelGgmlSmallQ5"), 2u);
    EXPECT_TRUE(logs.contains(Level::Info, mod::kLogTarget,
                              "module initialization already in progress: WhisperModelGgmlSmallQ5, skipping"));
    EXPECT_EQ(log_count("module ready: "), 1u);
}

// The first get makes the module ready and its log lines are cleared. What is then logged under
// the actor's target could only come from the preload or the get behind it, and the request count
// staying at 1 shows that neither downloaded again.
TEST_F(ModuleActorTest, AGetWithoutReplyForAReadyModuleLogsNothing) {
    const auto module = make_module(1000);
    http_testing::ScriptedServer server(http_testing::always(body_answer(module.bytes)));
    start(table_with(kModel, server.origin() + "/m.bin", 1000, module.digest));
    ASSERT_TRUE(get(kModel));
    logs.clear();

    ASSERT_TRUE(runtime.block_on(awaited(handle->preload_module(kModel))));
    ASSERT_TRUE(get(kModel));  // answered after the preload: both were handled
    for (const auto& entry : logs.entries()) EXPECT_NE(entry.target, mod::kLogTarget) << entry.text;
    EXPECT_EQ(server.recorder().count(), 1u);
}

// Without a length from the server there is no total to divide by, so the progress line shows 0%
// and 0.00 MB as the total, even though the table row knows the expected size.
TEST_F(ModuleActorTest, ABodyWithoutLengthLogsProgressAgainstAZeroTotal) {
    const auto module = make_module(kModuleLength);
    auto gate = std::make_shared<Gate>();
    http_testing::ScriptedServer server([&, gate](const http_testing::RecordedRequest&) {
        gate->pass();
        return body_answer(module.bytes, true);
    });
    Gate::Opener opener{gate};
    rt::ManualClock progress_clock;
    mod::ModuleActorOptions options;
    options.clock = progress_clock.clock();
    start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, module.digest), std::move(options));

    auto getting = runtime.spawn(handle->get_module_path(kModel));
    ASSERT_TRUE(eventually([&] { return gate->arrived() == 1; }));
    // Moves the clock while the answer is still held at the gate, so the first bytes arrive with
    // one second already gone by.
    progress_clock.advance(std::chrono::seconds(1));
    gate->open();
    const auto path = runtime.block_on(joined(std::move(getting)));
    ASSERT_TRUE(path) << path.error().joined();
    // The clock stood still after the first line: exactly one.
    const auto lines = logs.matching("Downloading module WhisperModelGgmlSmallQ5 - progress: 0% (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.ends_with(" MB / 0.00 MB)")) << lines[0].text;
}

// Both failures are found after a complete answer: one by the size, one by the digest. Neither may
// leave a module or a part file, and a failure must not be remembered, so the following get makes
// a second request.
TEST_F(ModuleActorTest, AFailedDownloadLeavesNothingAndTheNextGetStartsAfresh) {
    const auto module = make_module(kModuleLength);
    std::string wrong = module.digest;
    // Swaps one digit for another that is sure to differ and is still valid hex, so the failure
    // comes from the comparison and not from the digest's form.
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    struct Case {
        std::string name;
        http_testing::Answer answer;
        std::string digest;
        std::string error;
    };
    // The error expected for this answer names the size and not the status: "Not Found" is 9
    // bytes, hence "got 9 bytes".
    http_testing::Answer missing;
    missing.status = 404;
    missing.body = "Not Found";
    const Case cases[] = {
        {"an error page", missing, module.digest,
         "invalid module size. expected " + std::to_string(kModuleLength) + " bytes, got 9 bytes"},
        {"one changed digit", body_answer(module.bytes), wrong,
         "invalid module checksum. expected " + wrong + ", got " + module.digest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        http_testing::ScriptedServer server(http_testing::always(c.answer));
        start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, c.digest));
        const auto failed = get(kModel);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().joined(), "unable to download module: " + c.error);
        EXPECT_TRUE(logs.contains(Level::Error, mod::kLogTarget, "unable to download module: " + c.error));
        EXPECT_FALSE(fs::exists(path_of(kModel)));
        EXPECT_FALSE(fs::exists(part_of(kModel)));

        // The next Get downloads again, and a good answer then makes the module ready.
        server.set_script(http_testing::always(body_answer(module.bytes)));
        // Only the first case has a row that matches the good body. With the changed digit the row
        // itself stays wrong, so the same body is refused again; either way the server has seen
        // two requests.
        if (c.digest == module.digest) {
            const auto path = get(kModel);
            ASSERT_TRUE(path) << path.error().joined();
            EXPECT_EQ(read_file(*path), module.bytes);
            // A file of the right size left here would make the module ready without a download in
            // a following case.
            fs::remove(*path);
        } else {
            EXPECT_FALSE(get(kModel));
        }
        EXPECT_EQ(server.recorder().count(), 2u);
    }
}

// Here the transfer itself breaks off, unlike the complete but wrong answers above. Both kinds
// must end in the same outer error and leave no file behind.
TEST_F(ModuleActorTest, ACutOrStalledBodyFailsAndTheNextGetRequestsAgain) {
    const auto module = make_module(64 * 1024);
    struct Case {
        std::string name;
        http_testing::RawServer::Behaviour behaviour;
        // A stalled body's few bytes leave the client's speed window at once.
        std::string body;
    };
    const Case cases[] = {
        {"cut short", http_testing::RawServer::Behaviour::CutShort, module.bytes},
        {"stalled", http_testing::RawServer::Behaviour::Stalled, module.bytes.substr(0, 1)},
    };
    for (const auto& [name, behaviour, body] : cases) {
        SCOPED_TRACE(name);
        logs.clear();
        http_testing::RawServer server(behaviour, body);
        mod::ModuleActorOptions options;
        // Ends the stalled case after about a second below the speed limit. Without a limit the
        // get would wait on a server that sends nothing more.
        options.client.low_speed = quenda::http::LowSpeedLimit{1, std::chrono::seconds(1)};
        // The row expects twice what the server sends, 131,072 bytes for 65,536 or 2 for 1, so
        // neither body can pass for a whole module.
        start(table_with(kModel, server.origin() + "/m.bin", body.size() * 2, module.digest), std::move(options));
        // The log and connection counts have to grow with the attempt: each get opens its own
        // connection and reports its own failure, so the first failure does not block the second
        // try.
        for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
            const auto failed = get(kModel);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().message(), "unable to download module");
            EXPECT_EQ(log_count("unable to download module: "), attempt);
            EXPECT_FALSE(fs::exists(path_of(kModel)));
            EXPECT_FALSE(fs::exists(part_of(kModel)));
            EXPECT_EQ(server.connections(), attempt);
        }
    }
}

// Writes to regular files past `bytes` fail with EFBIG in the whole process while it is held:
// a full disk as far as a writer can tell, without one to fill.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // The signal that comes with the refused write would end the process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Lowers only the soft limit. The hard limit stays as it was, because a process without
        // privileges could not raise it again and the destructor could not restore the old state.
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back first and the signal handler second. In the other order a write in
    // between could still exceed the limit with the default action in force, which ends the
    // process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the old limit when it is destroyed, while the original still counts on
    // the lower one.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    // The limits and the handler found at construction, kept for the destructor to put back.
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(ModuleActorTest, AFailedWriteFailsTheDownloadAndLeavesNothing) {
    const auto module = make_module(64 * 1024);
    http_testing::ScriptedServer server(http_testing::always(body_answer(module.bytes)));
    start(table_with(kModel, server.origin() + "/m.bin", module.bytes.size(), module.digest));

    // Declared outside the block so that the result outlives the limit. The checks run after the
    // limit is lifted, so their own output to a file is not cut off by it.
    base::Result<fs::path> failed;
    {
        // 16 KiB against a body of 64 KiB: the file can be started, and a write fails part of the
        // way through, with data already on disk that has to be removed.
        FileSizeLimit limit(16 * 1024);
        failed = get(kModel);
    }
    ASSERT_FALSE(failed);
    const std::string error = failed.error().joined();
    EXPECT_TRUE(error.starts_with("unable to download module: ")) << error;
    EXPECT_NE(error.find("unable to write module"), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    EXPECT_EQ(log_count("unable to download module: "), 1u);
    // symlink_status looks at the name itself without following a link, so even a dangling link
    // left under the part name would fail this check.
    EXPECT_EQ(fs::symlink_status(part_of(kModel)).type(), fs::file_type::not_found);
    EXPECT_FALSE(fs::exists(path_of(kModel)));
}

// A digest file may carry more than the digest: here two spaces, the file name and a newline
// follow the 64 digits. It is requested before the module, so a bad one can stop the download
// before the large body is asked for.
TEST_F(ModuleActorTest, ARowWithoutDigestChecksTheBodyByTheServersDigestFile) {
    const auto module = make_module(kModuleLength);
    http_testing::ScriptedServer server([&](const http_testing::RecordedRequest& request) {
        if (request.path == "/m.bin.sha256") return body_answer(module.digest + "  m.bin\n");
        return body_answer(module.bytes);
    });
    start(table_with(kModel, server.origin() + "/m.bin", kModuleLength, std::nullopt));

    const auto path = get(kModel);
    ASSERT_TRUE(path) << path.error().joined();
    EXPECT_EQ(read_file(*path), module.bytes);
    const auto requests = server.recorder().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/m.bin.sha256");
    EXPECT_EQ(requests[1].path, "/m.bin");
}

// The server gives the same answer for whatever path is asked, so the count of 1 is what shows
// that the module's body was not requested after the bad digest.
TEST_F(ModuleActorTest, AMissingOrMalformedDigestFileFailsBeforeTheBody) {
    const auto module = make_module(1000);
    http_testing::Answer missing;
    missing.status = 404;
    missing.body = module.digest;  // a page that happens to hold digits is still no digest file
    std::string non_hex = module.digest;
    non_hex[5] = 'g';
    // The cases go around the edges of "exactly 64 hex digits". 63 digits and a space are 64
    // characters, so counting characters is not enough, and with 65 digits the first 64 may not
    // simply be taken.
    const std::pair<std::string, http_testing::Answer> cases[] = {
        {"404", missing},
        {"63 digits", body_answer(module.digest.substr(0, 63))},
        {"63 digits and a space", body_answer(module.digest.substr(0, 63) + " ")},
        {"a non-hex character", body_answer(non_hex)},
        {"a digit too many", body_answer(module.digest + "0")},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        logs.clear();
        http_testing::ScriptedServer server(http_testing::always(answer));
        start(table_with(kModel, server.origin() + "/m.bin", 1000, std::nullopt));
        const auto failed = get(kModel);
        ASSERT_FALSE(failed);
        EXPECT_EQ(log_count("unable to download module: unable to fetch module checksum: "), 1u);
        EXPECT_EQ(server.recorder().count(), 1u);
        EXPECT_FALSE(fs::exists(path_of(kModel)));
        EXPECT_FALSE(fs::exists(part_of(kModel)));
    }
}

// The failure comes back to the caller and is also logged, with the same text in both places: the
// outer message, a colon and the cause.
TEST_F(ModuleActorTest, WithoutAServerNothingIsRequested) {
    start(table_with(kModel, "", 1000, std::nullopt));
    const auto failed = get(kModel);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().joined(), "unable to download module: module download server is not configured");
    EXPECT_TRUE(logs.contains(Level::Error, mod::kLogTarget,
                              "unable to download module: module download server is not configured"));
}

TEST_F(ModuleActorTest, AModulesFolderThatCannotBeHadEndsTheActor) {
    quenda::testing::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
    // The program's modules folder, under a temporary data folder that everyone may write to
    // (and reach), which the program refuses.
    dir.let_everyone_in();
    // Resolved after the data folder is overridden, so it lies inside the temporary folder, not in
    // the user's own data.
    const auto folder = quenda::util::paths::modules_directory();
    ASSERT_TRUE(folder);
    // The mode that everyone may write to is what gets the folder refused, so the test cannot go
    // on if chmod fails.
    ASSERT_EQ(::chmod(folder->parent_path().c_str(), 0777), 0);
    mod::ModuleActorOptions options;
    // The actor gets its folder through this callback, which resolves to the same path the test
    // has just opened up.
    options.modules_directory = [] { return quenda::util::paths::modules_directory(); };
    start(table_with(kModel, "http://127.0.0.1:9/m.bin", 1000, std::nullopt), std::move(options));

    // The get waiting while the actor ends must still come back with an error. It fails in another
    // way than the later one, which can no longer be sent at all.
    const auto failed = get(kModel);
    ASSERT_FALSE(failed);
    EXPECT_EQ(log_count("unable to initialize module actor: Refusing to use the runtime directory "), 1u);
    // The queue is closed: a later call fails when sending.
    const auto later = get(kModel);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "Failed to send module request");
}

// ------------------------------------------------------------------ a killed download

TEST_F(ModuleActorTest, ADownloadKilledMidBodyLeavesNoModuleAndTheNextRunVerifiesOne) {
    const auto module = make_module(256 * 1024);
    // Set before the folder is resolved and before the helper starts, since a child process
    // normally inherits the environment and both sides have to mean the same folder.
    quenda::testing::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
    const auto folder = quenda::util::paths::modules_directory();
    ASSERT_TRUE(folder);
    const fs::path final_path = *folder / std::string(mod::module_file_name(kModel));
    const fs::path part_path = final_path.string() + ".part";

    {
        // Half the body, then nothing more: the helper waits for the rest until it is killed.
        http_testing::RawServer stalled(http_testing::RawServer::Behaviour::Stalled, module.bytes.substr(0, module.bytes.size() / 2));
        // The process id in the marker keeps the search for the helper from finding one that
        // belongs to another run on the machine.
        const std::string marker = "module-helper-" + std::to_string(::getpid());
        // On its own thread, so that this one is free to watch the part file and kill the helper.
        std::thread helper([&] {
            quenda::testing::run_child({QUENDA_MODULE_HELPER, marker, stalled.origin() + "/m.bin",
                                        std::to_string(module.bytes.size()), module.digest});
        });
        const bool halfway = eventually([&] {
            std::error_code error;
            // With the error_code overload a file that does not exist yet gives an error instead
            // of an exception, and the polling goes on. The size waited for is 131,072 of 262,144
            // bytes.
            return fs::file_size(part_path, error) == module.bytes.size() / 2 && !error;
        });
        const auto pid = quenda::testing::child_with(marker);
        if (pid) ::kill(*pid, SIGKILL);
        // Joined before the ASSERTs below: returning early with a joinable std::thread would end
        // the whole test program. The kill comes first, because the helper would otherwise still
        // be waiting for the other half.
        helper.join();
        ASSERT_TRUE(halfway);
        ASSERT_TRUE(pid);
    }
    EXPECT_FALSE(fs::exists(final_path));

    http_testing::ScriptedServer server(http_testing::always(body_answer(module.bytes)));
    mod::ModuleActorOptions options;
    options.modules_directory = [] { return quenda::util::paths::modules_directory(); };
    start(table_with(kModel, server.origin() + "/m.bin", module.bytes.size(), module.digest), std::move(options));
    const auto path = get(kModel);
    ASSERT_TRUE(path) << path.error().joined();
    EXPECT_EQ(*path, final_path);
    EXPECT_EQ(read_file(final_path), module.bytes);
    // Checked only now and not right after the kill, when a part file may still be lying there.
    // The new download has to cope with it and leave none.
    EXPECT_FALSE(fs::exists(part_path));
    EXPECT_EQ(log_count("Deep verifying module"), 1u);
}

// ------------------------------------------------------------------ the preload at start

TEST(WhisperPreload, AsksForTheSmallModelFiveSecondsAfterStartWithoutAReply) {
    rt::ManualClock clock;
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    auto runtime = rt::Runtime::build(std::move(options));
    ASSERT_TRUE(runtime);
    auto [sender, receiver] = rt::mpsc::channel<mod::ModuleRequest>(mod::kModuleRequestCapacity);
    const auto start = clock.now();
    runtime->block_on(runtime_ns::preload_whisper_model_task(mod::ModuleActorHandle{sender}));
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(5));
    auto request = receiver.try_recv();
    ASSERT_TRUE(request);
    const auto& get = std::get<mod::Get>(*request);
    EXPECT_EQ(get.module, kModel);
    // Without a reply nobody waits for the outcome; the request only sets the download going.
    EXPECT_FALSE(get.reply);
    // The queue is empty after the one request, so the task asks once and does not repeat itself.
    EXPECT_FALSE(receiver.try_recv());
}

TEST(WhisperPreload, AClosedQueueIsLoggedOnce) {
    quenda::testing::LogCapture logs;
    rt::ManualClock clock;
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    auto runtime = rt::Runtime::build(std::move(options));
    ASSERT_TRUE(runtime);
    // Kept as a pair so that the receiver can be moved out and destroyed on its own. That closes
    // the queue while the sender in the handle still exists, and the task meets the closed queue
    // only when it sends.
    auto channel = rt::mpsc::channel<mod::ModuleRequest>(mod::kModuleRequestCapacity);
    mod::ModuleActorHandle modules{channel.first};
    { auto closed = std::move(channel.second); }
    runtime->block_on(runtime_ns::preload_whisper_model_task(std::move(modules)));
    EXPECT_EQ(logs.matching("unable to preload whisper model: ").size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Error, runtime_ns::kRuntimeLogTarget, "unable to preload whisper model: channel closed"));
}

}  // namespace

#include "shared/diagnostics.hpp"
#include "util/directory.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <cerrno>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quenda/base/quoted.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/fails_with.hpp>
#include <quenda/testing/fuse_mount.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/async_archive/testing/zip_check.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/testing/planted_entries.hpp>

namespace {

namespace fs = std::filesystem;
namespace diagnostics = quenda::shared::diagnostics;
using quenda::log::Level;
using quenda::testing::LogCapture;
using quenda::testing::TempDir;
using namespace quenda::async_archive::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr std::string_view kDiagnosticsTarget = "quenda::shared::diagnostics";
const std::string kSummary = "Quenda: 0.16.0, OS: Linux (6.1.0-test - x86_64)";

// A file of that size with no data blocks, so big attachments cost no disk.
void sparse_file(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

class DiagnosticsTest : public ::testing::Test {
protected:
    DiagnosticsTest() {
        // A session as the program leaves it: the user's alone, its lock and a process file.
        write_file(session / "1234-0.log", "{\"name\":\"main\",\"pid\":1234}\n");
        write_file(session / "lock", "");
        fs::permissions(session, fs::perms::owner_all);
        sources.log_directory = [this]() -> quenda::base::Result<fs::path> { return logs; };
        sources.crash_reports = [this] { return crash_reports; };
        sources.system_info = [] { return diagnostics::SystemInfo{"6.1.0-test", "x86_64"}; };
    }

    PyCheck write_and_check(const std::vector<fs::path>& attachments, const std::optional<std::string>& message) {
        auto st = diagnostics::write_diagnostics_archive(archive, attachments, message, sources);
        EXPECT_TRUE(st) << st.error().detailed();
        return expect_readable(archive);
    }

    TempDir tmp;
    fs::path logs = tmp / "data/logs";
    fs::path session = logs / "1714557600";
    fs::path archive = tmp / "quenda-diagnostics-2024-05-01_10-00-00.zip";
    std::vector<fs::path> crash_reports;
    diagnostics::Sources sources;
};

TEST_F(DiagnosticsTest, EntriesComeInTheirOrder) {
    write_file(session / "1240-0.log", "{\"name\":\"playback\",\"pid\":1240}\n");
    write_file(tmp / "one/screenshot.png", "png one");
    write_file(tmp / "two/screenshot.png", "png two");
    write_file(tmp / "notes.txt", "notes");
    write_file(tmp / "reports/crash-1.dmp", "dump 1");
    write_file(tmp / "reports/crash-2.dmp", "dump 2");
    crash_reports = {tmp / "reports/crash-1.dmp", tmp / "reports/crash-2.dmp"};

    auto py = write_and_check({tmp / "one/screenshot.png", tmp / "notes.txt", tmp / "two/screenshot.png"},
                              "It froze while recording.");
    const auto all = names(py);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_THAT(std::vector(all.begin(), all.begin() + 2),
                UnorderedElementsAre("logs/1714557600/1234-0.log",
                                     "logs/1714557600/1240-0.log"));
    // Same-named attachments from two folders are both kept, in the order given, apart.
    EXPECT_THAT(std::vector(all.begin() + 2, all.end()),
                ElementsAre("attachments/screenshot.png", "attachments/notes.txt", "attachments/screenshot (2).png",
                            "crash_reports/crash-1.dmp", "crash_reports/crash-2.dmp", "message.txt",
                            "system_info.txt"));
    EXPECT_EQ(py.entries[2].content, "png one");
    EXPECT_EQ(py.entries[4].content, "png two");
    EXPECT_EQ(py.entries[7].content, "It froze while recording.");
    EXPECT_EQ(py.entries[8].content, kSummary);
}

TEST_F(DiagnosticsTest, WithoutAttachmentsOrMessageOnlyLogsAndSummary) {
    auto py = write_and_check({}, std::nullopt);
    EXPECT_THAT(names(py), ElementsAre("logs/1714557600/1234-0.log", "system_info.txt"));
}

TEST_F(DiagnosticsTest, AnEmptyMessageIsAnEmptyFile) {
    auto py = write_and_check({}, std::string());
    ASSERT_THAT(names(py), ElementsAre("logs/1714557600/1234-0.log", "message.txt", "system_info.txt"));
    EXPECT_EQ(py.entries[1].file_size, 0u);
}

TEST_F(DiagnosticsTest, AttachmentsThatAreNoFileOrTooBigAreLoggedAndLeftOut) {
    fs::create_directories(tmp / "a-folder");
    sparse_file(tmp / "at-limit.bin", diagnostics::kMaxAttachmentSize);
    sparse_file(tmp / "over-limit.bin", diagnostics::kMaxAttachmentSize + 1);
    write_file(tmp / "small.txt", "small");
    fs::create_symlink(tmp / "small.txt", tmp / "link.txt");

    LogCapture capture;
    auto py = write_and_check({tmp / "a-folder", tmp / "missing.txt", tmp / "at-limit.bin", tmp / "over-limit.bin",
                               tmp / "link.txt"},
                              std::nullopt);
    // A link is no file of its own: what it leads to is not what the user picked.
    EXPECT_THAT(names(py), ElementsAre("logs/1714557600/1234-0.log", "attachments/at-limit.bin",
                                       "system_info.txt"));
    EXPECT_EQ(py.entries[1].file_size, diagnostics::kMaxAttachmentSize);
    for (const auto& [path, why] : std::vector<std::pair<fs::path, std::string>>{
             {tmp / "a-folder", " is not a file"},
             {tmp / "missing.txt", " is not a file"},
             {tmp / "link.txt", " is not a file"},
             {tmp / "over-limit.bin", " is larger than 200MB"}}) {
        EXPECT_TRUE(capture.contains(Level::Error, kDiagnosticsTarget,
                                     "Failed to add attachment: " + quenda::base::quoted_path(path) + why))
            << path;
    }
}

// A name taken already gets the first free number before its last extension.
TEST_F(DiagnosticsTest, AttachmentsOfOneNameGetNamesOfTheirOwn) {
    struct Attached {
        const char* path;
        const char* entry;
    };
    const std::vector<Attached> cases{
        {"a/notes.txt", "attachments/notes.txt"},
        {"b/notes (2).txt", "attachments/notes (2).txt"},
        {"c/notes.txt", "attachments/notes (3).txt"},
        {"d/notes.txt", "attachments/notes (4).txt"},
        {"a/.profile", "attachments/.profile"},
        {"b/.profile", "attachments/.profile (2)"},
        {"a/clip.tar.gz", "attachments/clip.tar.gz"},
        {"b/clip.tar.gz", "attachments/clip.tar (2).gz"},
        {"a/README", "attachments/README"},
        {"b/README", "attachments/README (2)"},
    };
    std::vector<fs::path> attachments;
    for (const Attached& c : cases) {
        write_file(tmp / c.path, c.path);
        attachments.push_back(tmp / c.path);
    }
    const auto py = write_and_check(attachments, std::nullopt);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& entry : py.entries) {
        if (entry.name.starts_with("attachments/")) got.emplace_back(entry.name, entry.content);
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Attached& c : cases) expected.emplace_back(c.entry, c.path);
    EXPECT_EQ(got, expected);
}

// One attachment that cannot go in costs only itself.
TEST_F(DiagnosticsTest, AnAttachmentThatCannotGoInIsLeftOutAndTheRestWritten) {
    write_file(tmp / "before.txt", "before");
    write_file(tmp / "after.txt", "after");
    LogCapture capture;
    const auto py = write_and_check({tmp / "before.txt", "/proc/self/mem", tmp / "after.txt"}, std::string("m"));
    EXPECT_THAT(names(py), ElementsAre("logs/1714557600/1234-0.log", "attachments/before.txt",
                                       "attachments/after.txt", "message.txt", "system_info.txt"));
    EXPECT_EQ(py.entries[2].content, "after");
    const std::string refusal = "Failed to add attachment: \"/proc/self/mem\" is under /proc";
    EXPECT_TRUE(capture.contains(Level::Error, kDiagnosticsTarget, refusal))
        << ::testing::PrintToString(capture.entries());
}

// The kernel's files are no attachments, under whatever path leads there: their sizes say
// nothing of what they read (a page map says 0 and reads for many minutes).
TEST_F(DiagnosticsTest, FilesOfTheSystemFoldersAreNoAttachments) {
    fs::create_directory_symlink("/proc/self", tmp / "process");
    // A regular file of the user's under /dev, from the folder every user may write to.
    const fs::path shared_memory = fs::path("/dev/shm") / tmp.path().filename();
    write_file(shared_memory, "shared");
    struct Removal {
        fs::path path;
        ~Removal() { fs::remove(path); }
    } removal{shared_memory};
    write_file(tmp / "kept.txt", "kept");
    std::vector<std::pair<fs::path, std::string>> refused{
        {"/proc/self/pagemap", "/proc"},
        {tmp / "process" / "pagemap", "/proc"},
        {shared_memory, "/dev"},
    };
    // A kernel's file under /sys where sysfs is mounted there (a chroot may have none).
    const fs::path sys_file = "/sys/devices/system/cpu/online";
    std::error_code ec;
    const bool sysfs = fs::is_regular_file(sys_file, ec);
    if (sysfs) refused.emplace_back(sys_file, "/sys");
    std::vector<fs::path> attachments;
    for (const auto& [path, folder] : refused) attachments.push_back(path);
    attachments.push_back(tmp / "kept.txt");

    LogCapture capture;
    const auto py = write_and_check(attachments, std::nullopt);
    EXPECT_THAT(names(py), ElementsAre("logs/1714557600/1234-0.log", "attachments/kept.txt",
                                       "system_info.txt"));
    for (const auto& [path, folder] : refused) {
        const std::string line = "Failed to add attachment: " + quenda::base::quoted_path(path) + " is under " + folder;
        EXPECT_TRUE(capture.contains(Level::Error, kDiagnosticsTarget, line))
            << path << ::testing::PrintToString(capture.entries());
    }
    if (!sysfs) GTEST_SKIP() << "the case under /sys is left out here: no sysfs is mounted at /sys";
}

// A stop asked for ends the writing, and the writing removes the file it made, even when the
// stop came before the file existed.
TEST_F(DiagnosticsTest, AStopEndsTheWritingAndRemovesTheArchive) {
    std::stop_source stop;
    stop.request_stop();
    auto stopped = diagnostics::write_diagnostics_archive(archive, {}, std::nullopt, sources, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "Operation canceled (os error 125)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
}

// Only folders read as sessions are looked into, and of them only the process files the
// program wrote go in: the log folder may be any folder of the user's, and whatever else it
// holds (the user's numbered folders, a note beside a session's files, a file of other content
// at a process file's name, what was planted there) is neither read, named nor changed. No link
// is followed anywhere, and no other name of the data folder's secrets gets in.
TEST_F(DiagnosticsTest, OnlySessionsAndTheirProcessFilesGoIn) {
    using quenda::log::testing::Taken;
    const fs::path data = tmp / "data";
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(data / "account.key", "the key");
    write_file(data / "account.db", "the database");
    write_file(tmp / "home/.ssh/id_rsa", "the ssh key");
    sources.data_directory = [data]() -> quenda::base::Result<fs::path> { return data; };
    // A second session, one of whose process files is another name of a database, beside a
    // note, a copy of the user's SSH key at a process file's name and an editor's swap file.
    const fs::path second = logs / "1714557700";
    write_file(second / "lock", "");
    write_file(second / "1300-0.log", "{\"name\":\"main\",\"pid\":1300}\n");
    fs::create_hard_link(data / "account.db", second / "1301-0.log");
    write_file(second / "notes.txt", "notes on the session");
    fs::copy_file(tmp / "home/.ssh/id_rsa", second / "1-1.log");
    write_file(second / ".1300-0.log.swp", "notes in a swap file");
    fs::permissions(second, fs::perms::owner_all);
    std::vector<std::string> wanted{"logs/1714557600/1234-0.log", "logs/1714557700/1300-0.log"};
    quenda::log::testing::let_everyone_reach(tmp.path(), logs);
    std::int64_t number = 1000000000;
    for (const auto& c : quenda::log::testing::planted_entries()) {
        const std::string name = std::to_string(++number);
        c.plant(logs / name, elsewhere);
        if (c.taken >= Taken::Archived) wanted.push_back("logs/" + name + "/12-0.log");
    }
    write_file(logs / "2019/IMG_0001.jpg", "a photo");
    fs::create_symlink("../account.key", logs / "planted-key.log");
    fs::create_directory_symlink(tmp / "home/.ssh", logs / "planted-dir");
    fs::create_hard_link(data / "account.key", logs / "hard-key.log");
    ASSERT_EQ(::mkfifo((logs / "fifo.log").c_str(), 0600), 0);
    const auto before = quenda::log::testing::tree_of(tmp.path());

    LogCapture capture;
    const auto py = write_and_check({}, std::nullopt);
    auto found = names(py);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), "system_info.txt");
    found.pop_back();
    EXPECT_THAT(found, UnorderedElementsAreArray(wanted));
    EXPECT_TRUE(capture.contains(Level::Error, kDiagnosticsTarget,
                                 "Failed to add log file: " + quenda::base::quoted_path(second / "1301-0.log") +
                                     " is private application data"))
        << ::testing::PrintToString(capture.entries());
    // Nothing else was looked at closely enough to say a word of it.
    EXPECT_EQ(capture.matching("Failed to add log file").size(), 1u) << ::testing::PrintToString(capture.entries());
    for (const auto& entry : py.entries) {
        for (std::string_view secret : {"the key", "the database", "the ssh key", "a secret", "a photo", "notes"}) {
            EXPECT_EQ(entry.content.find(secret), std::string::npos) << entry.name << " holds " << secret;
        }
    }
    auto after = quenda::log::testing::tree_of(tmp.path());
    after.erase(archive.filename().string());
    EXPECT_EQ(after, before);

    // A log folder that is itself a link is not walked at all.
    fs::rename(logs, tmp / "real-logs");
    fs::create_directory_symlink(tmp / "real-logs", logs);
    auto linked = diagnostics::write_diagnostics_archive(archive, {}, std::nullopt, sources);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "Path is not a directory: " + logs.string());
}

TEST_F(DiagnosticsTest, CrashReportsThatFailAreLoggedAndSkipped) {
    write_file(tmp / "reports/kept.dmp", "kept");
    crash_reports = {tmp / "reports/gone.dmp", tmp / "reports/kept.dmp"};
    LogCapture capture;
    auto py = write_and_check({}, std::nullopt);
    EXPECT_THAT(names(py), ElementsAre("logs/1714557600/1234-0.log", "crash_reports/kept.dmp",
                                       "system_info.txt"));
    const auto gone = quenda::base::quoted_path(tmp / "reports/gone.dmp");
    const auto kept = quenda::base::quoted_path(tmp / "reports/kept.dmp");
    std::vector<std::string> info;
    for (const auto& e : capture.entries()) {
        if (e.target == kDiagnosticsTarget) info.push_back(quenda::log::level_name(e.level).data() + (": " + e.text));
    }
    EXPECT_THAT(info, ElementsAre("INFO: Creating diagnostics archive...", "INFO: Checking for crash reports...",
                                  "INFO: Found 2 crash reports, attaching them:",
                                  "INFO: - Adding crash report: " + gone,
                                  "ERROR: Failed to add crash report to archive: No such file or directory (os error 2)",
                                  "INFO: - Adding crash report: " + kept));
}

TEST_F(DiagnosticsTest, NoCrashReportsNoCrashReportLines) {
    LogCapture capture;
    write_and_check({}, std::nullopt);
    EXPECT_TRUE(capture.matching("attaching them").empty());
    EXPECT_TRUE(capture.matching("Adding crash report").empty());
    EXPECT_TRUE(capture.contains(Level::Info, kDiagnosticsTarget, "Checking for crash reports..."));
}

TEST_F(DiagnosticsTest, FailuresThatEndTheOperation) {
    // No log folder: nothing is created.
    sources.log_directory = []() -> quenda::base::Result<fs::path> {
        return quenda::base::fail("Failed to obtain the runtime directory for the current user.");
    };
    auto no_logs = diagnostics::write_diagnostics_archive(archive, {}, std::nullopt, sources);
    ASSERT_FALSE(no_logs);
    EXPECT_EQ(no_logs.error().message(), "Failed to obtain the runtime directory for the current user.");
    EXPECT_FALSE(fs::exists(archive));

    // A log folder that is gone.
    sources.log_directory = [this]() -> quenda::base::Result<fs::path> { return tmp / "nowhere"; };
    auto missing = diagnostics::write_diagnostics_archive(archive, {}, std::nullopt, sources);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Path is not a directory: " + (tmp / "nowhere").string());

    // An archive that cannot be created.
    sources.log_directory = [this]() -> quenda::base::Result<fs::path> { return logs; };
    auto no_archive = diagnostics::write_diagnostics_archive(tmp / "no/such/folder.zip", {}, std::nullopt, sources);
    ASSERT_FALSE(no_archive);
    EXPECT_EQ(no_archive.error().message(), "No such file or directory (os error 2)");
}

quenda::rt::Task<quenda::base::Status> export_from_task(fs::path archive, std::vector<fs::path> attachments,
                                                        diagnostics::Sources sources) {
    co_return co_await diagnostics::create_diagnostics_archive(std::move(archive), std::move(attachments),
                                                               std::string("from a task"), std::move(sources));
}

TEST_F(DiagnosticsTest, CreatedFromATaskInBoundedSteps) {
    write_file(tmp / "clip.mp4", "mp4");
    auto runtime = quenda::rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    auto st = runtime->block_on(export_from_task(archive, {tmp / "clip.mp4"}, sources));
    ASSERT_TRUE(st) << st.error().detailed();
    const auto py = expect_readable(archive);
    ASSERT_THAT(names(py), ElementsAre("logs/1714557600/1234-0.log", "attachments/clip.mp4",
                                       "message.txt", "system_info.txt"));
    EXPECT_EQ(py.entries[2].content, "from a task");
}

// While it lives, every thread of this process (and each one made meanwhile, which inherits it)
// runs on one processor, as on a machine of one core; then each thread gets the process's set
// back.
class OneProcessor {
public:
    OneProcessor() {
        CPU_ZERO(&before_);
        if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        each_thread(one);
    }
    ~OneProcessor() { each_thread(before_); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    static void each_thread(const cpu_set_t& set) {
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            const auto tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
            (void)::sched_setaffinity(tid, sizeof set, &set);
        }
    }
    cpu_set_t before_;
};

// A session holding a log of 1 GiB, on a machine of one core: reading and compressing it takes
// longer than the bound, and the archive takes it whole all the same, naming no folder as one
// that did not answer.
TEST_F(DiagnosticsTest, ALogOfAGigabyteOnOneProcessorGoesInWhole) {
    constexpr std::uint64_t kLogSize = std::uint64_t{1} << 30;
    const fs::path log = session / "1234-1.log";
    write_file(log, "{\"name\":\"main\",\"pid\":1234}\n");
    // The rest a hole: no disk spent.
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kLogSize)), 0);
    auto runtime = quenda::rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    quenda::base::Status st;
    {
        const OneProcessor pinned;
        cpu_set_t set;
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        ASSERT_EQ(CPU_COUNT(&set), 1);
        st = runtime->block_on(export_from_task(archive, {}, sources));
    }
    ASSERT_TRUE(st) << st.error().detailed();
    // The log's entry as the archive's directory lists it, whole: "<mode> <version> fat <size> ...".
    const auto listed = quenda::testing::run_child({"/usr/bin/unzip", "-Z", "-l", archive.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    std::optional<std::uint64_t> size;
    for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with(" logs/1714557600/1234-1.log")) continue;
        std::istringstream fields(line);
        std::string mode, version, system;
        std::uint64_t listed_size = 0;
        if (fields >> mode >> version >> system >> listed_size) size = listed_size;
    }
    EXPECT_EQ(size, std::optional(kLogSize)) << listed.out;
    EXPECT_THAT(listed.out, ::testing::HasSubstr("number of entries: 4")) << listed.out;
}

// A session's log read from a drive that gives each read late but steadily, the runtime's clock
// moved by each read for the time such a drive takes it: adding the log whole takes far longer
// than the bound on any machine, and it goes in whole all the same, part by part, its entry's
// size and CRC right. At 1 MB/s a part of 1 MiB takes a second of the bound; at 200 kB/s it
// would take 5 s, and ends early with what it has read.
TEST_F(DiagnosticsTest, ALogReadLateButSteadilyGoesInWhole) {
    std::string bytes = "{\"name\":\"main\",\"pid\":1234}\n";
    while (bytes.size() < (std::size_t{6} << 20)) bytes += "line " + std::to_string(bytes.size()) + " of a long session\n";
    write_file(session / "1234-1.log", bytes);
    for (const std::int64_t rate : {1'000'000, 200'000}) {
        SCOPED_TRACE(rate);
        const quenda::rt::ManualClock clock;
        auto runtime = quenda::rt::Runtime::current_thread(clock);
        ASSERT_TRUE(runtime);
        const quenda::project_testing::LateReads late(session, [clock, rate](std::size_t asked) {
            clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(asked) * 1'000'000'000 / rate));
        });
        const auto st = runtime->block_on(export_from_task(archive, {}, sources));
        ASSERT_TRUE(st) << st.error().detailed();
        EXPECT_GT(clock.now() - quenda::rt::Instant{}, quenda::folder_calls::kAnswerBound * 5 / 4)
            << "the log was read within one bound: the drive was not late enough to tell";
        const auto py = expect_readable(archive);
        // The session's files in its folder's order, which the file system chooses.
        EXPECT_THAT(names(py), ::testing::UnorderedElementsAre("logs/1714557600/1234-0.log", "logs/1714557600/1234-1.log",
                                                             "message.txt", "system_info.txt"));
        const auto unzipped =
            quenda::testing::run_child({"/usr/bin/unzip", "-p", archive.string(), "logs/1714557600/1234-1.log"});
        ASSERT_EQ(unzipped.status, 0) << unzipped.err;
        EXPECT_TRUE(unzipped.out == bytes) << "the log's entry is not the log";
        fs::remove(archive);
    }
}

using quenda::testing::fails_with;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
}

// The archive gets the first free name whatever the file system lacks: the rename that
// replaces nothing, else a hard link, else a name reserved by creating it and the ".part"
// renamed over that reservation. Never in place of anything; a failure leaves neither the
// ".part" nor a reservation.
TEST(PlaceArchive, TheFirstFreeNameWhateverTheFileSystemLacks) {
    using Call = int (*)(int, const char*, int, const char*);
    const quenda::util::directory::PlacingCalls system = quenda::util::directory::system_placing_calls();
    struct Case {
        const char* name;
        quenda::util::directory::PlacingCalls calls;
        // Empty when the archive gets its name.
        std::string failure;
    };
    const Case cases[] = {
        {"the rename that replaces nothing", system, ""},
        {"no such rename: a hard link", {fails_with<EINVAL>, system.link, system.rename}, ""},
        {"no such rename, no hard links (EPERM): a reservation",
         {fails_with<EINVAL>, fails_with<EPERM>, system.rename}, ""},
        {"no such rename, no hard links (ENOSYS): a reservation",
         {fails_with<ENOSYS>, fails_with<ENOSYS>, system.rename}, ""},
        {"no such rename (EPERM), no hard links (EOPNOTSUPP): a reservation",
         {fails_with<EPERM>, fails_with<EOPNOTSUPP>, system.rename}, ""},
        {"the rename that replaces nothing fails", {fails_with<EIO>, system.link, system.rename},
         "Input/output error (os error 5)"},
        {"the hard link fails", {fails_with<EINVAL>, fails_with<ENOSPC>, system.rename},
         "No space left on device (os error 28)"},
        {"every way fails, the rename over the reservation last",
         {fails_with<EINVAL>, fails_with<EPERM>, static_cast<Call>(fails_with<EIO>)},
         "Input/output error (os error 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir documents;
        write_file(documents / "archive.zip", "an earlier export");
        write_file(documents / "archive (2).zip", "a file of the user's");
        const fs::path part = documents / "archive.zip.0123456789abcdef.part";
        write_file(part, "the archive");
        quenda::util::directory::ScopedPlacingCalls calls(c.calls);
        auto placed = diagnostics::place_archive(part, documents / "archive.zip");
        EXPECT_EQ(read_file(documents / "archive.zip"), "an earlier export");
        EXPECT_EQ(read_file(documents / "archive (2).zip"), "a file of the user's");
        if (c.failure.empty()) {
            ASSERT_TRUE(placed) << placed.error().message();
            EXPECT_EQ(*placed, documents / "archive (3).zip");
            EXPECT_EQ(read_file(*placed), "the archive");
            EXPECT_EQ(names_in(documents.path()), (std::vector<std::string>{"archive (2).zip", "archive (3).zip", "archive.zip"}));
        } else {
            ASSERT_FALSE(placed);
            EXPECT_EQ(placed.error().message(), c.failure);
            EXPECT_EQ(names_in(documents.path()), (std::vector<std::string>{"archive (2).zip", "archive.zip"}));
        }
    }
}

// Someone else's empty file put in the place of the reservation (made while the reservation
// still stands, so it is another file), and the rename over it failing.
int replaced_then_failing(int, const char*, int, const char* to) {
    const fs::path theirs = fs::path(to).parent_path() / "made-meanwhile";
    write_file(theirs, "");
    fs::remove(to);
    fs::rename(theirs, to);
    errno = EIO;
    return -1;
}

// A reservation whose rename fails goes only while it is still the entry the export made: an
// empty file of someone else's at the name since stays.
TEST(PlaceArchive, AFailedRenameLeavesWhatReplacedTheReservation) {
    TempDir documents;
    const fs::path part = documents / "archive.zip.0123456789abcdef.part";
    write_file(part, "the archive");
    const quenda::util::directory::ScopedPlacingCalls calls(
        {fails_with<EINVAL>, fails_with<EPERM>, replaced_then_failing});
    auto placed = diagnostics::place_archive(part, documents / "archive.zip");
    ASSERT_FALSE(placed) << "placed at " << placed->string();
    EXPECT_EQ(placed.error().message(), "Input/output error (os error 5)");
    EXPECT_EQ(names_in(documents.path()), std::vector<std::string>{"archive.zip"}) << "their file went, or the .part stayed";
    EXPECT_EQ(read_file(documents / "archive.zip"), "");
}

// The file a link swapped in for the ".part" while it is renamed leads to.
fs::path& swapped_link_target() {
    static fs::path target;
    return target;
}

// Someone else swaps the ".part" for a link in the instant between the export's last look at
// it and the rename, which then names the link.
int swapped_then_renamed(int from_dir, const char* from, int to_dir, const char* to) {
    fs::rename(from, fs::path(from).parent_path() / "aside");
    fs::create_symlink(swapped_link_target(), from);
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

// The ".part" takes the archive's name only while its name holds the file written: one swapped
// for a link to a file of the user's, or for a file of someone else's, fails the export, and
// what was swapped in, the archive's name and the user's file stay as they were. Swapped while
// it is renamed, the link takes the archive's name, and the export still fails.
TEST(ArchivePart, TakesTheNameOnlyWhileItIsTheFileWritten) {
    struct Case {
        const char* name;
        // What someone else does to the ".part" once it is written; none for nothing.
        void (*swap)(const fs::path& part, const fs::path& users);
        bool while_renamed = false;
    };
    const Case cases[] = {
        {"untouched", nullptr},
        {"swapped for a link to the user's file between the last look and the rename",
         [](const fs::path&, const fs::path& users) { swapped_link_target() = users; }, true},
        {"swapped for a link to the user's file",
         [](const fs::path& part, const fs::path& users) {
             fs::rename(part, part.parent_path() / "aside");
             fs::create_symlink(users, part);
         }},
        {"swapped for a file of someone else's",
         [](const fs::path& part, const fs::path&) {
             fs::rename(part, part.parent_path() / "aside");
             write_file(part, "theirs");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir documents;
        TempDir elsewhere;
        const fs::path users = elsewhere / "notes.txt";
        write_file(users, "the user's notes");
        const fs::path archive = documents / "quenda-diagnostics-2024-05-01_10-00-00.zip";
        fs::create_directories(elsewhere / "logs");
        diagnostics::Sources sources;
        sources.log_directory = [&]() -> quenda::base::Result<fs::path> { return elsewhere / "logs"; };
        sources.crash_reports = [] { return std::vector<fs::path>{}; };
        sources.system_info = [] { return diagnostics::SystemInfo{"6.1.0-test", "x86_64"}; };
        fs::path part_path;
        std::vector<std::string> left;
        {
            auto part = diagnostics::ArchivePart::create(archive);
            ASSERT_TRUE(part) << part.error().message();
            part_path = part->path();
            auto writer = part->writer();
            ASSERT_TRUE(writer) << writer.error().message();
            const auto written = diagnostics::write_diagnostics_archive(*writer, {}, "m", sources);
            ASSERT_TRUE(written) << written.error().detailed();
            if (c.swap) c.swap(part_path, users);
            const quenda::util::directory::PlacingCalls system = quenda::util::directory::system_placing_calls();
            const quenda::util::directory::ScopedPlacingCalls calls(
                c.while_renamed ? quenda::util::directory::PlacingCalls{swapped_then_renamed, system.link, system.rename}
                                : system);
            auto placed = part->place(archive);
            if (!c.swap) {
                ASSERT_TRUE(placed) << placed.error().message();
                EXPECT_EQ(*placed, archive);
                EXPECT_EQ(expect_readable(archive).status, 0);
                continue;
            }
            ASSERT_FALSE(placed) << "placed at " << placed->string();
            EXPECT_EQ(placed.error().message(), "The diagnostics archive being written was replaced");
        }
        // The export's end removes nothing that is not its file.
        const fs::path swapped = c.while_renamed ? archive : part_path;
        std::vector<std::string> left_names{"aside", swapped.filename().string()};
        std::ranges::sort(left_names);
        EXPECT_EQ(names_in(documents.path()), left_names);
        EXPECT_EQ(read_file(users), "the user's notes");
        if (fs::is_symlink(swapped)) EXPECT_EQ(fs::read_symlink(swapped), users);
        else EXPECT_EQ(read_file(swapped), "theirs");
    }
}

// The next start removes the ".part" that a killed export left, and nothing else: not one a
// running export holds, not a link or a folder at such a name, not a name of another making.
TEST(ArchivePart, AbandonedPartsAloneAreRemoved) {
    TempDir documents;
    TempDir elsewhere;
    write_file(elsewhere / "notes.txt", "the user's notes");
    const std::string abandoned = "quenda-diagnostics-2024-05-01_10-00-00.zip.0123456789abcdef.part";
    write_file(documents / abandoned, "PK cut short");
    auto held = diagnostics::ArchivePart::create(documents / "quenda-diagnostics-2024-05-01_10-00-01.zip");
    ASSERT_TRUE(held) << held.error().message();
    const std::vector<std::string> kept_names = {
        "notes.zip.0123456789abcdef.part",
        "quenda-diagnostics-2024-05-01_10-00-00.zip.0123456789ABCDEF.part",
        "quenda-diagnostics-2024-05-01_10-00-00.zip.0123.part",
        "quenda-diagnostics-2024-05-01_10-00-00.zip",
    };
    for (const auto& name : kept_names) write_file(documents / name, "kept");
    fs::create_symlink(elsewhere / "notes.txt", documents / "quenda-diagnostics-2024-05-01_10-00-02.zip.00000000000000aa.part");
    fs::create_directory(documents / "quenda-diagnostics-2024-05-01_10-00-03.zip.00000000000000bb.part");
    // Another account's, at a name of the program's own making: theirs, not an export's of the user's.
    const std::string others = "quenda-diagnostics-2024-05-01_10-00-04.zip.00000000000000cc.part";
    const bool root = ::geteuid() == 0;
    if (root) {
        write_file(documents / others, "PK of another account");
        ASSERT_EQ(::chown((documents / others).c_str(), 65534, 65534), 0);
    }

    diagnostics::remove_abandoned_parts(documents.path());

    std::vector<std::string> expected = kept_names;
    expected.push_back(held->path().filename().string());
    expected.push_back("quenda-diagnostics-2024-05-01_10-00-02.zip.00000000000000aa.part");
    expected.push_back("quenda-diagnostics-2024-05-01_10-00-03.zip.00000000000000bb.part");
    if (root) expected.push_back(others);
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(documents.path()), expected);
    EXPECT_EQ(read_file(elsewhere / "notes.txt"), "the user's notes");
}

// On real FUSE file systems (a folder through bindfs, an NTFS image through ntfs-3g), which
// refuse the rename that replaces nothing: the archive takes the first free name by their own
// answers, through a hard link or, where links are refused too, a name it reserved, and the
// files that have the earlier names stay as they were.
class PlaceArchiveOnFuse : public ::testing::TestWithParam<quenda::testing::FuseMount::Kind> {};

TEST_P(PlaceArchiveOnFuse, TheFirstFreeNameNeverInPlaceOfAFile) {
    using quenda::testing::FuseMount;
    TempDir dir;
    fs::create_directories(dir / "under");
    auto mounted = FuseMount::mount(GetParam(), GetParam() == FuseMount::Kind::Bindfs ? dir / "under" : dir / "ntfs.img",
                                    dir / "drive");
    if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
    const FuseMount& drive = std::get<FuseMount>(mounted);
    const quenda::util::directory::PlacingCalls system = quenda::util::directory::system_placing_calls();
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        const fs::path documents = drive / (links ? "linked" : "reserved");
        fs::create_directories(documents);
        write_file(documents / "archive.zip", "an earlier export");
        write_file(documents / "archive (2).zip", "a file of the user's");
        const fs::path part = documents / "archive.zip.0123456789abcdef.part";
        write_file(part, "the archive");
        quenda::util::directory::ScopedPlacingCalls calls(
            links ? system : quenda::util::directory::PlacingCalls{system.rename_noreplace, fails_with<EPERM>, system.rename});
        auto placed = diagnostics::place_archive(part, documents / "archive.zip");
        ASSERT_TRUE(placed) << placed.error().message();
        EXPECT_EQ(*placed, documents / "archive (3).zip");
        EXPECT_EQ(read_file(*placed), "the archive");
        EXPECT_EQ(read_file(documents / "archive.zip"), "an earlier export");
        EXPECT_EQ(read_file(documents / "archive (2).zip"), "a file of the user's");
        EXPECT_EQ(names_in(documents), (std::vector<std::string>{"archive (2).zip", "archive (3).zip", "archive.zip"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, PlaceArchiveOnFuse,
                         ::testing::Values(quenda::testing::FuseMount::Kind::Bindfs,
                                           quenda::testing::FuseMount::Kind::Ntfs),
                         [](const auto& info) {
                             return info.param == quenda::testing::FuseMount::Kind::Bindfs ? "Bindfs" : "Ntfs";
                         });

TEST(SystemSummary, OneLineWithTheRealSystem) {
    EXPECT_EQ(diagnostics::system_summary("0.16.0", {"6.1.0-18-amd64", "x86_64"}),
              "Quenda: 0.16.0, OS: Linux (6.1.0-18-amd64 - x86_64)");
    EXPECT_EQ(diagnostics::system_summary("0.16.0", {"", ""}), "Quenda: 0.16.0, OS: Linux (Unknown - Unknown)");

    const auto info = diagnostics::current_system_info();
    auto release = quenda::testing::run_child({"/bin/uname", "-r"});
    auto machine = quenda::testing::run_child({"/bin/uname", "-m"});
    EXPECT_EQ(info.os_version + "\n", release.out);
    EXPECT_EQ(info.architecture + "\n", machine.out);
}

TEST(DiagnosticsDefaults, LogsComeFromTheDataFolder) {
    TempDir home;
    quenda::testing::ScopedEnv data("XDG_DATA_HOME", (home / "share").c_str());
    const auto sources = diagnostics::default_sources();
    auto dir = sources.log_directory();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home / "share/quenda/logs");
    EXPECT_THAT(sources.crash_reports(), IsEmpty());
}

}  // namespace

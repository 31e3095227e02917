#include <quenda/async_archive/zip_archive.hpp>
#include <quenda/async_archive/zip_writer.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zip_check.hpp"

namespace {

namespace fs = std::filesystem;
using quenda::async_archive::collect_files;
using quenda::async_archive::entry_name_of;
using quenda::async_archive::ListedFile;
using quenda::async_archive::ZipArchive;
using quenda::async_archive::ZipWriter;
using quenda::testing::TempDir;
using namespace quenda::async_archive::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr unsigned kFlags = 0x0808;  // data descriptor + UTF-8 name

std::uint64_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

const PyEntry* find(const PyCheck& check, const std::string& name) {
    for (const auto& e : check.entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

TEST(ZipArchive, EntriesOfEveryKindPassUnzipAndPython) {
    TempDir tmp;
    write_file(tmp / "logs/session-1/main.log", "{\"name\":\"main\"}\n");
    write_file(tmp / "logs/session-1/empty.log", "");
    write_file(tmp / "logs/na\xc3\xafve.log", "caf\xc3\xa9");
    fs::create_directories(tmp / "logs/only-empty/sub");
    write_file(tmp / "report.txt", std::string(20000, 'r'));
    // The files' own times: 2021-06-15 10:20:31 local time, which zip holds to two seconds.
    std::tm local{};
    local.tm_year = 121;
    local.tm_mon = 5;
    local.tm_mday = 15;
    local.tm_hour = 10;
    local.tm_min = 20;
    local.tm_sec = 31;
    local.tm_isdst = -1;
    const std::time_t modified = std::mktime(&local);
    for (const char* file : {"logs/session-1/main.log", "logs/session-1/empty.log", "logs/na\xc3\xafve.log", "report.txt"}) {
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / file).c_str(), times, 0), 0) << file;
    }

    auto archive = ZipArchive::create(tmp / "out.zip");
    ASSERT_TRUE(archive) << archive.error().detailed();
    ASSERT_TRUE(archive->add_directory(tmp / "logs", "logs"));
    ASSERT_TRUE(archive->add_file_in_folder(tmp / "report.txt", "attachments"));
    ASSERT_TRUE(archive->add_bytes(std::string_view("hello"), "message.txt"));
    ASSERT_TRUE(archive->add_bytes(std::string_view(), "empty.txt"));
    ASSERT_TRUE(std::move(*archive).finish());

    const PyCheck py = expect_readable(tmp / "out.zip");
    const auto all = names(py);
    ASSERT_EQ(all.size(), 6u);
    // The tree comes first, in the file system's order; folders get no entries.
    EXPECT_THAT(std::vector(all.begin(), all.begin() + 3),
                UnorderedElementsAre("logs/session-1/main.log", "logs/session-1/empty.log", "logs/na\xc3\xafve.log"));
    EXPECT_THAT(std::vector(all.begin() + 3, all.end()),
                ElementsAre("attachments/report.txt", "message.txt", "empty.txt"));

    struct Expect {
        const char* name;
        std::string content;
        // Files carry their own times; bytes have none.
        const char* date_time;
    };
    const char* kFileTime = "2021-6-15 10:20:30";
    const char* kNoTime = "1980-0-0 0:0:0";
    for (const auto& [name, content, date_time] :
         std::vector<Expect>{{"logs/session-1/main.log", "{\"name\":\"main\"}\n", kFileTime},
                             {"logs/session-1/empty.log", "", kFileTime},
                             {"logs/na\xc3\xafve.log", "caf\xc3\xa9", kFileTime},
                             {"attachments/report.txt", std::string(20000, 'r'), kFileTime},
                             {"message.txt", "hello", kNoTime},
                             {"empty.txt", "", kNoTime}}) {
        const PyEntry* e = find(py, name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->flag_bits, kFlags) << name;
        EXPECT_EQ(e->compress_type, 8u) << name;
        EXPECT_EQ(e->file_size, content.size()) << name;
        EXPECT_EQ(e->date_time, date_time) << name;
        EXPECT_EQ(e->extra, "") << name;
        if (content.size() <= 4096) {
            EXPECT_EQ(e->content, content) << name;
        }
    }
    // An empty entry is still an (empty) deflate stream.
    EXPECT_EQ(find(py, "empty.txt")->compress_size, 2u);
}

TEST(ZipArchive, LocalHeaderDataDescriptorAndEndRecordLayout) {
    TempDir tmp;
    auto archive = ZipArchive::create(tmp / "one.zip");
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->add_bytes(std::string_view("abcabcabc"), "a.txt"));
    ASSERT_TRUE(std::move(*archive).finish());
    const std::string z = read_file(tmp / "one.zip");

    ASSERT_GE(z.size(), 30u);
    EXPECT_EQ(le(z, 0, 4), 0x04034b50u);
    EXPECT_EQ(le(z, 6, 2), kFlags);
    EXPECT_EQ(le(z, 8, 2), 8u);   // Deflate
    EXPECT_EQ(le(z, 10, 4), 0u);  // time and date
    EXPECT_EQ(le(z, 14, 4), 0u);  // CRC follows the data
    EXPECT_EQ(le(z, 18, 8), 0u);  // so do the sizes
    EXPECT_EQ(le(z, 26, 2), 5u);
    EXPECT_EQ(le(z, 28, 2), 0u);  // no extra field
    EXPECT_EQ(z.substr(30, 5), "a.txt");

    // The raw deflate stream, then the descriptor with CRC-32 and both sizes.
    const std::size_t data = 35;
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
    std::string plain(64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data));
    zs.avail_in = static_cast<uInt>(z.size() - data);
    zs.next_out = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_out = static_cast<uInt>(plain.size());
    ASSERT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    const std::size_t compressed = zs.total_in;
    EXPECT_EQ(plain.substr(0, zs.total_out), "abcabcabc");
    inflateEnd(&zs);
    const std::size_t desc = data + compressed;
    EXPECT_EQ(le(z, desc, 4), 0x08074b50u);
    EXPECT_EQ(le(z, desc + 4, 4), crc32(0, reinterpret_cast<const Bytef*>("abcabcabc"), 9));
    EXPECT_EQ(le(z, desc + 8, 4), compressed);
    EXPECT_EQ(le(z, desc + 12, 4), 9u);

    // No ZIP64 records for a small archive: the central directory, then the end record.
    const std::size_t cd = desc + 16;
    EXPECT_EQ(le(z, cd, 4), 0x02014b50u);
    const std::size_t end = z.size() - 22;
    EXPECT_EQ(le(z, end, 4), 0x06054b50u);
    EXPECT_EQ(le(z, end + 10, 2), 1u);  // entries
    EXPECT_EQ(le(z, end + 16, 4), cd);  // central directory offset
    EXPECT_EQ(le(z, end + 12, 4), end - cd);
}

TEST(ZipArchive, FailuresBeforeTheHeaderLeaveTheArchiveWhole) {
    TempDir tmp;
    write_file(tmp / "kept.txt", "kept");
    fs::create_directories(tmp / "folder");
    auto archive = ZipArchive::create(tmp / "out.zip");
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->add_file_as(tmp / "kept.txt", "kept.txt"));

    struct Case {
        std::string what;
        quenda::base::Status status;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"missing file", archive->add_file_as(tmp / "missing.txt", "x"),
                     "No such file or directory (os error 2)"});
    cases.push_back({"folder as file", archive->add_file_as(tmp / "folder", "x"), "Is a directory (os error 21)"});
    cases.push_back({"path ending in ..", archive->add_file_in_folder(tmp / "folder/..", "f"), "Path has no file name"});
    cases.push_back({"root", archive->add_file_in_folder("/", "f"), "Path has no file name"});
    cases.push_back({"a file as folder", archive->add_directory(tmp / "kept.txt", "logs"),
                     "Path is not a directory: " + (tmp / "kept.txt").string()});
    cases.push_back({"missing folder", archive->add_directory(tmp / "nowhere", "logs"),
                     "Path is not a directory: " + (tmp / "nowhere").string()});
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status) << c.what;
        EXPECT_EQ(c.status.error().message(), c.message) << c.what;
    }
    ASSERT_TRUE(archive->add_bytes(std::string_view("after"), "after.txt"));
    ASSERT_TRUE(std::move(*archive).finish());
    const PyCheck py = expect_readable(tmp / "out.zip");
    EXPECT_THAT(names(py), ElementsAre("kept.txt", "after.txt"));
}

TEST(ZipArchive, AReadFailureInsideAnEntryLeavesNoRecordOfIt) {
    TempDir tmp;
    auto archive = ZipArchive::create(tmp / "out.zip");
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->add_bytes(std::string_view("before"), "before.txt"));
    // Opens fine, fails on the first read: the header is out when the error comes.
    auto failed = archive->add_file_as("/proc/self/mem", "mem");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
    // Added by descriptor, the same failure is the file's, not the archive's.
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mem, 0);
    auto added = archive->add_open_file_as(mem, "mem");
    ::close(mem);
    ASSERT_TRUE(added) << added.error().detailed();
    ASSERT_TRUE(added->unreadable);
    EXPECT_EQ(added->unreadable->message(), "Input/output error (os error 5)");
    ASSERT_TRUE(archive->add_bytes(std::string_view("after"), "after.txt"));
    ASSERT_TRUE(std::move(*archive).finish());
    const PyCheck py = expect_readable(tmp / "out.zip");
    EXPECT_THAT(names(py), ElementsAre("before.txt", "after.txt"));
    EXPECT_EQ(find(py, "after.txt")->content, "after");
}

// The page map opened `bytes_left` bytes before its end (a multiple of its 8-byte entries),
// found by halving: a read at or past the end gives nothing. It still says it is empty, and
// still reads on far past any limit, but only that far: a read that no limit stops ends
// within moments instead of after hours.
int open_page_map_near_its_end(std::uint64_t bytes_left) {
    constexpr std::uint64_t kEntry = 8;
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto has_entry = [fd](std::uint64_t index) {
        char entry[kEntry];
        return ::pread(fd, entry, kEntry, static_cast<off_t>(index * kEntry)) == static_cast<ssize_t>(kEntry);
    };
    std::uint64_t present = 0;      // an entry there
    std::uint64_t past = 1ull << 56;  // none there: beyond every address space of today
    if (!has_entry(present) || has_entry(past)) {
        ::close(fd);
        return -1;
    }
    while (past - present > 1) {
        const std::uint64_t middle = present + (past - present) / 2;
        (has_entry(middle) ? present : past) = middle;
    }
    const std::uint64_t entries_left = bytes_left / kEntry;
    if (past < entries_left || ::lseek(fd, static_cast<off_t>((past - entries_left) * kEntry), SEEK_SET) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The limit holds while reading, whatever size the file gave: a kernel file that says 0 and
// reads on (a page map) ends at the limit with no entry, and a file of exactly the limit is
// whole. The page map is read from near its end, so that without the limit the read ends (and
// the test fails) at once.
TEST(ZipArchive, ReadingEndsAtTheLimit) {
    TempDir tmp;
    constexpr std::uint64_t kLimit = 64 * 1024;
    write_file(tmp / "at-limit.bin", std::string(kLimit, 'a'));
    write_file(tmp / "over-limit.bin", std::string(kLimit + 1, 'o'));
    auto archive = ZipArchive::create(tmp / "out.zip");
    ASSERT_TRUE(archive);
    struct Case {
        std::string name;
        std::function<int()> open;
        bool too_large;
    };
    const auto opening = [](const fs::path& path) {
        return [path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); };
    };
    const std::vector<Case> cases{
        {"pagemap", [] { return open_page_map_near_its_end(16 * kLimit); }, true},
        {"over-limit.bin", opening(tmp / "over-limit.bin"), true},
        {"at-limit.bin", opening(tmp / "at-limit.bin"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.open();
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        if (c.name == "pagemap") {
            EXPECT_EQ(st.st_size, 0);
        }
        auto added = archive->add_open_file_as(fd, c.name, kLimit);
        ::close(fd);
        ASSERT_TRUE(added) << added.error().detailed();
        EXPECT_FALSE(added->unreadable);
        EXPECT_EQ(added->too_large, c.too_large);
    }
    ASSERT_TRUE(archive->add_bytes(std::string_view("after"), "after.txt"));
    ASSERT_TRUE(std::move(*archive).finish());
    const PyCheck py = expect_readable(tmp / "out.zip");
    EXPECT_THAT(names(py), ElementsAre("at-limit.bin", "after.txt"));
    EXPECT_EQ(find(py, "at-limit.bin")->file_size, kLimit);
}

// A stop ends the copy as a failure of the archive, not of the file.
TEST(ZipArchive, AStopEndsTheCopy) {
    TempDir tmp;
    write_file(tmp / "file.txt", "content");
    auto archive = ZipArchive::create(tmp / "out.zip");
    ASSERT_TRUE(archive);
    std::stop_source stop;
    stop.request_stop();
    const int fd = ::open((tmp / "file.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto added = archive->add_open_file_as(fd, "file.txt", std::numeric_limits<std::uint64_t>::max(), stop.get_token());
    ::close(fd);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "Operation canceled (os error 125)");
}

TEST(ZipArchive, CreateReportsTheFileSystemError) {
    TempDir tmp;
    auto archive = ZipArchive::create(tmp / "no-such-folder/out.zip");
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), "No such file or directory (os error 2)");
}

TEST(CollectFiles, NamesFollowTheTreeAndSkipWhatIsNoFile) {
    TempDir tmp;
    const auto root = tmp / "logs";
    write_file(root / "a/b/c.txt", "c");
    write_file(root / "a/d.txt", "d");
    write_file(root / "top.txt", "t");
    fs::create_directories(root / "empty/deeper");
    fs::create_symlink(root / "top.txt", root / "link-to-file");
    fs::create_symlink(root / "a", root / "link-to-dir");
    fs::create_symlink(tmp / "gone", root / "broken-link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    auto files = collect_files(root, "logs");
    ASSERT_TRUE(files) << files.error().detailed();
    EXPECT_THAT(*files, UnorderedElementsAre(ListedFile{root / "a/b/c.txt", "logs/a/b/c.txt"},
                                             ListedFile{root / "a/d.txt", "logs/a/d.txt"},
                                             ListedFile{root / "top.txt", "logs/top.txt"},
                                             ListedFile{root / "link-to-file", "logs/link-to-file"},
                                             ListedFile{root / "link-to-dir/b/c.txt", "logs/link-to-dir/b/c.txt"},
                                             ListedFile{root / "link-to-dir/d.txt", "logs/link-to-dir/d.txt"}));
    // A subfolder's files come together, where the subfolder was met.
    auto pos = [&](const std::string& name) {
        return std::find_if(files->begin(), files->end(), [&](const auto& f) { return f.name == name; }) -
               files->begin();
    };
    EXPECT_EQ(std::abs(pos("logs/a/b/c.txt") - pos("logs/a/d.txt")), 1);
    EXPECT_EQ(std::abs(pos("logs/link-to-dir/b/c.txt") - pos("logs/link-to-dir/d.txt")), 1);

    auto empty = collect_files(root / "empty", "x");
    ASSERT_TRUE(empty);
    EXPECT_THAT(*empty, IsEmpty());

    auto not_dir = collect_files(root / "top.txt", "x");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().message(), "Path is not a directory: " + (root / "top.txt").string());
}

// Links are followed, but a link back to a folder being listed would list it again without
// end (two such links double the work at every level).
TEST(CollectFiles, ALinkBackToAFolderBeingListedIsNotFollowed) {
    TempDir tmp;
    const auto root = tmp / "logs";
    write_file(root / "a/main.log", "m");
    write_file(tmp / "elsewhere/other.log", "o");
    fs::create_symlink(root, root / "a/up");
    fs::create_symlink(".", root / "self");
    fs::create_symlink(tmp / "elsewhere", root / "a/side");
    fs::create_symlink(tmp / "elsewhere", root / "side");

    auto files = collect_files(root, "logs");
    ASSERT_TRUE(files) << files.error().detailed();
    EXPECT_THAT(*files, UnorderedElementsAre(ListedFile{root / "a/main.log", "logs/a/main.log"},
                                             ListedFile{root / "a/side/other.log", "logs/a/side/other.log"},
                                             ListedFile{root / "side/other.log", "logs/side/other.log"}));
}

TEST(CollectFiles, AnUnreadableSubfolderFailsTheListing) {
    TempDir tmp;
    write_file(tmp / "logs/open/y.txt", "y");
    write_file(tmp / "logs/locked/x.txt", "x");
    fs::permissions(tmp / "logs/locked", fs::perms::none);
    // The readable sibling shows that the failure is the locked folder's, not the tree's.
    const auto list = [&] {
        const auto outcome = [](const fs::path& dir) {
            auto files = collect_files(dir, "logs");
            return files ? std::to_string(files->size()) + " listed" : files.error().message();
        };
        return outcome(tmp / "logs/open") + "; " + outcome(tmp / "logs");
    };
    std::optional<std::string> outcome;
    if (::geteuid() == 0) {
        // Root reads every folder: the listing runs as an unprivileged user, who may pass
        // through the folders above the one it may not read.
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        outcome = quenda::testing::run_unprivileged(list);
    } else {
        outcome = list();
    }
    fs::permissions(tmp / "logs/locked", fs::perms::owner_all);
    EXPECT_EQ(outcome, "1 listed; Permission denied (os error 13)");
}

// Zip's time fields: local time in two-second steps, from 1980 to 2107 only.
TEST(ZipWriter, ModificationTimesAsZipHoldsThem) {
    struct Case {
        int year, month, day, hour, minute, second;
        std::uint16_t time, date;
    };
    const std::vector<Case> cases{
        {2021, 6, 15, 10, 20, 31, (10 << 11) | (20 << 5) | 15, (41 << 9) | (6 << 5) | 15},
        {1980, 1, 1, 0, 0, 0, 0, (1 << 5) | 1},
        {2107, 12, 31, 23, 59, 59, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
        // Out of the field's range: held to its first and last moments.
        {1979, 12, 31, 23, 59, 59, 0, (1 << 5) | 1},
        {1970, 1, 2, 0, 0, 0, 0, (1 << 5) | 1},
        {2108, 1, 1, 0, 0, 0, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
    };
    for (const Case& c : cases) {
        std::tm local{};
        local.tm_year = c.year - 1900;
        local.tm_mon = c.month - 1;
        local.tm_mday = c.day;
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        local.tm_isdst = -1;
        const auto got = quenda::async_archive::dos_time_of(std::mktime(&local));
        EXPECT_EQ(got, (quenda::async_archive::DosTime{c.time, c.date})) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(EntryNames, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases{
        {"plain/name.txt", "plain/name.txt"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
        {"a\xff" "b", "a" + r + "b"},
        {"a\xe2\x82" "b", "a" + r + "b"},            // a cut-short sequence is one character
        {"\xc0\xaf", r + r},                          // overlong forms are never valid
        {"\xed\xa0\x80", r + r + r},                  // nor are surrogates
        {"end\xf0\x9f\x8e", "end" + r},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_name_of(fs::path(c.in)), c.out) << c.in;
}

TEST(ZipArchive, NamesFromNonUtf8PathsAreStillUtf8) {
    TempDir tmp;
    write_file(tmp / "logs/bad\xff.log", "x");
    auto archive = ZipArchive::create(tmp / "out.zip");
    ASSERT_TRUE(archive);
    ASSERT_TRUE(archive->add_directory(tmp / "logs", "logs"));
    ASSERT_TRUE(std::move(*archive).finish());
    const PyCheck py = expect_readable(tmp / "out.zip");
    EXPECT_THAT(names(py), ElementsAre("logs/bad\xEF\xBF\xBD.log"));
}

// A write that fails may lose bytes already counted (the tail of earlier entries too), so
// the archive cannot go on: every later step fails instead of finishing a broken file.
TEST(ZipWriter, AFailedWriteEndsTheArchive) {
    TempDir tmp;
    const auto path = tmp / "out.zip";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto writer = ZipWriter::open(fd);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->start_entry("first.txt"));
    ASSERT_TRUE(writer->write(std::as_bytes(std::span("first", 5))));
    ASSERT_TRUE(writer->finish_entry());

    // For a while the writer's descriptor is a read-only one, so its writes fail.
    const int saved = ::dup(fd);
    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(read_only, 0);
    ASSERT_EQ(::dup2(read_only, fd), fd);
    std::vector<std::byte> noise(256 * 1024);
    std::uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::byte>(x >> 24);
    }
    ASSERT_TRUE(writer->start_entry("noise.bin"));
    auto failed = writer->write(noise);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Bad file descriptor (os error 9)");
    writer->abandon_entry();
    ASSERT_EQ(::dup2(saved, fd), fd);
    ::close(saved);
    ::close(read_only);

    for (auto st : {writer->start_entry("after.txt"), writer->finish()}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "Zip archive is unusable after a failed write");
    }
}

// A member bigger than 4 GiB, made from a generated stream (it compresses to a few MB).
TEST(ZipWriter, AMemberOver4GiBTakesTheZip64Form) {
    TempDir tmp;
    const auto path = tmp / "big.zip";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto writer = ZipWriter::open(fd);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->start_entry("small-before.txt"));
    ASSERT_TRUE(writer->write(std::as_bytes(std::span("x", 1))));
    ASSERT_TRUE(writer->finish_entry());

    constexpr std::uint64_t kChunk = 1 << 20;
    constexpr std::uint64_t kSize = (4ull << 30) + kChunk;
    std::vector<std::byte> chunk(kChunk);
    const std::uint64_t big_header = writer->offset();
    ASSERT_TRUE(writer->start_entry("big.bin"));
    for (std::uint64_t i = 0; i < kSize / kChunk; ++i) {
        std::memcpy(chunk.data(), &i, sizeof i);  // some bytes that change, so the CRC means something
        ASSERT_TRUE(writer->write(chunk));
    }
    ASSERT_TRUE(writer->finish_entry());
    ASSERT_TRUE(writer->start_entry("small-after.txt"));
    ASSERT_TRUE(writer->write(std::as_bytes(std::span("y", 1))));
    ASSERT_TRUE(writer->finish_entry());
    ASSERT_TRUE(writer->finish());

    const PyCheck py = expect_readable(path);
    ASSERT_THAT(names(py), ElementsAre("small-before.txt", "big.bin", "small-after.txt"));
    const PyEntry* big = find(py, "big.bin");
    EXPECT_EQ(big->file_size, kSize);
    EXPECT_EQ(big->header_offset, big_header);
    // Only the uncompressed size overflows, so the ZIP64 extra holds just that.
    ASSERT_EQ(big->extra.size(), 12u);
    EXPECT_EQ(le(big->extra, 0, 2), 1u);
    EXPECT_EQ(le(big->extra, 2, 2), 8u);
    EXPECT_EQ(le(big->extra, 4, 8), kSize);
    EXPECT_EQ(find(py, "small-after.txt")->extra, "");

    const std::string z = read_file(path);
    // Its data descriptor carries 8-byte sizes.
    const std::size_t desc = big_header + 30 + 7 + big->compress_size;
    EXPECT_EQ(le(z, desc, 4), 0x08074b50u);
    EXPECT_EQ(le(z, desc + 8, 8), big->compress_size);
    EXPECT_EQ(le(z, desc + 16, 8), kSize);
    // The ZIP64 end record and its locator stand before the end record.
    const std::size_t end = z.size() - 22;
    EXPECT_EQ(le(z, end - 20, 4), 0x07064b50u);
    EXPECT_EQ(le(z, le(z, end - 12, 8), 4), 0x06064b50u);
}

// Offsets past 4 GiB without 4 GiB of disk: the archive starts after a sparse hole.
TEST(ZipWriter, OffsetsPast4GiBTakeTheZip64Form) {
    TempDir tmp;
    const auto path = tmp / "far.zip";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    constexpr std::uint64_t kStart = (4ull << 30) + 17;
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(kStart), SEEK_SET), static_cast<off_t>(kStart));
    auto writer = ZipWriter::open(fd);
    ASSERT_TRUE(writer);
    for (std::string name : {"first.txt", "second.txt"}) {
        ASSERT_TRUE(writer->start_entry(name));
        ASSERT_TRUE(writer->write(std::as_bytes(std::span(name.data(), name.size()))));
        ASSERT_TRUE(writer->finish_entry());
    }
    ASSERT_TRUE(writer->finish());

    const PyCheck py = expect_readable(path);
    ASSERT_THAT(names(py), ElementsAre("first.txt", "second.txt"));
    EXPECT_EQ(py.entries[0].header_offset, kStart);
    EXPECT_EQ(py.entries[1].content, "second.txt");
    // The extra holds the offset alone.
    ASSERT_EQ(py.entries[0].extra.size(), 12u);
    EXPECT_EQ(le(py.entries[0].extra, 4, 8), kStart);
}

}  // namespace

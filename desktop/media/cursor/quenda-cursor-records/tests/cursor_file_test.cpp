/*
 * Pins down the cursor file format from both ends: the bytes the writer produces, and the events
 * or exact error texts the reader gives back. Most cases build a file in a temporary folder out of
 * one shared example record, alter its length, kind or cursor byte, and pass it through read_all,
 * which opens, reads to the end or first error, and returns both results. Reading on after bad
 * records is checked on the reader directly, since read_all stops at an error. The last two tests
 * work as a pair: one runs in a child process that kills itself in the middle of a record, the
 * other starts that child and reads what it left.
 */
#include <quenda/cursor_records/cursor_file.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace quenda::cursor_records;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, so it shows up as a byte mismatch in the
// caller.
Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters because the loops below reuse one path: the tail of a longer earlier case
// would otherwise be read as further records. The stream closes on return, so the bytes are in
// place before the file is opened for reading.
void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every event of a file, or the first error's text.
struct ReadBack {
    // Events read before an error stay here, so both members can be filled.
    std::vector<CursorEvent> events;
    std::string error;
};

ReadBack read_all(const std::filesystem::path& path) {
    ReadBack out;
    auto file = File::open_read(path);
    if (!file) return {{}, file.error().message()};
    auto reader = CursorFileReader::open(std::move(*file));
    if (!reader) return {{}, reader.error().message()};
    for (;;) {
        // The result has two layers: a missing outer value is an error, while an empty inner one
        // is the regular end of the file.
        auto next = reader->next_event();
        if (!next) {
            out.error = next.error().message();
            return out;
        }
        if (!*next) return out;
        out.events.push_back(**next);
    }
}

const CursorEvent kExample{{1'000'000'000, 1'000'000'000}, 1.5f, 2.0f, 1920.0f, 1080.0f, 4, kCursorMove};
// Big-endian fields: length 30, kind id 3, the floats 1.5 (3F C0 00 00), 2, 1920 and 1080, an
// 8-byte time value, a 4-byte time scale and the cursor id. Kind and cursor ids are stored one
// above the event's values, so cursor 4 is written as 5. The length counts the 30 bytes after it,
// which makes 34 in all.
const Bytes kExampleRecord{0x00, 0x00, 0x00, 0x1E, 0x03, 0x3F, 0xC0, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,
                           0x44, 0xF0, 0x00, 0x00, 0x44, 0x87, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3B,
                           0x9A, 0xCA, 0x00, 0x3B, 0x9A, 0xCA, 0x00, 0x05};
const Bytes kHeader{0, 0, 0, 1};

TEST(CursorFile, ExampleIsWrittenByteForByteAndReadBack) {
    quenda::testing::TempDir dir;
    const auto path = dir / "a.cursor";
    {
        auto file = create_cursor_file(path);
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_TRUE(write_cursor_event(*file, kExample));
        CursorEvent negative = kExample;
        negative.time.value = -5;
        ASSERT_TRUE(write_cursor_event(*file, negative));
    }
    Bytes expected = kHeader;
    expected.insert(expected.end(), kExampleRecord.begin(), kExampleRecord.end());
    Bytes negative_record = kExampleRecord;
    // The time value fills bytes 21 to 28, counted with the 4-byte length in front. As a 64-bit
    // two's complement number, -5 is seven FF bytes and then FB.
    for (std::size_t i = 21; i < 29; ++i) negative_record[i] = 0xFF;
    negative_record[28] = 0xFB;
    expected.insert(expected.end(), negative_record.begin(), negative_record.end());
    EXPECT_EQ(read_bytes(path), expected);

    const auto back = read_all(path);
    EXPECT_EQ(back.error, "");
    ASSERT_EQ(back.events.size(), 2u);
    EXPECT_EQ(back.events[0], kExample);
    EXPECT_EQ(back.events[1].time.value, -5);
}

TEST(CursorFile, CreateReplacesAnExistingFile) {
    quenda::testing::TempDir dir;
    write_bytes(dir / "a.cursor", Bytes(100, 7));
    ASSERT_TRUE(create_cursor_file(dir / "a.cursor"));
    // None of the 100 old bytes may remain, and a file of the header alone reads as zero events
    // without an error.
    EXPECT_EQ(read_bytes(dir / "a.cursor"), kHeader);
    EXPECT_EQ(read_all(dir / "a.cursor").error, "");
}

// A file of the header, one record of `length` bytes taken from the example's record bytes
// (padded with zeros), and kind and cursor bytes as given.
Bytes file_with_record(std::uint32_t length, std::uint8_t kind, std::uint8_t cursor = 0x05) {
    Bytes record(kExampleRecord.begin() + 4, kExampleRecord.end());
    // Both bytes are set while the record still has its full 30 bytes, so index 29 is in range;
    // the resize may then cut them off again, as the cursor byte is for a length of 29.
    record[0] = kind;
    record[29] = cursor;
    record.resize(length, 0);
    Bytes out = kHeader;
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

std::string not_enough(int bits) {
    // Bits are rounded up to whole bytes: 8 gives 1, 32 gives 4, 64 gives 8.
    return "Failed to parse serialized event: Not enough data, need " + std::to_string(bits) + " bits (or " +
           std::to_string((bits + 7) / 8) + " bytes)";
}

TEST(CursorFile, RecordCasesGiveTheirExactTexts) {
    struct Case {
        std::string name;
        Bytes file;
        std::string error;  // empty: one event is read
    };
    // The short-record pairs fix the order of checks. An out-of-range kind is refused as soon as
    // its byte is read, so kind 4 wins over a length of 3, but kind 0 is refused only after the
    // fields, so at length 20 the missing data is reported first.
    std::vector<Case> cases{
        {"empty file", {}, "Failed to read version: failed to fill whole buffer"},
        {"short header", {0, 0, 1}, "Failed to read version: failed to fill whole buffer"},
        {"version 2", {0, 0, 0, 2}, "Unsupported version: 2"},
        {"version above i32", {0xFF, 0xFF, 0xFF, 0xFF}, "Unsupported version: 4294967295"},
        {"length 0", file_with_record(0, 3), not_enough(8)},
        {"length 29", file_with_record(29, 3), not_enough(8)},
        {"length 30", file_with_record(30, 3), ""},
        {"length 31 skips the extra byte", file_with_record(31, 3), ""},
        {"length 4096", file_with_record(4096, 3), ""},
        {"length 4097", file_with_record(4097, 3),
         "Failed to parse serialized event: record length 4097 exceeds 4096 bytes"},
        {"kind 4", file_with_record(30, 4),
         "Failed to parse serialized event: Parse error: Could not match enum variant id = 4 on enum "
         "`SerializedCursorEventKind`"},
        {"kind 4 in a short record", file_with_record(3, 4),
         "Failed to parse serialized event: Parse error: Could not match enum variant id = 4 on enum "
         "`SerializedCursorEventKind`"},
        {"kind 255", file_with_record(30, 255),
         "Failed to parse serialized event: Parse error: Could not match enum variant id = 255 on enum "
         "`SerializedCursorEventKind`"},
        {"kind 0", file_with_record(30, 0), "Unknown cursor event kind"},
        {"kind 0 in a short record", file_with_record(20, 0), not_enough(64)},
        {"cursor 20", file_with_record(30, 3, 20),
         "Failed to parse serialized event: Parse error: Could not match enum variant id = 20 on enum "
         "`SerializedCursor`"},
        {"cursor 0", file_with_record(30, 3, 0), ""},
        {"cursor 19", file_with_record(30, 3, 19), ""},
    };
    // The four floats end at offset 17, so any of these lengths cuts one of them: length 6 holds x
    // but only one byte of y.
    for (std::uint32_t length = 1; length <= 16; ++length) cases.push_back({"length " + std::to_string(length), file_with_record(length, 3), not_enough(32)});
    // Here the floats are complete and the 8-byte time value, offsets 17 to 24, is cut.
    for (std::uint32_t length = 17; length <= 24; ++length) cases.push_back({"length " + std::to_string(length), file_with_record(length, 3), not_enough(64)});
    // The 4-byte time scale at offsets 25 to 28 is cut; at length 29 only the cursor byte is
    // missing, hence the 8 bits in the table.
    for (std::uint32_t length = 25; length <= 28; ++length) cases.push_back({"length " + std::to_string(length), file_with_record(length, 3), not_enough(32)});

    quenda::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / "c.cursor", c.file);
        const auto back = read_all(dir / "c.cursor");
        EXPECT_EQ(back.error, c.error);
        EXPECT_EQ(back.events.size(), c.error.empty() ? 1u : 0u);
    }
}

TEST(CursorFile, CursorIdsMapToShapeCodes) {
    quenda::testing::TempDir dir;
    for (std::uint8_t id : {0, 1, 3, 19}) {
        write_bytes(dir / "c.cursor", file_with_record(30, 3, id));
        const auto back = read_all(dir / "c.cursor");
        ASSERT_EQ(back.events.size(), 1u);
        // Ids 0 and 1 both give shape code 0; 3 gives 2 and 19 gives 18.
        EXPECT_EQ(back.events[0].cursor, id == 0 ? 0 : id - 1);
    }
}

TEST(CursorFile, ReaderGoesOnAfterABadRecord) {
    quenda::testing::TempDir dir;
    Bytes file = file_with_record(30, 0);
    Bytes long_record = file_with_record(5000, 3);
    // The first 4 bytes are a second file header, which must not appear between records.
    file.insert(file.end(), long_record.begin() + 4, long_record.end());
    file.insert(file.end(), kExampleRecord.begin(), kExampleRecord.end());
    write_bytes(dir / "c.cursor", file);
    auto opened = File::open_read(dir / "c.cursor");
    ASSERT_TRUE(opened);
    auto reader = CursorFileReader::open(std::move(*opened));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->next_event().error().message(), "Unknown cursor event kind");
    EXPECT_EQ(reader->next_event().error().message(),
              "Failed to parse serialized event: record length 5000 exceeds 4096 bytes");
    auto good = reader->next_event();
    ASSERT_TRUE(good && *good);
    EXPECT_EQ(**good, kExample);
    // The end must be repeatable: asking again after it gives the same empty result.
    for (int i = 0; i < 2; ++i) {
        auto end = reader->next_event();
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
}

TEST(CursorFile, ACutFileReadsItsCompleteRecords) {
    quenda::testing::TempDir dir;
    Bytes whole = kHeader;
    constexpr int kRecords = 3;
    for (int i = 0; i < kRecords; ++i) whole.insert(whole.end(), kExampleRecord.begin(), kExampleRecord.end());
    // Starts at 4 because a shorter file fails on its version instead.
    for (std::size_t cut = 4; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        write_bytes(dir / "c.cursor", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        const auto back = read_all(dir / "c.cursor");
        EXPECT_EQ(back.error, "");
        // Integer division drops the cut record: a cut at 71 leaves 67 bytes of records, which is
        // one whole record of 34 and no error for the rest.
        EXPECT_EQ(back.events.size(), (cut - 4) / kExampleRecord.size());
    }
}

constexpr const char* kChildPathVariable = "QUENDA_CURSOR_CHILD_PATH";
constexpr int kChildEvents = 50;

// Runs only as the child of the test below: writes events, half a record, then dies.
TEST(CursorFileChild, WritesAndIsKilled) {
    const char* path = std::getenv(kChildPathVariable);
    if (path == nullptr) GTEST_SKIP() << "runs as a child process only";
    auto file = create_cursor_file(path);
    if (!file) std::abort();
    for (int i = 0; i < kChildEvents; ++i) {
        CursorEvent event = kExample;
        event.time.value = i;
        if (!write_cursor_event(*file, event)) std::abort();
    }
    const auto record = serialize_event(kExample);
    // Announces 30 bytes but supplies two, so the file ends inside a record.
    const Bytes partial{0, 0, 0, 30, record[0], record[1]};
    if (!write_all(file->fd(), partial)) std::abort();
    // SIGKILL cannot be caught, so no destructor or exit handler runs: the events survive only if
    // they had already left the process's own buffers.
    std::raise(SIGKILL);
}

TEST(CursorFile, AKilledWriterLeavesAFileThatReadsToItsLastCompleteRecord) {
    quenda::testing::TempDir dir;
    const auto path = dir / "killed.cursor";
    const auto result = quenda::testing::run_child(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=CursorFileChild.WritesAndIsKilled"},
        {{kChildPathVariable, path.string()}});
    // Expects 137. A child that skipped, failed or aborted ends with another status, so the checks
    // below count only after the intended kill.
    EXPECT_EQ(result.status, 128 + SIGKILL) << result.out << result.err;
    const auto back = read_all(path);
    EXPECT_EQ(back.error, "");
    ASSERT_EQ(back.events.size(), static_cast<std::size_t>(kChildEvents));
    EXPECT_EQ(back.events.back().time.value, kChildEvents - 1);
}

}  // namespace

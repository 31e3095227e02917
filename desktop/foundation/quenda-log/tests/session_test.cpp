#include <quenda/log/session.hpp>
#include <quenda/log/utc.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quenda::log;
using std::chrono::system_clock;


TEST(LogSessionFiles, SessionIdIsWholeUtcSeconds) {
    const auto t = system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999));
    EXPECT_EQ(make_session_id(t), "1700000000");
    EXPECT_EQ(make_session_id(system_clock::time_point{}), "0");
    EXPECT_EQ(session_directory("/logs", "1700000000"), std::filesystem::path("/logs/1700000000"));
    EXPECT_EQ(process_file_name(4242, 0), "4242-0.log");
    EXPECT_EQ(process_file_name(7, 99), "7-99.log");
    EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::microseconds(1'234'567))), 1234);
}

TEST(LogSessionFiles, OnlyDecimalDigitsNameASession) {
    for (const char* good : {"0", "1700000000", "0100"}) EXPECT_TRUE(is_session_id_text(good)) << good;
    for (const char* bad : {"", "../x", "-5", "+5", "12 ", "1/2", "..", "abc"}) EXPECT_FALSE(is_session_id_text(bad)) << bad;
}

TEST(LogSessionFiles, LinesAreCompactJsonWithTheUsualEscapes) {
    std::string header;
    append_header_line(header, LogHeader{"ma\"in", 4294967295u});
    EXPECT_EQ(header, "{\"name\":\"ma\\\"in\",\"pid\":4294967295}\n");

    std::string record;
    append_record_line(record, LogRecord{-5, 3, "a\"b\\c\nd\te\x01\x1f\x7f\b\f\r é"});
    EXPECT_EQ(record,
              "{\"time\":-5,\"level\":3,\"args\":\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\x7f\\b\\f\\r é\"}\n");
}

TEST(LogSessionFiles, RecordTimes) {
    const struct {
        std::int64_t millis;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {1'700'000'000'999, "22:13:20"},
        {-1, "23:59:59"},
        {86'399'999, "23:59:59"},
        {std::numeric_limits<std::int64_t>::max(), "unknown"},
        {std::numeric_limits<std::int64_t>::min(), "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_record_time(c.millis), c.text) << c.millis;
}

TEST(LogSessionFiles, UtcDates) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {-5, "1969-12-31 23:59:55 UTC"},
        {951'782'400, "2000-02-29 00:00:00 UTC"},
        {253'402'300'800, "+10000-01-01 00:00:00 UTC"},
        {-62'167'219'200, "0000-01-01 00:00:00 UTC"},
        {-62'167'219'201, "-0001-12-31 23:59:59 UTC"},
    };
    for (const auto& c : cases) {
        const auto date = utc_from_unix_seconds(c.seconds);
        ASSERT_TRUE(date) << c.seconds;
        EXPECT_EQ(format_utc_date_time(*date), c.text) << c.seconds;
    }
    // The edges of the year range.
    EXPECT_EQ(utc_from_unix_seconds(8'210'266'876'799)->year, kMaxYear);  // 262142-12-31 23:59:59
    EXPECT_FALSE(utc_from_unix_seconds(8'210'266'876'800));
    EXPECT_EQ(utc_from_unix_seconds(-8'334'601'228'800)->year, kMinYear);  // -262143-01-01
    EXPECT_FALSE(utc_from_unix_seconds(-8'334'601'228'801));
    EXPECT_FALSE(utc_from_unix_seconds(1'000'000'000'000'000'000));
    // The extremes of the id's range have no date, and finding that out must not overflow.
    EXPECT_FALSE(utc_from_unix_seconds(std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(utc_from_unix_seconds(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

/*
 * Feeds single lines to the header and record readers and compares the outcome with expected text.
 * The show overloads turn a parsed value or an error into one string, so a table can hold accepted
 * and rejected lines side by side. The last test sends a record through the writer and back.
 */
#include <quenda/log/lines.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quenda::log;

struct LineCase {
    std::string_view line;
    std::string expected;  // the record's fields, or the start of the error message
};

std::string show(const quenda::base::Result<LogHeader>& h) {
    return h ? h->name + " " + std::to_string(h->pid) : "error: " + h.error().message();
}
std::string show(const quenda::base::Result<LogRecord>& r) {
    return r ? std::to_string(r->time) + " " + std::to_string(r->level) + " " + r->args : "error: " + r.error().message();
}

TEST(LogLines, Headers) {
    // The pid must fit 32 unsigned bits: 4294967295 is accepted and 4294967296 is not. The array
    // form needs exactly two elements, and too few fail with a different message from too many.
    const LineCase cases[] = {
        {R"({"name":"main","pid":42})", "main 42"},
        {R"({"pid":42,"name":"main"})", "main 42"},  // any key order
        {R"(  ["svc", 7]  )", "svc 7"},              // the array form, white space around
        {R"({"name":"a","pid":4294967295})", "a 4294967295"},
        {R"({"name":"main"})", "error: missing field `pid`"},
        {R"({"name":"a","pid":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","pid":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"a","pid":1.5})", "error: invalid type: floating point `1.5`, expected u32"},
        {R"(["svc"])", "error: invalid length 1, expected struct LogHeader with 2 elements"},
        {R"(["svc", 7, 8])", "error: trailing characters"},
        {R"({"name":"a","pid":1}{"name":"b","pid":2})", "error: trailing characters"},
        {R"("main")", "error: invalid type: string \"main\", expected struct LogHeader"},
    };
    for (const auto& c : cases) {
        const std::string got = show(read_log_header(c.line));
        // Only the start is compared, so an error message may go on after the expected part.
        EXPECT_TRUE(got.starts_with(c.expected)) << c.line << "\n  got: " << got;
    }
}

TEST(LogLines, Records) {
    // The level is any unsigned 64-bit number, not just a known level, so 0 and 9 pass. Time is
    // signed. Unknown keys are skipped, but a known key given twice is an error, and 1e3 is
    // refused because of its floating-point form, although its value is whole.
    const LineCase cases[] = {
        {R"({"time":1700000000123,"level":3,"args":"hello \"x\"\n"})", "1700000000123 3 hello \"x\"\n"},
        {R"({"time":-5,"level":0,"args":""})", "-5 0 "},
        {R"({"time":1,"level":9,"args":"x","extra":{"a":[1,{"b":null}]}})", "1 9 x"},  // unknown keys skipped
        {R"({"args":"x","level":18446744073709551615,"time":1})", "1 18446744073709551615 x"},
        {R"({"args":"x"})", "error: missing field `time`"},
        {R"({"time":1,"level":1,"args":"a","args":"b"})", "error: duplicate field `args`"},
        {R"({"time":1,"level":-1,"args":"a"})", "error: invalid value: integer `-1`, expected u64"},
        {R"({"time":1e3,"level":1,"args":"a"})", "error: invalid type: floating point `1000.0`, expected i64"},
        {"", "error: EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        const std::string got = show(read_log_record(c.line));
        EXPECT_TRUE(got.starts_with(c.expected)) << c.line << "\n  got: " << got;
    }
}

TEST(LogLines, WhatTheWriterWritesReadsBack) {
    // Mixes characters that need escaping with a control byte, a two-byte character and a negative
    // time. The space after \xa9 matters: a hex escape takes in all hex digits that follow, and
    // "de" would be read as part of it.
    const LogRecord record{-1, 5, std::string("tab\tquote\" backslash\\ nul\x01 \xc3\xa9 del\x7f")};
    std::string line;
    append_record_line(line, record);
    ASSERT_TRUE(line.ends_with("\n"));
    // The reader gets the line without its newline, the way getline delivers it.
    line.pop_back();
    auto back = read_log_record(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, record);
}

}  // namespace

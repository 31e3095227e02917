// JSON text itself: syntax errors with their positions, the nesting limit, number kinds,
// and how Value and Content keep what the text said.

#include "example_model.hpp"

#include <quenda/json/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace json = quenda::json;

// A text that parses gives "ok " and its compact text, so a row that wrongly succeeds fails as an
// ordinary string mismatch and error() is not called on a result that holds a value.
std::string parse_error(std::string_view text) {
    auto v = json::parse(text);
    return v ? "ok " + json::to_text(*v) : v.error().message();
}

TEST(Syntax, ErrorsNameWhatWasWrongAndWhere) {
    struct Row {
        std::string_view text;
        const char* error;
    };
    // At the end of the input the column is the number of bytes on the last line: `""` gives 0 and
    // `[` gives 1. Elsewhere it points at the byte that could not be accepted: in `[1,]` the `]`
    // is byte 4. The range error of `1e400` stands at its last digit, column 5, because the whole
    // number has to be read first.
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals e", "expected ident at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {".5", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        // Lines and columns count from 1; a column is the bytes before the error's
        // character on its line, plus one.
        {"{\n  \"a\": [1,\n  2,,]\n}", "expected value at line 3 column 5"},
        {"[\n]\n\n x", "trailing characters at line 4 column 2"},
        {"[\"\xc3\xa9\" x]", "expected `,` or `]` at line 1 column 7"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_error(r.text), r.error);
        // The untyped Content parse must agree to the letter with the Value parse, position
        // included. The ASSERT comes first because error() may only be read when no value is held.
        auto c = json::parse_content(r.text);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().message(), r.error);
        // The typed read of a Value meets the same text through the typed reader.
        auto typed = json::from_text<json::Value>(r.text);
        ASSERT_FALSE(typed.has_value());
        EXPECT_EQ(typed.error().message(), r.error);
    }
}

// A malformed value in a field the record does not know is skipped by the typed reader
// without building it; the error and its place are the untyped parse's all the same.
TEST(Syntax, SkippedFieldsFailWhereTheUntypedParseFails) {
    // Each of these is followed by `,"g":2...` in the document, so even the unclosed `[[[[` and
    // `{"a":` run into a comma rather than the end of the input.
    const std::string_view values[] = {
        "[1,]", "[1 2]", R"({"a" 1})", "{1:2}", "nulx", "fals e", "01", "-a", "1.e3", ".5", "+1",
        R"("a\x")", R"("\u12g4")", "\"a\x01\"", "\"\xff\"", R"("\udc00")", R"("\ud800\u0041")",
        "[\n  {\"a\":\n [1,,2]}]", "[[[[", R"({"a":)",
    };
    for (const std::string_view value : values) {
        SCOPED_TRACE(value);
        // The unknown key `x` stands after one wanted field and before the other two, so the
        // reader has to skip it in the middle of the record.
        const std::string doc = R"({"r":1,"x":)" + std::string(value) + R"(,"g":2,"b":3})";
        const std::string untyped = parse_error(doc);
        // Guards the comparison below: if the untyped parse accepted the document, there would be
        // no error to compare with.
        ASSERT_NE(untyped.substr(0, 3), "ok ");
        auto typed = json::from_text<example::RgbColor>(doc);
        ASSERT_FALSE(typed.has_value());
        EXPECT_EQ(typed.error().message(), untyped);
    }
}

TEST(Syntax, TypedReadingReportsTheSameErrors) {
    // The record is complete at the `}` in column 19, yet the reader still checks what follows and
    // refuses the `x` at 21.
    EXPECT_EQ(json::from_text<example::RgbColor>(R"({"r":1,"g":2,"b":3} x)").error().message(),
              "trailing characters at line 1 column 21");
    // The comma is followed by `}` and not by `]`, so this is a missing value at column 15 and not
    // a trailing comma.
    EXPECT_EQ(json::from_text<example::RgbColor>(R"({"r":1,"x":[1,}],"g":2,"b":3})").error().message(),
              "expected value at line 1 column 15");
    EXPECT_EQ(json::from_text<example::RgbColor>(R"({"r":1 "g":2})").error().message(),
              "expected `,` or `}` at line 1 column 8");
    // A syntax error after a tagged value's tag is reported as such.
    EXPECT_EQ(json::from_text<example::MediaStatus>(R"({"kind":"Ready","x":tru})").error().message(),
              "expected ident at line 1 column 24");
}

// Puts `depth` containers around the number 1, which is not a level itself: depth 2 gives `[[1]]`
// or `{"a":{"a":1}}`. Any `open` other than `{` makes arrays, and `close` has to match it.
std::string nested(int depth, char open, char close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// The limit is reported at the bracket that opens level 128. For arrays that is column 128. Each
// object level takes the five bytes `{"a":`, so for objects it is 127 * 5 + 1 = 636.
TEST(Depth, OneHundredTwentySevenLevelsAndNoMore) {
    EXPECT_TRUE(json::parse(nested(127, '[', ']')).has_value());
    EXPECT_EQ(parse_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(json::parse(nested(127, '{', '}')).has_value());
    EXPECT_EQ(parse_error(nested(128, '{', '}')), "recursion limit exceeded at line 1 column 636");
    EXPECT_FALSE(json::parse_content(nested(128, '[', ']')).has_value());

    // Also inside typed reading, where the record's own object is the first level: a value
    // taken whole, and a value under a key that no field wants.
    const std::string deep = nested(127, '[', ']');
    // The record takes one level, so 126 arrays inside it reach 127 exactly. With 127 arrays the
    // last bracket is level 128: 22 bytes of prefix plus 127 give column 149. For the skipped key
    // below, the prefix is 5 bytes and the column 132.
    EXPECT_TRUE(json::from_text<example::Envelope>(R"({"type":"t","message":)" + nested(126, '[', ']') + "}"));
    EXPECT_EQ(json::from_text<example::Envelope>(R"({"type":"t","message":)" + deep + "}").error().message(),
              "recursion limit exceeded at line 1 column 149");
    EXPECT_EQ(json::from_text<example::RgbColor>(R"({"x":)" + deep + R"(,"r":1,"g":2,"b":3})").error().message(),
              "recursion limit exceeded at line 1 column 132");
    // The vector's own array counts as the first level, so 127 in all still fits.
    EXPECT_TRUE(json::from_text<std::vector<json::Value>>(nested(127, '[', ']')).has_value());
}

TEST(Numbers, KeepTheirKind) {
    // The last two numbers lie one above the largest unsigned and one below the smallest signed
    // 64-bit integer. They become floats, which loses digits but is not an error.
    const auto v = *json::parse(R"([5, -5, 5.0, -0, 1e2, 18446744073709551616, -9223372036854775809])");
    const auto& a = v.as_array();
    EXPECT_EQ(a[0].type(), json::Value::Type::Unsigned);
    EXPECT_EQ(a[1].type(), json::Value::Type::Signed);
    EXPECT_EQ(a[2].type(), json::Value::Type::Float);
    // An integer zero has no sign, so `-0` is kept as a float, and the signbit check shows that
    // the minus survives.
    EXPECT_EQ(a[3].type(), json::Value::Type::Float);
    EXPECT_TRUE(std::signbit(a[3].as_float()));
    EXPECT_EQ(a[4].type(), json::Value::Type::Float);
    EXPECT_EQ(a[5].type(), json::Value::Type::Float);
    EXPECT_EQ(a[6].type(), json::Value::Type::Float);
    // A whole float is written with `.0`, so reading it back gives a float again: `1e2` comes out
    // as `100.0`, not `100`.
    EXPECT_EQ(json::to_text(v), "[5,-5,5.0,-0.0,100.0,1.8446744073709552e19,-9.223372036854776e18]");
}

TEST(Objects, AValueKeepsKeysSortedAndTheLastOfRepeatsContentKeepsTheText) {
    // Keys are ordered by byte, not alphabetically: `B` (0x42) comes before `_` (0x5F), which
    // comes before `a` (0x61), and `ab` follows its prefix `a`.
    const auto v = *json::parse(R"({"b":1,"a":2,"b":3,"B":4,"ab":5,"_":6})");
    EXPECT_EQ(json::to_text(v), R"({"B":4,"_":6,"a":2,"ab":5,"b":3})");
    const auto c = *json::parse_content(R"({"b":1,"a":2,"b":3})");
    EXPECT_EQ(json::to_text(c), R"({"b":1,"a":2,"b":3})");
    // Turning Content into a Value is where order and repeats are lost: the first `b` gives way to
    // the last. Going from a Value to Content cannot bring them back, so the keys stay sorted.
    EXPECT_EQ(json::to_text(json::to_value(c)), R"({"a":2,"b":3})");
    EXPECT_EQ(json::to_text(json::to_content(v)), R"({"B":4,"_":6,"a":2,"ab":5,"b":3})");

    json::Object o;
    // Inserting a key that is already there replaces its value, just as a repeated key in a text
    // does.
    o.insert("z", 1);
    o.insert("a", 2);
    o.insert("z", 3);
    EXPECT_EQ(json::to_text(json::Value(o)), R"({"a":2,"z":3})");
    ASSERT_NE(o.find("z"), nullptr);
    EXPECT_EQ(o.find("z")->as_unsigned(), 3u);
    EXPECT_TRUE(o.erase("a"));
    EXPECT_EQ(o.find("a"), nullptr);
}

TEST(Strings, EscapesAreDecodedAndWrittenBackMinimally) {
    const auto v = *json::parse(R"(["a\"b\\c\/d\b\f\n\r\t\u0001\u00e9\ud83d\ude00", "é/"])");
    EXPECT_EQ(v.as_array()[0].as_string(), "a\"b\\c/d\b\f\n\r\t\x01\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(json::to_text(v), "[\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\xc3\xa9\xf0\x9f\x98\x80\",\"\xc3\xa9/\"]");
}

TEST(Pretty, IndentsByTwoAndKeepsEmptyContainersShort) {
    // `b` comes first in the input but second in the output, because the parsed Value has sorted
    // its keys.
    const auto v = *json::parse(R"({"b":[1,{"c":null}],"a":{},"d":[]})");
    EXPECT_EQ(json::to_pretty_text(v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"d\": []\n}");
}

}  // namespace

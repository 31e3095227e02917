// The debug text: one grammar for records, variants, options, lists, maps, pairs, strings
// and floats, in one line or in the multi-line form.

#include "example_model.hpp"

#include <quenda/json/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace json = quenda::json;

// Each expectation compares the whole text, so a name changed in a descriptor of the example model
// shows up here as well as a change to the grammar.
TEST(Debug, RecordsVariantsAndContainers) {
    EXPECT_EQ(json::debug_text(example::RgbColor{255, 128, 0}), "RgbColor { r: 255, g: 128, b: 0 }");
    EXPECT_EQ(json::debug_text(example::WizardDialog{}), "WizardDialog");
    EXPECT_EQ(json::debug_text(example::CountdownSound::Sticks), "Sticks");
    example::MediaStatus s;
    // The text opens with the name of the variant; the enumeration's own name, MediaStatus, does
    // not appear.
    s.value = example::MediaStatus::Recovering{12.5};
    EXPECT_EQ(json::debug_text(s), "Recovering { progress: 12.5 }");
    example::BlockNode b;
    // A variant that wraps a record prints both names, the variant's around the record's. The
    // declared name Paragraph is used, not the written tag "paragraph".
    b.value = example::ParagraphNode{"p"};
    EXPECT_EQ(json::debug_text(b), "Paragraph(ParagraphNode { content: \"p\" })");
    example::Command c;
    // The name comes from the descriptor: neither the struct's name, PermissionsRefresh, nor the
    // dotted written name is printed.
    c.value = example::Command::PermissionsRefresh{};
    EXPECT_EQ(json::debug_text(c), "RequestAppPermissionsRefresh");
    example::PlayerMessage m;
    m.value = example::PlayerMessage::Resize{1, -2};
    EXPECT_EQ(json::debug_text(m), "Resize(1, -2)");
    // A plain string selects the second alternative, which the descriptor calls Load.
    m.value = std::string("f");
    EXPECT_EQ(json::debug_text(m), "Load(\"f\")");
    EXPECT_EQ(json::debug_text(example::LSeq{"a"}), "LSeq(\"a\")");
    EXPECT_EQ(json::debug_text(std::optional<std::string>{}), "None");
    EXPECT_EQ(json::debug_text(std::optional<std::string>{"v"}), "Some(\"v\")");
    // The outer option holds an empty inner one. The two levels must stay distinct, because a
    // clearable patch member such as ClipPatch::name relies on them.
    EXPECT_EQ(json::debug_text(std::optional<std::optional<std::string>>{std::optional<std::string>{}}), "Some(None)");
    EXPECT_EQ(json::debug_text(std::vector<int>{}), "[]");
    EXPECT_EQ(json::debug_text(std::vector<std::pair<std::uint32_t, std::string>>{{3, "x"}}), "[(3, \"x\")]");
    quenda::base::IdMap<std::string, std::int32_t> map;
    // The keys go in against alphabetical order, so a dump that sorted them would fail.
    map.insert("b", 1);
    map.insert("a", 2);
    EXPECT_EQ(json::debug_text(map), "{\"b\": 1, \"a\": 2}");  // the map's own order
    // A type with a hand-written form prints as its proxy string, quotes included: 0xff is padded
    // to six digits.
    EXPECT_EQ(json::debug_text(example::HexColor{0xff}), "\"#0000ff\"");
}

TEST(Debug, FloatsAndStrings) {
    // The values sit on both sides of the switch to exponents: 0.0001 stays plain and 1e-5 does
    // not. Whole numbers keep ".0", and negative zero keeps its sign.
    const std::vector<double> floats = {1.0, 0.25, 1e-5, 0.0001, 1e16, 1.5e-7, 123456789.0, -0.0,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        -std::numeric_limits<double>::infinity()};
    EXPECT_EQ(json::debug_text(floats), "[1.0, 0.25, 1e-5, 0.0001, 1e16, 1.5e-7, 123456789.0, -0.0, NaN, -inf]");
    // The digits must be the shortest for a float. Widened to double first, the value would print
    // as 0.10000000149011612.
    EXPECT_EQ(json::debug_text(0.1F), "0.1");
    // The length of 21 bytes is passed because the text holds a zero byte, at which a plain
    // literal would end. The combining accent and the zero-width space are escaped by code point,
    // the apostrophe is not.
    EXPECT_EQ(json::debug_text(std::string("q\"b\\s\tt\nn\rr\0z\x01'e\xcc\x81\xe2\x80\x8b", 21)),
              R"("q\"b\\s\tt\nn\rr\0z\u{1}'e\u{301}\u{200b}")");
    // Spaces other than the ASCII one and other characters that do not print; printable
    // text of any script stays as it is.
    EXPECT_EQ(json::debug_text(std::string("a\x7f\xc2\xa0\xe2\x80\x83\xe3\x80\x80\xd8\x80"
                                           " \xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80")),
              "\"a\\u{7f}\\u{a0}\\u{2003}\\u{3000}\\u{600} \xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\"");
    // Bytes that are not UTF-8 show their values, overlong forms and surrogates included,
    // so the debug text itself stays UTF-8.
    EXPECT_EQ(json::debug_text(std::string("\xff\xc0\xaf\xed\xa0\x80\xe2\x82!")),
              R"("\xff\xc0\xaf\xed\xa0\x80\xe2\x82!")");
}

TEST(Debug, MultiLineForm) {
    example::Command trim;
    // The empty option at the end must still print, as "collapse: None". Every member and list
    // element ends in a comma, the last one too.
    trim.value = example::Command::ClipRightTrim{"r", {"a", "b"}, std::nullopt};
    EXPECT_EQ(json::debug_text(trim, json::DebugStyle::Pretty),
              "ProjectTimelineClipRightTrim {\n"
              "    range: \"r\",\n"
              "    selection: [\n"
              "        \"a\",\n"
              "        \"b\",\n"
              "    ],\n"
              "    collapse: None,\n"
              "}");
    EXPECT_EQ(json::debug_text(std::optional<example::RgbColor>{example::RgbColor{1, 2, 3}}, json::DebugStyle::Pretty),
              "Some(\n"
              "    RgbColor {\n"
              "        r: 1,\n"
              "        g: 2,\n"
              "        b: 3,\n"
              "    },\n"
              ")");
    // With nothing to put on lines of its own, a value keeps its one-line form.
    EXPECT_EQ(json::debug_text(std::vector<int>{}, json::DebugStyle::Pretty), "[]");
    EXPECT_EQ(json::debug_text(example::WizardDialog{}, json::DebugStyle::Pretty), "WizardDialog");
}

}  // namespace

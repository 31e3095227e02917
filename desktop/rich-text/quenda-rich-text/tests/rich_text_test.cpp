/*
 * Checks the rich text model through small hand-built documents: sizes and positions, splitting,
 * trimming, appending and the JSON form. The builders below make nodes that compare by value, so a
 * test states the whole expected tree rather than probing parts of it. Positions count one for
 * each opening or closing of a node and one for each character, and the numbers in the split and
 * append tests follow from that. Table tests copy each case before changing it and print its name
 * on failure.
 */
#include <quenda/rich_text/rich_text.hpp>
#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace rt = quenda::rich_text;
namespace json = quenda::json;
using namespace quenda::store;

// Small builders: runs by their text, blocks by kind.
InlineNode run(std::optional<std::string> text, std::optional<bool> bold = std::nullopt) {
    return InlineNode{TextNode{std::move(text), bold, std::nullopt, std::nullopt, std::nullopt}};
}
std::vector<InlineNode> runs(std::initializer_list<std::optional<std::string>> texts) {
    std::vector<InlineNode> out;
    for (const auto& t : texts) out.push_back(run(t));
    return out;
}
// Without arguments the paragraph has no runs at all, which is not equal to one holding a single
// run of empty text.
BlockNode P(std::initializer_list<std::optional<std::string>> texts = {}) { return ParagraphNode{runs(texts)}; }
BlockNode H(std::uint32_t level, std::initializer_list<std::optional<std::string>> texts = {}) {
    return HeadingNode{level, runs(texts)};
}
// A code block holds text nodes directly, not inline nodes, so runs() cannot fill it.
BlockNode C(std::initializer_list<std::optional<std::string>> texts = {}) {
    CodeBlockNode code;
    for (const auto& t : texts) code.content.push_back(TextNode{t, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    return code;
}
BlockNode Q(std::vector<BlockNode> blocks = {}) { return QuoteNode{std::move(blocks)}; }
ListItemNode item(std::vector<BlockNode> blocks = {}) { return ListItemNode{std::move(blocks)}; }
BlockNode BL(std::vector<ListItemNode> items = {}) { return BulletListNode{std::move(items)}; }
BlockNode OL(std::uint32_t start, std::vector<ListItemNode> items = {}) {
    return OrderedListNode{start, std::move(items)};
}
RichText doc(std::vector<BlockNode> blocks, std::optional<Selection> selection = std::nullopt) {
    return RichText{selection, std::move(blocks)};
}

// A block, list or item adds 2 to the size of its content, and text adds its characters, not its
// bytes: "héllo" is 5 characters in 6 bytes, so its paragraph has size 7. Absent and empty text
// both add 0.
TEST(RichText, Sizes) {
    EXPECT_EQ(rt::size(P()), 2u);
    EXPECT_EQ(rt::size(Q()), 2u);
    EXPECT_EQ(rt::size(BL()), 2u);
    EXPECT_EQ(rt::size(item({P()})), 4u);
    EXPECT_EQ(rt::size(P({"héllo"})), 7u);
    EXPECT_EQ(rt::size(P({"a😀b"})), 5u);  // a character outside the BMP counts once
    EXPECT_EQ(rt::size(std::get<TextNode>(run(std::nullopt).value)), 0u);
    EXPECT_EQ(rt::size(std::get<TextNode>(run("").value)), 0u);
    EXPECT_EQ(rt::size(BL({item({P({"x"})})})), 7u);
    // The list adds 2, the first item 2 + 4 and the empty item 2, which makes 10.
    EXPECT_EQ(rt::size(OL(3, {item({P({"ab"})}), item()})), 10u);
}

// With a paragraph last, the end lies before its closing: two paragraphs of size 4 end at 7, not
// 8. With a heading or a list last, these cases expect the full sum, 4 + 4 = 8 and 4 + 7 = 11.
TEST(RichText, EndPosition) {
    EXPECT_EQ(rt::end_position(doc({})), 0u);
    EXPECT_EQ(rt::end_position(doc({P({"ab"}), P({"cd"})})), 7u);
    EXPECT_EQ(rt::end_position(doc({P({"ab"}), H(1, {"cd"})})), 8u);
    EXPECT_EQ(rt::end_position(doc({P({"Hi"}), BL({item({P({"x"})})})})), 11u);
}

// The head is what the document keeps after the split and the tail is what the call returns, both
// after trimming at the cut.
struct SplitCase {
    const char* name;
    RichText document;
    std::uint64_t position;
    std::vector<BlockNode> head;
    std::vector<BlockNode> tail;
};

// Position 6 in "Hello world" is the opening plus five characters; the space after the cut is then
// trimmed from the tail. Inside a list, position 4 passes the openings of list, item and paragraph
// and then one character, so "ab" parts into "a" and "b". Position 0 is special: the first block
// stays whole in the head instead of moving to the tail. In the last case 9 is 6 for the first
// paragraph, 1 for an opening and 2 of three spaces, so both halves of the blank paragraph vanish.
TEST(RichText, SplitTable) {
    const std::vector<SplitCase> cases = {
        {"middle of a run", doc({P({"Hello world"})}), 6, {P({"Hello"})}, {P({"world"})}},
        {"before the last character", doc({P({"Hello world"})}), 12, {P({"Hello world"})}, {}},
        {"after the last character", doc({P({"Hello world"})}), 13, {P({"Hello world"})}, {}},
        {"start of the text", doc({P({"Hello world"})}), 1, {}, {P({"Hello world"})}},
        {"before the paragraph", doc({P({"Hello world"})}), 0, {P({"Hello world"})}, {}},
        {"before the first block", doc({P({"ab"}), P({"cd"})}), 0, {P({"ab"})}, {P({"cd"})}},
        {"between blocks", doc({P({"ab"}), P({"cd"})}), 4, {P({"ab"})}, {P({"cd"})}},
        {"start of the second block", doc({P({"ab"}), P({"cd"})}), 5, {P({"ab"})}, {P({"cd"})}},
        {"inside a list item",
         doc({BL({item({P({"ab"})}), item({P({"cd"})})})}),
         4,
         {BL({item({P({"a"})})})},
         {BL({item({P({"b"})}), item({P({"cd"})})})}},
        {"inside a quote", doc({Q({P({"ab"}), P({"cd"})})}), 7, {Q({P({"ab"}), P({"c"})})}, {Q({P({"d"})})}},
        {"ordered list keeps its start",
         doc({OL(3, {item({P({"ab"})}), item({P({"cd"})})})}),
         10,
         {OL(3, {item({P({"ab"})}), item({P({"c"})})})},
         {OL(3, {item({P({"d"})})})}},
        {"heading keeps its level", doc({H(2, {"ab cd"})}), 3, {H(2, {"ab"})}, {H(2, {"cd"})}},
        {"runs after the split run move", doc({P({"ab", "cd", "ef"})}), 2, {P({"a"})}, {P({"b", "cd", "ef"})}},
        {"inside a code block", doc({C({"ab", "cd"})}), 4, {C({"ab", "c"})}, {C({"d"})}},
        {"later blocks move", doc({P({"ab"}), C({"x"}), P({"y"})}), 2, {P({"a"})}, {P({"b"}), C({"x"}), P({"y"})}},
        {"list split before an item's opening",
         doc({BL({item({P({"ab"})}), item({P({"cd"})})})}),
         7,
         {BL({item({P({"ab"})})})},
         {BL({item({P({"cd"})})})}},
        {"white space and emptied blocks at the edges",
         doc({P({"ab  "}), P({"   "}), P({"  cd"})}),
         9,
         {P({"ab"})},
         {P({"cd"})}},
    };
    for (const auto& c : cases) {
        RichText document = c.document;
        // Set so that the checks below can show that the split clears it in the head, while the
        // tail starts with a selection at 0.
        document.selection = Selection{1, 2};
        auto tail = rt::split(document, c.position);
        ASSERT_TRUE(tail) << c.name;
        EXPECT_EQ(document.content, c.head) << c.name << "\n" << json::debug_text(document);
        EXPECT_EQ(document.selection, std::nullopt) << c.name;
        EXPECT_EQ(tail->content, c.tail) << c.name << "\n" << json::debug_text(*tail);
        EXPECT_EQ(tail->selection, (Selection{0, 0})) << c.name;
    }
}

TEST(RichText, SplitPastTheEndFailsAndChangesNothing) {
    // The paragraph has size 13, so 13 still splits in the table above and 14 is the first
    // position to fail. An empty document has no block to split, so even 0 fails.
    for (const auto& [document, position] : std::vector<std::pair<RichText, std::uint64_t>>{
             {doc({P({"Hello world"})}, Selection{3, 4}), 14}, {doc({}), 0}, {doc({}, Selection{0, 0}), 5}}) {
        RichText copy = document;
        auto tail = rt::split(copy, position);
        ASSERT_FALSE(tail);
        EXPECT_EQ(tail.error().message(), "Failed to split rich text at position: " + std::to_string(position));
        // The comparison covers the selection too, which a successful split would have cleared.
        EXPECT_EQ(copy, document);
    }
}

// Both halves keep the formatting, including the difference between false and not set.
TEST(RichText, TextRunSplit) {
    TextNode bold{"abcd", true, std::nullopt, false, std::nullopt};
    TextNode rest = rt::split(bold, 2);
    EXPECT_EQ(bold, (TextNode{"ab", true, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(rest, (TextNode{"cd", true, std::nullopt, false, std::nullopt}));

    TextNode absent{std::nullopt, std::nullopt, true, std::nullopt, std::nullopt};
    // Splitting absent text leaves it absent on both sides rather than turning it into an empty
    // string.
    TextNode absent_rest = rt::split(absent, 0);
    EXPECT_EQ(absent.text, std::nullopt);
    EXPECT_EQ(absent_rest, absent);

    TextNode accents{"é😀x", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The offset counts characters: 2 passes "é" and the emoji, which take 2 + 4 bytes.
    EXPECT_EQ(rt::split(accents, 2).text, "x");
    EXPECT_EQ(accents.text, "é😀");

    TextNode whole{"ab", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(rt::split(whole, 0).text, "ab");
    // A run split at 0 keeps empty text, not absent text; removing such a run is left to trimming.
    EXPECT_EQ(whole.text, "");
}

// At position 0 a block stays whole and the part split off is an empty block of the same kind,
// with its level or start number. This is why position 0 in the split table leaves the first block
// in the head.
TEST(RichText, EmptyBlockSplitOffAtPositionZero) {
    BlockNode heading = H(4, {"x"});
    EXPECT_EQ(rt::split(heading, 0), H(4));
    EXPECT_EQ(heading, H(4, {"x"}));
    BlockNode ordered = OL(7, {item({P({"x"})})});
    EXPECT_EQ(rt::split(ordered, 0), OL(7));
}

struct TrimCase {
    const char* name;
    std::vector<InlineNode> runs;
    bool at_start;
    std::vector<InlineNode> trimmed;
};

// Only the chosen edge changes, so a kept run may still have white space at its other end. The
// blank runs include absent text and a line break, and a sequence made only of those ends up
// empty.
TEST(RichText, TrimRuns) {
    const std::vector<TrimCase> cases = {
        {"blank runs go, the next loses its leading space", runs({"  ", " x "}), true, runs({"x "})},
        {"trailing blank run goes", runs({"a ", "  "}), false, runs({"a"})},
        {"absent text at the start", runs({std::nullopt, "x"}), true, runs({"x"})},
        {"absent text at the end", runs({"x", std::nullopt}), false, runs({"x"})},
        {"other edge untouched", runs({" a ", " b "}), true, runs({"a ", " b "})},
        {"unicode white space", runs({"\u00a0\u3000\t\n x\u2028"}), true, runs({"x\u2028"})},
        {"unicode white space at the end", runs({"x\u2003\u0085"}), false, runs({"x"})},
        {"every run blank", runs({" ", std::nullopt, "\r\n"}), false, runs({})},
    };
    for (const auto& c : cases) {
        auto r = c.runs;
        if (c.at_start) {
            rt::trim_start(r);
        } else {
            rt::trim_end(r);
        }
        EXPECT_EQ(r, c.trimmed) << c.name;
    }
}

TEST(RichText, TrimNestedBlocks) {
    // The blank paragraph goes first, then the item whose only paragraph is empty; the walk stops
    // at "x", so the space after "y" stays.
    RichText d = doc({Q({P({" "}), BL({item({P()}), item({P({"  x"})})})}), P({"y "})});
    rt::trim_start(d);
    EXPECT_EQ(d.content, (std::vector<BlockNode>{Q({BL({item({P({"x"})})})}), P({"y "})}));
    // From the end, the blank second item goes and "b " loses its space. The list still has an
    // item, so it stays with its start of 2.
    RichText e = doc({P({"a"}), OL(2, {item({P({"b "})}), item({P({" "})})})});
    rt::trim_end(e);
    EXPECT_EQ(e.content, (std::vector<BlockNode>{P({"a"}), OL(2, {item({P({"b"})})})}));
}

// The selection afterwards is a caret just inside the first appended block: 4 for the old content
// plus 1 for the opening gives 5. Neither the old selection nor the appended document's own (9, 9)
// survives.
TEST(RichText, Append) {
    RichText t = doc({P({"ab"})});
    rt::append(t, doc({P({"cd"})}, Selection{9, 9}));
    EXPECT_EQ(t, doc({P({"ab"}), P({"cd"})}, Selection{5, 5}));

    RichText u = doc({P({"ab"})}, Selection{1, 1});
    // With nothing appended there is no opening to step over, so the caret lands at 4, after the
    // last block.
    rt::append(u, doc({}));
    EXPECT_EQ(u, doc({P({"ab"})}, Selection{4, 4}));

    RichText empty = doc({});
    rt::append(empty, doc({H(1, {"x"})}));
    EXPECT_EQ(empty, doc({H(1, {"x"})}, Selection{1, 1}));
}

// Members missing from the input read as not set and are written back as null, so the output is
// longer than the input. A start of 0 and a level of 9 pass through unchanged.
TEST(RichText, JsonFormKeepsAbsentMembersAsNull) {
    auto read = json::from_text<RichText>(
        R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"hi"}]},)"
        R"({"type":"ordered-list","start":0,"content":[{"content":[]}]},{"type":"heading","level":9,"content":[]}]})");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, doc({P({"hi"}), OL(0, {item()}), H(9)}));
    EXPECT_EQ(json::to_text(*read),
              R"({"selection":null,"content":[{"type":"paragraph","content":[{"type":"text","text":"hi","bold":null,)"
              R"("italic":null,"code":null,"strike":null}]},{"type":"ordered-list","start":0,"content":[{"content":[]}]},)"
              R"({"type":"heading","level":9,"content":[]}]})");
    // An unknown block type fails the whole read instead of being skipped.
    auto unknown = json::from_text<RichText>(R"({"content":[{"type":"table","content":[]}]})");
    EXPECT_FALSE(unknown);
}

}  // namespace

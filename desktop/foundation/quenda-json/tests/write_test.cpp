// Writing: compact text in declaration order, Values with sorted keys, the float form,
// and round trips through every reading route.

#include "example_model.hpp"
#include "test_util.hpp"

#include <quenda/json/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace {

namespace json = quenda::json;
using example::Route;

// The expected text in the record test spells out every value set here, so a change here needs one
// there. Keep NaN out of it: the round trip compares this clip with ==, and NaN is unequal to
// itself.
example::Clip sample_clip() {
    example::Clip c;
    c.id = "c1";
    c.seq = {"a0"};
    c.name = std::nullopt;
    c.start = 1.0;
    c.duration = 0.25;
    c.count = 3;
    c.enabled = true;
    c.sound = example::CountdownSound::Sticks;
    c.status.value = example::MediaStatus::Error{"bad \"file\"\n"};
    c.tags = {"x", "y"};
    c.color = example::RgbColor{255, 128, 0};
    return c;
}

TEST(WriteText, RecordsInDeclarationOrderEveryFieldWritten) {
    EXPECT_EQ(json::to_text(example::RgbColor{1, 2, 3}), R"({"r":1,"g":2,"b":3})");
    // The empty `name` is written as null and not left out, unlike an untouched member of a patch.
    // `seq` stands as a bare string, without an object around it.
    EXPECT_EQ(json::to_text(sample_clip()),
              R"({"id":"c1","seq":"a0","name":null,"start":1.0,"duration":0.25,"count":3,"enabled":true,)"
              R"("sound":{"kind":"Sticks"},"status":{"kind":"Error","error":"bad \"file\"\n"},"tags":["x","y"],)"
              R"("color":{"r":255,"g":128,"b":0}})");
    // A record without fields is still an object, while `VoidUpdate` is written as null.
    EXPECT_EQ(json::to_text(example::WizardDialog{}), "{}");
    EXPECT_EQ(json::to_text(example::VoidUpdate{}), "null");
}

TEST(WriteValue, ObjectsListTheirKeysInByteOrder) {
    EXPECT_EQ(json::to_text(json::to_value(example::RgbColor{1, 2, 3})), R"({"b":3,"g":2,"r":1})");
    // The tag stands among the keys by name.
    example::MediaStatus error;
    error.value = example::MediaStatus::Error{"x"};
    EXPECT_EQ(json::to_text(error), R"({"kind":"Error","error":"x"})");
    // Written directly, the tag leads. Through a Value it is a key like the others, so `error`
    // sorts before `kind`.
    EXPECT_EQ(json::to_text(json::to_value(error)), R"({"error":"x","kind":"Error"})");
    example::ClipPatch patch;
    // Assigning an empty optional marks the name as cleared, which is written as null. It does not
    // mean untouched.
    patch.name = std::optional<std::string>{};
    patch.start = 2;
    // The tag leads here only because `_` (0x5F) sorts before the lower-case letters.
    EXPECT_EQ(json::to_text(json::to_value(patch)), R"({"__patch_kind":"Clip","name":null,"start":2.0})");
}

// The ids are chosen so that byte order differs from both insertion order and alphabetical order,
// and so that one id, `a`, is the prefix of another.
TEST(WriteText, MapsAreSortedByIdSoEqualMapsGiveEqualText) {
    example::Take a;
    a.id = "t";
    for (const char* id : {"b", "a", "ab", "B", "1", "_"}) {
        example::Clip c;
        c.id = id;
        a.clips.insert(id, c);
    }
    example::Take b = a;
    // Erasing and inserting again changes only the history of the map. Equality must ignore that,
    // and the text must not show it.
    b.clips.erase("b");
    example::Clip c;
    c.id = "b";
    b.clips.insert("b", c);  // the same map in another insertion order
    ASSERT_EQ(a, b);
    const std::string text = json::to_text(a);
    EXPECT_EQ(text, json::to_text(b));
    // The search includes `:{"id"` so that it finds the map key and not the clip's own id, which
    // is the same string but is followed by a comma.
    const auto pos = [&](const char* key) { return text.find(std::string("\"") + key + "\":{\"id\""); };
    EXPECT_LT(pos("1"), pos("B"));
    EXPECT_LT(pos("B"), pos("_"));
    EXPECT_LT(pos("_"), pos("a"));
    EXPECT_LT(pos("a"), pos("ab"));
    EXPECT_LT(pos("ab"), pos("b"));
    EXPECT_EQ(json::to_text(json::to_value(a)), json::to_text(json::to_value(b)));
}

TEST(WriteText, FloatsShortestWithAPointNonFiniteAsNull) {
    // The values sit on both sides of the switch to an exponent: 1e15 is written out in full and
    // 1e16 is not, 0.00001 stays plain and 1e-7 does not. JSON has no NaN or infinity, hence the
    // nulls.
    const std::vector<double> values = {1.0,   0.5,   -0.0,   1e16, 1.5e16, 1e15, 1e-7, 0.00001,
                                        0.1,   123456.789, 5e-324, std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    EXPECT_EQ(json::to_text(values),
              "[1.0,0.5,-0.0,1e16,1.5e16,1000000000000000.0,1e-7,0.00001,0.1,123456.789,5e-324,null,null,null]");
    // The shortest digits are found for a float as such. Widened to double first, 0.1F would come
    // out as 0.10000000149011612.
    EXPECT_EQ(json::to_text(std::vector<float>{0.1F, 3.0F}), "[0.1,3.0]");
    // A detour through a Value must change neither the digits nor the nulls.
    EXPECT_EQ(json::to_text(json::to_value(values)), json::to_text(values));
}

TEST(WriteText, StringsEscapeOnlyQuotesBackslashesAndControls) {
    EXPECT_EQ(json::to_text(std::string("a\"b\\c\n\x01/\xc3\xa9\x7f")), "\"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\x7f\"");
}

// Text from the system (a file name, say) need not be UTF-8; the reader refuses such
// text, so the writers put a replacement character in place of each ill-formed part.
TEST(WriteText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Row {
        std::string input;
        std::string written;
    };
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string fffd = "\xef\xbf\xbd";
    // The number of replacements depends on how far a sequence was valid. `e2 82` is a correct
    // start cut short, so the two bytes give one replacement. In `ed a0 80` the second byte can
    // never follow the first, so each of the three bytes gives its own. The well-formed bytes
    // around them, such as the quote or the `x`, must not be swallowed.
    const Row rows[] = {
        {"caf\xe9", "\"caf" + fffd + "\""},                          // Latin-1
        {"\xff\xfe", "\"" + fffd + fffd + "\""},                     // never in UTF-8
        {"\xc0\xaf/", "\"" + fffd + fffd + "/\""},                   // overlong
        {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},          // a surrogate
        {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
        {"a\xe2\x82", "\"a" + fffd + "\""},                          // cut short at the end
        {"\xe2\x82\"", "\"" + fffd + "\\\"\""},                     // cut short before a quote
        {"\xf0\x9f\x98x", "\"" + fffd + "x\""},
        {"\x80\xe2\x82\xac\xc3\xa9\xf0\x9f\x98\x80", "\"" + fffd + "\xe2\x82\xac\xc3\xa9\xf0\x9f\x98\x80\""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.written);
        // The replacement has to be the same whether the string is written directly, through a
        // Value or as a path.
        EXPECT_EQ(json::to_text(r.input), r.written);
        EXPECT_EQ(json::to_text(json::to_value(r.input)), r.written);
        EXPECT_EQ(json::to_text(std::filesystem::path(r.input)), r.written);
        // The written text must be accepted by the reader, though it gives back the replaced
        // characters and not the original bytes.
        auto back = json::from_text<std::string>(r.written);
        ASSERT_TRUE(back.has_value()) << back.error().message();
    }
    // Map keys and whole records too: the document stays readable.
    example::Take take;
    take.id = "t\xff";
    // The clip is left at its defaults, since only the map key matters here. The entry is found
    // again under the replaced key.
    take.clips.insert("c\xe9", example::Clip{});
    auto back = json::from_text<example::Take>(json::to_text(take));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->id, "t" + fffd);
    EXPECT_TRUE(back->clips.contains("c" + fffd));
}

TEST(WriteText, EveryEncoding) {
    example::BlockNode heading;
    heading.value = example::HeadingNode{2, "x"};
    EXPECT_EQ(json::to_text(heading), R"({"type":"heading","level":2,"content":"x"})");
    // Sorting puts `type` last here, so a reader of Values cannot count on the tag coming first.
    EXPECT_EQ(json::to_text(json::to_value(heading)), R"({"content":"x","level":2,"type":"heading"})");

    example::Command update;
    update.value = example::Command::SettingsUpdate{{1, 2, 3}};
    EXPECT_EQ(json::to_text(update), R"({"kind":"settings.update","settings":{"r":1,"g":2,"b":3}})");
    example::Command refresh;
    // An alternative without members leaves an object that holds only its tag.
    refresh.value = example::Command::PermissionsRefresh{};
    EXPECT_EQ(json::to_text(refresh), R"({"kind":"request.app.permissions.refresh"})");

    // In this encoding the name of the alternative is the key rather than a member. One without
    // data is a bare string, a single value stands directly under the name, named members form an
    // object and unnamed ones an array. A default message is `Stop`.
    example::PlayerMessage m;
    EXPECT_EQ(json::to_text(m), R"("Stop")");
    m.value = std::string("f");
    EXPECT_EQ(json::to_text(m), R"({"Load":"f"})");
    m.value = example::PlayerMessage::Seek{1.5};
    EXPECT_EQ(json::to_text(m), R"({"Seek":{"time":1.5}})");
    m.value = example::PlayerMessage::Resize{1, 2};
    EXPECT_EQ(json::to_text(m), R"({"Resize":[1,2]})");
    EXPECT_EQ(json::to_text(json::to_value(m)), R"({"Resize":[1,2]})");
    EXPECT_EQ(json::to_text(example::SizingMode::Contain), R"("contain")");
    EXPECT_EQ(json::to_text(example::LSeq{"a"}), R"("a")");
    // The colour is padded to six digits, so the leading zero of 0x0a0b0c is kept.
    EXPECT_EQ(json::to_text(example::HexColor{0x0a0b0c}), R"("#0a0b0c")");
}

// A patch member has three states: untouched (no key), cleared (null) and set (the value). The
// steps below take `name` through all three, while the tag is written even when nothing else is.
TEST(WritePatch, UntouchedMembersAreLeftOutClearedOnesAreNull) {
    example::ClipPatch p;
    EXPECT_EQ(json::to_text(p), R"({"__patch_kind":"Clip"})");
    p.name = std::optional<std::string>{};
    // A list insertion is a pair of index and item, written as a two-element array: `[3,"x"]`.
    p.tags_linsert = std::vector<std::pair<std::uint32_t, std::string>>{{3, "x"}};
    EXPECT_EQ(json::to_text(p), R"({"__patch_kind":"Clip","name":null,"tags_linsert":[[3,"x"]]})");
    p.name = std::optional<std::string>{"n"};
    EXPECT_EQ(json::to_text(p), R"({"__patch_kind":"Clip","name":"n","tags_linsert":[[3,"x"]]})");
}

TEST(WritePatch, EmptyEditsAreLeftOutBoxedPatchesStandBesideTheTag) {
    example::ScenePatch p;
    // On its own this patch has no tag, so without edits it is an empty object. The tag below
    // comes from `PatchKind`.
    EXPECT_EQ(json::to_text(p), "{}");
    EXPECT_EQ(json::to_text(json::to_value(p)), "{}");
    p.takes_mremove = {"t1"};
    p.seq = example::LSeq{"a"};
    EXPECT_EQ(json::to_text(p), R"({"seq":"a","takes_mremove":["t1"]})");
    // The debug text, unlike the JSON, shows the members that were left out, as None or as empty
    // containers.
    EXPECT_EQ(json::debug_text(p), R"(ScenePatch { color: None, seq: Some(LSeq("a")), takes_mremove: ["t1"], takes_minsert: {} })");
    example::PatchKind kind;
    kind.value = quenda::json::Boxed<example::ScenePatch>(p);
    // The patch's members are merged into the tagged object instead of being nested under a key,
    // and the box leaves no trace in the text.
    EXPECT_EQ(json::to_text(kind), R"({"__patch_kind":"Scene","seq":"a","takes_mremove":["t1"]})");
    EXPECT_EQ(json::to_text(json::to_value(kind)), R"({"__patch_kind":"Scene","seq":"a","takes_mremove":["t1"]})");
    EXPECT_EQ(json::debug_text(kind),
              R"(Scene(ScenePatch { color: None, seq: Some(LSeq("a")), takes_mremove: ["t1"], takes_minsert: {} }))");
    auto back = json::from_text<example::PatchKind>(json::to_text(kind));
    ASSERT_TRUE(back.has_value());
    // The patch read back sits in a box of its own, so equality has to compare the contents.
    EXPECT_EQ(*back, kind);
}

TEST(WritePolymorphic, TheTagComesFirstAndNamesTheType) {
    // Ties the name to the type within the family. It has to run before the read below, which has
    // only the tag to tell it which type to build.
    json::register_type<example::ArgsFamily, example::ThumbnailArgs>("ThumbnailArgs");
    const example::TaskArgs args = example::ThumbnailArgs{"a", 3};
    EXPECT_EQ(args.type_name(), "ThumbnailArgs");
    ASSERT_NE(args.get_if<example::ThumbnailArgs>(), nullptr);
    EXPECT_EQ(json::to_text(args), R"({"type":"ThumbnailArgs","path":"a","width":3})");
    EXPECT_EQ(json::to_text(json::to_value(args)), R"({"path":"a","type":"ThumbnailArgs","width":3})");
    // With no value held there is no type to name, so null is written without a tag.
    EXPECT_EQ(json::to_text(example::TaskArgs{}), "null");
    auto back = json::from_text<example::TaskArgs>(json::to_text(args));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, args);
    // Same type but width 4 instead of 3: equality looks at the contents and not only at the type.
    EXPECT_NE(*back, example::TaskArgs(example::ThumbnailArgs{"a", 4}));
}

// A writer never produces what its reader refuses: NaN and infinities come back as NaN.
TEST(RoundTrip, EveryRouteGivesBackWhatWasWritten) {
    example::Take take;
    take.id = "t";
    take.clips.insert("c1", sample_clip());
    example::Clip odd = sample_clip();
    odd.id = "c2";
    odd.start = std::numeric_limits<double>::infinity();
    odd.status.value = example::MediaStatus::Recovering{std::numeric_limits<double>::quiet_NaN()};
    // An empty string is not the same as no name and has to come back as `""`, not as null.
    odd.name = "";
    odd.sound = std::nullopt;
    odd.color = std::nullopt;
    take.clips.insert("c2", odd);
    take.inserts = {{0, "a"}, {7, "b"}};

    const std::string text = json::to_text(take);
    for (auto route : {Route::Text, Route::Value, Route::Content}) {
        auto back = example::read_via<example::Take>(route, text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        const auto& c2 = back->clips.at("c2");
        // Infinity was written as null and null is read as NaN, so the sign and the infinity are
        // lost. The text is stable all the same, because NaN is written as null again.
        EXPECT_TRUE(std::isnan(c2.start));
        EXPECT_TRUE(std::isnan(std::get<example::MediaStatus::Recovering>(c2.status.value).progress));
        // NaN is unequal to itself, so compare the rest through the text.
        EXPECT_EQ(json::to_text(*back), text);
        // This clip holds only finite numbers, so it can be compared directly, which also covers
        // what the text alone might hide.
        EXPECT_EQ(back->clips.at("c1"), take.clips.at("c1"));
    }
    // This goes through a Value without any text in between. The Value's sorted keys do not
    // matter, since the record is written in declaration order again.
    auto from_value = json::from_value<example::Take>(json::to_value(take));
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(json::to_text(*from_value), text);
}

TEST(RoundTrip, PatchesComeBackEqual) {
    example::ClipPatch p;
    // The cleared name must come back as cleared, not as untouched, and the members missing from
    // the text must stay untouched.
    p.name = std::optional<std::string>{};
    p.tags = std::vector<std::string>{"a"};
    for (auto route : {Route::Text, Route::Value, Route::Content}) {
        auto back = example::read_via<example::ClipPatch>(route, json::to_text(p));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, p);
    }
}

}  // namespace

namespace {
namespace pretty_case {
namespace json = quenda::json;
// `text` stands before `empty` and, in `Outer`, `z` before `a`, so declaration order and sorted
// order give visibly different texts.
struct Inner {
    std::string text;
    std::vector<int> empty;
    bool operator==(const Inner&) const = default;
};
struct Outer {
    double z = 0.0;
    json::Shared<Inner> a;
    std::vector<json::Shared<Inner>> list;
    bool operator==(const Outer&) const = default;
};
}  // namespace pretty_case

}  // namespace

// A specialization has to be declared in a namespace that encloses its template, so the unnamed
// namespace is closed before it and opened again after it. It must also come before the first use
// of the type by the library, which is in the test below.
template <>
struct quenda::json::Describe<pretty_case::Inner> {
    static constexpr auto desc = record<pretty_case::Inner>("Inner", field<&pretty_case::Inner::text>("text"),
                                                            field<&pretty_case::Inner::empty>("empty"));
};
template <>
struct quenda::json::Describe<pretty_case::Outer> {
    // The strings are the keys that appear in the text, and they are given separately from the
    // member names.
    static constexpr auto desc =
        record<pretty_case::Outer>("Outer", field<&pretty_case::Outer::z>("z"), field<&pretty_case::Outer::a>("a"),
                                   field<&pretty_case::Outer::list>("list"));
};

namespace {

TEST(WritePrettyText, TypedValuesKeepDeclarationOrderAndWriteSharedValuesInPlace) {
    pretty_case::Outer o;
    o.z = std::numeric_limits<double>::infinity();
    // The string holds braces, brackets, a comma, a colon, a backslash and a quote. None of them
    // may cause a line break or an indent, and the last two are escaped.
    o.a = pretty_case::Inner{"a: {b}, [c]\\\"", {}};
    const auto text = json::to_pretty_text(o);
    EXPECT_EQ(text,
              "{\n  \"z\": null,\n  \"a\": {\n    \"text\": \"a: {b}, [c]\\\\\\\"\",\n    \"empty\": []\n  },\n"
              "  \"list\": []\n}");
    // The same layout as the pretty text of the (sorted) Value of an equal document.
    EXPECT_EQ(json::to_pretty_text(*json::parse(text)),
              "{\n  \"a\": {\n    \"empty\": [],\n    \"text\": \"a: {b}, [c]\\\\\\\"\"\n  },\n  \"list\": [],\n"
              "  \"z\": null\n}");
}

}  // namespace

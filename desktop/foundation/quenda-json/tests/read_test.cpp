// Typed reading by the three routes: text (document order, positions), a parsed Value
// (keys sorted and unique) and buffered Content (document order with repeats, integer
// tags). Each row gives the text outcome and, where they differ, the other two.

#include "example_model.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using example::Case;
using example::check_cases;
using example::outcome;
using example::Route;
using example::without_position;

// Columns count from 1 and mark where reading stood when the error arose: a bad scalar at its last
// character, a repeated key at its closing quote, a missing field at the closing brace. In
// `{"r":1,"r":2,"g":2,"b":3}` the second `"r"` fills columns 8 to 10, so the duplicate is reported
// at 10.
TEST(ReadRecord, ObjectFormKeysUnknownRepeatedAndMissing) {
    // Where a row has one outcome after the text one, it is for the Value route. Buffered content
    // still holds both entries of a repeated key, so it fails as the text does. A Value has
    // dropped the earlier entry before the record is read, so an early `"r":"x"` goes unnoticed
    // there, while a bad last entry is the one that fails.
    check_cases<example::RgbColor>({
        {R"({"r":1,"g":2,"b":3})", "ok RgbColor { r: 1, g: 2, b: 3 }"},
        // Any order; keys that name no field are skipped whatever they hold.
        {R"({"b":3,"x":{"y":[1,"z",null,{}]},"g":2,"r":1,"x":true})", "ok RgbColor { r: 1, g: 2, b: 3 }"},
        {R"({"R":1,"r":1,"g":2,"b":3})", "ok RgbColor { r: 1, g: 2, b: 3 }"},
        // Missing fields: the first in declaration order, after the last entry.
        {R"({})", "missing field `r` at line 1 column 2"},
        {R"({"r":1})", "missing field `g` at line 1 column 7"},
        {R"({"b":1,"R":2})", "missing field `r` at line 1 column 13"},
        // A repeated key where the reader sees keys one by one; a Value keeps the last.
        {R"({"r":1,"r":2,"g":2,"b":3})", "duplicate field `r` at line 1 column 10",
         "ok RgbColor { r: 2, g: 2, b: 3 }"},
        {R"({"r":1,"g":2,"b":3,"r":"not even an integer"})", "duplicate field `r` at line 1 column 22",
         "invalid type: string \"not even an integer\", expected i32"},
        // The first problem in document order wins over a later duplicate or a missing field.
        {R"({"r":"x","r":1,"g":2,"b":3})", "invalid type: string \"x\", expected i32 at line 1 column 8",
         "ok RgbColor { r: 1, g: 2, b: 3 }"},
        {R"({"g":true})", "invalid type: boolean `true`, expected i32 at line 1 column 9"},
    });
}

// Elements fill the fields by position. A short array gives the same count error on all routes,
// placed at the closing bracket in text. A long one splits them: text stops at the first surplus
// element, while a Value and Content already hold the whole array and can state its full length,
// each in its own wording.
TEST(ReadRecord, ArrayFormCountsElements) {
    // In `[1,2,3,4]` the fourth element stands at column 8, which is where the text route reports
    // trailing characters. The other two routes report length 4. With the object and the string
    // appended instead, the text error stays at column 8 while the others count 5.
    check_cases<example::RgbColor>({
        {"[1,2,3]", "ok RgbColor { r: 1, g: 2, b: 3 }"},
        {"[]", "invalid length 0, expected struct RgbColor with 3 elements at line 1 column 2"},
        {"[1,2]", "invalid length 2, expected struct RgbColor with 3 elements at line 1 column 5"},
        {"[1,2,3,4]", "trailing characters at line 1 column 8", "invalid length 4, expected fewer elements in array",
         "invalid length 4, expected 3 elements in sequence"},
        // Surplus elements are counted, never read.
        {R"([1,2,3,{"x":[]},"y"])", "trailing characters at line 1 column 8",
         "invalid length 5, expected fewer elements in array", "invalid length 5, expected 3 elements in sequence"},
        // A bad element is reported before the count.
        {R"([1,"2"])", "invalid type: string \"2\", expected i32 at line 1 column 6"},
    });
    check_cases<example::Flag>({
        {"[true]", "ok Flag { value: true }"},
        {"[]", "invalid length 0, expected struct Flag with 1 element at line 1 column 2"},
        {"[true,false]", "trailing characters at line 1 column 7", "invalid length 2, expected fewer elements in array",
         "invalid length 2, expected 1 element in sequence"},
        {R"({"value":1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
        {R"({"value":null})", "invalid type: null, expected a boolean at line 1 column 13"},
        {R"({"value":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 15"},
    });
}

// A value that is neither an object nor an array fails with the record's own name as what was
// expected. The found value is quoted as it was understood, not as a copy of the input, so its
// spelling follows the rules pinned in the float and string error-form test below.
TEST(ReadRecord, OtherKindsNameTheRecord) {
    check_cases<example::RgbColor>({
        {"5", "invalid type: integer `5`, expected struct RgbColor at line 1 column 1"},
        {"-5", "invalid type: integer `-5`, expected struct RgbColor at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected struct RgbColor at line 1 column 3"},
        {"1e16", "invalid type: floating point `1e16`, expected struct RgbColor at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct RgbColor at line 1 column 4"},
        {"null", "invalid type: null, expected struct RgbColor at line 1 column 4"},
        {R"("x")", "invalid type: string \"x\", expected struct RgbColor at line 1 column 3"},
    });
}

// A record without fields and a unit struct are different things. The record accepts an object
// with whatever keys, or an empty array, and refuses null. The unit struct accepts null.
TEST(ReadRecord, RecordsWithoutFieldsAndUnitStructs) {
    check_cases<example::WizardDialog>({
        {"{}", "ok WizardDialog"},
        {R"({"a":1,"b":[{}]})", "ok WizardDialog"},
        {"[]", "ok WizardDialog"},
        {"[1]", "trailing characters at line 1 column 2", "invalid length 1, expected fewer elements in array",
         "invalid length 1, expected 0 elements in sequence"},
        {"null", "invalid type: null, expected struct WizardDialog at line 1 column 4"},
    });
    // Buffered content alone lets an empty map pass for a unit struct. Tagged values depend on
    // this: once the tag of `{"kind":"Void"}` is taken out, what remains is an empty map, and it
    // has to read as the unit struct in the polymorphic rows further down.
    check_cases<example::VoidUpdate>({
        {"null", "ok VoidUpdate"},
        {"{}", "invalid type: map, expected unit struct VoidUpdate at line 1 column 1",
         "invalid type: map, expected unit struct VoidUpdate", "ok VoidUpdate"},
        {"5", "invalid type: integer `5`, expected unit struct VoidUpdate at line 1 column 1"},
    });
}

// Two errors must stay apart. An integer outside the range of the target is an invalid value,
// while a number that is not an integer is an invalid type. A fraction or an exponent makes a
// float even when the amount is whole, so `1.0` and `3.0` are refused, and `-0` counts as the
// float -0.0 because an integer cannot keep the sign.
TEST(ReadScalars, IntegerRangesPerWidth) {
    // 4294967295 is the largest value 32 unsigned bits hold. One more is still read as an integer
    // and then fails the range check at its tenth and last digit, column 10.
    check_cases<std::uint32_t>({
        {"0", "ok 0"},
        {"4294967295", "ok 4294967295"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
        {"1e20", "invalid type: floating point `1e20`, expected u32 at line 1 column 4"},
        {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
        {R"("5")", "invalid type: string \"5\", expected u32 at line 1 column 3"},
        {"null", "invalid type: null, expected u32 at line 1 column 4"},
    });
    // The limits are not symmetric: -2147483648 fits while 2147483648 does not. The sign takes a
    // column too, so the value one below the minimum fails at column 11 instead of 10.
    check_cases<std::int32_t>({
        {"-2147483648", "ok -2147483648"},
        {"2147483647", "ok 2147483647"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {"3.0", "invalid type: floating point `3.0`, expected i32 at line 1 column 3"},
    });
    // For the 64-bit types, running over the limit changes the kind of error. 18446744073709551616
    // no longer fits the widest integer, becomes the float 1.8446744073709552e19, and so fails as
    // an invalid type, not as an invalid value.
    check_cases<std::uint64_t>({
        {"18446744073709551615", "ok 18446744073709551615"},
        // Past the unsigned range a number is a float.
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
    });
    // The negative side behaves the same way: one below the 64-bit minimum is already a float when
    // the target type sees it, rounded to the nearest double in the message.
    check_cases<std::int64_t>({
        {"-9223372036854775808", "ok -9223372036854775808"},
        {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
    });
    check_cases<std::uint8_t>({{"255", "ok 255"}, {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"}});
    // The pointer-sized integer is a type of its own, so that its errors say `usize` and not the
    // name of a fixed-width type.
    check_cases<quenda::json::Usize>({{"-1", "invalid value: integer `-1`, expected usize at line 1 column 2"}});
}

// Nothing is converted between kinds except that integers are accepted for floats. A quoted number
// is not a number, 1 is not a boolean and 7 is not a string.
TEST(ReadScalars, FloatsBooleansAndStrings) {
    // The two ends of the exponent range are treated differently. `1e-400` is too small for a
    // double and quietly becomes 0.0, while `1e400` is refused. That refusal comes while the text
    // itself is being parsed, before a Value or Content exists, so all three routes give it with a
    // position, and the row has to spell out all three outcomes.
    check_cases<double>({
        {"3", "ok 3.0"},
        {"-2", "ok -2.0"},
        {"0.1", "ok 0.1"},
        {"1e-400", "ok 0.0"},
        {"5e-324", "ok 5e-324"},
        {"123456789012345678901234567890", "ok 1.2345678901234568e29"},
        {"1e400", "number out of range at line 1 column 5", "number out of range at line 1 column 5",
         "number out of range at line 1 column 5"},
        // Writers put null for a non-finite float, so a float reads null as NaN.
        {"null", "ok NaN"},
        {R"("3")", "invalid type: string \"3\", expected f64 at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected f64 at line 1 column 4"},
        {"[]", "invalid type: sequence, expected f64 at line 1 column 1"},
    });
    // A float prints at its own precision. Widened to double, the value nearest to 0.1 would show
    // as 0.10000000149011612, so this row would reveal a detour through the wider type.
    check_cases<float>({{"0.1", "ok 0.1"}, {"{}", "invalid type: map, expected f32 at line 1 column 1"}});
    check_cases<bool>({
        {"false", "ok false"},
        {"1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {R"("true")", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
    });
    check_cases<std::string>({
        {R"("")", "ok \"\""},
        {R"("a\u00e9\ud83d\ude00\/")", "ok \"aé😀/\""},
        {"7", "invalid type: integer `7`, expected a string at line 1 column 1"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
    });
    // This type stands in JSON as a bare string. Wrapping it in an array or in an object keyed by
    // "0" is refused, and the error speaks of a string, not of the type's name.
    check_cases<example::LSeq>({
        {R"("a")", "ok LSeq(\"a\")"},
        {R"(["a"])", "invalid type: sequence, expected a string at line 1 column 1"},
        {R"({"0":"a"})", "invalid type: map, expected a string at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
    });
}

// The messages quote the found value in a fixed notation that does not depend on how the input
// spelled it. Reading into an unsigned integer is just a way to provoke the message, since floats
// and strings are both the wrong kind for it.
TEST(ReadScalars, FoundFloatsAndStringsAreWrittenInTheirErrorForm) {
    check_cases<std::uint32_t>({
        {"1e15", "invalid type: floating point `1000000000000000.0`, expected u32 at line 1 column 4"},
        {"1.5e16", "invalid type: floating point `1.5e16`, expected u32 at line 1 column 6"},
        {"0.00001", "invalid type: floating point `0.00001`, expected u32 at line 1 column 7"},
        {"0.000001", "invalid type: floating point `1e-6`, expected u32 at line 1 column 8"},
        {"1.234e-7", "invalid type: floating point `1.234e-7`, expected u32 at line 1 column 8"},
        {"-12.34", "invalid type: floating point `-12.34`, expected u32 at line 1 column 6"},
        {"100.0", "invalid type: floating point `100.0`, expected u32 at line 1 column 5"},
        {R"("q\"b\\s\tt\nn\rr\u0000z\u0001'")",
         R"(invalid type: string "q\"b\\s\tt\nn\rr\0z\u{1}'", expected u32 at line 1 column 32)"},
        {"\"e\xcc\x81\"", R"(invalid type: string "e\u{301}", expected u32 at line 1 column 5)"},
    });
}

// A missing key and a null both give None, but an empty string or an empty list is a real value.
// Code that treats "empty" as "absent" would fail here.
TEST(ReadOptional, NullAndAbsenceGiveNoneAnEmptyStringDoesNot) {
    // Here `collapse` is the optional field. Leaving it out, giving null and giving true yield
    // None, None and Some(true), while the required fields beside it are present in each row.
    check_cases<example::Command>({
        {R"({"kind":"project.timeline.clip_right_trim","range":"r","selection":["a"]})",
         "ok ProjectTimelineClipRightTrim { range: \"r\", selection: [\"a\"], collapse: None }"},
        {R"({"kind":"project.timeline.clip_right_trim","range":"r","selection":[],"collapse":null})",
         "ok ProjectTimelineClipRightTrim { range: \"r\", selection: [], collapse: None }"},
        {R"({"kind":"project.timeline.clip_right_trim","range":"r","selection":[],"collapse":true})",
         "ok ProjectTimelineClipRightTrim { range: \"r\", selection: [], collapse: Some(true) }"},
    });
    // An error inside an optional names the inner type, "a string", and does not mention that null
    // would have been accepted too.
    check_cases<std::optional<std::string>>({
        {"null", "ok None"},
        {R"("")", "ok Some(\"\")"},
        {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
    });
    // A plain double reads null as NaN, but inside an optional the null is taken first and means
    // None. The order matters: asking the inner type first would give Some(NaN).
    check_cases<std::optional<double>>({{"3", "ok Some(3.0)"}, {"null", "ok None"}});
    check_cases<std::optional<example::CountdownSound>>({{"null", "ok None"}, {R"({"kind":"Beep"})", "ok Some(Beep)"}});
}

// Patch members carry up to three states: None means the key was not given, Some(None) that it was
// cleared, and Some(Some(x)) that it was set. Merging the first two would turn "leave alone" into
// "erase" or the reverse.
TEST(ReadPatch, UntouchedClearedAndSet) {
    // What null does depends on the member: it clears `name`, sets `start` to NaN and leaves
    // `tags` untouched. This `start` differs from an ordinary optional double, which reads null as
    // None. The `__patch_kind` key is accepted beside the members and leaves no trace in the
    // result.
    check_cases<example::ClipPatch>({
        {"{}", "ok ClipPatch { name: None, start: None, tags: None, tags_linsert: None }"},
        {R"({"__patch_kind":"Clip","name":null})", "ok ClipPatch { name: Some(None), start: None, tags: None, tags_linsert: None }"},
        {R"({"name":""})", "ok ClipPatch { name: Some(Some(\"\")), start: None, tags: None, tags_linsert: None }"},
        // A plain float member given null is set to NaN, so a NaN set in a patch survives.
        {R"({"start":null})", "ok ClipPatch { name: None, start: Some(NaN), tags: None, tags_linsert: None }"},
        // Null leaves a plain member untouched (the writers never write it).
        {R"({"tags":null})", "ok ClipPatch { name: None, start: None, tags: None, tags_linsert: None }"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18",
         "ok ClipPatch { name: Some(Some(\"b\")), start: None, tags: None, tags_linsert: None }"},
        // The array form may stop early: the rest is untouched.
        {"[]", "ok ClipPatch { name: None, start: None, tags: None, tags_linsert: None }"},
        {"[null]", "ok ClipPatch { name: Some(None), start: None, tags: None, tags_linsert: None }"},
        {R"(["a",1.5,["t"],[[0,"x"]]])",
         "ok ClipPatch { name: Some(Some(\"a\")), start: Some(1.5), tags: Some([\"t\"]), tags_linsert: Some([(0, \"x\")]) }"},
        {R"([null,1,[],[],5])", "trailing characters at line 1 column 15", "invalid length 5, expected fewer elements in array",
         "invalid length 5, expected 4 elements in sequence"},
    });
}

// The edit members, `takes_mremove` and `takes_minsert`, have no "untouched" state. Absent means
// an empty list or map, and null is an error, unlike for `color` and `seq` in the same patch.
TEST(ReadPatch, PlainMembersTakeNullAsUntouchedEditsDefaultToEmpty) {
    // The value set by a patch is read whole: `{"color":{"r":1}}` does not mean "change r" but
    // fails for the missing `g`, at the brace that closes the inner object, column 16. In the
    // array form null holds the place of `color` so that "a" lands on `seq`, and the two edits
    // left off the end become empty.
    check_cases<example::ScenePatch>({
        {R"({})", "ok ScenePatch { color: None, seq: None, takes_mremove: [], takes_minsert: {} }"},
        {R"({"color":null,"seq":null})", "ok ScenePatch { color: None, seq: None, takes_mremove: [], takes_minsert: {} }"},
        {R"({"seq":"a","takes_mremove":["t"],"takes_minsert":{"t2":2}})",
         "ok ScenePatch { color: None, seq: Some(LSeq(\"a\")), takes_mremove: [\"t\"], takes_minsert: {\"t2\": 2} }"},
        {R"({"takes_mremove":null})", "invalid type: null, expected a sequence at line 1 column 21"},
        {R"({"color":{"r":1}})", "missing field `g` at line 1 column 16"},
        {R"([null,"a"])", "ok ScenePatch { color: None, seq: Some(LSeq(\"a\")), takes_mremove: [], takes_minsert: {} }"},
    });
}

// The chosen record's fields lie in the same object as the tag, with no nested body. The tag may
// come before or after them, and in the array form it is the first element with the fields
// following in order.
TEST(ReadPatch, BoxedRecordsStandBesideTheTag) {
    // The tag key is `__patch_kind`, so an object with `kind` counts as having no tag at all, and
    // the error names the key that was looked for.
    check_cases<example::PatchKind>({
        {R"({"__patch_kind":"Scene","seq":"b"})",
         "ok Scene(ScenePatch { color: None, seq: Some(LSeq(\"b\")), takes_mremove: [], takes_minsert: {} })"},
        {R"({"seq":"b","__patch_kind":"Scene"})",
         "ok Scene(ScenePatch { color: None, seq: Some(LSeq(\"b\")), takes_mremove: [], takes_minsert: {} })"},
        {R"({"__patch_kind":"Color","r":1,"g":2,"b":3})", "ok Color(RgbColor { r: 1, g: 2, b: 3 })"},
        {R"(["Color",1,2,3])", "ok Color(RgbColor { r: 1, g: 2, b: 3 })"},
        {R"({"__patch_kind":"Color","r":1})", "missing field `g` at line 1 column 30"},
        {R"({"kind":"Scene"})", "missing field `__patch_kind` at line 1 column 16"},
    });
}

// Reading stops at the first element that fails, and its error passes through with its own
// position, as at the third element of the mixed list, column 8.
TEST(ReadCollections, ListsMapsAndPairs) {
    check_cases<std::vector<std::uint32_t>>({
        {"[]", "ok []"},
        {"[1,2,3]", "ok [1, 2, 3]"},
        {R"([1,2,"x",4])", "invalid type: string \"x\", expected u32 at line 1 column 8"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
    });
    using Map = quenda::base::IdMap<std::string, std::int32_t>;
    // A repeated key is no error in a map, unlike in a record. In `{"b":1,"a":2,"b":3}` the later
    // 3 replaces the value of `b` but keeps its first place, giving b, a. The Value route has
    // sorted its keys already and gives a, b.
    check_cases<Map>({
        {"{}", "ok {}"},
        // Of repeated ids the last wins, on every route; text and content keep document order.
        {R"({"b":1,"a":2,"b":3})", "ok {\"b\": 3, \"a\": 2}", "ok {\"a\": 2, \"b\": 3}"},
        {R"({"":1})", "ok {\"\": 1}"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
        {R"({"a":"x"})", "invalid type: string \"x\", expected i32 at line 1 column 8"},
    });
    using Pair = std::pair<std::uint32_t, std::string>;
    // A pair is read strictly as an array of two. An object with the keys "0" and "1" is refused,
    // and the count errors follow the array form of records. In `[-1,5]` both elements are wrong,
    // and the index is the one reported.
    check_cases<Pair>({
        {R"([3,"x"])", "ok (3, \"x\")"},
        {"[]", "invalid length 0, expected a tuple of size 2 at line 1 column 2"},
        {"[3]", "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
        {R"([3,"x",null])", "trailing characters at line 1 column 8", "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence"},
        // The index is read first, whatever the value holds.
        {"[-1,5]", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
        {R"({"0":3,"1":"x"})", "invalid type: map, expected a tuple of size 2 at line 1 column 1"},
    });
    // The position belongs to the failing element, not to the list: the number begins at column 4
    // and its last digit is at column 13.
    check_cases<std::vector<std::uint32_t>>({{"[0,4294967296]", "invalid value: integer `4294967296`, expected u32 at line 1 column 13"}});
}

// This guards against size limits and lost elements on each route. The last element is checked as
// well as the count, so that a list of the right length with wrong contents at its end is noticed.
TEST(ReadCollections, LargeCollectionsAreReadWhole) {
    std::string text = "[";
    // The comma goes in front of each element but the first, giving `["0","1",...,"99999"]` with
    // no trailing comma.
    for (int i = 0; i < 100000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    text += "]";
    for (auto route : {Route::Text, Route::Value, Route::Content}) {
        auto r = example::read_via<std::vector<std::string>>(route, text);
        // These must be ASSERT and not EXPECT: the lines below look into the result, which holds
        // no list if the read failed. A failure ends the whole test, so later routes are not
        // tried.
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), 100000u);
        EXPECT_EQ(r->back(), "99999");
    }
}

// The tag can stand at any place in the object, so a missing tag is known only at the closing
// brace. Key and variant names match by exact case. A unit variant ignores other fields, as in
// `{"kind":"Ready","progress":0.5}`.
TEST(ReadInternallyTagged, TagAnywhereRepeatedMissingAndUnknown) {
    // A nullptr marks a Value outcome that does not differ from the text one, so that the Content
    // outcome after it can be given. In buffered content a non-negative integer tag is a position
    // in declaration order: 1 is Ready, and 4 is past the last of the four. -1 is refused as a
    // type on each route, not as a position out of range.
    check_cases<example::MediaStatus>({
        {R"({"kind":"Ready"})", "ok Ready"},
        {R"({"progress":0.5,"kind":"Recovering"})", "ok Recovering { progress: 0.5 }"},
        {R"({"kind":"Ready","progress":0.5})", "ok Ready"},
        {R"({"error":"x","kind":"Error"})", "ok Error { error: \"x\" }"},
        {R"({"kind":"Error"})", "missing field `error` at line 1 column 16"},
        {R"({"progress":0.5})", "missing field `kind` at line 1 column 16"},
        {R"({})", "missing field `kind` at line 1 column 2"},
        {R"({"Kind":"Ready"})", "missing field `kind` at line 1 column 16"},
        {R"({"kind":"Ready","kind":"Error"})", "duplicate field `kind` at line 1 column 22", "missing field `error`"},
        {R"({"kind":"Ready","kind":"Ready"})", "duplicate field `kind` at line 1 column 22", "ok Ready"},
        // The first tag's value is looked at before a second tag is met.
        {R"({"kind":"ready","kind":"Ready"})",
         "unknown variant `ready`, expected one of `Recording`, `Ready`, `Recovering`, `Error` at line 1 column 15",
         "ok Ready"},
        {R"({"kind":"ready"})",
         "unknown variant `ready`, expected one of `Recording`, `Ready`, `Recovering`, `Error` at line 1 column 15"},
        {R"({"kind":""})", "unknown variant ``, expected one of `Recording`, `Ready`, `Recovering`, `Error` at line 1 column 10"},
        // A position names a variant only in buffered content.
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9", nullptr, "ok Ready"},
        {R"({"kind":4})", "invalid type: integer `4`, expected variant identifier at line 1 column 9", nullptr,
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 10"},
        {R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 11"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
        {R"({"kind":[]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {R"("Ready")", "invalid type: string \"Ready\", expected internally tagged enum MediaStatus at line 1 column 7"},
        {"5", "invalid type: integer `5`, expected internally tagged enum MediaStatus at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum MediaStatus at line 1 column 4"},
    });
}

// The first element is the tag and the rest is the variant's body, so counts in the errors leave
// the tag out: `["Recovering",0.5,1]` has length 2, not 3. The rest is buffered before it is
// checked, so even text reports a count at the closing bracket, where a plain record would report
// trailing characters at the first surplus element.
TEST(ReadInternallyTagged, ArrayForm) {
    check_cases<example::MediaStatus>({
        {R"(["Ready"])", "ok Ready"},
        {R"(["Recovering",0.5])", "ok Recovering { progress: 0.5 }"},
        {"[]", "missing field `kind` at line 1 column 2"},
        // Extra elements after a unit variant: the count and "0 elements in sequence".
        {R"(["Ready",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11"},
        {R"(["Recovering"])", "invalid length 0, expected struct variant MediaStatus::Recovering with 1 element at line 1 column 14"},
        {R"(["Recovering",0.5,1])", "invalid length 2, expected 1 element in sequence at line 1 column 20"},
        {R"([2,0.5])", "invalid type: integer `2`, expected variant identifier at line 1 column 2", nullptr,
         "ok Recovering { progress: 0.5 }"},
    });
    // In the array form an optional field cannot be dropped from the end. `collapse` may be absent
    // from an object, but here two elements are too few and a null has to hold its place. Patches
    // are looser, since their array form may stop early.
    check_cases<example::Command>({
        {R"(["project.timeline.clip_right_trim"])",
         "invalid length 0, expected struct variant CommandKind::ProjectTimelineClipRightTrim with 3 elements at line 1 column 36"},
        {R"(["project.timeline.clip_right_trim","r",[]])",
         "invalid length 2, expected struct variant CommandKind::ProjectTimelineClipRightTrim with 3 elements at line 1 column 43"},
        {R"(["project.timeline.clip_right_trim","r",[],null])",
         "ok ProjectTimelineClipRightTrim { range: \"r\", selection: [], collapse: None }"},
        {R"(["project.timeline.clip_right_trim","r",[],null,{"x":1}])",
         "invalid length 4, expected 3 elements in sequence at line 1 column 56"},
        {R"(["settings.update"])", "invalid length 0, expected struct variant CommandKind::SettingsUpdate with 1 element at line 1 column 19"},
        {R"(["settings.update",{"r":1,"g":2,"b":3},1])", "invalid length 2, expected 1 element in sequence at line 1 column 41"},
        {R"(["request.app.permissions.refresh"])", "ok RequestAppPermissionsRefresh"},
        {R"(["request.app.permissions.refresh",{}])", "invalid length 1, expected 0 elements in sequence at line 1 column 38"},
    });
}

// Errors in the body of a tagged value read from text are placed at the end of the value:
// the body is read as the buffered rest of the object.
TEST(ReadInternallyTagged, PayloadsUseTheVariantsRules) {
    // In `{"kind":"project.timeline.clip_right_trim","range":5}` the 5 is at column 52 but the
    // error says 53, the closing brace. Errors about the tag itself keep their exact place. A
    // repeated `collapse` counts as a duplicate even though its first value was null, so the check
    // cannot rest on whether the field already holds something.
    check_cases<example::Command>({
        {R"({"kind":"project.timeline.clip_right_trim"})", "missing field `range` at line 1 column 43"},
        {R"({"kind":"project.timeline.clip_right_trim","range":"r"})", "missing field `selection` at line 1 column 55"},
        {R"({"selection":[],"kind":"project.timeline.clip_right_trim","range":"r","extra":{"a":[1,{}]}})",
         "ok ProjectTimelineClipRightTrim { range: \"r\", selection: [], collapse: None }"},
        {R"({"kind":"project.timeline.clip_right_trim","range":"r","selection":[],"selection":5})",
         "duplicate field `selection` at line 1 column 84", "invalid type: integer `5`, expected a sequence"},
        {R"({"kind":"project.timeline.clip_right_trim","collapse":null,"collapse":true,"range":"r","selection":[]})",
         "duplicate field `collapse` at line 1 column 102",
         "ok ProjectTimelineClipRightTrim { range: \"r\", selection: [], collapse: Some(true) }"},
        // A bad value early is reported, not the missing fields.
        {R"({"kind":"project.timeline.clip_right_trim","range":5})",
         "invalid type: integer `5`, expected a string at line 1 column 53"},
        {R"({"kind":"settings.update"})", "missing field `settings` at line 1 column 26"},
        {R"({"kind":"settings.update","settings":5})", "invalid type: integer `5`, expected struct RgbColor at line 1 column 39"},
        {R"({"kind":"request.app.permissions.refresh","x":[1]})", "ok RequestAppPermissionsRefresh"},
        {R"({"kind":"settings.nope"})",
         "unknown variant `settings.nope`, expected one of `project.timeline.clip_right_trim`, `settings.update`, "
         "`request.app.permissions.refresh` at line 1 column 23"},
        {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier at line 1 column 9", nullptr,
         "ok RequestAppPermissionsRefresh"},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9", nullptr,
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    });
    // An enumeration whose variants all lack fields still needs its object or array: a bare "Beep"
    // is refused. With two variants the message lists them as "`Beep` or `Sticks`", and with three
    // or more as "one of".
    check_cases<example::CountdownSound>({
        {R"({"kind":"Beep"})", "ok Beep"},
        {R"({"time":3,"kind":"Sticks"})", "ok Sticks"},
        {R"({"kind":"beep"})", "unknown variant `beep`, expected `Beep` or `Sticks` at line 1 column 14"},
        {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier at line 1 column 9", nullptr,
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"(["Sticks",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
        {R"("Beep")", "invalid type: string \"Beep\", expected internally tagged enum CountdownSound at line 1 column 6"},
    });
}

// Here each variant holds a separate record, and the tag key is `type`. Count errors for too few
// elements therefore name the record, `struct HeadingNode`, where a variant with fields of its own
// is named as a struct variant.
TEST(ReadInternallyTagged, VariantsHoldingARecordAndOtherTagKeys) {
    check_cases<example::BlockNode>({
        {R"({"type":"heading","level":2,"content":"x"})", "ok Heading(HeadingNode { level: 2, content: \"x\" })"},
        {R"({"content":"x","level":2,"type":"heading"})", "ok Heading(HeadingNode { level: 2, content: \"x\" })"},
        {R"({"kind":"heading"})", "missing field `type` at line 1 column 18"},
        {R"({"type":"Heading"})", "unknown variant `Heading`, expected `paragraph` or `heading` at line 1 column 17"},
        {R"({"type":"paragraph"})", "missing field `content` at line 1 column 20"},
        {R"(["heading",2,"x"])", "ok Heading(HeadingNode { level: 2, content: \"x\" })"},
        {R"(["heading",2])", "invalid length 1, expected struct HeadingNode with 2 elements at line 1 column 13"},
        {R"(["heading",2,"x",1])", "invalid length 3, expected 2 elements in sequence at line 1 column 19"},
    });
}

TEST(ReadInternallyTagged, NestedTagsFollowTheRulesOfBufferedContent) {
    // Inside a tagged value's body the rules of buffered content hold on every route, so
    // a nested tag may be a position; at the top of text or a Value it may not.
    check_cases<example::MenuItem>({
        {R"({"kind":"Submenu","label":"l","items":[{"kind":0,"id":"x"}]})",
         "ok Submenu { label: \"l\", items: [Item { id: \"x\" }] }"},
        {R"({"kind":0,"id":"x"})", "invalid type: integer `0`, expected variant identifier at line 1 column 9", nullptr,
         "ok Item { id: \"x\" }"},
        {R"({"kind":"Submenu","label":"l","items":[{"kind":"Item","id":"x","id":"y"}]})",
         "duplicate field `id` at line 1 column 74", "ok Submenu { label: \"l\", items: [Item { id: \"y\" }] }",
         "duplicate field `id`"},
    });
}

// The variant is named by a bare string if it has no data, or by the single key of an object whose
// value is the data. The body is read in place, not from a buffer, so its errors are exact: the
// missing `time` in `{"Seek":{}}` is reported at the inner closing brace, column 10.
TEST(ReadExternallyTagged, NamesAndSingleKeyObjects) {
    // A bare name for a variant with data fails by the form it should have had: newtype, struct or
    // tuple. A second key is detected at the comma after the first entry, column 13 in the `Stop`
    // and `Load` row, so the second entry is not looked at. An empty map passes for unit in
    // buffered content but not on the other two routes.
    check_cases<example::PlayerMessage>({
        {R"("Stop")", "ok Stop"},
        {R"({"Stop":null})", "ok Stop"},
        {R"({"Stop":{}})", "invalid type: map, expected unit at line 1 column 9", "invalid type: map, expected unit",
         "ok Stop"},
        {R"({"Load":"f"})", "ok Load(\"f\")"},
        {R"({"Seek":{"time":1.5}})", "ok Seek { time: 1.5 }"},
        {R"({"Seek":[1.5]})", "ok Seek { time: 1.5 }"},
        {R"({"Seek":{}})", "missing field `time` at line 1 column 10"},
        {R"({"Seek":5})", "invalid type: integer `5`, expected struct variant PlayerMessage::Seek at line 1 column 9"},
        {R"({"Resize":[1,2]})", "ok Resize(1, 2)"},
        {R"({"Resize":[1]})", "invalid length 1, expected tuple variant PlayerMessage::Resize with 2 elements at line 1 column 13"},
        {R"({"Resize":{"a":1}})", "invalid type: map, expected tuple variant PlayerMessage::Resize at line 1 column 11"},
        {R"("Load")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {R"("Seek")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
        {R"("Resize")", "invalid type: unit variant, expected tuple variant at line 1 column 8"},
        {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"Stop":null,"Load":"x"})", "invalid value: map, expected map with a single key at line 1 column 13",
         "invalid value: map, expected map with a single key"},
        // Another kind: text names the enumeration, a Value or Content the two forms.
        {"3", "invalid type: integer `3`, expected enum PlayerMessage at line 1 column 1",
         "invalid type: integer `3`, expected string or map", "invalid type: integer `3`, expected string or map"},
        {R"(["Stop"])", "invalid type: sequence, expected enum PlayerMessage at line 1 column 1",
         "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map"},
        {"null", "invalid type: null, expected enum PlayerMessage at line 1 column 4",
         "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
        {R"("Nope")", "unknown variant `Nope`, expected one of `Stop`, `Load`, `Seek`, `Resize` at line 1 column 6"},
        {R"({"Nope":1})", "unknown variant `Nope`, expected one of `Stop`, `Load`, `Seek`, `Resize` at line 1 column 7"},
    });
    // With only unit variants the two forms still both work, and the object form needs null as its
    // value. The written names are lower case, so "Fill", the name shown in the results, is
    // unknown as input.
    check_cases<example::SizingMode>({
        {R"("fill")", "ok Fill"},
        {R"({"contain":null})", "ok Contain"},
        {R"({"fill":{}})", "invalid type: map, expected unit at line 1 column 9", "invalid type: map, expected unit",
         "ok Fill"},
        {R"("Fill")", "unknown variant `Fill`, expected `fill` or `contain` at line 1 column 6"},
        {R"({"fill":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {"3", "invalid type: integer `3`, expected enum SizingMode at line 1 column 1",
         "invalid type: integer `3`, expected string or map", "invalid type: integer `3`, expected string or map"},
        {R"({"fill":null,"contain":null})", "invalid value: map, expected map with a single key at line 1 column 13",
         "invalid value: map, expected map with a single key"},
    });
}

// A large enumeration is looked up through an index of its written names: every name is found
// (whatever its length and whichever names share it), and a name near one is not.
TEST(ReadEnum, EveryWrittenNameOfALargeEnumerationIsFoundAndNoOther) {
    // The order of this list is part of the test: the expected error text is built from it, so it
    // has to follow the order in which the enumeration lists its names.
    const std::vector<std::pair<std::string, std::string>> notes = {
        {"do", "Do"},           {"re", "Re"},           {"mi", "Mi"},           {"fa", "Fa"},
        {"so", "So"},           {"la", "La"},           {"ti", "Ti"},           {"do.sharp", "DoSharp"},
        {"re.sharp", "ReSharp"}, {"fa.sharp", "FaSharp"}, {"so.sharp", "SoSharp"}, {"la.sharp", "LaSharp"},
        {"re.flat", "ReFlat"},  {"mi.flat", "MiFlat"},  {"so.flat", "SoFlat"},  {"la.flat", "LaFlat"},
        {"ti.flat", "TiFlat"},  {"rest", "Rest"}};
    std::string all = "one of ";
    for (std::size_t i = 0; i < notes.size(); ++i) all += (i > 0 ? ", `" : "`") + notes[i].first + "`";
    // A deque leaves its elements where they are when it grows at the end, so pointers into
    // earlier strings stay valid. In a vector they would dangle after a reallocation, for short
    // strings above all, whose characters are stored in the string object itself.
    std::deque<std::string> texts;  // what the cases point at
    // Stores the string first and hands out a pointer to the stored copy. Taking the pointer from
    // the argument would leave it dangling once the call returns.
    auto kept = [&texts](std::string text) { return texts.emplace_back(std::move(text)).c_str(); };
    std::vector<Case> cases;
    for (const auto& [written, declared] : notes) cases.push_back({kept("\"" + written + "\""), kept("ok " + declared)});
    // Each of these misses a real name in its own way: other case, empty, a prefix, the same
    // length with another letter, or one letter too many. A lookup that compared just length,
    // first letters or a hash would accept some of them.
    for (std::string near : {"Do", "", "d", "dp", "zz", "do.shar", "do.sharpe", "re.flaT", "rests"}) {
        // The error is placed at the closing quote, so the two quotes are added to the length:
        // "dp" ends at column 4 and the empty name at column 2.
        const std::string column = std::to_string(near.size() + 2);
        cases.push_back({kept("\"" + near + "\""),
                         kept("unknown variant `" + near + "`, expected " + all + " at line 1 column " + column)});
    }
    check_cases<example::Note>(cases);
}

// The registrations are made once before the first test of this group and are shared by all of its
// tests. Their results are not looked at, so running the group again in one process, when the
// names are already taken, does no harm.
class ReadPolymorphic : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        quenda::json::register_type<example::ArgsFamily, example::ThumbnailArgs>("ThumbnailArgs");
        quenda::json::register_type<example::ArgsFamily, example::DiskArgs>("DiskArgs");
    }
};

// Which types can be read is decided at run time by registration. The unknown-variant message
// lists the names in sorted order, not in order of registration: `DiskArgs` comes first although
// it was registered second.
TEST_F(ReadPolymorphic, TheTagNamesARegisteredType) {
    // Errors in the body are placed at the end of the value even when the tag comes first: the
    // wrong 5 in the `DiskArgs` row is at column 28 and is reported at 29.
    check_cases<example::TaskArgs>({
        {R"({"type":"ThumbnailArgs","path":"a","width":3})", "ok ThumbnailArgs { path: \"a\", width: 3 }"},
        {R"({"width":3,"type":"ThumbnailArgs","path":"a"})", "ok ThumbnailArgs { path: \"a\", width: 3 }"},
        {R"(["DiskArgs",["/"]])", "ok DiskArgs { paths: [\"/\"] }"},
        {R"({"type":"Nope"})", "unknown variant `Nope`, expected `DiskArgs` or `ThumbnailArgs` at line 1 column 14"},
        {R"({"path":"a"})", "missing field `type` at line 1 column 12"},
        {R"({"type":"DiskArgs","paths":5})", "invalid type: integer `5`, expected a sequence at line 1 column 29"},
        {"5", "invalid type: integer `5`, expected internally tagged enum TaskArgs at line 1 column 1"},
    });
}

// With the tag first the body is read straight from the text; the same values and errors as
// with the tag elsewhere (always buffered).
TEST_F(ReadPolymorphic, TagFirstReadsAsTagElsewhere) {
    // Each pair holds the same entries with the tag moved. Besides plain reads they cover a
    // repeated tag, a repeated field, a missing field and a text cut short after a comma.
    const std::vector<std::pair<std::string, std::string>> pairs{
        {R"({"type":"ThumbnailArgs","path":"a","extra":[1,{"x":2}],"width":3})",
         R"({"path":"a","extra":[1,{"x":2}],"type":"ThumbnailArgs","width":3})"},
        {R"({"type":"ThumbnailArgs","width":3,"type":"ThumbnailArgs","path":"a"})",
         R"({"width":3,"type":"ThumbnailArgs","type":"ThumbnailArgs","path":"a"})"},
        {R"({"type":"ThumbnailArgs","path":"a","path":"b","width":3})",
         R"({"path":"a","type":"ThumbnailArgs","path":"b","width":3})"},
        {R"({"type":"ThumbnailArgs","path":"a"})", R"({"path":"a","type":"ThumbnailArgs"})"},
        {R"({"type":"DiskArgs","paths":["/","/b"]})", R"({"paths":["/","/b"],"type":"DiskArgs"})"},
        {R"({"type":"DiskArgs","paths":["/"],)", R"({"paths":["/"],"type":"DiskArgs",)"},
    };
    // The buffered read serves as the reference, so no expected text is written down here. A
    // change that altered both ways alike would pass, and the literal outcomes in the next table
    // are there to catch it. Positions are removed so that only the value or the error itself is
    // compared.
    for (const auto& [first, elsewhere] : pairs) {
        SCOPED_TRACE(first);
        const std::string expected = without_position(outcome<example::TaskArgs>(Route::Text, elsewhere));
        EXPECT_EQ(without_position(outcome<example::TaskArgs>(Route::Text, first)), expected);
    }
}

// A second family whose values hold values of both families, and types whose body cannot
// stand beside the tag as a record's fields.
struct JobFamily {
    // A family is a type without data that supplies two constants, its name and its tag key.
    // Registered names belong to one family: the unknown-variant messages for this one do not list
    // the names registered for the other.
    static constexpr std::string_view name = "Job";
    // The other family uses `type`, so values nested in one another show that each level looks for
    // its own key.
    static constexpr std::string_view tag = "kind";
};
using Job = quenda::json::Poly<JobFamily>;
// The type contains values of its own family through `next`, which makes nesting of unlimited
// depth possible, and a value of the other family through `args`.
struct Chain {
    example::TaskArgs args;
    std::vector<Job> next;
    bool operator==(const Chain&) const = default;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses its template, so the unnamed
// namespace is closed before it and opened again after it. It must also come before the first use
// that needs the description of this type, which is the registration in the test below.
template <>
struct quenda::json::Describe<Chain> {
    static constexpr auto desc = record<Chain>("Chain", field<&Chain::args>("args"), field<&Chain::next>("next"));
};

namespace {

// The outcome from text, with its position, for each shape of a polymorphic value: tag
// first, last, missing, repeated, unknown or not a string; values nested in values; bodies
// that are not a record's fields; texts cut short.
TEST_F(ReadPolymorphic, EveryShapeReadsWithItsValueOrError) {
    // The registered name is what the tag must say, and it need not be the type's name: "Dialog"
    // selects a type whose value prints as `WizardDialog`.
    quenda::json::register_type<JobFamily, Chain>("Chain");
    quenda::json::register_type<JobFamily, example::Flag>("Flag");
    quenda::json::register_type<JobFamily, example::WizardDialog>("Dialog");
    quenda::json::register_type<JobFamily, example::VoidUpdate>("Void");
    // This type reads from a string, but what remains beside a tag is a map, so selecting it is an
    // error: `{"kind":"Seq"}` expects a string.
    quenda::json::register_type<JobFamily, example::LSeq>("Seq");
    // This type has a `kind` tag of its own. The outer tag is taken out before the body is read,
    // so `{"kind":"Status","Ready":null}` fails for a missing inner `kind`.
    quenda::json::register_type<JobFamily, example::MediaStatus>("Status");
    const std::vector<std::pair<std::string, std::string>> rows{
        {R"({"kind":"Flag","value":true})",
         "ok Flag { value: true }"},
        {R"({"value":true,"kind":"Flag"})",
         "ok Flag { value: true }"},
        {R"({"kin\u0064":"Fl\u0061g","value":true})",
         "ok Flag { value: true }"},
        {R"({"value":true})",
         "missing field `kind` at line 1 column 14"},
        {R"({"kind":"Flag","kind":"Flag","value":true})",
         "duplicate field `kind` at line 1 column 21"},
        {R"({"kind":"Flag","value":true,"kind":"Flag"})",
         "duplicate field `kind` at line 1 column 34"},
        {R"({"kind":"Nope","value":true})",
         "unknown variant `Nope`, expected one of `Chain`, `Dialog`, `Flag`, `Seq`, `Status`, `Void` at line 1 column 14"},
        {R"({"kind":5,"value":true})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"kind":null})",
         "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"kind":"Flag","value":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 25"},
        {R"({"kind":"Flag"})",
         "missing field `value` at line 1 column 15"},
        {R"({"kind":"Flag","value":true,"value":false})",
         "duplicate field `value` at line 1 column 42"},
        {R"({"kind":"Dialog","x":[1,{"y":2}]})",
         "ok WizardDialog"},
        {R"({"kind":"Void"})",
         "ok VoidUpdate"},
        {R"({"kind":"Void","x":1})",
         "invalid type: map, expected unit struct VoidUpdate at line 1 column 21"},
        {R"({"kind":"Seq"})",
         "invalid type: map, expected a string at line 1 column 14"},
        {R"({"kind":"Status","Ready":null})",
         "missing field `kind` at line 1 column 30"},
        {R"({"kind":"Chain","args":{"type":"DiskArgs","paths":["/"]},"next":[{"kind":"Flag","value":false},{"kind":"Chain","args":{"path":"p","type":"ThumbnailArgs","width":2},"next":[]}]})",
         "ok Chain { args: DiskArgs { paths: [\"/\"] }, next: [Flag { value: false }, Chain { args: ThumbnailArgs { path: \"p\", width: 2 }, next: [] }] }"},
        {R"({"kind":"Chain","next":[{"kind":"Chain","next":[],"args":{"type":"DiskArgs","paths":[]}}],"args":{"type":"ThumbnailArgs","path":"a","width":1}})",
         "ok Chain { args: ThumbnailArgs { path: \"a\", width: 1 }, next: [Chain { args: DiskArgs { paths: [] }, next: [] }] }"},
        {R"({"kind":"Chain","args":{"type":"DiskArgs","paths":[]},"next":[{"kind":"Chain","args":{"type":"DiskArgs","paths":[7]},"next":[]}]})",
         "invalid type: integer `7`, expected a string at line 1 column 129"},
        {R"({"kind":"Chain","args":{"type":"DiskArgs","paths":[]},"next":[{"kind":"Flag","value":true,"kind":"Flag"}]})",
         "duplicate field `kind` at line 1 column 106"},
        {R"({"kind":"Chain","args":{"type":"DiskArgs","type":"DiskArgs","paths":[]},"next":[]})",
         "duplicate field `type` at line 1 column 82"},
        {R"({"kind":"Chain","args":{"type":"Nope"},"next":[]})",
         "unknown variant `Nope`, expected `DiskArgs` or `ThumbnailArgs` at line 1 column 49"},
        {R"({"kind":"Chain","args":{"type":"DiskArgs","paths":[]},"next":[{"kind":"Flag","value":true}])",
         "EOF while parsing an object at line 1 column 91"},
        {R"({"kind":"Flag","value":tru)",
         "EOF while parsing a value at line 1 column 26"},
        {R"({"kind":"Flag","value")",
         "EOF while parsing an object at line 1 column 22"},
        {R"({"kind":"Flag",)",
         "EOF while parsing a value at line 1 column 15"},
        {R"({"kind":"Fl)",
         "EOF while parsing a string at line 1 column 11"},
        {R"({"kind":)",
         "EOF while parsing a value at line 1 column 8"},
        {R"({"kind")",
         "EOF while parsing an object at line 1 column 7"},
        {R"({)",
         "EOF while parsing an object at line 1 column 1"},
        {R"({"kind":"Flag","value":true}   x)",
         "trailing characters at line 1 column 32"},
    };
    for (const auto& [input, expected] : rows) {
        // In a buffer of the text's exact size, so that a read past its end is caught.
        const std::vector<char> exact(input.begin(), input.end());
        // A std::string keeps a NUL after its last character, so reading one character too far
        // would go unnoticed there. The view passes pointer and length, since this buffer has no
        // terminator, and the input is printed on failure to identify the row.
        EXPECT_EQ(outcome<Job>(Route::Text, std::string_view(exact.data(), exact.size())), expected) << input;
    }
}

// Both registrations made for the whole group have already happened here. `DiskArgs` is known
// under its own name, so offering the same type as "Other" must return false.
TEST_F(ReadPolymorphic, RegistersEachNameAndTypeOnce) {
    // A second registration of a name or a type is refused; the first stays.
    EXPECT_FALSE((quenda::json::register_type<example::ArgsFamily, example::DiskArgs>("Other")));
    // This is the opposite clash: a new type for this family under a name already in use. The
    // double parentheses keep the comma between the template arguments from being taken as a
    // separator by the macro.
    EXPECT_FALSE((quenda::json::register_type<example::ArgsFamily, example::Flag>("DiskArgs")));
}

// The value is first read as a string and then converted. A wrong kind therefore fails with the
// string's error, while a string that cannot be converted gives the conversion's own message, with
// the position added at the closing quote, column 5 for "red".
TEST(ReadCustom, ThroughTheProxy) {
    check_cases<example::HexColor>({
        {R"("#0a0b0c")", "ok \"#0a0b0c\""},
        {R"("red")", "invalid colour red at line 1 column 5"},
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
    });
}

// The embedded value follows the rules of a Value on all routes: keys sorted and the last repeat
// kept, so `b` comes out once, after `a`, holding 2. A null may occur inside it, but leaving the
// field out altogether is still an error.
TEST(ReadValueField, TakesAnyJsonValueWhole) {
    check_cases<example::Envelope>({
        {R"({"type":"x","message":{"b":1,"a":[1,{"c":null}],"b":2}})",
         "ok Envelope { type: \"x\", message: Object {\"a\": Array [Number(1), Object {\"c\": Null}], \"b\": Number(2)} }"},
        {R"({"type":"x"})", "missing field `message` at line 1 column 12"},
    });
}

// An error keeps its parts separately, so callers can test the kind or the position without taking
// the message apart. The message can be had with the position or, as the bare message, without it.
TEST(ReadErrors, KeepTheirPartsAndConvert) {
    // The error is copied out, since the result it comes from is a temporary that ends with this
    // statement. Asking for the error is valid because null cannot be read as this record.
    const auto e = quenda::json::from_text<example::RgbColor>("null").error();
    EXPECT_EQ(e.kind(), quenda::json::Error::Kind::InvalidType);
    EXPECT_EQ(e.expected(), "struct RgbColor");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 4u);
    EXPECT_EQ(e.bare_message(), "invalid type: null, expected struct RgbColor");
    // A type-erased error shown by itself names null "unit value" and writes floats plainly.
    EXPECT_EQ(e.erased_message(), "invalid type: unit value, expected struct RgbColor");
    // The same float is quoted as `1e20` in the ordinary message, as the integer rows above show,
    // and written out in full in the erased one.
    const auto f = quenda::json::from_text<std::uint32_t>("1e20").error();
    EXPECT_EQ(f.erased_message(), "invalid type: floating point `100000000000000000000.0`, expected u32");
    // Conversion to the base error is implicit, and its message includes the position, so code
    // that knows nothing of JSON can still show where reading failed.
    const quenda::base::Error as_base = e;
    EXPECT_EQ(as_base.message(), "invalid type: null, expected struct RgbColor at line 1 column 4");
}

}  // namespace

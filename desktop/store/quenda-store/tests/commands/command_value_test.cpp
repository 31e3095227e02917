// Numbered patch records and their patches as JSON values, the events the core tells a page,
// and the message a second start of the program sends the running one.

#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;
namespace json = quenda::json;

// Only the name is set, so the written kind holds the tag and the name and nothing for members
// left unset. The scope strings are project, scene and take, in that order.
GenericPatch take_patch(std::string name) {
    TakePatch take;
    take.name.emplace(std::move(name));
    return GenericPatch{PatchKind{std::move(take)}, Scope{(TakeScope{"p", "s", "t"})}};
}

TEST(PatchRecords, WrittenAsValues) {
    const std::vector<GenericPatchRecord> records = {{7, take_patch("one")}, {8, take_patch("two")}};
    // Keys in byte order: "patch" before "sequence", "kind" before "scope".
    EXPECT_EQ(json::to_text(patch_records_to_value(records)),
              R"([{"patch":{"kind":{"__patch_kind":"Take","name":"one"},"scope":{"kind":"Take","project_id":"p",)"
              R"("scene_id":"s","take_id":"t"}},"sequence":7},{"patch":{"kind":{"__patch_kind":"Take","name":"two"},)"
              R"("scope":{"kind":"Take","project_id":"p","scene_id":"s","take_id":"t"}},"sequence":8}])");
    // Text equality says nothing about the reader, so the value is read back and compared as
    // records. The ASSERT has to come before the dereference, since a failed read holds an error
    // and no list.
    auto back = patch_records_from_value(patch_records_to_value(records));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, records);
    // Copies of a record share its patch.
    const GenericPatchRecord copy = records[0];
    // Compares addresses, not contents: a copy that cloned the patch would still equal the
    // original but fail here.
    EXPECT_EQ(copy.patch.pointer(), records[0].patch.pointer());
}

TEST(PatchRecords, ReadFromValues) {
    // The scope is an array here and an object in the written text above, yet both forms must read
    // to the same patch, which the loop checks against take_patch.
    const std::string patch = R"({"kind":{"__patch_kind":"Take","name":"one"},"scope":["Take","p","s","t"]})";
    struct Case {
        std::string text;
        const char* error;
    };
    // An empty error marks a text that must read. 4294967295 is the largest u32 and passes;
    // 4294967296 is one more and is refused. Unknown keys such as extra are skipped. With both
    // members gone, as in {"other":1}, sequence is the one reported. An array needs exactly two
    // elements, and too few and too many give different messages.
    const std::vector<Case> cases = {
        {R"({"sequence":0,"patch":)" + patch + "}", ""},
        {R"({"sequence":4294967295,"patch":)" + patch + R"(,"extra":1})", ""},
        {"[3," + patch + "]", ""},
        {R"({"patch":)" + patch + "}", "missing field `sequence`"},
        {R"({"other":1})", "missing field `sequence`"},
        {R"({"sequence":1})", "missing field `patch`"},
        {R"({"sequence":4294967296,"patch":)" + patch + "}", "invalid value: integer `4294967296`, expected u32"},
        {R"({"sequence":-1,"patch":)" + patch + "}", "invalid value: integer `-1`, expected u32"},
        {"[3]", "invalid length 1, expected struct GenericPatchRecord with 2 elements"},
        {"[3," + patch + ",null]", "invalid length 3, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct GenericPatchRecord"},
        // Every patch names its node.
        {R"({"sequence":1,"patch":{"kind":{"__patch_kind":"Take"}}})", "missing field `scope`"},
        {R"({"sequence":1,"patch":{"kind":{"__patch_kind":"Take"},"scope":null}})",
         "invalid type: null, expected internally tagged enum Scope"},
        {R"({"sequence":1,"patch":{"other":1}})", "missing field `kind`"},
        {R"({"sequence":1,"patch":[{"__patch_kind":"Take"}]})",
         "invalid length 1, expected struct GenericPatch with 2 elements"},
        {R"({"sequence":1,"patch":5})", "invalid type: integer `5`, expected struct GenericPatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The parse result is dereferenced unchecked, so each case text has to be valid JSON. The
        // errors under test come from the record reader, not from the parser.
        auto read = patch_record_from_value(*json::parse(c.text));
        if (*c.error == '\0') {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read->patch, take_patch("one"));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    // One list may mix both shapes of a record: the first is an array, the second an object.
    auto list = patch_records_from_value(*json::parse("[[1," + patch + R"(],{"sequence":2,"patch":)" + patch + "}]"));
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2U);
    EXPECT_EQ((*list)[1].sequence, 2U);
    EXPECT_TRUE(patch_records_from_value(*json::parse("[]")));
    EXPECT_EQ(patch_records_from_value(*json::parse(R"({"a":1})")).error().message(),
              "invalid type: map, expected a sequence");
    // One bad record fails the whole list, even after a good one, and the message is that of the
    // patch itself, with no index into the list.
    EXPECT_EQ(patch_records_from_value(*json::parse("[[1," + patch + R"(],{"sequence":2,"patch":{}}])"))
                  .error()
                  .message(),
              "missing field `kind`");
}

TEST(MainEvents, EachKindIsOneObjectTaggedByItsName) {
    Store store;
    store.patch_sequence = 12;
    store.root.settings.teleprompter_transparency = 0.25;
    // The store's own text is spliced into the expected event, so the snapshot must be written
    // just as the store is on its own, and a new store member needs no edit here.
    const std::string store_text = json::to_text(json::to_value(store));
    const std::string patch_text =
        R"({"patch":{"kind":{"__patch_kind":"Take","name":"one"},"scope":{"kind":"Take","project_id":"p",)"
        R"("scene_id":"s","take_id":"t"}},"sequence":7})";
    struct Case {
        MainEventPayload payload;
        std::string text;
    };
    // An empty patch event still writes its records array. Keys come out in byte order, so
    // HistoryUpdate with undo 3 and redo 0 shows redo first. The peak 0.5 is exact in binary, so
    // the trip from float to text and back loses nothing.
    const std::vector<Case> cases = {
        {MainEventPayload::StoreSnapshot{SharedStore(store)}, R"({"kind":"StoreSnapshot","snapshot":)" + store_text + "}"},
        {MainEventPayload::StorePatch{{GenericPatchRecord{7, take_patch("one")}}},
         R"({"kind":"StorePatch","records":[)" + patch_text + "]}"},
        {MainEventPayload::StorePatch{}, R"({"kind":"StorePatch","records":[]})"},
        {MainEventPayload::HistoryUpdate{"p", 3, 0}, R"({"kind":"HistoryUpdate","project_id":"p","redo":0,"undo":3})"},
        {MainEventPayload::AudioStatsUpdate{"mic", 0.5F}, R"({"kind":"AudioStatsUpdate","peak":0.5,"source_id":"mic"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const json::Value value = main_event_to_value(c.payload);
        EXPECT_EQ(json::to_text(value), c.text);
        auto back = main_event_from_value(value);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.payload);
    }
}

// JSON has no way to write NaN, so the peak becomes null and the rest of the event is written as
// usual. NaN compares unequal even to itself, so an ordinary equality check after a round trip
// would not hold for it.
TEST(MainEvents, ANonFinitePeakIsWrittenAsNullAndAnUnknownKindIsRefused) {
    const MainEventPayload silent = MainEventPayload::AudioStatsUpdate{"mic", std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(json::to_text(main_event_to_value(silent)), R"({"kind":"AudioStatsUpdate","peak":null,"source_id":"mic"})");
    auto unknown = main_event_from_value(*json::parse(R"({"kind":"Frame"})"));
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("unknown variant `Frame`"), std::string::npos) << unknown.error().message();
}

TEST(ExternalMessages, OpenProjectOrDeepLink) {
    EXPECT_EQ(json::to_text(external_message_to_value(IpcExternalMessage::RequestOpenProject{"/home/u/p"})),
              R"({"RequestOpenProject":{"project_path":"/home/u/p"}})");
    EXPECT_EQ(json::to_text(external_message_to_value(
                  IpcExternalMessage::RequestOpenDeepLink{DeepLinkText{"quenda://account/authorize/t"}})),
              R"({"RequestOpenDeepLink":{"deep_link":"quenda://account/authorize/t"}})");
    struct Case {
        const char* text;
        const char* error;
    };
    // The outer object must hold exactly one key, so none and two give the same error. Names are
    // case-sensitive. A bare string is taken as a variant without fields and refused for that
    // reason. Inside the variant extra members are skipped, but the text member must be present
    // and be a string.
    const std::vector<Case> cases = {
        {R"({"RequestOpenDeepLink":{"deep_link":"q://x","extra":1}})", ""},
        {R"({"RequestOpenDeepLink":{}})", "missing field `deep_link`"},
        {R"({"RequestOpenProject":{}})", "missing field `project_path`"},
        {R"({"RequestOpenDeepLink":{"deep_link":null}})", "invalid type: null, expected a string"},
        {R"({"RequestOpenDeepLink":{"deep_link":5}})", "invalid type: integer `5`, expected a string"},
        {R"("RequestOpenProject")", "invalid type: unit variant, expected struct variant"},
        {R"({"RequestOpenProject":{"project_path":"a"},"RequestOpenDeepLink":{"deep_link":"b"}})",
         "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"requestOpenProject":{"project_path":"a"}})",
         "unknown variant `requestOpenProject`, expected `RequestOpenProject` or `RequestOpenDeepLink`"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = external_message_from_value(*json::parse(c.text));
        if (*c.error == '\0') {
            ASSERT_TRUE(read) << read.error().message();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    // The later of a repeated key, as the Value keeps it.
    auto twice = external_message_from_value(*json::parse(R"({"RequestOpenDeepLink":{"deep_link":"a","deep_link":"b"}})"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->get_if<IpcExternalMessage::RequestOpenDeepLink>()->deep_link.value, "b");
}

}  // namespace

// The documents read from the outside (the screen picker's answer, the release document,
// the account service's answers) and the request bodies written to it.

#include "state_json/forms.hpp"

#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services.hpp>
#include <quenda/store/model/services_describe.hpp>

namespace {

using namespace state_json;
using namespace quenda::store;

// The numbers differ from one another, so two swapped fields change the result. It has the member
// order and spacing of the written form, which lets the same string serve as input and as expected
// output.
const std::string kRegion =
    R"({"display_id":"d1","logical_x":-1,"logical_y":2,"logical_width":3,"logical_height":4,"logical_absolute_x":5,"logical_absolute_y":6,"physical_x":7,"physical_y":8,"physical_width":9,"physical_height":10,"physical_absolute_x":11,"physical_absolute_y":12})";

// Makes a whole `ScreenPickerResult` text in which one member of `kRegion` has another value, so
// that a row differs from the good input in a single place.
std::string region_with(const std::string& key, const std::string& value) {
    std::string text = kRegion;
    // The 3 counts the two quotes and the colon: for `physical_x` the match is 10 + 3 = 13
    // characters long, and `at` is the first character of the value. The key must occur in
    // `kRegion`, because the result of `find` is used unchecked.
    const auto at = text.find("\"" + key + "\":") + key.size() + 3;
    // The old value ends at the next comma, or at the closing brace for the last member. This
    // works for numbers and plain strings; a value that itself held a comma would be cut short.
    text.replace(at, text.find_first_of(",}", at) - at, value);
    return R"({"Success":{"Region":)" + text + "}}";
}

// A variant without content reads from its bare name or from an object with null, and is written
// back as the bare name. Unlike the service messages, the `Region` variant here also reads from an
// array, whose 13 elements follow the member order of `kRegion`.
TEST(ScreenPicker, Results) {
    // T rows read the input as text, V rows read it as a parsed value, and TV rows expect the same
    // from both. They part on surplus array elements: a value's length is known, so 14 is
    // reported, while the text reader stops after the thirteenth and finds trailing characters.
    // The integer limits are exact: 2147483648 is one above the largest i32, and -1 is refused for
    // the unsigned width although `logical_x` takes it.
    check<ScreenPickerResult>({
        {TV, R"("Canceled")", is(R"("Canceled")")},
        {TV, R"({"Canceled":null})", is(R"("Canceled")")},
        {TV, "\"Canceled\"\n", is(R"("Canceled")")},
        {TV, R"("Cancelled")", fails("unknown variant `Cancelled`, expected one of `Success`, `Error`, `Canceled`")},
        {TV, R"("Success")", fails("invalid type: unit variant, expected newtype variant")},
        {TV, R"({"Error":"no display"})", is(R"({"Error":"no display"})")},
        {TV, R"({"Error":5})", fails("invalid type: integer `5`, expected a string")},
        {TV, R"({"Success":{"Screen":{}}})", is(R"({"Success":{"Screen":{}}})")},
        {TV, R"({"Success":{"Window":{"any":{"thing":[1]}}}})", is(R"({"Success":{"Window":{}}})")},
        {TV, R"({"Success":{"Window":[]}})", is(R"({"Success":{"Window":{}}})")},
        {V, R"({"Success":{"Window":[1]}})", fails("invalid length 1, expected fewer elements in array")},
        {T, R"({"Success":{"Window":[1]}})", fails("trailing characters")},
        {TV, R"({"Success":"Screen"})", fails("invalid type: unit variant, expected struct variant")},
        // An empty record is an object or an empty array, nothing else.
        {TV, R"({"Success":{"Screen":null}})", fails("invalid type: null, expected struct variant ScreenPickerSelection::Screen")},
        {TV, R"({"Success":{"Screen":5}})", fails("invalid type: integer `5`, expected struct variant ScreenPickerSelection::Screen")},
        {TV, R"("Error")", fails("invalid type: unit variant, expected newtype variant")},
        {TV, R"({"Success":{"Desktop":{}}})", fails("unknown variant `Desktop`, expected one of `Screen`, `Window`, `Region`")},
        {TV, R"({"Success":{"Region":)" + kRegion + "}}", is(R"({"Success":{"Region":)" + kRegion + "}}")},
        {TV, region_with("logical_width", "-1"), fails("invalid value: integer `-1`, expected u32")},
        {TV, region_with("physical_x", "2147483648"), fails("invalid value: integer `2147483648`, expected i32")},
        {TV, region_with("logical_y", "10.0"), fails("invalid type: floating point `10.0`, expected i32")},
        {TV, R"({"Success":{"Region":{"display_id":"d","logical_x":0}}})", fails("missing field `logical_y`")},
        {TV, R"({"Success":{"Region":["d",0,0,1,1,0,0,0,0,1,1,0]}})",
         fails("invalid length 12, expected struct variant ScreenPickerSelection::Region with 13 elements")},
        {TV, R"({"Success":{"Region":["d1",-1,2,3,4,5,6,7,8,9,10,11,12]}})", is(R"({"Success":{"Region":)" + kRegion + "}}")},
        {V, R"({"Success":{"Region":["d1",-1,2,3,4,5,6,7,8,9,10,11,12,13]}})", fails("invalid length 14, expected fewer elements in array")},
        {T, R"({"Success":{"Region":["d1",-1,2,3,4,5,6,7,8,9,10,11,12,13]}})", fails("trailing characters")},
    });
    // Text only: a second document after the first, a repeated key.
    check<ScreenPickerResult>({
        {T, "\"Canceled\"\n\"Canceled\"\n", fails("trailing characters")},
        {T, R"({"Success":{"Region":{"display_id":"d","display_id":"e"}}})", fails("duplicate field `display_id`")},
        {T, R"({"Canceled":null,"Error":"x"})", fails("invalid value: map, expected map with a single key")},
    });
}

// The three versions are required strings that are not parsed as versions: "a" is accepted.
// Unknown members such as `released` are skipped and do not return in the output. Empty input has
// a text row alone, since there is no value to parse from it.
TEST(ReleaseDocument, VersionInfo) {
    check<VersionInfo>({
        {TV, R"({"alpha":"2.1.0-a.1","beta":"2.0.0-b.3","stable":"1.9.2","released":{"at":"2026-01-01"}})",
         is(R"({"alpha":"2.1.0-a.1","beta":"2.0.0-b.3","stable":"1.9.2"})")},
        {TV, R"({"alpha":"a","stable":"s"})", fails("missing field `beta`")},
        {TV, R"({"alpha":"a","beta":"b","stable":null})", fails("invalid type: null, expected a string")},
        {TV, R"({"alpha":"a","beta":"b","stable":1})", fails("invalid type: integer `1`, expected a string")},
        {TV, R"(["a","b","s"])", is(R"({"alpha":"a","beta":"b","stable":"s"})")},
        {TV, R"(["a","b"])", fails("invalid length 2, expected struct VersionInfo with 3 elements")},
        {TV, "7", fails("invalid type: integer `7`, expected struct VersionInfo")},
        {T, "", fails("EOF while parsing a value")},
        {T, R"({"alpha":"a","beta":"b","stable":"s","stable":"t"})", fails("duplicate field `stable`")},
    });
}

TEST(AccountService, Answers) {
    // `picture_url` may be absent or null, and both are written back as null. `id` and `email`
    // have no such default, so leaving out `email` is an error.
    check<UserMeResponse>({
        {TV, R"({"id":"u","email":"e@x","plan":{"tier":"pro"}})", is(R"({"id":"u","email":"e@x","picture_url":null})")},
        {TV, R"({"id":"u","email":"e@x","picture_url":null})", is(R"({"id":"u","email":"e@x","picture_url":null})")},
        {TV, R"({"id":"u"})", fails("missing field `email`")},
        {TV, R"(["u","e@x",null])", is(R"({"id":"u","email":"e@x","picture_url":null})")},
        {TV, "true", fails("invalid type: boolean `true`, expected struct UserMeResponse")},
    });
    // Names must match exactly: `report_id` counts as an unknown member, so the error is about the
    // missing `reportId`. The optional URL may be left out of an object but not out of an array,
    // where its place must be filled with null: `["r1"]` fails and `["r1",null]` reads.
    check<FeedbackReportResponse>({
        {TV, R"({"report_id":"r1"})", fails("missing field `reportId`")},
        {TV, R"({"reportId":"r1","attachmentUploadUrl":null})", is(R"({"reportId":"r1","attachmentUploadUrl":null})")},
        {TV, R"({"reportId":"r1"})", is(R"({"reportId":"r1","attachmentUploadUrl":null})")},
        {TV, R"({"reportId":"r1","attachmentUploadUrl":"https://up/x?sig=1","extra":1})",
         is(R"({"reportId":"r1","attachmentUploadUrl":"https://up/x?sig=1"})")},
        {TV, R"(["r1"])", fails("invalid length 1, expected struct FeedbackReportResponse with 2 elements")},
        {TV, R"(["r1",null])", is(R"({"reportId":"r1","attachmentUploadUrl":null})")},
    });
}

// Request bodies are checked in the writing direction, against the exact text, so member order and
// spacing count as well.
TEST(AccountService, RequestBodies) {
    // The body must carry the real token and not a mask. The token is the five characters t,
    // quote, o, backslash, k; the quote and the backslash each gain a backslash in the JSON.
    EXPECT_EQ(json::to_text(TokenLoginRequest{MaskedText{R"(t"o\k)"}}), R"({"token":"t\"o\\k"})");
    // An absent email is written as null instead of being left out, and the report type appears in
    // lower case.
    FeedbackReportRequest idea{std::nullopt, FeedbackReportType::Idea, 1, "ctx", "more zoom", false};
    EXPECT_EQ(json::to_text(idea),
              R"({"email":null,"type":"idea","severity":1,"context":"ctx","description":"more zoom","hasAttachment":false})");
    // The counterpart with an email present and a negative severity, which is written as it is,
    // without clamping.
    FeedbackReportRequest bug{std::string("a@b"), FeedbackReportType::Bug, -2, "c", "d", true};
    EXPECT_EQ(json::to_text(bug),
              R"({"email":"a@b","type":"bug","severity":-2,"context":"c","description":"d","hasAttachment":true})");
}

}  // namespace

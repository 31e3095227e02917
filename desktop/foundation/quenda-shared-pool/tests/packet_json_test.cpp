/*
 * Pins down the JSON form of the packet records: which texts are read, the exact message for those
 * refused, and the exact text written. The reading tests are tables of text and expected error,
 * which check_table runs through read_error. The last test writes an owned and a shared packet and
 * reads both back, so that the two directions agree.
 */
#include <string>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/shared_pool/packet.hpp>

namespace {

using namespace quenda::shared_pool;
namespace json = quenda::json;
using quenda::time::Time;

// Reads `text` as a parsed value, as the readers of the service messages do.
template <class T>
std::string read_error(const std::string& text) {
    // The prefix on a syntax error keeps a mistyped table text from passing as a refusal by the
    // record's reader.
    auto value = json::parse(text);
    if (!value) return "parse: " + value.error().message();
    auto read = json::from_value<T>(std::move(*value));
    // An empty string stands for success, which is what an empty error in a Case is compared with.
    return read ? "" : read.error().message();
}

struct Case {
    std::string text;
    std::string error;  // empty: it reads
};

// T occurs in no parameter, so callers must name it. A failed row prints its text and the
// remaining rows still run.
template <class T>
void check_table(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(read_error<T>(c.text), c.error) << c.text;
}

TEST(PacketRecordsJson, TimeReadsBothFormsWithinItsRanges) {
    // The value is 64 bits wide and the timescale 32 bits signed: 5000000000 passes as a value,
    // while 2147483648 is one more than the largest timescale. A number written with a fraction is
    // refused even when it is whole, as 1.0 is.
    check_table<Time>({
        {"[0, 1000]", ""},
        {"[-5, 30]", ""},
        {R"({"value": 5000000000, "timescale": 1000000000})", ""},
        {"[1, 2147483648]", "invalid value: integer `2147483648`, expected i32"},
        {R"({"value": 1, "timescale": 3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"value": 1})", "missing field `timescale`"},
        {R"({"value": 1.0, "timescale": 1})", "invalid type: floating point `1.0`, expected i64"},
        {"[1]", "invalid length 1, expected struct Time with 2 elements"},
        {"7", "invalid type: integer `7`, expected struct Time"},
    });
    // The array form is positional, value first, so [5, 1000] equals the object with value 5 and
    // timescale 1000.
    EXPECT_EQ(json::from_value<Time>(*json::parse("[5, 1000]")), json::from_value<Time>(*json::parse(R"({"value":5,"timescale":1000})")));
}

TEST(PacketRecordsJson, PacketFieldsAreRequiredInDeclarationOrder) {
    const std::string data = R"({"Owned": {"format": "BGRA", "planes": []}})";
    // When several fields are missing, the first in declaration order is named: the empty object
    // reports width, not height. Unknown fields such as format are skipped, but an array has to
    // hold exactly the four elements.
    check_table<VideoSamplePacket>({
        {R"({"width": 2, "height": 1, "time": [0, 1], "data": )" + data + "}", ""},
        {R"({"width": 2, "height": 1, "data": )" + data + "}", "missing field `time`"},
        {"{}", "missing field `width`"},
        {R"({"height": 1, "time": [0, 1]})", "missing field `width`"},
        {R"({"width": 1920.0, "height": 1, "time": [0, 1], "data": )" + data + "}",
         "invalid type: floating point `1920.0`, expected u32"},
        {R"({"width": -1, "height": 1, "time": [0, 1], "data": )" + data + "}",
         "invalid value: integer `-1`, expected u32"},
        {R"({"width": 2, "height": 1, "time": [0, 1], "format": 5, "data": )" + data + "}", ""},
        {"[2, 1, [0, 1]]", "invalid length 3, expected struct VideoSamplePacket with 4 elements"},
        {"[2, 1, [0, 1], " + data + "]", ""},
    });
}

TEST(PacketRecordsJson, PlanesAndBufferReferences) {
    // Bytes are an array of numbers from 0 to 255; a string in their place is refused, not
    // decoded.
    check_table<VideoSamplePacketOwnedDataPlane>({
        {R"({"data": [], "bytes_per_row": 0})", ""},
        {R"({"data": [0, 255], "bytes_per_row": 2})", ""},
        {R"({"data": [256], "bytes_per_row": 1})", "invalid value: integer `256`, expected u8"},
        {R"({"data": [-1], "bytes_per_row": 1})", "invalid value: integer `-1`, expected u8"},
        {R"({"data": "AAAA", "bytes_per_row": 1})", "invalid type: string \"AAAA\", expected a sequence"},
        {R"({"bytes_per_row": 1})", "missing field `data`"},
    });
    // The array form follows the order offset, size, bytes_per_row. 4294967296 is one more than a
    // 32-bit field can hold.
    check_table<VideoSamplePacketSharedDataPlane>({
        {R"({"size": 2, "bytes_per_row": 3, "offset": 1})", ""},
        {"[1, 2, 3]", ""},
        {R"({"offset": 0, "size": 4294967296, "bytes_per_row": 1})", "invalid value: integer `4294967296`, expected u32"},
        {"{}", "missing field `offset`"},
    });
    // Keys may come in any order: size is first in the text, yet offset 1 lands in the first
    // member.
    EXPECT_EQ(*json::from_value<VideoSamplePacketSharedDataPlane>(*json::parse(R"({"size":2,"bytes_per_row":3,"offset":1})")),
              (VideoSamplePacketSharedDataPlane{1, 2, 3}));
    // Size and index take 64 bits, up to 18446744073709551615 for the index; version takes 32, so
    // 4294967295 reads and one more does not.
    check_table<SharedBufferRef>({
        {R"({"scope": "s", "size": 0, "index": 0, "version": 0})", ""},
        {R"({"scope": "s", "size": 4294967296, "index": 18446744073709551615, "version": 4294967295})", ""},
        {R"({"scope": 1, "size": 0, "index": 0, "version": 0})", "invalid type: integer `1`, expected a string"},
        {R"({"scope": "s", "size": 0, "index": 0, "version": 4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"size": 0})", "missing field `scope`"},
        {R"(["s", 1, 2])", "invalid length 3, expected struct SharedBufferRef with 4 elements"},
    });
}

TEST(PacketRecordsJson, DataIsOneVariantObjectWithAKnownFormat) {
    const std::string ref = R"({"scope": "s", "size": 8, "index": 0, "version": 0})";
    // The variant is the single key of an object, so no key or two keys fail, the latter before
    // the empty contents are complained about. A format may be a bare name or an object whose
    // value is null. Shared references and planes may be arrays, but the contents of a variant may
    // not.
    check_table<VideoSamplePacketData>({
        {R"({"Owned": {"format": "BGRA", "planes": []}})", ""},
        {R"({"Owned": {"format": {"NV12": null}, "planes": []}})", ""},
        {R"({"Shared": {"format": "NV12", "shared_ref": ["s", 8, 0, 0], "planes": [[0, 4, 2]]}})", ""},
        {R"({"Shared": {"extra": [1, 2], "format": "RGBA", "shared_ref": )" + ref + R"(, "planes": []}})", ""},
        {R"("Owned")", "invalid type: unit variant, expected struct variant"},
        {R"({"Owned": {}, "Shared": {}})", "invalid value: map, expected map with a single key"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"Shared": {}})", "missing field `format`"},
        {R"({"Shared": {"format": "NV12", "shared_ref": )" + ref + "}}", "missing field `planes`"},
        {R"({"Owned": {"format": "nv12", "planes": []}})",
         "unknown variant `nv12`, expected one of `BGRA`, `RGBA`, `NV12`"},
        {R"({"Owned": {"format": {"BGRA": 1}, "planes": []}})", "invalid type: integer `1`, expected unit"},
        {R"({"Owned": {"format": "BGRA", "planes": {}}})", "invalid type: map, expected a sequence"},
        {R"({"Owned": ["BGRA", []]})", "invalid type: sequence, expected struct variant VideoSamplePacketData::Owned"},
    });
    for (const auto& [name, format] : {std::pair{"BGRA", VideoSampleFormat::BGRA}, std::pair{"RGBA", VideoSampleFormat::RGBA},
                                       std::pair{"NV12", VideoSampleFormat::NV12}}) {
        // Names are matched with their case, as the refused nv12 in the table shows.
        EXPECT_EQ(*json::from_value<VideoSampleFormat>(std::string(name)), format);
        // The numbers 0, 1 and 2 are fixed here too, so reordering the enumerators fails the test.
        // The name is a char pointer; comparing it with a std::string compares the characters, not
        // addresses.
        EXPECT_EQ(static_cast<int>(format), name == std::string("BGRA") ? 0 : name == std::string("RGBA") ? 1 : 2);
    }
}

TEST(PacketRecordsJson, WrittenPacketsKeepTheirShape) {
    // An owned 2 by 1 BGRA frame of the bytes 1 to 8.
    const VideoSamplePacket owned{
        2, 1, Time{-3, 30},
        {OwnedSampleData{VideoSampleFormat::BGRA, {{{1, 2, 3, 4, 5, 6, 7, 8}, 8}}}}};
    // Writing through a value sorts the keys by name, so data comes first and width last. The row
    // length is 2 pixels of 4 bytes, 8 in all.
    EXPECT_EQ(json::to_text(json::to_value(owned)),
              R"({"data":{"Owned":{"format":"BGRA","planes":[{"bytes_per_row":8,"data":[1,2,3,4,5,6,7,8]}]}},)"
              R"("height":1,"time":{"timescale":30,"value":-3},"width":2})");
    // For 4 by 2 NV12 the first plane is 4 times 2, 8 bytes, and the second one row of 4 bytes
    // starting at offset 8. Size and index are larger than 32 bits to show that they are written
    // whole.
    const VideoSamplePacket shared{
        4, 2, Time{1, 30},
        {SharedSampleData{VideoSampleFormat::NV12,
                          {"s", 5000000000, 4294967296, 7},
                          {{0, 8, 4}, {8, 4, 4}}}}};
    // Writing the record straight to text keeps declaration order, unlike the sorted order that
    // comes from going through a value.
    EXPECT_EQ(json::to_text(shared),
              R"({"width":4,"height":2,"time":{"value":1,"timescale":30},"data":{"Shared":{"format":"NV12",)"
              R"("shared_ref":{"scope":"s","size":5000000000,"index":4294967296,"version":7},)"
              R"("planes":[{"offset":0,"size":8,"bytes_per_row":4},{"offset":8,"size":4,"bytes_per_row":4}]}}})");
    // The same data through a value: the nested objects are sorted as well, while the planes keep
    // their order.
    EXPECT_EQ(json::to_text(json::to_value(shared.data)),
              R"({"Shared":{"format":"NV12","planes":[{"bytes_per_row":4,"offset":0,"size":8},)"
              R"({"bytes_per_row":4,"offset":8,"size":4}],"shared_ref":{"index":4294967296,"scope":"s",)"
              R"("size":5000000000,"version":7}}})");
    // Reading back must give an equal packet for both variants, including the negative time and
    // the 64-bit size and index.
    for (const auto& packet : {owned, shared}) {
        auto back = json::from_value<VideoSamplePacket>(json::to_value(packet));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, packet);
    }
}

}  // namespace

// The picker's messages: the events a page posts, read from their text, and the state the
// host pushes, written as compact text.

#include "state_json/forms.hpp"

#include <quenda/json/json.hpp>
#include <quenda/screen_picker/picker.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services.hpp>
#include <quenda/store/model/services_describe.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace state_json;
using namespace quenda::store;

constexpr const char* kRegion = R"({"window_id":0,"x":0,"y":0,"width":10,"height":10,"scale_factor":1})";

std::string update_with(const std::string& key, const std::string& value) {
    std::string text = R"({"window_id":1,"x":100,"y":50,"width":640,"height":360,"scale_factor":1.5})";
    const auto at = text.find("\"" + key + "\":") + key.size() + 3;
    text.replace(at, text.find_first_of(",}", at) - at, value);
    return R"({"kind":"UpdateRegion","region":)" + text + "}";
}

TEST(ScreenPickerMessages, PageEvents) {
    check<ScreenPickerUIEvent>({
        // The forms the page sends.
        {T, R"({"kind":"Cancel"})", is(R"({"kind":"Cancel"})")},
        {T, R"({"kind":"Confirm"})", is(R"({"kind":"Confirm"})")},
        {T, update_with("x", "100"),
         is(R"({"kind":"UpdateRegion","region":{"window_id":1,"x":100,"y":50,"width":640,"height":360,"scale_factor":1.5}})")},
        {T, R"({"kind":"Error","error":"boom"})", is(R"({"kind":"Error","error":"boom"})")},
        // The tag anywhere among the members.
        {T, std::string(R"({"region":)") + kRegion + R"(,"kind":"UpdateRegion"})",
         is(R"({"kind":"UpdateRegion","region":{"window_id":0,"x":0,"y":0,"width":10,"height":10,"scale_factor":1.0}})")},
        // Variants without fields ignore other members; their array form takes nothing more.
        {T, R"({"kind":"Cancel","region":5})", is(R"({"kind":"Cancel"})")},
        {T, R"(["Cancel"])", is(R"({"kind":"Cancel"})")},
        {T, R"(["Cancel",1])", fails("invalid length 1, expected 0 elements in sequence")},
        // The lock: absent and null are none, a number its 32-bit value.
        {T, R"({"kind":"UpdateRegionAspectRatioLock"})", is(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":null})")},
        {T, R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":null})",
         is(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":null})")},
        {T, R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":2})",
         is(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":2.0})")},
        {T, R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":1.7777777777777777})",
         is(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":1.7777778})")},
        {T, R"(["UpdateRegionAspectRatioLock"])",
         fails("invalid length 0, expected struct variant ScreenPickerUIEvent::UpdateRegionAspectRatioLock with 1 element")},
        {T, R"(["UpdateRegionAspectRatioLock",null])", is(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":null})")},
        {T, R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":"wide"})",
         fails(R"(invalid type: string "wide", expected f32)")},
        // A region in its array form.
        {T, R"(["UpdateRegion",[7,-5,10,640,480,2]])",
         is(R"({"kind":"UpdateRegion","region":{"window_id":7,"x":-5,"y":10,"width":640,"height":480,"scale_factor":2.0}})")},
        {T, R"(["UpdateRegion",[7,-5,10,640,480,2,9]])", fails("invalid length 7, expected 6 elements in sequence")},
        {T, R"(["UpdateRegion",[7,-5,10]])", fails("invalid length 3, expected struct ScreenPickerStateRegion with 6 elements")},
        {T, R"(["UpdateRegion"])", fails("invalid length 0, expected struct variant ScreenPickerUIEvent::UpdateRegion with 1 element")},
        {T, R"({"kind":"UpdateRegion","region":5})", fails("invalid type: integer `5`, expected struct ScreenPickerStateRegion")},
        // Values of the region's fields.
        {T, update_with("x", "10.5"), fails("invalid type: floating point `10.5`, expected i32")},
        {T, update_with("x", "10.0"), fails("invalid type: floating point `10.0`, expected i32")},
        {T, update_with("width", "-1"), fails("invalid value: integer `-1`, expected u32")},
        {T, update_with("x", "2147483648"), fails("invalid value: integer `2147483648`, expected i32")},
        {T, update_with("x", "-2147483648"),
         is(R"({"kind":"UpdateRegion","region":{"window_id":1,"x":-2147483648,"y":50,"width":640,"height":360,"scale_factor":1.5}})")},
        {T, update_with("scale_factor", "2"),
         is(R"({"kind":"UpdateRegion","region":{"window_id":1,"x":100,"y":50,"width":640,"height":360,"scale_factor":2.0}})")},
        // The JSON core reads a required float's null as not-a-number (its writers write one as null).
        {T, update_with("scale_factor", "null"),
         is(R"({"kind":"UpdateRegion","region":{"window_id":1,"x":100,"y":50,"width":640,"height":360,"scale_factor":null}})")},
        {T, update_with("scale_factor", "\"1\""), fails(R"(invalid type: string "1", expected f64)")},
        {T, R"({"kind":"UpdateRegion","region":{"window_id":1,"x":1,"width":1,"scale_factor":1}})", fails("missing field `y`")},
        {T, R"({"kind":"UpdateRegion","region":{"window_id":1,"x":1,"x":2}})", fails("duplicate field `x`")},
        {T, R"({"kind":"UpdateRegion"})", fails("missing field `region`")},
        // The tag.
        {T, R"({"kind":"cancel"})",
         fails("unknown variant `cancel`, expected one of `Cancel`, `Confirm`, `UpdateRegion`, "
               "`UpdateRegionAspectRatioLock`, `Error`")},
        {T, R"({"kind":5})", fails("invalid type: integer `5`, expected variant identifier")},
        {T, R"({"kind":"Cancel","kind":"Confirm"})", fails("duplicate field `kind`")},
        {T, "{}", fails("missing field `kind`")},
        {T, "[]", fails("missing field `kind`")},
        {T, R"("Cancel")", fails(R"(invalid type: string "Cancel", expected internally tagged enum ScreenPickerUIEvent)")},
        {T, "null", fails("invalid type: null, expected internally tagged enum ScreenPickerUIEvent")},
        // The error's text.
        {T, R"({"kind":"Error"})", fails("missing field `error`")},
        {T, R"({"kind":"Error","error":"a","error":"b"})", fails("duplicate field `error`")},
        {T, R"({"kind":"Error","error":5})", fails("invalid type: integer `5`, expected a string")},
        // The whole text holds one value.
        {T, "{\"kind\":\"Cancel\"}\n", is(R"({"kind":"Cancel"})")},
        {T, R"({"kind":"Cancel"} {"kind":"Cancel"})", fails("trailing characters")},
        {T, R"({"kind":"Cancel"}x)", fails("trailing characters")},
    });
}

// Errors of the text, its outer form and its tag carry their position; errors in a
// variant's content do not.
TEST(ScreenPickerMessages, ErrorPositions) {
    struct Row {
        const char* input;
        const char* message;
    };
    const Row rows[] = {
        {R"({"kind":"Cancel"}x)", "trailing characters at line 1 column 18"},
        {R"({"kind":"UpdateRegion","region":{"window_id":1,)", "EOF while parsing a value at line 1 column 47"},
        {R"("Cancel")", R"(invalid type: string "Cancel", expected internally tagged enum ScreenPickerUIEvent at line 1 column 8)"},
        {R"({"kind":"cancel"})",
         "unknown variant `cancel`, expected one of `Cancel`, `Confirm`, `UpdateRegion`, `UpdateRegionAspectRatioLock`, "
         "`Error` at line 1 column 16"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"Cancel","kind":"Confirm"})", "duplicate field `kind` at line 1 column 23"},
        {"[]", "missing field `kind` at line 1 column 2"},
        {"{}", "missing field `kind` at line 1 column 2"},
        {R"({"kind":"UpdateRegion","region":{"window_id":1,"x":1.5,"y":0,"width":1,"height":1,"scale_factor":1}})",
         "invalid type: floating point `1.5`, expected i32"},
        {R"({"kind":"UpdateRegion","region":{"window_id":1,"x":1,"width":1,"scale_factor":1}})", "missing field `y`"},
        {R"({"kind":"UpdateRegion","region":{"window_id":1,"x":1,"x":2}})", "duplicate field `x`"},
        {R"(["UpdateRegion",[7,-5,10,640,480,2,9]])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["Cancel",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"kind":"UpdateRegion","region":{"window_id":1,"x":1,"y":1,"width":-1,"height":1,"scale_factor":1}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"Error"})", "missing field `error`"},
        {R"({"kind":"Error","error":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& row : rows) {
        auto read = quenda::screen_picker::read_event(row.input);
        ASSERT_FALSE(read.has_value()) << row.input;
        EXPECT_EQ(read.error().message(), row.message) << row.input;
    }
    auto read = quenda::screen_picker::read_event(R"(["UpdateRegion",[7,-5,10,640,480,2]])");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(read->is<ScreenPickerUIEvent::UpdateRegion>());
}

ScreenPickerState two_window_state() {
    ScreenPickerState state;
    state.mode = ScreenPickerMode::Region;
    state.windows = {{0, "QA-1", 0, 0, 1920, 1080}, {1, "QA-2", 1920, -20, 1280, 720}};
    return state;
}

TEST(ScreenPickerMessages, StateText) {
    ScreenPickerState empty;
    empty.mode = ScreenPickerMode::Screen;
    EXPECT_EQ(json::to_text(empty),
              R"({"mode":{"kind":"Screen"},"windows":[],"current_region":null,"region_aspect_ratio_lock":null})");

    ScreenPickerState state = two_window_state();
    state.current_region = ScreenPickerStateRegion{1, -20, 40, 800, 600, 1.5};
    state.region_aspect_ratio_lock = 16.0F / 9.0F;
    EXPECT_EQ(json::to_text(state),
              R"({"mode":{"kind":"Region"},"windows":[{"id":0,"display_id":"QA-1","x":0,"y":0,"width":1920,"height":1080},)"
              R"({"id":1,"display_id":"QA-2","x":1920,"y":-20,"width":1280,"height":720}],)"
              R"("current_region":{"window_id":1,"x":-20,"y":40,"width":800,"height":600,"scale_factor":1.5},)"
              R"("region_aspect_ratio_lock":1.7777778})");

    struct Row {
        float lock;
        const char* written;
    };
    const Row locks[] = {
        {1.0F, "1.0"},
        {0.5625F, "0.5625"},
        {-0.0F, "-0.0"},
        {1e-7F, "1e-7"},
        {1e17F, "1e17"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& row : locks) {
        ScreenPickerState with_lock = empty;
        with_lock.region_aspect_ratio_lock = row.lock;
        const std::string text = json::to_text(with_lock);
        EXPECT_EQ(text.substr(text.rfind(':') + 1), std::string(row.written) + "}") << row.written;
    }
}

// A lock beyond the 32-bit range reads as an infinity and is written as null.
TEST(ScreenPickerMessages, LockBeyondThe32BitRange) {
    auto read = json::from_text<ScreenPickerUIEvent>(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":1e300})");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const auto* lock = read->get_if<ScreenPickerUIEvent::UpdateRegionAspectRatioLock>();
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(lock->aspect_ratio_lock.has_value());
    ScreenPickerState state;
    state.region_aspect_ratio_lock = lock->aspect_ratio_lock;
    EXPECT_EQ(json::to_text(state).substr(json::to_text(state).rfind("\"region_aspect_ratio_lock\"")),
              R"("region_aspect_ratio_lock":null})");
}

TEST(ScreenPickerMessages, DisplayIdEscapes) {
    struct Row {
        std::string display_id;
        const char* written;
    };
    const Row rows[] = {
        {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"caf\xc3\xa9/\x7f", "\"caf\xc3\xa9/\x7f\""},
    };
    for (const auto& row : rows) {
        ScreenPickerState state;
        state.windows = {{0, row.display_id, 0, 0, 1, 1}};
        const std::string text = json::to_text(state);
        EXPECT_NE(text.find(std::string(R"("display_id":)") + row.written + ","), std::string::npos) << text;
    }
}

}  // namespace

// Tagged enumerations of the state and their variants' payloads, as the page, the store
// replicas and the stored projects send them: tags, positions, payload fields, and the
// exact errors.

#include "forms.hpp"

#include <quenda/store/model/model.hpp>

#include <vector>

namespace {

using namespace state_json;
using namespace quenda::store;

// What a layout source given as {"layer_index":0} or as [null,0] is written back as: the writer
// puts content_kind first and spells the absent one as null. The expected strings splice this in,
// and is() compares text exactly, so a change in key order or in how null is written breaks each
// case that uses it.
const std::string kSrc0 = R"({"content_kind":null,"layer_index":0})";
// A source that differs from kSrc0 in both fields. The first LayoutKind case puts one on each
// side, so a reader that swapped main_source and side_source would fail there; with equal sources
// the swap would pass unnoticed.
const std::string kCam1 = R"({"content_kind":{"kind":"Camera"},"layer_index":1})";

// These cases also serve as the fullest account of how a tagged value is read: where the tag may
// stand, which shapes are refused before a variant is chosen, and how an array form is counted.
// The later tables mostly repeat the same rules for their own variants and fields.
TEST(Forms, LayoutKind) {
    // In the array form the tag comes first and is not counted: ["Side"] has length 0 and Corner
    // with one source has length 1. Too few elements name the variant, too many say only "expected
    // 2 elements in sequence". An empty array counts as a missing tag, not as a short array.
    // Missing fields are named in declaration order, so Corner given only corner_source fails on
    // main_source. Unknown keys are skipped, which is why side_source cannot stand in for
    // corner_source. Tag keys and names are case-sensitive.
    check<LayoutKind>({
        {TVC, R"({"kind":"Side","main_source":{"layer_index":0},"side_source":{"content_kind":{"kind":"Camera"},"layer_index":1}})",
         is(R"({"kind":"Side","main_source":)" + kSrc0 + R"(,"side_source":)" + kCam1 + "}")},
        {TVC, R"({"main_source":{"layer_index":0},"side_source":{"layer_index":0},"kind":"Side"})",
         is(R"({"kind":"Side","main_source":)" + kSrc0 + R"(,"side_source":)" + kSrc0 + "}")},
        {TVC, R"({"main_source":{"layer_index":0}})", fails("missing field `kind`")},
        {TC, R"({"kind":"Side","kind":"Side"})", fails("duplicate field `kind`")},
        {TVC, R"({"Kind":"Side"})", fails("missing field `kind`")},
        {TVC, R"({"kind":"Grid"})", fails("unknown variant `Grid`, expected one of `Custom`, `Fullscreen`, `Corner`, `Side`")},
        // Variant positions: Custom first.
        {C, R"({"kind":3,"main_source":[null,0],"side_source":[null,0]})",
         is(R"({"kind":"Side","main_source":)" + kSrc0 + R"(,"side_source":)" + kSrc0 + "}")},
        {C, R"({"kind":0,"sources":[]})", is(R"({"kind":"Custom","sources":[]})")},
        {C, R"({"kind":4})", fails("invalid value: integer `4`, expected variant index 0 <= i < 4")},
        {TV, R"({"kind":0,"sources":[]})", fails("invalid type: integer `0`, expected variant identifier")},
        {C, R"({"kind":true})", fails("invalid type: boolean `true`, expected variant identifier")},
        {TVC, R"(["Side"])", fails("invalid length 0, expected struct variant LayoutKind::Side with 2 elements")},
        {TVC, "[]", fails("missing field `kind`")},
        {TVC, R"("Side")", fails(R"(invalid type: string "Side", expected internally tagged enum LayoutKind)")},
        {TVC, "5", fails("invalid type: integer `5`, expected internally tagged enum LayoutKind")},
        {TVC, "null", fails("invalid type: null, expected internally tagged enum LayoutKind")},
        {TVC, R"({"kind":"Corner"})", fails("missing field `main_source`")},
        {TVC, R"({"kind":"Corner","corner_source":{"layer_index":0}})", fails("missing field `main_source`")},
        {TVC, R"({"kind":"Corner","main_source":{"layer_index":0}})", fails("missing field `corner_source`")},
        {TVC, R"({"kind":"Corner","main_source":{"layer_index":0},"side_source":{"layer_index":0}})",
         fails("missing field `corner_source`")},
        {TVC, R"({"kind":"Custom","sources":[]})", is(R"({"kind":"Custom","sources":[]})")},
        {TVC, R"({"kind":"Custom","sources":null})", fails("invalid type: null, expected a sequence")},
        {TVC, R"({"kind":"Custom","sources":{}})", fails("invalid type: map, expected a sequence")},
        {TVC, R"({"kind":"Custom"})", fails("missing field `sources`")},
        {TVC, R"(["Corner",{"content_kind":null,"layer_index":1}])",
         fails("invalid length 1, expected struct variant LayoutKind::Corner with 2 elements")},
        {C, R"(["Corner",{"layer_index":1},{"layer_index":0},{"layer_index":2}])",
         fails("invalid length 3, expected 2 elements in sequence")},
        {TVC, R"({"kind":"Fullscreen","source":{"layer_index":1.5}})",
         fails("invalid type: floating point `1.5`, expected i32")},
        {TVC, R"({"kind":"Fullscreen","source":"screen"})",
         fails(R"(invalid type: string "screen", expected struct LayoutSource)")},
    });
}

// The stored layout kinds have the same four names as LayoutKind in another order. Named tags
// therefore carry over between the two types, while integer tags do not: 3 is Custom here and Side
// there.
TEST(Forms, PersistedLayoutKinds) {
    // The unknown-variant message lists the names in declaration order, so the `side` case pins
    // that order along with the integer cases. Moving an enumerator changes both the message and
    // what a buffered integer tag selects. The array messages say "1 element" for Custom and "2
    // elements" for Side, so the plural form is part of the exact text. An error inside a nested
    // source, such as the content kind `Video`, comes out with its own message and no path to the
    // field.
    check<PersistedLayoutKind>({
        // Custom comes last in the stored form: the same integer tag selects another variant.
        {C, R"({"kind":0,"source":{"layer_index":0}})", is(R"({"kind":"Fullscreen","source":)" + kSrc0 + "}")},
        {C, R"({"kind":3,"sources":[]})", is(R"({"kind":"Custom","sources":[]})")},
        {TVC, R"({"kind":"Fullscreen","source":{"layer_index":0},"extra":1})",
         is(R"({"kind":"Fullscreen","source":)" + kSrc0 + "}")},
        {TVC, R"({"kind":"Custom","sources":[]})", is(R"({"kind":"Custom","sources":[]})")},
        {TVC, R"({"kind":"Custom"})", fails("missing field `sources`")},
        {TC, R"({"kind":"Custom","sources":[],"sources":[]})", fails("duplicate field `sources`")},
        {TVC, R"({"kind":"side"})", fails("unknown variant `side`, expected one of `Fullscreen`, `Corner`, `Side`, `Custom`")},
        {TVC, R"({"kind":"Side","side_source":{"layer_index":1},"main_source":{"layer_index":0}})",
         is(R"({"kind":"Side","main_source":)" + kSrc0 + R"(,"side_source":{"content_kind":null,"layer_index":1}})")},
        {TVC, R"({"kind":"Side","main_source":{"layer_index":0}})", fails("missing field `side_source`")},
        {TVC, R"({"kind":"Side"})", fails("missing field `main_source`")},
        {TVC, R"(["Side",{"layer_index":0}])", fails("invalid length 1, expected struct variant PersistedLayoutKind::Side with 2 elements")},
        {C, R"(["Side",{"layer_index":0},{"layer_index":0},7])", fails("invalid length 3, expected 2 elements in sequence")},
        {TVC, R"(["Custom"])", fails("invalid length 0, expected struct variant PersistedLayoutKind::Custom with 1 element")},
        {C, R"(["Custom",[],[]])", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, R"({"kind":"Corner","main_source":{"layer_index":0},"side_source":{"layer_index":0}})",
         fails("missing field `corner_source`")},
        {TVC, R"({"kind":"Fullscreen","source":{"content_kind":{"kind":"Video"},"layer_index":0}})",
         fails("unknown variant `Video`, expected `Camera` or `Screen`")},
    });
    // The settings keep their favourite presets as the text of a list: tags there are
    // strings, while the content kind inside a preset is read from its buffered rest.
    check<std::vector<PersistedLayoutKind>>({
        {T, "[]", is("[]")},
        {T, R"([{"kind":0,"source":{"layer_index":0}}])", fails("invalid type: integer `0`, expected variant identifier")},
        {T, R"([{"kind":"Fullscreen","source":{"content_kind":{"kind":1},"layer_index":0}}])",
         is(R"([{"kind":"Fullscreen","source":{"content_kind":{"kind":"Screen"},"layer_index":0}}])")},
        {T, R"([{"kind":"Fullscreen","source":{"content_kind":{"kind":2},"layer_index":0}}])",
         fails("invalid value: integer `2`, expected variant index 0 <= i < 2")},
        {T, R"([["Best"]])", fails("unknown variant `Best`, expected one of `Fullscreen`, `Corner`, `Side`, `Custom`")},
    });
}

// In the older layouts the payload of the camera and screen variants is optional in the keyed
// form, with Custom as the exception. The tables after the first cover the small types nested in
// those payloads, read on their own. A failed ASSERT inside check returns from that call alone, so
// the later tables of a test still run.
TEST(Forms, LegacyLayoutKinds) {
    // Optional holds for keys but not for array slots. {"kind":"CameraFullscreen"} reads with four
    // nulls, yet the array with two nulls fails because four slots are expected.
    // ScreenWithCameraCorner has nine slots: nine nulls read, eight are too few, ten are too many.
    // Keys that belong to another variant are dropped without checking their values, so
    // camera_source 7 passes in ScreenFullscreen, while screen_radius "x" fails because that
    // variant has the field. A size may be an array: [640,360] becomes width 640.0 and height
    // 360.0.
    check<LegacyPersistedLayoutKind>({
        {TVC, R"({"kind":"CameraFullscreen"})",
         is(R"({"kind":"CameraFullscreen","camera_source":null,"camera_position":null,"camera_size":null,"camera_radius":null})")},
        {TVC, R"({"kind":"CameraFullscreen","camera_radius":12})",
         is(R"({"kind":"CameraFullscreen","camera_source":null,"camera_position":null,"camera_size":null,"camera_radius":12.0})")},
        {TVC, R"(["CameraFullscreen",null,null])",
         fails("invalid length 2, expected struct variant LegacyPersistedLayoutKind::CameraFullscreen with 4 elements")},
        {TC, R"({"kind":"VideoFullscreen","video_source":null,"video_source":null})", fails("duplicate field `video_source`")},
        {TVC, R"(["ScreenWithCameraCorner",null,null,null,null,null,null,null,null,null])",
         is(R"({"kind":"ScreenWithCameraCorner","screen_source":null,"camera_source":null,"screen_position":null,"screen_size":null,"screen_radius":null,"camera_corner":null,"camera_position":null,"camera_size":null,"camera_radius":null})")},
        {TVC, R"(["ScreenWithCameraCorner",null,null,null,null,null,null,null,null])",
         fails("invalid length 8, expected struct variant LegacyPersistedLayoutKind::ScreenWithCameraCorner with 9 elements")},
        {C, R"(["ScreenWithCameraCorner",null,null,null,null,null,null,null,null,null,null])",
         fails("invalid length 10, expected 9 elements in sequence")},
        {TVC, R"({"kind":"ScreenWithCameraSide","camera_corner":{"kind":"TopLeft"},"camera_side":{"kind":"After"}})",
         is(R"({"kind":"ScreenWithCameraSide","screen_source":null,"camera_source":null,"screen_position":null,"screen_size":null,"screen_radius":null,"camera_side":{"kind":"After"},"camera_position":null,"camera_size":null,"camera_radius":null})")},
        {TVC, R"({"kind":"ScreenFullscreen","screen_radius":"x"})", fails(R"(invalid type: string "x", expected f64)")},
        {TVC, R"({"kind":"ScreenFullscreen","camera_source":7})",
         is(R"({"kind":"ScreenFullscreen","screen_source":null,"screen_position":null,"screen_size":null,"screen_radius":null})")},
        {TVC, R"({"kind":"Custom"})", fails("missing field `sources`")},
        {TVC, R"({"kind":"Custom","sources":[],"other":{}})", is(R"({"kind":"Custom","sources":[]})")},
        {TVC, R"(["Custom"])", fails("invalid length 0, expected struct variant LegacyPersistedLayoutKind::Custom with 1 element")},
        {C, R"(["Custom",[],1])", fails("invalid length 2, expected 1 element in sequence")},
        {C, R"({"kind":"ScreenWithCameraCorner","camera_corner":{"kind":3}})",
         is(R"({"kind":"ScreenWithCameraCorner","screen_source":null,"camera_source":null,"screen_position":null,"screen_size":null,"screen_radius":null,"camera_corner":{"kind":"BottomLeft"},"camera_position":null,"camera_size":null,"camera_radius":null})")},
        {TVC, R"({"kind":"Grid"})",
         fails("unknown variant `Grid`, expected one of `CameraFullscreen`, `ScreenFullscreen`, `VideoFullscreen`, "
               "`ScreenWithCameraCorner`, `ScreenWithCameraSide`, `Custom`")},
        {TVC, R"({"kind":"CameraFullscreen","camera_position":{"x":0.1,"y":0.2}})", fails("missing field `anchor`")},
        {TVC, R"({"kind":"CameraFullscreen","camera_position":{"anchor":{"kind":"BottomRight"},"x":0.1,"y":0.2},"camera_size":[640,360]})",
         is(R"({"kind":"CameraFullscreen","camera_source":null,"camera_position":{"anchor":{"kind":"BottomRight"},"x":0.1,"y":0.2},"camera_size":{"width":640.0,"height":360.0},"camera_radius":null})")},
    });
    // The corners run clockwise from TopLeft, which is why the integer tag 3 in the table above
    // reads as BottomLeft. A variant without payload ignores surplus keys, but a surplus array
    // element is refused: ["TopLeft",1] has length 1 where 0 is expected. The bare name as a
    // string is not accepted in place of the object.
    check<LegacyPersistedLayoutCorner>({
        {TVC, R"({"kind":"TopLeft","x":1})", is(R"({"kind":"TopLeft"})")},
        {C, R"(["TopLeft",1])", fails("invalid length 1, expected 0 elements in sequence")},
        {TVC, R"({"kind":"Top"})", fails("unknown variant `Top`, expected one of `TopLeft`, `TopRight`, `BottomRight`, `BottomLeft`")},
        {TVC, R"("TopLeft")", fails(R"(invalid type: string "TopLeft", expected internally tagged enum LegacyPersistedLayoutCorner)")},
    });
    // An array holding just the tag is a complete value for a variant without payload, and it is
    // written back in the object form. So the text of such a value is not kept as it came in,
    // although the value is the same.
    check<PersistedLayoutSidePosition>({
        {TVC, R"(["After"])", is(R"({"kind":"After"})")},
        {TVC, R"("Before")", fails(R"(invalid type: string "Before", expected internally tagged enum PersistedLayoutSidePosition)")},
    });
    // This is a plain struct without a tag, so its array is counted from the first element: ["a"]
    // has length 1 of 13, where a tagged ["Custom"] has length 0. The message says "struct"
    // instead of "struct variant". Only id is required; the other twelve fields read as null when
    // absent. The pixel fields are i32, and 10.5 is refused instead of being rounded.
    check<LegacyPersistedCustomLayoutSource>({
        {TVC, R"({"id":"camera"})",
         is(R"({"id":"camera","hide_on_cursor_overlap":null,"lock_aspect_ratio":null,"x_ratio":null,"y_ratio":null,"width_ratio":null,"height_ratio":null,"border_radius_ratio":null,"x":null,"y":null,"width":null,"height":null,"border_radius":null})")},
        {TVC, R"({"id":"camera","x":10.5})", fails("invalid type: floating point `10.5`, expected i32")},
        {TVC, R"({"x":1})", fails("missing field `id`")},
        {TVC, R"(["a"])", fails("invalid length 1, expected struct LegacyPersistedCustomLayoutSource with 13 elements")},
    });
    // Array elements are taken in declaration order: anchor, x, y. With the anchor placed last,
    // the first element 1 is read as the anchor, so the error names the anchor's type and nothing
    // is said about the third element. The anchor stays required even though the whole position is
    // optional in the layouts that hold it.
    check<LegacyPersistedLayoutPosition>({
        {TVC, R"({"x":0.1,"y":0.2})", fails("missing field `anchor`")},
        {TVC, R"([{"kind":"TopRight"},1,2])", is(R"({"anchor":{"kind":"TopRight"},"x":1.0,"y":2.0})")},
        {TVC, R"([1,2,{"kind":"TopRight"}])", fails("invalid type: integer `1`, expected internally tagged enum PersistedLayoutPositionAnchor")},
    });
}

// Three types share the variants Solid, Gradient, Wallpaper and Media but differ in what a payload
// may leave out. The live and stored kinds require their fields except media_id; the update makes
// them optional, so a null there can stand for a field that was not sent.
TEST(Forms, Backgrounds) {
    // One expected text for several spellings: the color as an object, the color as [255,128,0],
    // and the whole value as an array. The BackgroundKind and PersistedBackgroundKind tables both
    // compare against it, so the two types have to write a solid background identically.
    const std::string solid = R"({"kind":"Solid","color":{"r":255,"g":128,"b":0}})";
    // Color channels are i32 with no range check on reading: 300 and -20 come back unchanged, and
    // only the fraction 0.5 is refused. Code that needs 0 to 255 cannot rely on the reader for it.
    // media_id may be absent as a key and then reads as null, but ["Media"] fails with length 0
    // while ["Media",null] reads. A Gradient given only `end` fails on `start`, the first field
    // declared. Repeating media_id is an error even when its first value is null.
    check<BackgroundKind>({
        {TVC, R"({"kind":"Solid"})", fails("missing field `color`")},
        {TVC, R"({"kind":"Solid","color":{"r":255,"g":128,"b":0}})", is(solid)},
        {TVC, R"({"kind":"Solid","color":[255,128,0]})", is(solid)},
        {TVC, R"(["Solid",[255,128,0]])", is(solid)},
        {TVC, R"(["Solid"])", fails("invalid length 0, expected struct variant BackgroundKind::Solid with 1 element")},
        {C, R"(["Solid",[1,2,3],4])", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, R"({"kind":"Solid","color":{"r":300,"g":-20,"b":0}})", is(R"({"kind":"Solid","color":{"r":300,"g":-20,"b":0}})")},
        {TVC, R"({"kind":"Solid","color":{"r":0.5,"g":0,"b":0}})", fails("invalid type: floating point `0.5`, expected i32")},
        {TVC, R"({"kind":"Solid","color":{"r":1,"g":2}})", fails("missing field `b`")},
        {TVC, R"({"kind":"Solid","color":[1,2]})", fails("invalid length 2, expected struct RgbColor with 3 elements")},
        {TVC, R"({"kind":"Gradient","end":[0,0,0]})", fails("missing field `start`")},
        {TVC, R"({"kind":"Gradient"})", fails("missing field `start`")},
        {TVC, R"({"kind":"Gradient","start":[0,0,0]})", fails("missing field `end`")},
        {TVC, R"({"kind":"Wallpaper"})", fails("missing field `wallpaper_id`")},
        {TVC, R"({"kind":"Media"})", is(R"({"kind":"Media","media_id":null})")},
        {TVC, R"({"kind":"Media","media_id":null})", is(R"({"kind":"Media","media_id":null})")},
        {TVC, R"({"kind":"Media","media_id":7})", fails("invalid type: integer `7`, expected a string")},
        {TVC, R"(["Media"])", fails("invalid length 0, expected struct variant BackgroundKind::Media with 1 element")},
        {TVC, R"(["Media",null])", is(R"({"kind":"Media","media_id":null})")},
        {C, R"(["Media","m",1])", fails("invalid length 2, expected 1 element in sequence")},
        {TC, R"({"kind":"Media","media_id":null,"media_id":"m"})", fails("duplicate field `media_id`")},
        {TVC, R"({"kind":"Image"})", fails("unknown variant `Image`, expected one of `Solid`, `Gradient`, `Wallpaper`, `Media`")},
    });
    // {"kind":"Gradient"} reads here with start and end null, where BackgroundKind reports a
    // missing `start`. The leniency covers keys alone: ["Wallpaper"] still fails for its absent
    // slot, and ["Wallpaper",null] is the array form of the same value. The duplicate check looks
    // at the key and not at what it held, so start given as null and then as [0,0,0] is refused
    // and does not count as an overwrite.
    check<BackgroundKindUpdate>({
        {TVC, R"({"kind":"Gradient"})", is(R"({"kind":"Gradient","start":null,"end":null})")},
        {TC, R"({"kind":"Gradient","start":null,"start":[0,0,0]})", fails("duplicate field `start`")},
        {TVC, R"({"kind":"Solid"})", is(R"({"kind":"Solid","color":null})")},
        {TVC, R"({"kind":"Media"})", is(R"({"kind":"Media","media_id":null})")},
        {TVC, R"({"kind":"Wallpaper"})", is(R"({"kind":"Wallpaper","wallpaper_id":null})")},
        {TVC, R"(["Wallpaper"])", fails("invalid length 0, expected struct variant BackgroundKindUpdate::Wallpaper with 1 element")},
        {TVC, R"(["Wallpaper",null])", is(R"({"kind":"Wallpaper","wallpaper_id":null})")},
    });
    // The stored kind requires the same fields as BackgroundKind, but its messages carry its own
    // type names, PersistedBackgroundKind and PersistedRgbColor, since a nested error names the
    // type being read at that point. The integer tag 1 is refused from text even though start and
    // end are both complete, because the tag is judged apart from the payload.
    check<PersistedBackgroundKind>({
        {TVC, R"({"kind":"Solid","color":{"r":255,"g":128,"b":0}})", is(solid)},
        {TVC, R"({"kind":"Media"})", is(R"({"kind":"Media","media_id":null})")},
        {TVC, R"(["Media"])", fails("invalid length 0, expected struct variant PersistedBackgroundKind::Media with 1 element")},
        {C, R"(["Media","m",1])", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, R"({"kind":"Wallpaper"})", fails("missing field `wallpaper_id`")},
        {TVC, R"({"kind":"Gradient","end":[0,0,0]})", fails("missing field `start`")},
        {TVC, R"(["Gradient",[1,1,1],[2,2,2]])", is(R"({"kind":"Gradient","start":{"r":1,"g":1,"b":1},"end":{"r":2,"g":2,"b":2}})")},
        {T, R"({"kind":1,"start":[0,0,0],"end":[0,0,0]})", fails("invalid type: integer `1`, expected variant identifier")},
        {TVC, R"({"kind":"Linear"})", fails("unknown variant `Linear`, expected one of `Solid`, `Gradient`, `Wallpaper`, `Media`")},
        {TVC, R"({"kind":"Solid","color":[1,2]})", fails("invalid length 2, expected struct PersistedRgbColor with 3 elements")},
    });
}

// Timeline segments nest other tagged values, such as layouts, content kinds and noise modes, so
// these cases also show tags and errors passing through several levels. The live and stored types
// agree on the keyed form of a video clip but differ in the audio clip's slot order and in the
// layout payload.
TEST(Forms, SceneTimelineSegmentKinds) {
    // The number 3 comes back as 3.0 because clip_start is an f64, and the three absent optional
    // fields are written as null. The input in declaration order, the one in reverse order and the
    // seven-element array are all expected to give this same text.
    const std::string video_none =
        R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c1","clip_start":3.0,"collapse_group_id":null,"content_kind":null,"mirrored":null})";
    // VideoClip has seven slots, four required and three optional. Four payload elements fail with
    // length 4 even though the required fields are all there, seven read, and eight are too many.
    // AudioClip has ten, with the collapse group in the fifth slot, right after clip_start.
    // Nothing is converted between types: "true" and 1 are not booleans, "12" and true are not
    // numbers. In the last case integer tags work at two levels on the content route: 2 is Layout,
    // the third variant, and the 1 inside it is Fullscreen.
    check<SceneTimelineSegmentKind>({
        {TVC, R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c1","clip_start":3,"note":[1]})", is(video_none)},
        {TVC, R"({"clip_start":3,"clip_id":"c1","take_id":"t1","scene_id":"s1","kind":"VideoClip"})", is(video_none)},
        {TVC, R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c1"})", fails("missing field `clip_start`")},
        {TVC, R"({"kind":"VideoClip","take_id":"t1"})", fails("missing field `scene_id`")},
        {TVC, R"(["VideoClip","s1","t1","c1",1.5])",
         fails("invalid length 4, expected struct variant SceneTimelineSegmentKind::VideoClip with 7 elements")},
        {TVC, R"(["VideoClip","s1","t1","c1",3,null,null,null])", is(video_none)},
        {C, R"(["VideoClip","s1","t1","c1",3,null,null,null,null])", fails("invalid length 8, expected 7 elements in sequence")},
        {TVC, R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c1","clip_start":3,"mirrored":false})",
         is(R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c1","clip_start":3.0,"collapse_group_id":null,"content_kind":null,"mirrored":false})")},
        {TVC, R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c1","clip_start":3,"mirrored":"true"})",
         fails(R"(invalid type: string "true", expected a boolean)")},
        {TVC, R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c1","clip_start":"12"})",
         fails(R"(invalid type: string "12", expected f64)")},
        {TVC, R"({"kind":"VideoClip","scene_id":"s1","take_id":"t1","clip_id":"c1","clip_start":0,"collapse_group_id":5})",
         fails("invalid type: integer `5`, expected a string")},
        {TVC, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"kind":"Microphone"}})",
         fails("unknown variant `Microphone`, expected `Camera` or `Screen`")},
        {TVC, R"(["AudioClip","s","t","c",0,"g",0.5,1,{"kind":"Speed"},{"kind":"Microphone"},true])",
         is(R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0.0,"collapse_group_id":"g","volume_filter":0.5,"noise_cancelling_filter":1.0,"noise_cancelling_mode":{"kind":"Speed"},"content_kind":{"kind":"Microphone"},"voice_enhancement_filter":true})")},
        {TVC, R"(["AudioClip","s","t","c",0,null,null,null,null,null])",
         fails("invalid length 9, expected struct variant SceneTimelineSegmentKind::AudioClip with 10 elements")},
        {TVC, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"voice_enhancement_filter":1})",
         fails("invalid type: integer `1`, expected a boolean")},
        {TVC, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"volume_filter":true})",
         fails("invalid type: boolean `true`, expected f64")},
        {TVC, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"mirrored":true,"project_id":"p"})",
         is(R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0.0,"collapse_group_id":null,"volume_filter":null,"noise_cancelling_filter":null,"noise_cancelling_mode":null,"content_kind":null,"voice_enhancement_filter":null})")},
        {TVC, R"({"kind":"Layout"})", is(R"({"kind":"Layout","layout_kind":null})")},
        {TVC, R"({"kind":"Layout","layout_kind":null})", is(R"({"kind":"Layout","layout_kind":null})")},
        {TC, R"({"kind":"Layout","layout_kind":null,"layout_kind":{"kind":"Custom","sources":[]}})", fails("duplicate field `layout_kind`")},
        {TVC, R"(["Layout"])", fails("invalid length 0, expected struct variant SceneTimelineSegmentKind::Layout with 1 element")},
        {TVC, R"(["Layout",null])", is(R"({"kind":"Layout","layout_kind":null})")},
        {C, R"(["Layout",null,null])", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, R"({"kind":"ScreenZoom"})", is(R"({"kind":"ScreenZoom","screen_zoom":null})")},
        {TVC, R"({"kind":"ScreenZoom","screen_zoom":{}})", is(R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":null,"focus_point":null}})")},
        {TVC, R"({"kind":"Video"})", fails("unknown variant `Video`, expected one of `VideoClip`, `AudioClip`, `Layout`, `ScreenZoom`")},
        {C, R"({"kind":2,"layout_kind":{"kind":1,"source":[null,0]}})",
         is(R"({"kind":"Layout","layout_kind":{"kind":"Fullscreen","source":)" + kSrc0 + "}}")},
    });
    // With the live array, the fifth element "g" lands in the slot of volume_filter, hence the f64
    // error; the keyed form does not depend on slot order. A stored Layout carries layout_kind_v2
    // and layout_kind side by side, and reading converts neither into the other, so both can be
    // set at once. Its array needs two elements, and one null is too short. A screen_zoom read
    // with kind "ScreenZoom" is written with kind "PersistedScreenZoom": the writer puts in its
    // own name and does not keep the one it was given.
    check<PersistedSceneTimelineSegmentKind>({
        {TVC, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":12})",
         is(R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":12.0,"collapse_group_id":null,"content_kind":null,"mirrored":null})")},
        {TVC, R"({"kind":"VideoClip"})", fails("missing field `scene_id`")},
        // The stored audio clip has the collapse group after the filters: a live array is no stored one.
        {TVC, R"(["AudioClip","s","t","c",0,"g",0.5,1,{"kind":"Speed"},{"kind":"Microphone"},true])",
         fails(R"(invalid type: string "g", expected f64)")},
        {TVC, R"(["AudioClip","s","t","c",0,0.5,1,{"kind":"Speed"},"g",{"kind":"Microphone"},true])",
         is(R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0.0,"volume_filter":0.5,"noise_cancelling_filter":1.0,"noise_cancelling_mode":{"kind":"Speed"},"collapse_group_id":"g","content_kind":{"kind":"Microphone"},"voice_enhancement_filter":true})")},
        {TVC, R"(["AudioClip","s","t","c",0,null,null,null,null,null])",
         fails("invalid length 9, expected struct variant PersistedSceneTimelineSegmentKind::AudioClip with 10 elements")},
        {TVC, R"({"kind":"Layout"})", is(R"({"kind":"Layout","layout_kind_v2":null,"layout_kind":null})")},
        {TVC, R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraSide"}})",
         is(R"({"kind":"Layout","layout_kind_v2":null,"layout_kind":{"kind":"ScreenWithCameraSide","screen_source":null,"camera_source":null,"screen_position":null,"screen_size":null,"screen_radius":null,"camera_side":null,"camera_position":null,"camera_size":null,"camera_radius":null}})")},
        {TVC, R"({"kind":"Layout","layout_kind_v2":{"kind":"Fullscreen","source":{"layer_index":0}},"layout_kind":{"kind":"VideoFullscreen"}})",
         is(R"({"kind":"Layout","layout_kind_v2":{"kind":"Fullscreen","source":)" + kSrc0 +
            R"(},"layout_kind":{"kind":"VideoFullscreen","video_source":null}})")},
        {TVC, R"({"kind":"Layout","layout_kind":{"kind":"ScreenFullscreen","screen_radius":"r"}})",
         fails(R"(invalid type: string "r", expected f64)")},
        {TVC, R"(["Layout",null,null])", is(R"({"kind":"Layout","layout_kind_v2":null,"layout_kind":null})")},
        {TVC, R"(["Layout",null])", fails("invalid length 1, expected struct variant PersistedSceneTimelineSegmentKind::Layout with 2 elements")},
        {TVC, R"({"kind":"ScreenZoom","screen_zoom":{"kind":"ScreenZoom"}})",
         is(R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","zoom_factor":null,"focus_point":null}})")},
        {TVC, R"({"kind":"ScreenZoom"})", is(R"({"kind":"ScreenZoom","screen_zoom":null})")},
    });
}

// The status types look alike but are separate sets of variants. A name or an optional field in
// one says nothing about the next, so each table pins its own type's names and which payload
// fields may be left out.
TEST(Forms, Statuses) {
    // Pending takes progress as any f64 or none: 3 reads as 3.0 with no upper bound of 1 applied.
    // The error of Failed may be empty but neither absent nor null. Success requires a
    // transcription struct, so null fails there too. Inside it a token may be an array: ["hi",0,1]
    // fills text, start and end in that order. Cancelled has no payload, and an error sent with it
    // is dropped from the value.
    check<TranscriptionStatus>({
        {TVC, R"({"kind":"Pending"})", is(R"({"kind":"Pending","progress":null})")},
        {TVC, R"({"kind":"Pending","progress":null})", is(R"({"kind":"Pending","progress":null})")},
        {TVC, R"({"kind":"Pending","progress":0.25})", is(R"({"kind":"Pending","progress":0.25})")},
        {TVC, R"({"kind":"Pending","progress":3})", is(R"({"kind":"Pending","progress":3.0})")},
        {TVC, R"({"kind":"Pending","progress":"3"})", fails(R"(invalid type: string "3", expected f64)")},
        {TVC, R"(["Pending"])", fails("invalid length 0, expected struct variant TranscriptionStatus::Pending with 1 element")},
        {TVC, R"(["Pending",null])", is(R"({"kind":"Pending","progress":null})")},
        {TVC, R"({"kind":"Failed"})", fails("missing field `error`")},
        {TVC, R"({"kind":"Failed","error":""})", is(R"({"kind":"Failed","error":""})")},
        {TC, R"({"kind":"Failed","error":"a","error":"b"})", fails("duplicate field `error`")},
        {TVC, R"(["Failed","x"])", is(R"({"kind":"Failed","error":"x"})")},
        {C, R"(["Failed","a","b"])", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, R"({"kind":"Failed","error":null})", fails("invalid type: null, expected a string")},
        {TVC, R"({"kind":"Done"})", fails("unknown variant `Done`, expected one of `Pending`, `Success`, `Failed`, `Cancelled`")},
        {TVC, R"({"kind":"Success","transcription":null})", fails("invalid type: null, expected struct Transcription")},
        {TVC, R"({"kind":"Success","transcription":{"segments":[{"tokens":[["hi",0,1]]}]}})",
         is(R"({"kind":"Success","transcription":{"segments":[{"tokens":[{"text":"hi","start":0.0,"end":1.0}]}]}})")},
        {TVC, R"({"kind":"Cancelled","error":"x"})", is(R"({"kind":"Cancelled"})")},
    });
    // The failing variant is called Failure here, where TranscriptionStatus has Failed, so the two
    // texts are not interchangeable. Pending follows the same rule as there: progress may be
    // missing as a key but not as an array slot.
    check<FeedbackReportingStatus>({
        {TVC, R"({"kind":"Failure","error":"x","code":5})", is(R"({"kind":"Failure","error":"x"})")},
        {TVC, R"({"kind":"Pending"})", is(R"({"kind":"Pending","progress":null})")},
        {TVC, R"(["Pending"])", fails("invalid length 0, expected struct variant FeedbackReportingStatus::Pending with 1 element")},
        {TVC, R"(["Pending",null])", is(R"({"kind":"Pending","progress":null})")},
        {TVC, R"({"kind":"Failure"})", fails("missing field `error`")},
    });
    // The live status has no Importing, so a value of that kind is refused by name before its
    // progress is looked at. Code that turns a stored status into a live one has to map that
    // variant to something else.
    check<MediaStatus>({
        {TVC, R"({"kind":"Recovering","progress":0.4})", is(R"({"kind":"Recovering","progress":0.4})")},
        {TVC, R"(["Recovering"])", fails("invalid length 0, expected struct variant MediaStatus::Recovering with 1 element")},
        {TVC, R"({"kind":"Error"})", fails("missing field `error`")},
        {TVC, R"({"kind":"Importing","progress":0.5})", fails("unknown variant `Importing`, expected one of `Recording`, `Ready`, `Recovering`, `Error`")},
        {TVC, R"(["Ready"])", is(R"({"kind":"Ready"})")},
    });
    // The stored status does know Importing, at position 4, which is past the four live variants
    // numbered 0 to 3. Its progress is required, unlike that of a pending transcription, and has
    // no bound of 1: 50 reads as 50.0.
    check<PersistedMediaStatus>({
        {TVC, R"({"kind":"Importing"})", fails("missing field `progress`")},
        {TVC, R"({"kind":"Importing","progress":50})", is(R"({"kind":"Importing","progress":50.0})")},
        {TVC, R"({"kind":"Error"})", fails("missing field `error`")},
        {TVC, R"(["Importing"])", fails("invalid length 0, expected struct variant PersistedMediaStatus::Importing with 1 element")},
        {C, R"({"kind":4,"progress":1})", is(R"({"kind":"Importing","progress":1.0})")},
    });
    // Both Recording and Paused carry a time as an f64. The string "12" is refused, while the
    // integer 12 is accepted and written as 12.0. A time given twice with different values fails,
    // so neither 1.5 nor 2 wins. Initializing and Ready are valid names, Stopped is not.
    check<RecorderStatus>({
        {TVC, R"({"kind":"Recording","time":12})", is(R"({"kind":"Recording","time":12.0})")},
        {TVC, R"({"kind":"Recording"})", fails("missing field `time`")},
        {C, R"({"kind":"Recording","time":1.5,"time":2})", fails("duplicate field `time`")},
        {TVC, R"({"kind":"Ready"})", is(R"({"kind":"Ready"})")},
        {TVC, R"({"kind":"Paused","time":"12"})", fails(R"(invalid type: string "12", expected f64)")},
        {TVC, R"({"kind":"Stopped"})", fails("unknown variant `Stopped`, expected one of `Initializing`, `Ready`, `Recording`, `Paused`")},
        {TVC, R"(["Recording",3.0])", is(R"({"kind":"Recording","time":3.0})")},
    });
    // With exactly two variants the message reads "expected `Loading` or `Error`" instead of
    // "expected one of" and a list. Loading may leave out both progress and message, while Error
    // has to have its text. The number 3 is not turned into a string for it.
    check<ProjectLoadingSessionStatus>({
        {TVC, R"({"kind":"Loading"})", is(R"({"kind":"Loading","progress":null,"message":null})")},
        {TVC, R"({"kind":"Error","error":"x","code":3})", is(R"({"kind":"Error","error":"x"})")},
        {TVC, R"({"kind":"Error","error":3})", fails("invalid type: integer `3`, expected a string")},
        {TVC, R"({"kind":"Error"})", fails("missing field `error`")},
        {TVC, R"(["Error","x"])", is(R"({"kind":"Error","error":"x"})")},
        {TVC, R"({"kind":"Done"})", fails("unknown variant `Done`, expected `Loading` or `Error`")},
        {TVC, R"({"kind":"Loading","progress":0.5,"message":"opening"})", is(R"({"kind":"Loading","progress":0.5,"message":"opening"})")},
    });
    // Loading has no payload here, unlike the Loading of ProjectLoadingSessionStatus. That makes
    // ["Loading"] a complete value, and one more element gives length 1 where 0 is expected.
    check<RecentProjectsStatus>({
        {TVC, R"(["Loading"])", is(R"({"kind":"Loading"})")},
        {C, R"(["Loading",1])", fails("invalid length 1, expected 0 elements in sequence")},
        {TVC, R"({"kind":"Error"})", fails("missing field `error`")},
    });
    // The array form puts the error text right after the tag, so ["Error","disk"] equals the
    // object with error "disk". Loading and Success carry no payload.
    check<BackgroundMediaImportStatus>({
        {TVC, R"(["Error","disk"])", is(R"({"kind":"Error","error":"disk"})")},
        {C, R"(["Loading",1])", fails("invalid length 1, expected 0 elements in sequence")},
        {TVC, R"({"kind":"Success"})", is(R"({"kind":"Success"})")},
    });
    // The rules match TranscriptionStatus, including an empty error being valid and progress being
    // optional. The null transcription shows the difference: the message names
    // PersistedTranscription, the type nested in the stored status.
    check<PersistedTranscriptionStatus>({
        {TVC, R"({"kind":"Pending"})", is(R"({"kind":"Pending","progress":null})")},
        {TC, R"({"kind":"Pending","progress":0.5,"progress":0.6})", fails("duplicate field `progress`")},
        {TVC, R"({"kind":"Success","transcription":null})", fails("invalid type: null, expected struct PersistedTranscription")},
        {TVC, R"({"kind":"Failed","error":""})", is(R"({"kind":"Failed","error":""})")},
        {TVC, R"({"kind":"Failed"})", fails("missing field `error`")},
    });
}

// These types mix variants with and without payload, so the cases concentrate on which fields
// belong to which variant, on the order in which missing ones are reported, and on the limits of
// the integer fields.
TEST(Forms, ScreensPositionsAndSources) {
    // Settings requires tab but lets focused_setting_id be absent, so the keyed form works with
    // tab alone while the array needs a second element, if only null. The tab is a tagged value of
    // its own and has to be an object: the string "General" is refused. On the content route its
    // integer tag 1 means General, the second tab after Account. The outer tag 0 gives NewProject
    // there and fails from a Value.
    check<ActiveScreen>({
        {TVC, R"({"kind":"Settings","focused_setting_id":"x"})", fails("missing field `tab`")},
        {TVC, R"({"kind":"Settings","tab":{"kind":"General"}})", is(R"({"kind":"Settings","tab":{"kind":"General"},"focused_setting_id":null})")},
        {TVC, R"({"kind":"Settings","tab":"General"})", fails(R"(invalid type: string "General", expected internally tagged enum SettingsTab)")},
        {C, R"({"kind":"Settings","tab":{"kind":1}})", is(R"({"kind":"Settings","tab":{"kind":"General"},"focused_setting_id":null})")},
        {TVC, R"({"kind":"NewProject","id":"p1"})", is(R"({"kind":"NewProject"})")},
        {TVC, R"({"kind":"Project"})", fails("missing field `id`")},
        {TVC, R"(["Project","p1"])", is(R"({"kind":"Project","id":"p1"})")},
        {TVC, R"(["Settings",{"kind":"General"}])", fails("invalid length 1, expected struct variant ActiveScreen::Settings with 2 elements")},
        {TVC, R"({"kind":"ProjectLoading"})", fails("missing field `session_id`")},
        {C, R"({"kind":0})", is(R"({"kind":"NewProject"})")},
        {V, R"({"kind":0})", fails("invalid type: integer `0`, expected variant identifier")},
    });
    // Six tabs take positions 0 to 5, so 6 is the first one out of range. `Settings` names a
    // screen in ActiveScreen and is not the name of a tab.
    check<SettingsTab>({
        {TVC, R"({"kind":"Account"})", is(R"({"kind":"Account"})")},
        {TVC, R"({"kind":"Settings"})",
         fails("unknown variant `Settings`, expected one of `Account`, `General`, `Recording`, `Editing`, `Advanced`, `Experimental`")},
        {C, R"({"kind":6})", fails("invalid value: integer `6`, expected variant index 0 <= i < 6")},
    });
    // Relative is position 0 and requires scene_id and scene_time, reported in that order;
    // Absolute requires project_time. Negative times are read as they are: -1.5 comes back
    // unchanged, so any clamping to the start of the timeline has to happen after reading.
    check<TimelinePosition>({
        {TVC, R"({"kind":"Absolute","project_time":12})", is(R"({"kind":"Absolute","project_time":12.0})")},
        {TVC, R"({"kind":"Absolute"})", fails("missing field `project_time`")},
        {TVC, R"({"kind":"Relative","scene_time":2.5})", fails("missing field `scene_id`")},
        {TVC, R"({"kind":"Relative","scene_id":"a"})", fails("missing field `scene_time`")},
        {TVC, R"(["Relative","s1"])", fails("invalid length 1, expected struct variant TimelinePosition::Relative with 2 elements")},
        {C, R"({"kind":0,"scene_id":"s1","scene_time":1})", is(R"({"kind":"Relative","scene_id":"s1","scene_time":1.0})")},
        {C, R"({"kind":2})", fails("invalid value: integer `2`, expected variant index 0 <= i < 2")},
        {TVC, R"({"kind":"relative"})", fails("unknown variant `relative`, expected `Relative` or `Absolute`")},
        {TVC, R"({"kind":"Absolute","project_time":-1.5})", is(R"({"kind":"Absolute","project_time":-1.5})")},
    });
    // is_window belongs to Screen alone. It is required there and may not be null, while the same
    // key sent with Camera is ignored and not written back.
    check<SourceKind>({
        {TVC, R"({"kind":"Screen"})", fails("missing field `is_window`")},
        {TVC, R"({"kind":"Screen","is_window":null})", fails("invalid type: null, expected a boolean")},
        {TVC, R"(["Screen",true])", is(R"({"kind":"Screen","is_window":true})")},
        {TVC, R"({"kind":"Camera","is_window":true})", is(R"({"kind":"Camera"})")},
        // Camera, Microphone, Screen: Screen is the third.
        {C, R"({"kind":2,"is_window":false})", is(R"({"kind":"Screen","is_window":false})")},
        {C, R"({"kind":1})", is(R"({"kind":"Microphone"})")},
        {C, R"({"kind":3})", fails("invalid value: integer `3`, expected variant index 0 <= i < 3")},
    });
    // The stored type keeps the positions of SourceKind, with 2 again selecting Screen. The number
    // 1 does not count as true for is_window.
    check<PersistedSourceKind>({
        {TVC, R"({"kind":"Screen"})", fails("missing field `is_window`")},
        {TVC, R"({"kind":"Screen","is_window":1})", fails("invalid type: integer `1`, expected a boolean")},
        {C, R"({"kind":2,"is_window":true})", is(R"({"kind":"Screen","is_window":true})")},
    });
    // Width and height are strict i32 values: 1920.0 is refused for being written as a floating
    // point number, even though it is whole. 2147483648 is one above the i32 maximum of 2147483647
    // and gives "invalid value", not "invalid type", since it is an integer but out of range. The
    // framerate is an f64, so 30 becomes 30.0 and 29.97 stays. A screen region is optional, but
    // once given it needs its four fields; as an array they are x, y, width, height, and a
    // negative x such as -10 is accepted.
    check<SourceConfiguration>({
        {TVC, R"({"kind":"Camera","width":640,"height":480,"framerate":30})",
         is(R"({"kind":"Camera","width":640,"height":480,"framerate":30.0})")},
        {TVC, R"({"kind":"Camera","width":640,"height":480,"framerate":29.97})",
         is(R"({"kind":"Camera","width":640,"height":480,"framerate":29.97})")},
        {TVC, R"({"kind":"Camera","width":640.5,"height":480,"framerate":30})", fails("invalid type: floating point `640.5`, expected i32")},
        {TVC, R"({"kind":"Camera","width":1920.0,"height":1080,"framerate":30})", fails("invalid type: floating point `1920.0`, expected i32")},
        {TVC, R"({"kind":"Camera","width":640})", fails("missing field `height`")},
        {TVC, R"({"kind":"Camera","width":1280,"height":720})", fails("missing field `framerate`")},
        {TVC, R"({"kind":"Camera","width":1,"height":2147483648,"framerate":1})", fails("invalid value: integer `2147483648`, expected i32")},
        {TVC, R"({"kind":"Screen"})", is(R"({"kind":"Screen","region":null})")},
        {TVC, R"(["Screen"])", fails("invalid length 0, expected struct variant SourceConfiguration::Screen with 1 element")},
        {TVC, R"(["Screen",null])", is(R"({"kind":"Screen","region":null})")},
        {TVC, R"({"kind":"Screen","region":{"x":0,"y":0,"width":1920}})", fails("missing field `height`")},
        {TVC, R"({"kind":"Screen","region":[-10,0,1920,1080]})", is(R"({"kind":"Screen","region":{"x":-10,"y":0,"width":1920,"height":1080}})")},
    });
    // The array for Camera is width, height, framerate. Two numbers fail with length 2 of 3, and
    // since the framerate is not optional, a null in its place would not be expected to help. A
    // partly given region fails as in the live type instead of reading as null.
    check<PersistedSourceConfiguration>({
        {TVC, R"({"kind":"Screen"})", is(R"({"kind":"Screen","region":null})")},
        {TVC, R"({"kind":"Screen","region":{"x":0,"y":0,"width":1}})", fails("missing field `height`")},
        {TVC, R"(["Camera",1920,1080,30])", is(R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})")},
        {TVC, R"(["Camera",1920,1080])", fails("invalid length 2, expected struct variant PersistedSourceConfiguration::Camera with 3 elements")},
    });
    // Screen is no variant here although SourceConfiguration has one, and with a single variant
    // the message ends in one bare name. Sizes are not checked for sense: a width of -5 is read
    // and written back.
    check<SupportedSourceConfiguration>({
        {TVC, R"({"kind":"Camera","width":1920,"height":1080,"framerate":30})",
         is(R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})")},
        {TVC, R"({"kind":"Camera","width":-5,"height":1,"framerate":1})", is(R"({"kind":"Camera","width":-5,"height":1,"framerate":1.0})")},
        {TVC, R"({"kind":"Camera"})", fails("missing field `width`")},
        {TVC, R"({"kind":"Screen"})", fails("unknown variant `Screen`, expected `Camera`")},
    });
}

// Most of these types have variants without payload, so what can go wrong is the tag itself: its
// spelling, its position and its type. The tables pin the name lists and the first position past
// the end, so adding or moving a variant shows up here.
TEST(Forms, SmallEnumerations) {
    // The two bad integers fail differently. 4 is a possible index past the last variant and gives
    // "invalid value" with the range, while -1 cannot be an index at all and gives "invalid type".
    // A null tag is present but of the wrong type, so it is not reported as a missing field.
    check<NotificationKind>({
        {C, R"({"kind":2})", is(R"({"kind":"Failure"})")},
        {C, R"({"kind":4})", fails("invalid value: integer `4`, expected variant index 0 <= i < 4")},
        {C, R"({"kind":-1})", fails("invalid type: integer `-1`, expected variant identifier")},
        {TVC, R"({"kind":null})", fails("invalid type: null, expected variant identifier")},
        {TVC, R"({"kind":"info"})", fails("unknown variant `info`, expected one of `Info`, `Success`, `Failure`, `Warning`")},
    });
    // With one variant the range in the message is 0 <= i < 1, so position 1 already fails. A
    // repeated tag is refused even when both copies say the same. Camera is a video content kind
    // and is not valid for audio.
    check<AudioContentKind>({
        {TVC, R"({"kind":"Camera"})", fails("unknown variant `Camera`, expected `Microphone`")},
        {C, R"({"kind":1})", fails("invalid value: integer `1`, expected variant index 0 <= i < 1")},
        {C, R"({"kind":0})", is(R"({"kind":"Microphone"})")},
        {TC, R"({"kind":"Microphone","kind":"Microphone"})", fails("duplicate field `kind`")},
    });
    // The stored type accepts the same single name as AudioContentKind and words the error the
    // same way.
    check<PersistedAudioContentKind>({
        {TVC, R"({"kind":"Speaker"})", fails("unknown variant `Speaker`, expected `Microphone`")},
    });
    // The extra key in the object is dropped, yet an extra element after the tag in the array is
    // an error on the content route. Senders can therefore add keys without breaking the reader,
    // but not elements.
    check<VideoContentKind>({
        {TVC, R"({"kind":"Screen","extra":1})", is(R"({"kind":"Screen"})")},
        {TVC, R"(["Camera"])", is(R"({"kind":"Camera"})")},
        {C, R"(["Camera",1])", fails("invalid length 1, expected 0 elements in sequence")},
        {TVC, R"("Camera")", fails(R"(invalid type: string "Camera", expected internally tagged enum VideoContentKind)")},
        {TVC, R"({"kind":"screen"})", fails("unknown variant `screen`, expected `Camera` or `Screen`")},
    });
    // The optional wrapper turns null into an empty value that is written as null again. A tagged
    // type read directly refuses null, as the LayoutKind cases show, so fields that may be null
    // need this wrapper.
    check<std::optional<VideoContentKind>>({{TVC, "null", is("null")}});
    // Beep is 0 and Sticks is 1, which makes 2 the first position out of range.
    check<CountdownSound>({
        {C, R"({"kind":1})", is(R"({"kind":"Sticks"})")},
        {C, R"({"kind":2})", fails("invalid value: integer `2`, expected variant index 0 <= i < 2")},
        {TVC, R"({"kind":"Bell"})", fails("unknown variant `Bell`, expected `Beep` or `Sticks`")},
    });
    // An empty object fails on its tag, with the same message as the empty array in the LayoutKind
    // cases.
    check<TimelineTool>({
        {TVC, "{}", fails("missing field `kind`")},
        {TVC, R"({"kind":"Cut","extra":true})", is(R"({"kind":"Cut"})")},
        {TVC, R"({"kind":"Zoom"})", fails("unknown variant `Zoom`, expected `Selection` or `Cut`")},
    });
    // Position needs both ratios and names x_ratio first when both are absent. Cursor has no
    // payload, so an x_ratio sent with it is lost when the value is written again. The integers 1
    // and 0 are read as f64 and come back as 1.0 and 0.0.
    check<ScreenZoomFocusPoint>({
        {TVC, R"({"kind":"Position","x_ratio":0.25,"y_ratio":0.75})", is(R"({"kind":"Position","x_ratio":0.25,"y_ratio":0.75})")},
        {TVC, R"({"kind":"Cursor","x_ratio":0.25})", is(R"({"kind":"Cursor"})")},
        {TVC, R"({"kind":"Position","x_ratio":0.25})", fails("missing field `y_ratio`")},
        {TVC, R"({"kind":"Position"})", fails("missing field `x_ratio`")},
        {TVC, R"({"kind":"Position","x_ratio":1,"y_ratio":0})", is(R"({"kind":"Position","x_ratio":1.0,"y_ratio":0.0})")},
    });
    // The stored point requires the same two ratios. A boolean is not taken as the number 1, and
    // that type error is reported even though y_ratio is fine.
    check<PersistedScreenZoomFocusPoint>({
        {TVC, R"({"kind":"Position","y_ratio":0.5})", fails("missing field `x_ratio`")},
        {TVC, R"({"kind":"Position","x_ratio":true,"y_ratio":0.5})", fails("invalid type: boolean `true`, expected f64")},
        {TVC, R"({"kind":"Position","x_ratio":1,"y_ratio":0})", is(R"({"kind":"Position","x_ratio":1.0,"y_ratio":0.0})")},
    });
    // Seven variants make 6 the last valid position, which is Other. The tag has to be in the
    // exact case, so "usb" fails. The expected message is two adjacent literals that the compiler
    // joins into one string, so a comma between them would break the case.
    check<SourceTransport>({
        {TVC, R"({"kind":"USB"})", is(R"({"kind":"USB"})")},
        {TVC, R"({"kind":"usb"})",
         fails("unknown variant `usb`, expected one of `BuiltIn`, `USB`, `HDMI`, `Bluetooth`, `ContinuityCaptureWired`, "
               "`ContinuityCaptureWireless`, `Other`")},
        {C, R"({"kind":6})", is(R"({"kind":"Other"})")},
    });
    // The message fixes the declaration order from Best to Fastest. Faster and Fastest are
    // separate variants, so the tag is compared in full.
    check<PlaybackQuality>({
        {TVC, R"({"kind":"Good"})", fails("unknown variant `Good`, expected one of `Best`, `Balanced`, `Fast`, `Faster`, `Fastest`")},
        {TVC, R"({"kind":"Faster"})", is(R"({"kind":"Faster"})")},
    });
    // The same text {"kind":2} appears twice with opposite results: from buffered content it
    // selects Edit, the third variant, while from text or a Value an integer is no variant
    // identifier.
    check<ActiveProjectTool>({
        {TVC, R"("Edit")", fails(R"(invalid type: string "Edit", expected internally tagged enum ActiveProjectTool)")},
        {C, R"({"kind":2})", is(R"({"kind":"Edit"})")},
        {C, R"({"kind":3})", fails("invalid value: integer `3`, expected variant index 0 <= i < 3")},
        {TV, R"({"kind":2})", fails("invalid type: integer `2`, expected variant identifier")},
    });
    // A surplus key next to a variant without payload is dropped and does not reach the written
    // text.
    check<ActiveEditPanel>({{TVC, R"({"kind":"Layout","panel":"x"})", is(R"({"kind":"Layout"})")}});
    // A tag has to match a whole name: `Quick` is not accepted as a short form of QuickRecording.
    check<NewProjectIntent>({{TVC, R"({"kind":"Quick"})", fails("unknown variant `Quick`, expected `Structured` or `QuickRecording`")}});
    // A string alone is refused on every route before its text is compared with the variant names,
    // so the message speaks of the expected type and lists no variants.
    check<PlayerMediaKind>({{TVC, R"("Video")", fails(R"(invalid type: string "Video", expected internally tagged enum PlayerMediaKind)")}});
    // The list in the message is the full set of format tags, in declaration order and with the
    // exact capitals of names such as DaVinciXML.
    check<ExportTimelineFormat>({
        {TVC, R"({"kind":"Avid"})",
         fails("unknown variant `Avid`, expected one of `DaVinciXML`, `PremiereProXML`, `FinalCutProXML`, `OtherXML`")},
    });
    // The value is written back without `reason`, as this variant has no field to keep it in.
    check<CaptureSyncAdjustmentReason>({{TVC, R"({"kind":"Bluetooth","reason":1})", is(R"({"kind":"Bluetooth"})")}});
    // Other needs a message to go with it, while a named category such as SCKTimeout stands on its
    // own.
    check<CaptureErrorCategory>({
        {TVC, R"({"kind":"Other"})", fails("missing field `message`")},
        {TVC, R"({"kind":"SCKTimeout"})", is(R"({"kind":"SCKTimeout"})")},
    });
    // The eight items take positions 0 to 7, with Paste last and 8 out of range. `Quit` is not
    // among them, so a menu holding it as a builtin item fails to read.
    check<BuiltinMenuItem>({
        {TVC, R"({"kind":"Quit"})",
         fails("unknown variant `Quit`, expected one of `About`, `Services`, `Hide`, `HideOthers`, `ShowAll`, `Cut`, `Copy`, `Paste`")},
        {C, R"({"kind":7})", is(R"({"kind":"Paste"})")},
        {C, R"({"kind":8})", fails("invalid value: integer `8`, expected variant index 0 <= i < 8")},
    });
    // The tag key is `type` here, not `kind`, and the missing-field message says so. The names are
    // lower case with hyphens, so the C++ style `BulletList` is unknown. Position 1 is heading,
    // which carries a level besides its content. The tag may follow the content, as in the quote
    // case, so the payload has to be held back until the tag is known.
    check<BlockNode>({
        {TVC, R"({"type":"BulletList","content":[]})",
         fails("unknown variant `BulletList`, expected one of `paragraph`, `heading`, `bullet-list`, `ordered-list`, `code-block`, `quote`")},
        {C, R"({"type":1,"level":2,"content":[]})", is(R"({"type":"heading","level":2,"content":[]})")},
        {C, R"({"type":6})", fails("invalid value: integer `6`, expected variant index 0 <= i < 6")},
        {TVC, R"({"content":[],"type":"quote"})", is(R"({"type":"quote","content":[]})")},
        {TVC, R"({"content":[]})", fails("missing field `type`")},
        {TVC, "3", fails("invalid type: integer `3`, expected internally tagged enum BlockNode")},
    });
    // A node tagged with `kind` counts as having no tag, since that key is just an unknown one for
    // this type. Only bold is sent in the first case, and the other three marks come back as null,
    // not false. With a single variant, position 1 is already out of range.
    check<InlineNode>({
        {TVC, R"({"type":"text","text":"Hello","bold":true})",
         is(R"({"type":"text","text":"Hello","bold":true,"italic":null,"code":null,"strike":null})")},
        {TVC, R"({"kind":"text","text":"Hello"})", fails("missing field `type`")},
        {TVC, R"({"type":"Text"})", fails("unknown variant `Text`, expected `text`")},
        {C, R"({"type":1})", fails("invalid value: integer `1`, expected variant index 0 <= i < 1")},
    });
}

// Menus are recursive and carry whole commands, so the longer texts are put together from shared
// pieces. The cases check that nested values fill in their own nulls and report their own errors
// at depth.
TEST(Forms, Menus) {
    // The full written form of an undo command. Other cases send the short form
    // {"kind":{"kind":"request.undo"}}, and this is what it grows into, with the four absent
    // fields as null. It also serves as input, since the full form reads back to itself.
    const std::string command = R"({"kind":{"kind":"request.undo"},"scope":null,"transaction":null,"interaction":null,"source_window":null})";
    // Left without its closing brace on purpose, so that a case can append "}", an accelerator or
    // a second command. The command stands last because accelerator follows it in the written
    // order; a key added in between would make the expected text differ from what the writer
    // gives.
    const std::string item = R"({"kind":"Item","id":"i","label":"Undo","enabled":true,"primary":false,"secondary":false,"command":)" + command;
    // An Item has seven slots, so six elements fail even though the absent one, accelerator, is
    // optional as a key. A wrong type is reported ahead of fields that are absent: enabled 1 fails
    // as no boolean although primary, secondary and command are missing too. The command
    // {"scope":null} fails on its own `kind`, not on the item's. Errors inside a submenu come out
    // unchanged, as with `Bar`. In the Checkbox case the accelerator sends key before shift, and
    // the writer restores its own order with shift first and key last.
    check<MenuItem>({
        {TVC, item + "}", is(item + R"(,"accelerator":null})")},
        {TVC, item + R"(,"accelerator":null})", is(item + R"(,"accelerator":null})")},
        {TVC, R"({"kind":"Item","id":"i","label":"Undo","enabled":true,"primary":false,"secondary":false})", fails("missing field `command`")},
        {TVC, R"({"kind":"Item","id":"i","enabled":true,"primary":false,"secondary":false})", fails("missing field `label`")},
        {TVC, R"({"kind":"Item","id":"i","label":"l","enabled":1})", fails("invalid type: integer `1`, expected a boolean")},
        {TVC, R"({"kind":"Item","id":"i","label":"l","enabled":null})", fails("invalid type: null, expected a boolean")},
        {TVC, R"(["Item","i","l",true,false,false,{"kind":{"kind":"request.undo"}}])", fails("invalid length 6, expected struct variant MenuItem::Item with 7 elements")},
        {TC, item + R"(,"command":)" + command + "}", fails("duplicate field `command`")},
        {TVC, R"({"kind":"Item","id":"i","label":"l","enabled":true,"primary":false,"secondary":false,"command":{"scope":null}})",
         fails("missing field `kind`")},
        {TVC, R"({"kind":"Separator","primary":false})", fails("missing field `secondary`")},
        {TVC, R"({"kind":"Separator","primary":false,"secondary":false,"label":"x"})",
         is(R"({"kind":"Separator","primary":false,"secondary":false})")},
        {C, R"({"kind":4,"primary":true,"secondary":false})", is(R"({"kind":"Separator","primary":true,"secondary":false})")},
        {C, R"({"kind":5})", fails("invalid value: integer `5`, expected variant index 0 <= i < 5")},
        {TVC, R"({"kind":"Builtin","label":"Paste","enabled":true,"primary":false,"secondary":false,"item":{"kind":"Paste"},"items":[]})",
         is(R"({"kind":"Builtin","label":"Paste","enabled":true,"primary":false,"secondary":false,"item":{"kind":"Paste"}})")},
        {TVC, R"({"kind":"Builtin","label":"Paste","enabled":true,"primary":false,"secondary":false,"items":[]})",
         fails("missing field `item`")},
        {TVC, R"({"kind":"Submenu","label":"More","enabled":true,"primary":false,"secondary":false,"items":[{"kind":"Submenu","label":"Deeper","enabled":false,"primary":false,"secondary":true,"items":[{"kind":"Separator","primary":false,"secondary":false}]}]})",
         is(R"({"kind":"Submenu","label":"More","enabled":true,"primary":false,"secondary":false,"items":[{"kind":"Submenu","label":"Deeper","enabled":false,"primary":false,"secondary":true,"items":[{"kind":"Separator","primary":false,"secondary":false}]}]})")},
        {TVC, R"({"kind":"Submenu","label":"More","enabled":true,"primary":false,"secondary":false,"items":[{"kind":"Bar"}]})",
         fails("unknown variant `Bar`, expected one of `Item`, `Submenu`, `Builtin`, `Checkbox`, `Separator`")},
        {TVC, R"({"kind":"Checkbox","id":"c","label":"Mirror","enabled":true,"checked":true,"primary":false,"secondary":false,"command":{"kind":{"kind":"request.undo"}},"accelerator":{"key":"M","shift":true}})",
         is(R"({"kind":"Checkbox","id":"c","label":"Mirror","enabled":true,"checked":true,"primary":false,"secondary":false,"command":)" +
            command + R"(,"accelerator":{"shift":true,"meta":null,"alt":null,"control":null,"cmd_or_control":null,"key":"M"}})")},
    });
    // An empty menu is valid. Leaving out `items` and sending it as null are both refused, with
    // different messages: one for a missing field, the other for a wrong type.
    check<Menu>({
        {TVC, R"({"items":[]})", is(R"({"items":[]})")},
        {TVC, "{}", fails("missing field `items`")},
        {TVC, R"({"items":null})", fails("invalid type: null, expected a sequence")},
    });
    // Only key is required, and it is declared last. Five nulls in the array would fill the five
    // modifiers, but the sixth slot, the key, is absent, so the array is too short. An absent
    // modifier stays null and is not turned into false.
    check<MenuItemAccellerator>({
        {TVC, R"({"key":"K"})", is(R"({"shift":null,"meta":null,"alt":null,"control":null,"cmd_or_control":null,"key":"K"})")},
        {TVC, R"({"shift":true})", fails("missing field `key`")},
        {TVC, R"({"key":"K","shift":"yes"})", fails(R"(invalid type: string "yes", expected a boolean)")},
        {TVC, R"([null,null,null,null,null])", fails("invalid length 5, expected struct MenuItemAccellerator with 6 elements")},
    });
}

}  // namespace

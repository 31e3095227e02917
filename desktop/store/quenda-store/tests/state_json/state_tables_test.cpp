// Records and node patches of the state, read from buffered content as they arrive inside
// commands and patch records (and on the other routes where those agree).

#include "forms.hpp"

#include <quenda/store/model/model.hpp>

namespace {

using namespace state_json;
using namespace quenda::store;

// Each table row names the routes it holds for, an input text, and either the JSON the record is
// written back as or the exact error message. Because a success is compared in written form, one
// row pins several rules at once: which keys are required, which default to null, how numbers are
// typed and in what order members come out. A record may arrive as an object or as an array of its
// members in declaration order. The later patch tables use the same row shape but looser rules
// about what may be left out.
TEST(Records, LayoutSourcesAndColours) {
    // An absent `content_kind` and an explicit null end up the same, but only the object form may
    // leave it out. In an array the slot must be filled: `[null]` fills `content_kind` and then
    // runs out before `layer_index`, so it fails with length 1. `[2]` fails earlier, because the 2
    // lands in the `content_kind` slot and is not shifted on to `layer_index`.
    check<LayoutSource>({
        {TVC, R"({"content_kind":{"kind":"Screen"},"layer_index":0})", is(R"({"content_kind":{"kind":"Screen"},"layer_index":0})")},
        {TVC, R"({"layer_index":0})", is(R"({"content_kind":null,"layer_index":0})")},
        {TVC, R"({"content_kind":null,"layer_index":0})", is(R"({"content_kind":null,"layer_index":0})")},
        {TVC, R"([null,2])", is(R"({"content_kind":null,"layer_index":2})")},
        {TVC, R"([{"kind":"Screen"},2])", is(R"({"content_kind":{"kind":"Screen"},"layer_index":2})")},
        {TVC, "[null]", fails("invalid length 1, expected struct LayoutSource with 2 elements")},
        {TVC, "[2]", fails("invalid type: integer `2`, expected internally tagged enum VideoContentKind")},
        {TVC, R"({"content_kind":{"kind":"Camera"}})", fails("missing field `layer_index`")},
        {TC, R"({"content_kind":null,"content_kind":{"kind":"Camera"},"layer_index":0})", fails("duplicate field `content_kind`")},
        {TVC, R"("Camera:0")", fails(R"(invalid type: string "Camera:0", expected struct LayoutSource)")},
    });
    // Channels are plain i32 values with no clamping to 0..255, so -5 and 300 come back unchanged.
    // A fraction is a wrong type, while 4294967296 (2^32) is an integer out of range, and the two
    // give different messages. Unknown keys such as `a` are dropped from an object, but a fourth
    // array element is an error, since a position has no name to ignore.
    check<RgbColor>({
        {TVC, R"({"r":255,"g":128,"b":0})", is(R"({"r":255,"g":128,"b":0})")},
        {TVC, "[255,128,0]", is(R"({"r":255,"g":128,"b":0})")},
        {TVC, R"({"r":255,"g":128})", fails("missing field `b`")},
        {TVC, R"({"b":1})", fails("missing field `r`")},
        {TVC, R"({"r":1,"g":2,"b":3,"a":4})", is(R"({"r":1,"g":2,"b":3})")},
        {TVC, R"({"r":-5,"g":300,"b":0})", is(R"({"r":-5,"g":300,"b":0})")},
        {TVC, R"({"r":1.5,"g":0,"b":0})", fails("invalid type: floating point `1.5`, expected i32")},
        {TVC, R"({"r":0,"g":0,"b":4294967296})", fails("invalid value: integer `4294967296`, expected i32")},
        {TVC, "[255,128]", fails("invalid length 2, expected struct RgbColor with 3 elements")},
        {C, "[1,2,3,4]", fails("invalid length 4, expected 3 elements in sequence")},
        {TVC, "null", fails("invalid type: null, expected struct RgbColor")},
    });
    // Ratios are floats, so an integer 0 is written back as 0.0, while `layer_index` stays an
    // integer. The last two members are optional, yet an array must still carry them: six elements
    // are refused and eight are accepted with null in the seventh slot. When several members are
    // absent, the first in declaration order is named, which is why `y_ratio` alone reports
    // `source` and not `x_ratio`.
    check<CustomLayoutSource>({
        {TVC, R"({"source":{"layer_index":0},"x_ratio":0,"y_ratio":0,"width_ratio":1,"height_ratio":1,"border_radius_ratio":0})",
         is(R"({"source":{"content_kind":null,"layer_index":0},"x_ratio":0.0,"y_ratio":0.0,"width_ratio":1.0,"height_ratio":1.0,"border_radius_ratio":0.0,"hide_on_cursor_overlap":null,"lock_aspect_ratio":null})")},
        {TVC, R"({"source":{"layer_index":0},"y_ratio":0,"width_ratio":1,"height_ratio":1,"border_radius_ratio":0})", fails("missing field `x_ratio`")},
        {TVC, R"({"y_ratio":0})", fails("missing field `source`")},
        {TVC, R"({"source":{"layer_index":0},"x_ratio":0,"y_ratio":0,"width_ratio":1,"height_ratio":1})", fails("missing field `border_radius_ratio`")},
        {TVC, R"([[null,0],0,0,1,1,0])", fails("invalid length 6, expected struct CustomLayoutSource with 8 elements")},
        {TVC, R"([[null,0],0,0,1,1,0,null,true])",
         is(R"({"source":{"content_kind":null,"layer_index":0},"x_ratio":0.0,"y_ratio":0.0,"width_ratio":1.0,"height_ratio":1.0,"border_radius_ratio":0.0,"hide_on_cursor_overlap":null,"lock_aspect_ratio":true})")},
    });
    // The persisted form differs from CustomLayoutSource in its tolerance: the same object without
    // `x_ratio` that fails above is read here, with the ratio left null. That leniency does not
    // reach `source`, which is still required. Making the two types share one reader would break
    // one of these tables.
    check<PersistedCustomLayoutSource>({
        {TVC, R"({"source":{"layer_index":0},"y_ratio":0,"width_ratio":1,"height_ratio":1,"border_radius_ratio":0})",
         is(R"({"source":{"content_kind":null,"layer_index":0},"x_ratio":null,"y_ratio":0.0,"width_ratio":1.0,"height_ratio":1.0,"border_radius_ratio":0.0,"hide_on_cursor_overlap":null,"lock_aspect_ratio":null})")},
        {TVC, R"({"x_ratio":0.5})", fails("missing field `source`")},
    });
    // `layers` must be present and must be a list, though it may be empty. A wrong element is
    // reported against the element type, VideoLayerMetadata, with nothing in the message to say
    // where in the list it stood.
    check<VideoMetadata>({
        {TVC, R"({"layers":[]})", is(R"({"layers":[]})")},
        {TVC, "{}", fails("missing field `layers`")},
        {C, "[[],[]]", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, R"({"layers":{}})", fails("invalid type: map, expected a sequence")},
        {TVC, R"({"layers":["x"]})", fails(R"(invalid type: string "x", expected struct VideoLayerMetadata)")},
    });
    // Booleans are not converted from numbers, so 1 is refused even for an optional flag. The
    // array form needs eight slots, and the two trailing flags have to be spelled as null when
    // they are not set.
    check<VideoLayerMetadata>({
        {TVC, R"({"id":"Camera:0","x_ratio":0,"y_ratio":0,"width_ratio":1,"height_ratio":1,"border_radius_ratio":0,"hide_on_cursor_overlap":1})",
         fails("invalid type: integer `1`, expected a boolean")},
        {TVC, R"(["Screen:0",0,0,1,1,0])", fails("invalid length 6, expected struct VideoLayerMetadata with 8 elements")},
        {TVC, R"(["Screen:0",0,0.1,1,1,0,null,null])",
         is(R"({"id":"Screen:0","x_ratio":0.0,"y_ratio":0.1,"width_ratio":1.0,"height_ratio":1.0,"border_radius_ratio":0.0,"hide_on_cursor_overlap":null,"lock_aspect_ratio":null})")},
    });
    // With every member optional, `{}` is a valid record but `[]` is not: the array form counts
    // its elements and finds 0 of 2. `[2.0]` fails in the same way, although the slot it lacks
    // could be null.
    check<ScreenZoom>({
        {TVC, "{}", is(R"({"zoom_factor":null,"focus_point":null})")},
        {TVC, "[]", fails("invalid length 0, expected struct ScreenZoom with 2 elements")},
        {TVC, "[2.0]", fails("invalid length 1, expected struct ScreenZoom with 2 elements")},
        {TVC, "[2.0,null]", is(R"({"zoom_factor":2.0,"focus_point":null})")},
    });
    // The reset flags are separate members beside the values they concern, and they come back as
    // null when absent, not as false. Four explicit nulls in an array therefore give the same
    // record as an empty object.
    check<ScreenZoomUpdate>({
        {TVC, "{}", is(R"({"zoom_factor":null,"reset_zoom_factor":null,"focus_point":null,"reset_focus_point":null})")},
        {TVC, "[null,null,null,null]", is(R"({"zoom_factor":null,"reset_zoom_factor":null,"focus_point":null,"reset_focus_point":null})")},
        {TVC, "[]", fails("invalid length 0, expected struct ScreenZoomUpdate with 4 elements")},
    });
    // The ratio keys are camel case while `sizing_mode` keeps its underscore, so the spelling
    // matters key by key. `x_ratio` counts as an unknown key and is skipped without complaint, and
    // the failure shows up later as an absent `xRatio`. Variant names are case-sensitive too:
    // `contain` is read and `Fill` is not.
    check<FramebufferView>({
        {TVC, R"({"channel":"main","xRatio":0,"yRatio":0,"widthRatio":1,"heightRatio":1,"mirrored":false})",
         is(R"({"channel":"main","xRatio":0.0,"yRatio":0.0,"widthRatio":1.0,"heightRatio":1.0,"mirrored":false,"sizing_mode":null})")},
        {TVC, R"({"channel":"main","x_ratio":0,"yRatio":0,"widthRatio":1,"heightRatio":1,"mirrored":false})", fails("missing field `xRatio`")},
        {TVC, R"({"channel":"main","xRatio":0,"yRatio":0,"widthRatio":1,"heightRatio":1,"mirrored":1})", fails("invalid type: integer `1`, expected a boolean")},
        {TVC, R"({"channel":"c","xRatio":0,"yRatio":0,"widthRatio":1,"heightRatio":1,"mirrored":true,"sizing_mode":"contain"})",
         is(R"({"channel":"c","xRatio":0.0,"yRatio":0.0,"widthRatio":1.0,"heightRatio":1.0,"mirrored":true,"sizing_mode":"contain"})")},
        {TVC, R"({"channel":"c","xRatio":0,"yRatio":0,"widthRatio":1,"heightRatio":1,"mirrored":true,"sizing_mode":"Fill"})",
         fails("unknown variant `Fill`, expected `fill` or `contain`")},
        {TVC, R"(["c",0,0,1,1,true])", fails("invalid length 6, expected struct FramebufferView with 7 elements")},
    });
    // `template` is the first member, so `[1920,1080]` puts a number where a string belongs and
    // fails before its length matters. Sizes are strict i32: 1920.0 is refused although it is a
    // whole number, and 2147483648 is one above the largest i32.
    check<RenderTarget>({
        {TVC, R"({"width":1920,"height":1080})", is(R"({"template":null,"width":1920,"height":1080})")},
        {TVC, "[null,1920,1080]", is(R"({"template":null,"width":1920,"height":1080})")},
        {TVC, R"(["youtube",1920,1080])", is(R"({"template":"youtube","width":1920,"height":1080})")},
        {TVC, "[1920,1080]", fails("invalid type: integer `1920`, expected a string")},
        {TVC, R"({"width":1920.0,"height":1080})", fails("invalid type: floating point `1920.0`, expected i32")},
        {TVC, R"({"width":2147483648,"height":1080})", fails("invalid value: integer `2147483648`, expected i32")},
        {TVC, R"({"template":"youtube"})", fails("missing field `width`")},
    });
    // A repeated key is an error even when both values would be valid. The coordinates are written
    // back without a decimal point, unlike the ratios of the layout records, so they must stay
    // integers. The unknown `scale` is dropped, but a fifth array element is refused.
    check<ScreenRegion>({
        {TC, R"({"x":0,"x":1,"y":0,"width":1,"height":1})", fails("duplicate field `x`")},
        {TVC, R"({"x":0,"y":0,"width":1,"height":1,"scale":2})", is(R"({"x":0,"y":0,"width":1,"height":1})")},
        {C, "[0,0,1920,1080,1]", fails("invalid length 5, expected 4 elements in sequence")},
    });
    // Here width and height are floats, so 640 comes back as 640.0, whereas RenderTarget keeps the
    // same kind of members as integers. Both are required.
    check<LegacyPersistedLayoutSize>({
        {TVC, R"({"width":1})", fails("missing field `height`")},
        {TVC, "[640,360]", is(R"({"width":640.0,"height":360.0})")},
    });
}

// Records that mostly hold text, lists or a few optional members, including some with no members
// at all. They show where null, an absent key and an empty container stop being interchangeable.
TEST(Records, TranscriptionsDialogsAndEmptyRecords) {
    // An empty list is a complete transcription, but null is not taken as an empty list, and
    // neither is an absent key.
    check<Transcription>({
        {TVC, R"({"segments":[]})", is(R"({"segments":[]})")},
        {TVC, "{}", fails("missing field `segments`")},
        {TVC, R"({"segments":null})", fails("invalid type: null, expected a sequence")},
    });
    // In `[[]]` the outer array is the record and the inner one is its `tokens` list. A bare `[]`
    // is therefore a record with its one slot unfilled, not a segment without tokens.
    check<TranscriptionSegment>({
        {TVC, "[[]]", is(R"({"tokens":[]})")},
        {C, "[[],[]]", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, "[]", fails("invalid length 0, expected struct TranscriptionSegment with 1 element")},
    });
    // Times are not checked against each other: a token that starts at 3 and ends at 2 is read as
    // given, so code that uses tokens cannot rely on `start` <= `end`. Numeric strings are not
    // parsed either, so `"2"` fails where 2 would pass.
    check<TranscriptionToken>({
        {TVC, R"({"text":"ok","start":1.25,"end":1.5})", is(R"({"text":"ok","start":1.25,"end":1.5})")},
        {TVC, R"(["ok",1.25,1.5])", is(R"({"text":"ok","start":1.25,"end":1.5})")},
        {TVC, R"({"text":"ok","start":3,"end":2})", is(R"({"text":"ok","start":3.0,"end":2.0})")},
        {TVC, R"({"text":"ok"})", fails("missing field `start`")},
        {TVC, R"({"text":"ok","start":1})", fails("missing field `end`")},
        {TVC, R"({"text":"ok","start":"2","end":3})", fails(R"(invalid type: string "2", expected f64)")},
        {C, R"(["ok",1,2,3])", fails("invalid length 4, expected 3 elements in sequence")},
    });
    // The persisted token accepts the same two shapes as TranscriptionToken and refuses the same
    // text-for-number mistake, so a change to one that should not reach stored data will show up
    // here.
    check<PersistedTranscriptionToken>({
        {TVC, R"(["ok",1.25,1.5])", is(R"({"text":"ok","start":1.25,"end":1.5})")},
        {TVC, R"({"text":"ok","start":"2","end":3})", fails(R"(invalid type: string "2", expected f64)")},
        {TVC, R"({"text":"ok"})", fails("missing field `start`")},
    });
    // As with the live record, an empty list is enough but the key itself must be there.
    check<PersistedTranscription>({
        {TVC, R"({"segments":[]})", is(R"({"segments":[]})")},
        {TVC, "{}", fails("missing field `segments`")},
    });
    // Three levels of brackets are needed for one token: the segment record, its `tokens` list,
    // and the token in array form. The integers 0 and 1 become 0.0 and 1.0 at the innermost level.
    check<PersistedTranscriptionSegment>({
        {TVC, R"([[["a",0,1]]])", is(R"({"tokens":[{"text":"a","start":0.0,"end":1.0}]})")},
        {TVC, R"("tokens")", fails(R"(invalid type: string "tokens", expected struct PersistedTranscriptionSegment)")},
    });
    // `start` is a u32, and the rows sit on both edges: 4294967295 (2^32 - 1) is kept, one more is
    // out of range, and -1 is out of range rather than a wrong type. Swapping the two slots, as in
    // `[[],3]`, fails on the first one. `{}` names `start` because it is declared before
    // `content`.
    check<OrderedListNode>({
        {TVC, R"({"start":3,"content":[]})", is(R"({"start":3,"content":[]})")},
        {TVC, "[3,[]]", is(R"({"start":3,"content":[]})")},
        {TVC, R"({"content":[]})", fails("missing field `start`")},
        {TVC, "{}", fails("missing field `start`")},
        {TVC, R"({"start":-1,"content":[]})", fails("invalid value: integer `-1`, expected u32")},
        {TVC, R"({"start":4294967295,"content":[]})", is(R"({"start":4294967295,"content":[]})")},
        {TVC, R"({"start":4294967296,"content":[]})", fails("invalid value: integer `4294967296`, expected u32")},
        {TVC, "[[],3]", fails("invalid type: sequence, expected u32")},
        {TVC, R"("list")", fails(R"(invalid type: string "list", expected struct OrderedListNode)")},
    });
    // A record with no members still has a shape. An object reads as empty whatever keys it holds,
    // and `[]` passes because zero elements is exactly the right count, unlike the records above
    // that have optional members. Null is refused, so an empty dialog cannot be confused with an
    // absent one.
    check<ExportVideoDialog>({
        {TVC, "{}", is("{}")},
        {TVC, R"({"anything":[1,2]})", is("{}")},
        {TVC, "[]", is("{}")},
        {TVC, "null", fails("invalid type: null, expected struct ExportVideoDialog")},
    });
    // One surplus element is reported in different words on C and V, so such input needs a row per
    // route and cannot share a combined one.
    check<WizardDialog>({
        {C, "[1]", fails("invalid length 1, expected 0 elements in sequence")},
        {V, "[1]", fails("invalid length 1, expected fewer elements in array")},
        {TVC, "3", fails("invalid type: integer `3`, expected struct WizardDialog")},
    });
    // The optional wrapper is what makes null acceptable. It keeps null and `{}` apart, which
    // matters for a dialog without members, because being present is the sole information it
    // carries.
    check<std::optional<WizardDialog>>({{TVC, "null", is("null")}, {TVC, "{}", is("{}")}});
    // Being empty does not make a record nullable; without the optional wrapper null is a type
    // error.
    check<RootScope>({{TVC, "null", fails("invalid type: null, expected struct RootScope")}});
    // `old_name` is required while the id and the path may both be absent at once, and nothing
    // demands that one of them be given. The array form still needs three slots.
    check<RenameProjectDialog>({
        {TVC, R"({"old_name":"a"})", is(R"({"old_name":"a","project_id":null,"project_path":null})")},
        {TVC, R"({"project_id":"p","project_path":"/x"})", fails("missing field `old_name`")},
        {TVC, R"(["a"])", fails("invalid length 1, expected struct RenameProjectDialog with 3 elements")},
    });
    // An absent `scene_id` is reported ahead of `main_clip_id`, and the explicit null for the clip
    // survives as null.
    check<TakePreviewDialog>({
        {TVC, R"({"scene_id":"s","take_id":"t","main_clip_id":null})", is(R"({"scene_id":"s","take_id":"t","main_clip_id":null})")},
        {TVC, R"({"take_id":"t"})", fails("missing field `scene_id`")},
    });
    // The text `"true"` is not a boolean. `draft` and `status` may be absent or null with the same
    // result, but `is_dialog_open` has no default, so it must be sent even when the dialog is
    // closed.
    check<FeedbackReporting>({
        {TVC, R"({"is_dialog_open":false})", is(R"({"is_dialog_open":false,"draft":null,"status":null})")},
        {TVC, "[false,null,null]", is(R"({"is_dialog_open":false,"draft":null,"status":null})")},
        {TVC, R"({"is_dialog_open":"true"})", fails(R"(invalid type: string "true", expected a boolean)")},
        {TVC, R"({"draft":null})", fails("missing field `is_dialog_open`")},
    });
    // The one required member is the list, even if it is empty; kind, description and email may
    // still be unset in a draft. List elements are checked as strings, so a number inside the list
    // fails the whole draft.
    check<FeedbackReportDraft>({
        {TVC, R"({"attachment_paths":[]})", is(R"({"kind":null,"description":null,"email":null,"attachment_paths":[]})")},
        {TVC, R"({"kind":{"kind":"Bug"}})", fails("missing field `attachment_paths`")},
        {TVC, R"({"attachment_paths":[1]})", fails("invalid type: integer `1`, expected a string")},
    });
    // A window id is a signed i32, so -1 is kept, while 4294967296 is refused instead of wrapping
    // round to 0. The surplus element appears twice because C and V word the length error
    // differently.
    check<WindowState>({
        {TVC, "[3,true]", is(R"({"id":3,"visible":true})")},
        {TVC, "[3,1]", fails("invalid type: integer `1`, expected a boolean")},
        {C, "[3,true,false]", fails("invalid length 3, expected 2 elements in sequence")},
        {V, "[3,true,false]", fails("invalid length 3, expected fewer elements in array")},
        {TVC, R"({"id":4294967296,"visible":true})", fails("invalid value: integer `4294967296`, expected i32")},
        {TVC, R"({"id":-1,"visible":false})", is(R"({"id":-1,"visible":false})")},
    });
    // One optional member gives three distinct array cases: `[]` is too short, `[null]` would be
    // the right length, and `[null,null]` is too long. A version must be text, so 5 is not turned
    // into `"5"`.
    check<ChangelogDialog>({
        {TVC, "{}", is(R"({"since_version":null})")},
        {TVC, "[]", fails("invalid length 0, expected struct ChangelogDialog with 1 element")},
        {C, "[null,null]", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, R"({"since_version":5})", fails("invalid type: integer `5`, expected a string")},
    });
    // `{}` and `[null]` mean the same record, and `[]` does not, because a slot may hold null but
    // may not be left off.
    check<LogsDialog>({
        {TVC, "{}", is(R"({"session_id":null})")},
        {TVC, "[null]", is(R"({"session_id":null})")},
        {TVC, "[]", fails("invalid length 0, expected struct LogsDialog with 1 element")},
    });
    // `[[]]` reads as a record whose list is empty; the inner brackets are the list. Without the
    // key there is no fallback to an empty list.
    check<RecoveryDialog>({
        {TVC, R"({"medias":[]})", is(R"({"medias":[]})")},
        {TVC, "[[]]", is(R"({"medias":[]})")},
        {TVC, "{}", fails("missing field `medias`")},
    });
    // The flag has three states, true, false and null, and an absent key gives null instead of
    // false.
    check<ExportRecordingsOptions>({
        {TVC, "{}", is(R"({"merge_audio_and_video":null})")},
        {TVC, "[null]", is(R"({"merge_audio_and_video":null})")},
        {TVC, "[]", fails("invalid length 0, expected struct ExportRecordingsOptions with 1 element")},
    });
    // `options` must be given but may be empty, since its own member is optional. Null fails with
    // the name of the inner type, because the outer record hands the value straight to the options
    // reader.
    check<ExportRecordingsDialog>({
        {TVC, R"({"options":{}})", is(R"({"options":{"merge_audio_and_video":null}})")},
        {TVC, "{}", fails("missing field `options`")},
        {TVC, R"({"options":null})", fails("invalid type: null, expected struct ExportRecordingsOptions")},
    });
    // `format` is a tagged object, so the bare name `"OtherXML"` is refused even though it spells
    // a valid variant. `export_layouts` is required here, and it is the next member reported once
    // `format` is present.
    check<ExportTimelineDialog>({
        {TVC, "{}", fails("missing field `format`")},
        {TVC, R"({"format":{"kind":"OtherXML"}})", fails("missing field `export_layouts`")},
        {TVC, R"({"format":{"kind":"OtherXML"},"export_layouts":1})", fails("invalid type: integer `1`, expected a boolean")},
        {TVC, R"({"format":"OtherXML","export_layouts":true})",
         fails(R"(invalid type: string "OtherXML", expected internally tagged enum ExportTimelineFormat)")},
    });
    // The same two members as in ExportTimelineDialog, but `export_layouts` may be left out and
    // then reads as null. The two types are not interchangeable when the flag is unset.
    check<ExportTimelineOptions>({
        {TVC, R"({"format":{"kind":"OtherXML"}})", is(R"({"format":{"kind":"OtherXML"},"export_layouts":null})")},
    });
}

// Records of takes, clips and the timeline, where ids key the maps, times are floats and positions
// are tagged variants that can also arrive as arrays.
TEST(Records, TakesSegmentsAndSelections) {
    // Five slots are needed in array form: id, name, start, end, clips. `clips` is a map keyed by
    // id, so `[]` is the wrong type even when there are no clips. An absent `started_at` is an
    // error although a null one is accepted, so the two cases must stay apart. A repeated `name`
    // fails even when its first value was null, which means having seen a key is tracked
    // separately from its value.
    check<Take>({
        {TVC, R"({"id":"t","started_at":1700000000.5,"clips":{}})", is(R"({"id":"t","name":null,"started_at":1700000000.5,"ended_at":null,"clips":{}})")},
        {TVC, R"({"id":"t","name":null,"ended_at":null,"started_at":5,"clips":{}})", is(R"({"id":"t","name":null,"started_at":5.0,"ended_at":null,"clips":{}})")},
        {TVC, R"({"id":"t","started_at":1})", fails("missing field `clips`")},
        {TVC, R"({"id":"t"})", fails("missing field `started_at`")},
        {TC, R"({"id":"t","name":null,"name":"n","started_at":1,"clips":{}})", fails("duplicate field `name`")},
        {TVC, R"(["t",null,1,null])", fails("invalid length 4, expected struct Take with 5 elements")},
        {C, R"(["t",null,1,null,{},1])", fails("invalid length 6, expected 5 elements in sequence")},
        {TVC, R"({"id":"t","started_at":1,"clips":[]})", fails("invalid type: sequence, expected a map")},
        // A required float reads null as NaN, which the writers write as null.
        {TVC, R"({"id":"t","started_at":null,"clips":{}})", is(R"({"id":"t","name":null,"started_at":null,"ended_at":null,"clips":{}})")},
        {TVC, R"("take")", fails(R"(invalid type: string "take", expected struct Take)")},
    });
    // The smallest object that reads as a segment: `group` is left out, and so is the
    // `layout_kind` inside the tagged kind. The first row shows both coming back as null.
    const std::string layout_segment = R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":false,"order":0,"created_at":1})";
    // With both `kind` and `order` absent the error names `kind`, the earlier of the two. `order`
    // is an i32, so 2147483648 is one too many. The kind must be an object or an array with a tag,
    // not a bare name; in the last row `["Layout",null]` is accepted as the kind and the failure
    // comes from the eighth slot, `created_at`.
    check<SceneTimelineSegment>({
        {TVC, layout_segment,
         is(R"({"id":"g","start":0.0,"duration":1.0,"kind":{"kind":"Layout","layout_kind":null},"edited":false,"group":null,"order":0,"created_at":1.0})")},
        {TVC, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":1,"order":0,"created_at":1})",
         fails("invalid type: integer `1`, expected a boolean")},
        {TVC, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":false,"order":2147483648,"created_at":1})",
         fails("invalid value: integer `2147483648`, expected i32")},
        {TVC, R"({"id":"g","start":0,"duration":1,"edited":false,"created_at":1})", fails("missing field `kind`")},
        {TVC, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":false,"created_at":1})", fails("missing field `order`")},
        {TVC, R"({"id":"g","start":0,"duration":1,"kind":"Layout","edited":false,"order":0,"created_at":1})",
         fails(R"(invalid type: string "Layout", expected internally tagged enum SceneTimelineSegmentKind)")},
        {TVC, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":false,"order":0})", fails("missing field `created_at`")},
        {TVC, R"(["g",0,1,["Layout",null],false,null,0])", fails("invalid length 7, expected struct SceneTimelineSegment with 8 elements")},
    });
    // Both ids are required. They are plain strings, and reading does not look up whether the
    // scene or the segment exists.
    check<TimelineSelection>({
        {TVC, R"({"scene_id":"s"})", fails("missing field `segment_id`")},
        {TVC, "{}", fails("missing field `scene_id`")},
        {TVC, R"(["s","g"])", is(R"({"scene_id":"s","segment_id":"g"})")},
    });
    // Offsets are unsigned integers, so -1 is out of range and 1.5 is the wrong type. A backwards
    // selection such as 9 to 2 is kept as it came, so users of the record must cope with `start` >
    // `end`.
    check<Selection>({
        {TVC, R"({"start":0,"end":5})", is(R"({"start":0,"end":5})")},
        {TVC, R"({"start":-1,"end":5})", fails("invalid value: integer `-1`, expected usize")},
        {TVC, R"({"start":1.5,"end":5})", fails("invalid type: floating point `1.5`, expected usize")},
        {TVC, R"({"start":3})", fails("missing field `end`")},
        {TVC, R"({"start":9,"end":2})", is(R"({"start":9,"end":2})")},
    });
    // In array form a position starts with its tag and the count covers what follows:
    // `["Relative","s"]` reports length 1 of 2, not 2 of 3. On C the tag may also be an index; 1
    // reads as `Absolute`, and 2 is past the last variant. Reordering the variants would change
    // what such an index means. The optional `source` may be left out of an object but not out of
    // an array, so two positions alone are too short.
    check<TimelineRange>({
        {TVC, R"({"start":{"kind":"Absolute","project_time":1},"end":{"kind":"Relative","scene_id":"s","scene_time":2}})",
         is(R"({"start":{"kind":"Absolute","project_time":1.0},"end":{"kind":"Relative","scene_id":"s","scene_time":2.0},"source":null})")},
        {TVC, R"({"start":{"kind":"Absolute","project_time":1},"source":null})", fails("missing field `end`")},
        {TVC, R"([["Absolute",1],["Absolute",2],null])",
         is(R"({"start":{"kind":"Absolute","project_time":1.0},"end":{"kind":"Absolute","project_time":2.0},"source":null})")},
        {TVC, R"([["Absolute",1],["Absolute",2]])", fails("invalid length 2, expected struct TimelineRange with 3 elements")},
        {C, R"([["Absolute",1],["Absolute",2],"s",1])", fails("invalid length 4, expected 3 elements in sequence")},
        {V, R"([["Absolute",1],["Absolute",2],"s",1])", fails("invalid length 4, expected fewer elements in array")},
        {TVC, R"([["Relative","s"],["Absolute",2],null])", fails("invalid length 1, expected struct variant TimelinePosition::Relative with 2 elements")},
        {C, R"({"start":{"kind":1,"project_time":1},"end":{"kind":"Absolute","project_time":2}})",
         is(R"({"start":{"kind":"Absolute","project_time":1.0},"end":{"kind":"Absolute","project_time":2.0},"source":null})")},
        {C, R"({"start":{"kind":2},"end":{"kind":"Absolute","project_time":2}})",
         fails("invalid value: integer `2`, expected variant index 0 <= i < 2")},
        {TVC, R"({"start":5,"end":5})", fails("invalid type: integer `5`, expected internally tagged enum TimelinePosition")},
        {TVC, R"({"start":{"kind":"Absolute","project_time":1},"end":{"kind":"Absolute","project_time":2},"source":3})",
         fails("invalid type: integer `3`, expected a string")},
    });
    // `segments` is a map, so `{}` is its empty value and `[]` is refused. `[{}]` is the record in
    // array form with that empty map in its single slot.
    check<SceneTimeline>({
        {TVC, "{}", fails("missing field `segments`")},
        {TVC, R"({"segments":{}})", is(R"({"segments":{}})")},
        {TVC, "[{}]", is(R"({"segments":{}})")},
        {TVC, "[]", fails("invalid length 0, expected struct SceneTimeline with 1 element")},
        {TVC, R"({"segments":[]})", fails("invalid type: sequence, expected a map")},
    });
    // A nested record follows the same rules as the outer one: the unknown `extra` inside
    // `media_track` is dropped. An optional member is still checked once it is given, so the
    // unknown kind `Sound` fails the clip instead of turning the track into null.
    check<Clip>({
        {TVC, R"({"id":"c","media":"m","start_offset":0})",
         is(R"({"id":"c","media":"m","media_track":null,"start_offset":0.0,"duration":null})")},
        {TVC, R"({"id":"c","media":"m","start_offset":"1.5"})", fails(R"(invalid type: string "1.5", expected f64)")},
        {TVC, R"({"id":"c","media":"m","media_track":{"kind":"Audio","extra":1},"start_offset":0})",
         is(R"({"id":"c","media":"m","media_track":{"kind":"Audio"},"start_offset":0.0,"duration":null})")},
        {TVC, R"({"id":"c","media":"m","media_track":{"kind":"Sound"},"start_offset":0})",
         fails("unknown variant `Sound`, expected one of `Video`, `Audio`, `Image`")},
        {TVC, R"({"id":"c","media":"m"})", fails("missing field `start_offset`")},
        {TVC, R"(["c","m",null,0])", fails("invalid length 4, expected struct Clip with 5 elements")},
    });
}

// Records for the recorder, capture, account and other application state. Many of them nest a
// tagged status, so the rows check how a failure inside it surfaces through the outer record.
TEST(Records, ApplicationAndCaptureRecords) {
    // The array row mixes the two forms: the record is positional while its status is still a
    // tagged object. Each value is read by its own shape, whatever form encloses it.
    check<Player>({
        {TVC, R"({"session_id":"s","time":0,"duration":1,"playback_speed":1,"status":{"kind":"Idle"}})",
         is(R"({"session_id":"s","time":0.0,"duration":1.0,"playback_speed":1.0,"status":{"kind":"Idle"}})")},
        {TVC, R"({"session_id":"s","time":0,"duration":1,"playback_speed":1})", fails("missing field `status`")},
        {TVC, R"(["s",0,1,1,{"kind":"Paused"}])", is(R"({"session_id":"s","time":0.0,"duration":1.0,"playback_speed":1.0,"status":{"kind":"Paused"}})")},
    });
    // Input keys may come in any order; the last row gives `source_id` first and gets it back
    // second, because writing follows declaration order. `category` needs the tagged form even for
    // a variant that carries nothing.
    check<CaptureError>({
        {TVC, R"({"category":{"kind":"Disconnected"}})", is(R"({"category":{"kind":"Disconnected"},"source_id":null})")},
        {TVC, R"([{"kind":"Disconnected"}])", fails("invalid length 1, expected struct CaptureError with 2 elements")},
        {TVC, R"({"category":"Disconnected"})", fails(R"(invalid type: string "Disconnected", expected internally tagged enum CaptureErrorCategory)")},
        {TVC, R"({"source_id":null,"category":{"kind":"Other","message":"m"}})", is(R"({"category":{"kind":"Other","message":"m"},"source_id":null})")},
    });
    // `task_kind` is a bare string, not a tagged object like the kinds of the records around it,
    // and it is written back the same way.
    check<RunningTask>({
        {TVC, R"({"id":"t"})", fails("missing field `task_kind`")},
        {TVC, R"(["t","ExportVideo"])", is(R"({"id":"t","task_kind":"ExportVideo"})")},
    });
    // An empty affinity list says there is no preference. Null does not stand for that and is
    // refused.
    check<LatestProjectSourceConfig>({
        {TVC, R"({"project_source_kind":{"kind":"Microphone"},"preferred_source_affinities":[]})",
         is(R"({"project_source_kind":{"kind":"Microphone"},"preferred_source_affinities":[]})")},
        {TVC, R"({"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":null})", fails("invalid type: null, expected a sequence")},
    });
    // Both paths are optional and become null when absent from an object, yet `["w",null]` is one
    // slot short.
    check<Wallpaper>({
        {TVC, R"({"id":"w"})", is(R"({"id":"w","thumbnail_path":null,"high_res_path":null})")},
        {TVC, R"(["w",null])", fails("invalid length 2, expected struct Wallpaper with 3 elements")},
    });
    // `status` alone is enough for a recorder; the other four members are null. `active_target`
    // takes a nested record, so an id string is a type error, unlike `active_take`. The countdown
    // is an i32 and fails at 2147483648 instead of going negative.
    check<Recorder>({
        {TVC, R"({"status":{"kind":"Ready"}})",
         is(R"({"status":{"kind":"Ready"},"active_target":null,"active_take":null,"main_preview_source":null,"countdown":null})")},
        {TVC, R"({"active_take":"t"})", fails("missing field `status`")},
        {TVC, R"([{"kind":"Ready"},null,null,null])", fails("invalid length 4, expected struct Recorder with 5 elements")},
        {TVC, R"({"status":{"kind":"Ready"},"active_target":"p"})", fails(R"(invalid type: string "p", expected struct RecorderTarget)")},
        {TVC, R"({"status":{"kind":"Ready"},"countdown":2147483648})", fails("invalid value: integer `2147483648`, expected i32")},
    });
    // Sources are listed by id, so every element has to be a string. The list may be empty.
    check<RecorderTarget>({
        {TVC, R"({"project_id":"p","scene_id":"s","sources":[]})", is(R"({"project_id":"p","scene_id":"s","sources":[]})")},
        {TVC, R"({"project_id":"p","scene_id":"s","sources":[1]})", fails("invalid type: integer `1`, expected a string")},
    });
    // The absent `errors` is reported before anything declared after it. Given as a map, it is
    // refused even though the map is empty, because lists and maps do not convert into each other.
    check<Capture>({
        {TVC, R"({"ready_sources":[]})", fails("missing field `errors`")},
        {TVC, R"({"ready_sources":[],"errors":{},"sync_adjustments":[]})", fails("invalid type: map, expected a sequence")},
    });
    // The repeated key fails even though both values are equal. Adjustments are signed, so -40 is
    // kept, and 2147483648 is beyond the i32 range.
    check<SettingsSourceSyncAdjustment>({
        {C, R"({"source_id":"a","source_name":"b","adjustment_ms":1,"adjustment_ms":1})", fails("duplicate field `adjustment_ms`")},
        {TVC, R"({"source_id":"a","source_name":"b","adjustment_ms":2147483648})", fails("invalid value: integer `2147483648`, expected i32")},
        {TVC, R"(["a","b",-40])", is(R"({"source_id":"a","source_name":"b","adjustment_ms":-40})")},
    });
    // Unlike the settings record, this one carries a tagged `reason` and no source name. The
    // adjustment is whole: 1.5 is refused, not rounded.
    check<CaptureSyncAdjustment>({
        {TVC, R"({"source_id":"a","adjustment_ms":-40,"reason":{"kind":"Bluetooth"}})",
         is(R"({"source_id":"a","adjustment_ms":-40,"reason":{"kind":"Bluetooth"}})")},
        {TVC, R"({"source_id":"a","adjustment_ms":1.5,"reason":{"kind":"Bluetooth"}})", fails("invalid type: floating point `1.5`, expected i32")},
        {TVC, R"({"source_id":"a","adjustment_ms":1})", fails("missing field `reason`")},
    });
    // The two nullable amounts are the third and sixth slots, and the last one must be written
    // out: five elements are too few and seven too many. A wrong type is reported as soon as the
    // value is read, so `"12.5"` gives a type error although five other members are affected or
    // absent; absence is judged after the keys have been read.
    check<DiskStats>({
        {TVC, R"({"main_volume_total_space_gigabytes":500,"main_volume_free_space_gigabytes":120.5,"projects_folder_total_space_gigabytes":500,"projects_folder_free_space_gigabytes":120.5})",
         is(R"({"main_volume_total_space_gigabytes":500.0,"main_volume_free_space_gigabytes":120.5,"main_volume_recommended_amount_to_free_gigabytes":null,"projects_folder_total_space_gigabytes":500.0,"projects_folder_free_space_gigabytes":120.5,"projects_folder_recommended_amount_to_free_gigabytes":null})")},
        {TVC, R"({"main_volume_total_space_gigabytes":500})", fails("missing field `main_volume_free_space_gigabytes`")},
        {TVC, "[500,120.5,null,500,120.5,null]",
         is(R"({"main_volume_total_space_gigabytes":500.0,"main_volume_free_space_gigabytes":120.5,"main_volume_recommended_amount_to_free_gigabytes":null,"projects_folder_total_space_gigabytes":500.0,"projects_folder_free_space_gigabytes":120.5,"projects_folder_recommended_amount_to_free_gigabytes":null})")},
        {TVC, "[500,120.5,null,500,120.5]", fails("invalid length 5, expected struct DiskStats with 6 elements")},
        {C, "[500,120.5,null,500,120.5,null,1]", fails("invalid length 7, expected 6 elements in sequence")},
        {TVC, R"({"main_volume_total_space_gigabytes":"12.5"})", fails(R"(invalid type: string "12.5", expected f64)")},
    });
    // A logged-out account needs nothing but its status. `[{"kind":"Offline"},null,null]` has the
    // data it needs but is still refused, since the fourth slot is not filled.
    check<Account>({
        {TVC, R"({"status":{"kind":"LoggedOut"}})", is(R"({"status":{"kind":"LoggedOut"},"account_id":null,"email":null,"picture_url":null})")},
        {TVC, R"({"status":"LoggedOut"})", fails(R"(invalid type: string "LoggedOut", expected internally tagged enum AccountStatus)")},
        {TVC, R"([{"kind":"Offline"},null,null])", fails("invalid length 3, expected struct Account with 4 elements")},
        {TVC, R"([{"kind":"Offline"},null,null,null])", is(R"({"status":{"kind":"Offline"},"account_id":null,"email":null,"picture_url":null})")},
    });
    // `missing field` errors carry no path: the row with `{"kind":"Error"}` complains about
    // `error`, a member of the nested status, not of RecentProjects itself.
    check<RecentProjects>({
        {TVC, "{}", fails("missing field `status`")},
        {TVC, R"({"status":{"kind":"Error","error":"disk"},"projects":[]})", is(R"({"status":{"kind":"Error","error":"disk"},"projects":[]})")},
        {TVC, R"({"status":{"kind":"Error"},"projects":[]})", fails("missing field `error`")},
        {TVC, R"({"status":{"kind":"Loaded"},"projects":{}})", fails("invalid type: map, expected a sequence")},
    });
    // The modification time is a number, written back as a float, and text is not parsed as a
    // date. The duplicate check fires although the first `name` was null, which would look unset
    // if the value alone were tested.
    check<RecentProject>({
        {TVC, R"({"id":"p","path":"/p","last_modified_at":1700000000})", is(R"({"id":"p","name":null,"path":"/p","last_modified_at":1700000000.0})")},
        {TVC, R"({"id":"p","path":"/p","last_modified_at":"now"})", fails(R"(invalid type: string "now", expected f64)")},
        {TC, R"({"id":"p","name":null,"name":"x","path":"/p","last_modified_at":1})", fails("duplicate field `name`")},
    });
    // A number in place of the first flag fails at once, before the absence of other members can
    // be considered.
    check<Permissions>({{TVC, R"({"loaded":1})", fails("invalid type: integer `1`, expected a boolean")}});
    // Width and height are floats here, so 1920 comes back as 1920.0; RenderTarget writes the same
    // number as 1920.
    check<FramebufferMetadata>({
        {TVC, R"({"id":"f","width":1920,"height":1080})", is(R"({"id":"f","width":1920.0,"height":1080.0})")},
        {TVC, R"({"id":"f"})", fails("missing field `width`")},
        {TVC, R"(["f",1])", fails("invalid length 2, expected struct FramebufferMetadata with 3 elements")},
    });
    // 0 is not false, so `is_default` must be a real boolean. There are no optional members, and
    // two elements are one short.
    check<AudioOutputDevice>({
        {TVC, R"(["a","b",true])", is(R"({"id":"a","name":"b","is_default":true})")},
        {TVC, R"(["a","b"])", fails("invalid length 2, expected struct AudioOutputDevice with 3 elements")},
        {TVC, R"({"id":"a","name":"b","is_default":0})", fails("invalid type: integer `0`, expected a boolean")},
    });
    // The offset is optional and comes last, so the two-element array fails for the slot that an
    // object could have left out.
    check<PlayerMedia>({
        {TVC, R"({"id":"m","kind":{"kind":"Audio"}})", is(R"({"id":"m","kind":{"kind":"Audio"},"start_offset":null})")},
        {TVC, R"({"id":"m","kind":"Video"})", fails(R"(invalid type: string "Video", expected internally tagged enum PlayerMediaKind)")},
        {TVC, "{}", fails("missing field `id`")},
        {TVC, R"(["m",{"kind":"Video"}])", fails("invalid length 2, expected struct PlayerMedia with 3 elements")},
    });
    // The nested status may use the array form inside an object: `["Error","x"]` becomes the
    // `Error` variant with `x` as its message. A `Loading` status writes its two optional members
    // as null. Without a tag there is no variant to read, so `progress` alone fails on `kind`.
    check<ProjectLoadingSession>({
        {TVC, R"({"id":"l","status":{"kind":"Loading"}})", is(R"({"id":"l","status":{"kind":"Loading","progress":null,"message":null}})")},
        {TVC, R"({"id":"l","status":["Error","x"]})", is(R"({"id":"l","status":{"kind":"Error","error":"x"}})")},
        {TVC, R"({"id":"l","status":{"progress":0.5}})", fails("missing field `kind`")},
        {TVC, "{}", fails("missing field `id`")},
    });
    // Array positions nest inside an array range here, and the output expands both into objects.
    // `screen_zoom` is declared first, so it is written first even though the input has `range`
    // ahead of it.
    check<ScreenZoomHint>({
        {TVC, R"({"range":[["Absolute",0],["Absolute",1],null],"screen_zoom":{}})",
         is(R"({"screen_zoom":{"zoom_factor":null,"focus_point":null},"range":{"start":{"kind":"Absolute","project_time":0.0},"end":{"kind":"Absolute","project_time":1.0},"source":null}})")},
        {TVC, R"({"screen_zoom":{}})", fails("missing field `range`")},
    });
    // The value and its reset flag are independent members, and an empty update leaves both null.
    check<LayoutUpdate>({{TVC, "{}", is(R"({"layout_kind":null,"reset_layout_kind":null})")}});
    // `configuration` may be null or absent, but `source` is required, so a configuration on its
    // own does not form a spec.
    check<SourceSpec>({
        {TVC, R"({"configuration":null})", fails("missing field `source`")},
        {TVC, R"({"source":"s"})", is(R"({"source":"s","configuration":null})")},
    });
    // An explicit null and an absent `source` give the same record, so a reader of the update
    // cannot tell which was sent. Patches differ here: for their clearable members the two are
    // kept apart.
    check<SourceBindingUpdate>({
        {TVC, R"({"project_source":"p1","source":null})", is(R"({"project_source":"p1","source":null})")},
        {TVC, R"({"project_source":"p1"})", is(R"({"project_source":"p1","source":null})")},
    });
    // Only the label is required, and the flags come back as null instead of false. As elsewhere,
    // the array form cannot stop after the label.
    check<NotificationAction>({
        {TVC, R"({"label":"OK"})", is(R"({"label":"OK","command":null,"close":null,"delete":null,"primary":null})")},
        {TVC, R"(["OK"])", fails("invalid length 1, expected struct NotificationAction with 5 elements")},
    });
    // An empty update is valid. Clearing is asked for through `clear_description` and
    // `clear_progress`, since a null description reads the same as an absent one.
    check<NotificationUpdate>({
        {TVC, "{}",
         is(R"({"title":null,"description":null,"clear_description":null,"kind":null,"progress":null,"clear_progress":null,"foreground":null,"closeable":null,"closed":null,"actions":null})")},
    });
}

// The larger records, with tagged kinds and statuses in the middle, where the order of members
// decides both the array form and which error comes first.
TEST(Records, SourcesAndNotifications) {
    // Expected text shared by the object row and the array row below, which proves that both forms
    // give the same source. It includes `transport` as null, a member that the object input leaves
    // out.
    const std::string source_object =
        R"({"id":"s","kind":{"kind":"Microphone"},"name":"Mic","status":{"kind":"Connected"},"authorized":true,"supported_configurations":[],"is_default":false,"transport":null})";
    // In array form the kind comes before the name; with the two swapped, `"Mic"` reaches the kind
    // slot and fails. Status tags are case-sensitive, and on C a tag may be an index below 2.
    // `["Connected",1]` has one element too many after its tag. In the duplicate row the repeated
    // key is reported instead of the bad value 1, so the check runs before the second value is
    // read.
    check<Source>({
        {TVC, R"({"id":"s","kind":{"kind":"Microphone"},"name":"Mic","status":{"kind":"Connected"},"authorized":true,"supported_configurations":[],"is_default":false})",
         is(source_object)},
        {TVC, R"({"id":"s","kind":{"kind":"Microphone"},"authorized":true})", fails("missing field `name`")},
        {TVC, R"(["s",{"kind":"Microphone"},"Mic",{"kind":"Connected"},true,[],false,null])", is(source_object)},
        {TVC, R"(["s","Mic",{"kind":"Microphone"},{"kind":"Connected"},true,[],false,null])",
         fails(R"(invalid type: string "Mic", expected internally tagged enum SourceKind)")},
        {TVC, R"(["s",{"kind":"Microphone"},"Mic",{"kind":"Connected"},true,[],false])", fails("invalid length 7, expected struct Source with 8 elements")},
        {TVC, R"({"id":"s","kind":{"kind":"Camera"},"name":"C","status":"Connected","authorized":true,"supported_configurations":[],"is_default":false})",
         fails(R"(invalid type: string "Connected", expected internally tagged enum SourceStatus)")},
        {TVC, R"({"id":"s","kind":{"kind":"Camera"},"name":"C","status":{"kind":"connected"},"authorized":true,"supported_configurations":[],"is_default":false})",
         fails("unknown variant `connected`, expected `Connected` or `Disconnected`")},
        {C, R"({"id":"s","kind":{"kind":"Camera"},"name":"C","status":{"kind":2},"authorized":true,"supported_configurations":[],"is_default":false})",
         fails("invalid value: integer `2`, expected variant index 0 <= i < 2")},
        {C, R"({"id":"s","kind":{"kind":"Camera"},"name":"C","status":["Connected",1],"authorized":true,"supported_configurations":[],"is_default":false})",
         fails("invalid length 1, expected 0 elements in sequence")},
        {TVC, R"({"id":"s","kind":{"kind":"Camera"},"name":"C","status":{"kind":"Connected"},"authorized":1})", fails("invalid type: integer `1`, expected a boolean")},
        {TVC, R"({"id":"s","kind":{"kind":"Camera"},"name":"C","status":{"kind":"Connected"},"authorized":true,"supported_configurations":null})",
         fails("invalid type: null, expected a sequence")},
        {TC, R"({"id":"s","status":{"kind":"Connected"},"status":1})", fails("duplicate field `status`")},
    });
    // The array order differs from Source: here the name comes before the kind. The array accepted
    // by one type is refused by the other, so positional data cannot be passed between them, while
    // the object form works for both.
    check<SourceUpdate>({
        {TVC, R"({"id":"s","kind":{"kind":"Microphone"},"authorized":true})", fails("missing field `name`")},
        {TVC, R"(["s","Mic",{"kind":"Microphone"},{"kind":"Connected"},true,[],false,null])",
         is(R"({"id":"s","name":"Mic","kind":{"kind":"Microphone"},"status":{"kind":"Connected"},"authorized":true,"supported_configurations":[],"is_default":false,"transport":null})")},
        {TVC, R"(["s",{"kind":"Microphone"},"Mic",{"kind":"Connected"},true,[],false,null])",
         fails("invalid type: map, expected a string")},
    });
    // Five trailing slots beyond the name must line up, and seven elements leave `binded_source`
    // unfilled. `enabled` is a plain flag: null is refused here, whereas ProjectSourcePatch reads
    // the same null as no change.
    check<ProjectSource>({
        {TVC, R"({"id":"p","seq":"O","name":"Camera","kind":{"kind":"Camera"},"enabled":true,"preferred_source_affinities":[]})",
         is(R"({"id":"p","seq":"O","name":"Camera","kind":{"kind":"Camera"},"enabled":true,"preferred_source_affinities":[],"preferred_source_configuration":null,"binded_source":null})")},
        {TVC, R"({"name":"Camera","enabled":true})", fails("missing field `id`")},
        {TVC, R"(["p","O","Camera",{"kind":"Camera"},true,[],null])", fails("invalid length 7, expected struct ProjectSource with 8 elements")},
        {TVC, R"({"id":"p","seq":"O","name":"C","kind":{"kind":"Camera"},"enabled":null,"preferred_source_affinities":[]})",
         fails("invalid type: null, expected a boolean")},
        {TVC, R"({"id":"p","seq":"O","name":"C","kind":{"kind":"Camera"},"enabled":true})", fails("missing field `preferred_source_affinities`")},
    });
    // Several absent members are reported in declaration order, so the row lacking both `id` and
    // `title` names `id`. `kind` accepts `Failure` but not `Error`. The last row fails inside an
    // action's command, and its `kind` is the command's tag, not the notification's, which is
    // present. `closed` is required and takes no null, unlike `closeable`.
    check<Notification>({
        {TVC, R"({"id":"n","created_at":1700000000,"title":"T","kind":{"kind":"Failure"},"closed":false,"actions":[]})",
         is(R"({"id":"n","created_at":1700000000.0,"title":"T","description":null,"kind":{"kind":"Failure"},"progress":null,"foreground":null,"closeable":null,"closed":false,"actions":[]})")},
        {TVC, R"({"id":"n","created_at":"1700000000","title":"T","kind":{"kind":"Info"},"closed":false,"actions":[]})",
         fails(R"(invalid type: string "1700000000", expected f64)")},
        {TVC, R"({"id":"n","created_at":1,"title":"T","kind":"Failure","closed":false,"actions":[]})",
         fails(R"(invalid type: string "Failure", expected internally tagged enum NotificationKind)")},
        {TVC, R"({"id":"n","created_at":1,"title":"T","kind":{"kind":"Error"},"closed":false,"actions":[]})",
         fails("unknown variant `Error`, expected one of `Info`, `Success`, `Failure`, `Warning`")},
        {TVC, R"({"created_at":1,"kind":{"kind":"Info"},"closed":false,"actions":[]})", fails("missing field `id`")},
        {TVC, R"({"id":"n","created_at":1,"title":"T","closed":false,"actions":[]})", fails("missing field `kind`")},
        {TVC, R"({"id":"n","created_at":1,"title":"T","kind":{"kind":"Info"},"closed":false})", fails("missing field `actions`")},
        {TVC, R"({"id":"n","created_at":1,"title":"T","kind":{"kind":"Info"},"actions":[]})", fails("missing field `closed`")},
        {TVC, R"({"id":"n","created_at":1,"title":"T","kind":{"kind":"Info"},"closed":null,"actions":[]})", fails("invalid type: null, expected a boolean")},
        {TVC, R"(["n",1,"T",null,{"kind":"Info"},null,null,null,false])", fails("invalid length 9, expected struct Notification with 10 elements")},
        {TVC, R"({"id":"n","created_at":1,"title":"T","kind":{"kind":"Info"},"closed":false,"actions":[{"label":"Go","command":{"scope":null}}]})",
         fails("missing field `kind`")},
    });
}

// The playback status shares its names with the recorder's, but carries no time; advice
// and maps keep whatever ids the page or a stored project gives them.
TEST(Records, PlaybackStatusAdviceAndIds) {
    // `time` is an unknown key for this type and is dropped, so reading a recorder-style status
    // loses it without an error. `["End"]` is a tag with nothing after it; one more element is
    // counted as 1 where 0 are expected. Index 2 on C is `End`, the third name in Playing, Paused,
    // End.
    check<PlaybackStatus>({
        {TVC, R"({"kind":"Paused","time":12.5})", is(R"({"kind":"Paused"})")},
        {TVC, R"(["End"])", is(R"({"kind":"End"})")},
        {C, R"(["End",1])", fails("invalid length 1, expected 0 elements in sequence")},
        {TVC, R"("Paused")", fails(R"(invalid type: string "Paused", expected internally tagged enum PlaybackStatus)")},
        {TVC, R"({"kind":"Stopped"})", fails("unknown variant `Stopped`, expected one of `Playing`, `Paused`, `End`")},
        {C, R"({"kind":2})", is(R"({"kind":"End"})")},
    });
    // The unknown key `tour` is not a short form of `element_tour_id`, which stays null. Two
    // elements are too few because the tour id has its own slot.
    check<Advice>({
        {TVC, R"({"id":"a"})", is(R"({"id":"a","message":null,"element_tour_id":null})")},
        {TVC, R"({"id":"a","message":"m","tour":[1]})", is(R"({"id":"a","message":"m","element_tour_id":null})")},
        {TVC, R"({"message":"m"})", fails("missing field `id`")},
        {TVC, R"(["a",null])", fails("invalid length 2, expected struct Advice with 3 elements")},
    });
    // An empty id is a key like any other, and an ordering key is taken as it is stored.
    check<Scene>({
        {TVC, R"({"id":"","seq":"!~ ","takes":{"":{"id":"","started_at":0,"clips":{}}},"timeline":{"segments":{}}})",
         is(R"({"id":"","seq":"!~ ","name":null,"script":null,"last_script_update":null,"takes":{"":{"id":"","name":null,"started_at":0.0,"ended_at":null,"clips":{}}},"timeline":{"segments":{}}})")},
    });
    // A project built in code, not read from text, to show that the writer and the map treat an
    // empty id normally too.
    Project project;
    // The map key and the id inside the record are both empty; a writer or reader that skipped
    // empty keys would lose this entry.
    project.advices.insert("", Advice{"", std::nullopt, std::nullopt});
    // Going through a JSON value gives the keys in alphabetical order, `element_tour_id` before
    // `id`, unlike the declaration order seen in the tables. The search is for the exact text, so
    // that order is part of the expectation.
    EXPECT_NE(json::to_text(json::to_value(project)).find(R"("advices":{"":{"element_tour_id":null,"id":"","message":null}})"),
              std::string::npos);
    // Writing is half of it; the entry must also survive being read back.
    EXPECT_TRUE(round_trips(project));
}

// Node patches: every member may be left out; plain members read null as untouched,
// clearable ones as cleared; companions take no null; a short array leaves the rest.
TEST(Patches, ReadAsTheirNodesAllow) {
    // The short array sets `id`, clears `name` with its null, sets `started_at` to 10.0 and leaves
    // the rest out. Seven slots exist: five members and the two companions for `clips`. The
    // companions carry whole clips to insert and ids to remove, and an inserted clip is read as a
    // full record, so its absent members become null.
    check<TakePatch>({
        {TVC, R"({"ended_at":null})", is(R"({"ended_at":null})")},
        {TVC, R"({"ended_at":1700000000.5})", is(R"({"ended_at":1700000000.5})")},
        {TVC, "{}", is("{}")},
        // A float member given null is set to NaN: a NaN set by a patch reaches every replica.
        {TVC, R"({"started_at":null})", is(R"({"started_at":null})")},
        {TVC, R"({"clips_minsert":{"c2":{"id":"c2","media":"m","start_offset":0}},"clips_mremove":["c1"]})",
         is(R"({"clips_minsert":{"c2":{"id":"c2","media":"m","media_track":null,"start_offset":0.0,"duration":null}},"clips_mremove":["c1"]})")},
        {TVC, R"(["t1",null,10])", is(R"({"id":"t1","name":null,"started_at":10.0})")},
        {C, "[null,null,null,null,null,{},[],null]", fails("invalid length 8, expected 7 elements in sequence")},
        {TVC, R"({"clips_mremove":null})", fails("invalid type: null, expected a sequence")},
    });
    // Null for `media_track` is written back as null and not dropped, so the clearing travels on
    // with the patch. A clip has no containers and therefore no companions, which leaves five
    // slots.
    check<ClipPatch>({
        {TVC, R"({"media_track":null})", is(R"({"media_track":null})")},
        {TVC, R"({"duration":3})", is(R"({"duration":3.0})")},
        {TVC, R"({"start_offset":"1.5"})", fails(R"(invalid type: string "1.5", expected f64)")},
        {C, "[null,null,null,null,null,null]", fails("invalid length 6, expected 5 elements in sequence")},
    });
    // Two nulls with opposite meanings: for `active_take` it clears the value and is kept, for
    // `status` it means no change and vanishes from the output. Clearable numbers are still
    // range-checked when a value is given.
    check<RecorderPatch>({
        {TVC, R"({"active_take":null})", is(R"({"active_take":null})")},
        {TVC, R"({"active_take":"t1"})", is(R"({"active_take":"t1"})")},
        {TVC, R"({"status":null})", is("{}")},
        {TVC, R"({"countdown":3})", is(R"({"countdown":3})")},
        {TVC, R"({"countdown":null})", is(R"({"countdown":null})")},
        {TVC, R"({"countdown":2147483648})", fails("invalid value: integer `2147483648`, expected i32")},
    });
    // Output follows declaration order, so the removals come out ahead of the appends although the
    // input had them reversed. An empty `ready_sources` is a value and is kept, while null is
    // dropped as untouched. Insertions are pairs of index and value, so `[0]` is half a pair, and
    // removal indices are u32, which rules out -1.
    check<CapturePatch>({
        {TVC, R"({"ready_sources_lappend":["s1"],"ready_sources_lremove":[0]})", is(R"({"ready_sources_lremove":[0],"ready_sources_lappend":["s1"]})")},
        {TVC, R"({"ready_sources":[]})", is(R"({"ready_sources":[]})")},
        {TVC, R"({"ready_sources":null})", is("{}")},
        {TVC, R"({"errors_lappend":null})", fails("invalid type: null, expected a sequence")},
        {TVC, R"({"ready_sources_linsert":[[0,"a1"]]})", is(R"({"ready_sources_linsert":[[0,"a1"]]})")},
        {TVC, R"({"ready_sources_linsert":[[0]]})", fails("invalid length 1, expected a tuple of size 2")},
        {TVC, R"({"ready_sources_lremove":[-1]})", fails("invalid value: integer `-1`, expected u32")},
    });
    // A clearable kind keeps its null. The patch is as strict about booleans as the record: 1 is
    // not true.
    check<ActivityPatch>({
        {TVC, R"({"latest_media_background_kind":null})", is(R"({"latest_media_background_kind":null})")},
        {TVC, R"({"loaded":1})", fails("invalid type: integer `1`, expected a boolean")},
    });
    // In `[null,"a1"]` the first null falls on the plain `status` and disappears, so the result
    // sets the account id alone. The array may stop early but not run past four slots.
    check<AccountPatch>({
        {TVC, R"({"email":null,"picture_url":null})", is(R"({"email":null,"picture_url":null})")},
        {TVC, R"([null,"a1"])", is(R"({"account_id":"a1"})")},
        {C, "[null,null,null,null,null]", fails("invalid length 5, expected 4 elements in sequence")},
    });
    // `[]` is an empty patch, where the full Source would refuse it as too short. In one object,
    // `transport` keeps its null and `status` loses it, because just the first can be cleared.
    check<SourcePatch>({
        {TVC, "{}", is("{}")},
        {TVC, "[]", is("{}")},
        {TVC, R"({"transport":null,"status":null})", is(R"({"transport":null})")},
        {TVC, R"({"supported_configurations_lremove":null})", fails("invalid type: null, expected a sequence")},
        {TVC, R"({"authorized":"yes"})", fails(R"(invalid type: string "yes", expected a boolean)")},
    });
    // Removing an entry by id goes through the companion. Null for the map itself means no change,
    // not an empty map.
    check<SceneTimelinePatch>({
        {TVC, R"({"segments_mremove":["g1"]})", is(R"({"segments_mremove":["g1"]})")},
        {TVC, R"({"segments":null})", is("{}")},
    });
    // `group` can be cleared and `order` cannot, so the same null gives different results.
    // `["g",1]` patches the id and the start and leaves the other six slots untouched.
    check<SceneTimelineSegmentPatch>({
        {TVC, R"({"group":null})", is(R"({"group":null})")},
        {TVC, R"({"order":null})", is("{}")},
        {TVC, R"({"order":2147483648})", fails("invalid value: integer `2147483648`, expected i32")},
        {TVC, R"(["g",1])", is(R"({"id":"g","start":1.0})")},
        {C, "[null,null,null,null,null,null,null,null,null]", fails("invalid length 9, expected 8 elements in sequence")},
    });
    // `[null,null,"/h.jpg"]` shows the rule slot by slot: the id is untouched, the thumbnail is
    // cleared and the large image is set. `["w"]` clears nothing, because slots past the end count
    // as absent, not as null.
    check<WallpaperPatch>({
        {TVC, R"({"thumbnail_path":null})", is(R"({"thumbnail_path":null})")},
        {TVC, R"({"id":null})", is("{}")},
        {TVC, R"(["w"])", is(R"({"id":"w"})")},
        {TVC, R"([null,null,"/h.jpg"])", is(R"({"thumbnail_path":null,"high_res_path":"/h.jpg"})")},
        {C, "[null,null,null,null]", fails("invalid length 4, expected 3 elements in sequence")},
        {TVC, R"({"high_res_path":5})", fails("invalid type: integer `5`, expected a string")},
        {TVC, R"({"location":"x"})", is("{}")},
    });
    // The clearing of `binded_source` and the new configuration share one patch and come out in
    // declaration order, not input order. Within the configuration, `framerate` is a float and the
    // sizes are integers, hence 30.0 beside 1920.
    check<ProjectSourcePatch>({
        {TVC, R"(["p","O","Cam",{"kind":"Camera"},true])", is(R"({"id":"p","seq":"O","name":"Cam","kind":{"kind":"Camera"},"enabled":true})")},
        {TVC, R"({"preferred_source_affinities_lappend":null})", fails("invalid type: null, expected a sequence")},
        {TVC, R"({"enabled":null})", is("{}")},
        {TVC, R"({"binded_source":null,"preferred_source_configuration":{"kind":"Camera","width":1920,"height":1080,"framerate":30}})",
         is(R"({"preferred_source_configuration":{"kind":"Camera","width":1920,"height":1080,"framerate":30.0},"binded_source":null})")},
    });
    // `name` can be absent or replaced but not cleared, so its null is dropped while that of
    // `active_scene` stays. Each insertion must be a pair, so a lone 3 is refused.
    // `teleprompter_window` is not a member of this node and is ignored; it belongs to
    // WindowsPatch.
    check<ProjectPatch>({
        {TVC, R"({"active_scene":null,"name":null})", is(R"({"active_scene":null})")},
        {TVC, R"({"closing":"yes"})", fails(R"(invalid type: string "yes", expected a boolean)")},
        {TVC, R"({"closing":null})", is("{}")},
        {TVC, R"(["p","Name"])", is(R"({"id":"p","name":"Name"})")},
        {TVC, R"({"timeline_selection_linsert":[[0,{"scene_id":"s","segment_id":"g"}]]})",
         is(R"({"timeline_selection_linsert":[[0,{"scene_id":"s","segment_id":"g"}]]})")},
        {TVC, R"({"timeline_selection_linsert":[3]})", fails("invalid type: integer `3`, expected a tuple of size 2")},
        {TVC, R"({"scenes_minsert":null})", fails("invalid type: null, expected a map")},
        {TVC, R"({"teleprompter_window":{}})", is("{}")},
    });
    // There are nine slots, the map's two companions included. Null for `takes` is dropped, but
    // null for `takes_mremove` is an error: a companion with nothing to do is left out or empty.
    check<ScenePatch>({
        {TVC, "[]", is("{}")},
        {TVC, R"({"takes_mremove":["t1"]})", is(R"({"takes_mremove":["t1"]})")},
        {TVC, R"({"takes_mremove":null})", fails("invalid type: null, expected a sequence")},
        {TVC, R"({"name":null,"takes":null})", is(R"({"name":null})")},
        {C, "[null,null,null,null,null,null,{},[],null,null]", fails("invalid length 10, expected 9 elements in sequence")},
    });
    // Removal indices keep the order given, `[2,0]`, and are neither sorted nor merged. In
    // `["m",[],[]]` the two empty lists leave no trace in the output. Status names are checked in
    // a patch as strictly as in a record.
    check<MediaPatch>({
        {TVC, R"({"location":null})", is(R"({"location":null})")},
        {TVC, R"({"id":null})", is("{}")},
        {TVC, R"({"tracks_linsert":[[0,{"kind":"Audio"}]],"tracks_lremove":[2,0]})",
         is(R"({"tracks_linsert":[[0,{"kind":"Audio"}]],"tracks_lremove":[2,0]})")},
        {TVC, R"(["m",[],[]])", is(R"({"id":"m"})")},
        {TVC, R"({"status":{"kind":"Importing"}})", fails("unknown variant `Importing`, expected one of `Recording`, `Ready`, `Recovering`, `Error`")},
    });
    // The status is replaced as a whole, variant and message together, since it is a single member
    // of the node.
    check<ProjectLoadingSessionPatch>({{TVC, R"({"status":{"kind":"Error","error":"x"}})", is(R"({"status":{"kind":"Error","error":"x"}})")}});
    // Repeating a key is an error in a patch too, so the later duration does not win over the
    // earlier one.
    check<PlayerPatch>({
        {TVC, R"({"time":3})", is(R"({"time":3.0})")},
        {TVC, R"({"status":null})", is("{}")},
        {TC, R"({"duration":1,"duration":2})", fails("duplicate field `duration`")},
    });
    // Null clears `video_metadata`, but a value given for it is a complete record and not a patch,
    // so `{}` fails for want of `layers`. `[1,2]` sets the time and the duration and stops there.
    check<PlaybackPatch>({
        {TVC, R"({"video_metadata":null})", is(R"({"video_metadata":null})")},
        {TVC, "[1,2]", is(R"({"time":1.0,"duration":2.0})")},
        {C, "[1,2,3,null,null,null]", fails("invalid length 6, expected 5 elements in sequence")},
        {TVC, R"({"video_metadata":{}})", fails("missing field `layers`")},
    });
    // Null is accepted for `actions`, as no change, and refused for its companion
    // `actions_lappend`. Four slots set the members up to the description.
    check<NotificationPatch>({
        {TVC, R"(["n",1,"T","d"])", is(R"({"id":"n","created_at":1.0,"title":"T","description":"d"})")},
        {TVC, R"({"actions_lappend":null})", fails("invalid type: null, expected a sequence")},
        {TVC, R"({"actions":null,"closed":null})", is("{}")},
    });
    // `[true]` sets `loaded`, the first slot. Null for a permission flag means no change, so it
    // cannot be used to make a permission unknown again.
    check<PermissionsPatch>({{TVC, "[true]", is(R"({"loaded":true})")}, {TVC, R"({"has_camera_permission":null})", is("{}")}});
    // A node with one member, so a second element is already too many. The size is a float and is
    // not parsed from text.
    check<TeleprompterPatch>({
        {TVC, "[16]", is(R"({"font_size":16.0})")},
        {C, "[16,1]", fails("invalid length 2, expected 1 element in sequence")},
        {TVC, R"({"font_size":"18"})", fails(R"(invalid type: string "18", expected f64)")},
    });
    // A single patch can clear the draft and set the status, which moves the dialog from writing
    // to its outcome in one step.
    check<FeedbackReportingPatch>({{TVC, R"({"draft":null,"status":{"kind":"Success"}})", is(R"({"draft":null,"status":{"kind":"Success"}})")}});
    // A memberless dialog makes the distinction visible: null clears it, while `{}` and `[]` both
    // set it and come out as `{}`. Keys are case-sensitive, so `Sources` is ignored without an
    // error. A repeated companion is refused even with equal contents, and a patch that is not an
    // object or an array names the node's patch type.
    check<AppPatch>({
        {TVC, R"({"wizard_dialog":null})", is(R"({"wizard_dialog":null})")},
        {TVC, R"({"wizard_dialog":{}})", is(R"({"wizard_dialog":{}})")},
        {TVC, R"({"wizard_dialog":[]})", is(R"({"wizard_dialog":{}})")},
        {TVC, R"({"override_projects_dir_validation_error":"bad"})", is(R"({"override_projects_dir_validation_error":"bad"})")},
        {TC, R"({"sources_mremove":["a"],"sources_mremove":["a"]})", fails("duplicate field `sources_mremove`")},
        {TVC, R"({"audio_output_devices_linsert":[[0]]})", fails("invalid length 1, expected a tuple of size 2")},
        {TVC, R"({"sources_minsert":null})", fails("invalid type: null, expected a map")},
        {TVC, R"({"Sources":{}})", is("{}")},
        {TVC, "true", fails("invalid type: boolean `true`, expected struct AppPatch")},
    });
    // Indices are kept in the order sent, here from high to low.
    check<RecentProjectsPatch>({{TVC, R"({"projects_lremove":[3,1]})", is(R"({"projects_lremove":[3,1]})")}});
    // The folder override can be cleared but the mirror flag cannot, so one null is kept and the
    // other dropped. The inserted preset is a tagged kind inside a pair, whose first part is the
    // position in the list.
    check<SettingsPatch>({
        {TVC, "{}", is("{}")},
        {TVC, R"({"override_projects_dir":null,"mirror_camera_recording":null})", is(R"({"override_projects_dir":null})")},
        {TVC, R"({"favorite_layout_presets_linsert":[[0,{"kind":"Custom","sources":[]}]]})",
         is(R"({"favorite_layout_presets_linsert":[[0,{"kind":"Custom","sources":[]}]]})")},
        {TVC, R"({"source_sync_adjustments_lremove":null})", fails("invalid type: null, expected a sequence")},
        {TVC, R"({"source_sync_adjustments":null})", is("{}")},
    });
    // Null removes the window's state. A window given as `[1,true]` is read as a full WindowState
    // in array form and written back as an object.
    check<WindowsPatch>({
        {TVC, R"({"teleprompter_window":null})", is(R"({"teleprompter_window":null})")},
        {TVC, R"({"teleprompter_window":[1,true]})", is(R"({"teleprompter_window":{"id":1,"visible":true}})")},
    });
    // `template` is clearable and takes the first slot, as in RenderTarget, so a one-element array
    // sets it and leaves the size alone.
    check<RenderTargetPatch>({
        {TVC, R"({"template":null})", is(R"({"template":null})")},
        {TVC, R"({"width":null})", is("{}")},
        {TVC, R"(["hd"])", is(R"({"template":"hd"})")},
    });
    // The background cannot be cleared through this node: null reads as no change and gives an
    // empty patch.
    check<ProjectTimelinePatch>({{TVC, R"({"background":null})", is("{}")}});
    // Inside the patch kind, the tag is the node's name.
    check<PatchKind>({
        {TVC, R"({"__patch_kind":"Project"})", is(R"({"__patch_kind":"Project"})")},
        {TVC, R"({"__patch_kind":"ProjectPatch"})", fails("unknown variant `ProjectPatch`, expected one of `Root`, `App`, `Settings`, `Windows`, "
                                                          "`Activity`, `Permissions`, `RecentProjects`, `Notification`, `Recorder`, `Teleprompter`, "
                                                          "`Capture`, `Player`, `FeedbackReporting`, `ProjectLoadingSession`, `Project`, `Scene`, `Take`, "
                                                          "`Clip`, `Media`, `SceneTimeline`, `SceneTimelineSegment`, `Source`, `ProjectSource`, "
                                                          "`ProjectTimeline`, `ProjectBackground`, `Playback`, `RenderTarget`, `Account`, `Wallpaper`")},
        {TVC, R"({"__patch_kind":"Wallpaper","thumbnail_path":null})", is(R"({"__patch_kind":"Wallpaper","thumbnail_path":null})")},
    });
}

}  // namespace

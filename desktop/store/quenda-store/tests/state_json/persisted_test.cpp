// The stored column forms: written as compact text in declaration order, read back from
// the column's text (nested values from their holder's buffered rest), and the older
// forms that rows written by earlier versions still hold.

#include "forms.hpp"
#include "random_model.hpp"

#include <quenda/store/model/model.hpp>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

namespace {

using namespace state_json;
using namespace quenda::store;

using PersistedForms = std::tuple<
    PersistedRenderTarget, PersistedProjectBackground, PersistedBackgroundKind, PersistedRgbColor, PersistedMediaStatus,
    PersistedMediaTrack, PersistedMediaAudioStats, PersistedTranscriptionStatus, PersistedTranscription,
    PersistedTranscriptionSegment, PersistedTranscriptionToken, PersistedSourceKind, PersistedSourceConfiguration,
    PersistedScreenRegion, PersistedSceneTimelineSegmentKind, PersistedVideoContentKind, PersistedAudioContentKind,
    PersistedNoiseCancellingMode, PersistedScreenZoom, PersistedScreenZoomFocusPoint, PersistedLayoutKind,
    PersistedLayoutSource, PersistedCustomLayoutSource, LegacyPersistedLayoutKind, LegacyPersistedLayoutPosition,
    LegacyPersistedLayoutSize, PersistedLayoutPositionAnchor, LegacyPersistedLayoutCorner, PersistedLayoutSidePosition,
    LegacyPersistedCustomLayoutSource, LegacyPersistedMediaKind, PersistedPlaybackQuality, PersistedVideoEncoderKind,
    PersistedCountdownSound, PersistedSourceSyncAdjustment, PersistedLatestProjectSourceConfig>;

// The index pack walks the tuple, so a form is covered here by being listed in PersistedForms and
// by nothing else; a new stored form has to be added to that list.
TEST(Persisted, EveryFormRoundTripsOnEveryRoute) {
    // The seed is a constant and one generator feeds every form in tuple order. Putting a form in
    // the middle of the tuple therefore changes the values drawn for the forms after it.
    model_test::Random random(11);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // The pointer carries nothing but the type: it is null at every call and is not
        // dereferenced, so no instance has to be built just to pick the form.
        auto one = [&]<class Form>(Form*) {
            // One test covers the whole tuple, so without this trace a failure would not say which
            // form it came from.
            SCOPED_TRACE(std::string(json::detail::desc_of<Form>()->name));
            for (int i = 0; i < 60; ++i) {
                const Form value = random.value<Form>();
                // A failed ASSERT returns from this lambda only. The failing form stops at its
                // first bad value, and the fold goes on with the next form.
                ASSERT_TRUE(round_trips(value));
                // Lists of them too: the settings and activity rows hold lists.
                ASSERT_TRUE(round_trips(std::vector<Form>{value, random.value<Form>()}));
            }
        };
        (one(static_cast<std::tuple_element_t<I, PersistedForms>*>(nullptr)), ...);
    }(std::make_index_sequence<std::tuple_size_v<PersistedForms>>{});
}

// The texts are compared byte for byte, so renaming a member, moving it or leaving out a null
// shows up here even when the reader would still accept the result.
TEST(Persisted, WrittenAsCompactTextInDeclarationOrder) {
    // The written side owns its string because json::to_text hands back a temporary; the expected
    // side can be a plain pointer because it points at a literal.
    struct Case {
        std::string written;
        const char* expected;
    };
    // Only the nested layer index is set. The expected text still names every other member as
    // null: an absent optional is written out, not left out.
    PersistedCustomLayoutSource custom;
    custom.source.layer_index = 0;
    // Copied before any ratio is set, so the first object keeps its absent ratios. NaN and
    // infinity are both written as null, the same text as an absent ratio, while 0.8 next to them
    // is written unchanged. Once stored, a non-finite optional can't be told from an absent one.
    PersistedCustomLayoutSource not_finite = custom;
    not_finite.x_ratio = std::numeric_limits<double>::quiet_NaN();
    not_finite.width_ratio = std::numeric_limits<double>::infinity();
    not_finite.height_ratio = 0.8;
    // The two arguments are layout_kind_v2 and the older layout_kind, in that order. The current
    // layout goes in the first and the second stays empty, which the expected text shows as a
    // trailing null.
    PersistedSceneTimelineSegmentKind layout_segment{PersistedSceneTimelineSegmentKind::Layout{
        PersistedLayoutKind{PersistedLayoutKind::Fullscreen{PersistedLayoutSource{PersistedVideoContentKind::Screen, 0}}},
        std::nullopt}};
    // Some rows fix number and tag rules. A framerate given as 30 is a float and is written 30.0,
    // while the integer width 1920 gets no point. The kind comes before the variant's own members.
    // PersistedScreenZoom is a plain struct and still writes a constant kind in front. Quotes and
    // backslashes inside strings are escaped.
    const std::vector<Case> cases = {
        {json::to_text(PersistedProjectBackground{PersistedBackgroundKind::Solid{PersistedRgbColor{0, 0, 0}}}),
         R"({"main_kind":{"kind":"Solid","color":{"r":0,"g":0,"b":0}}})"},
        {json::to_text(PersistedBackgroundKind{PersistedBackgroundKind::Media{}}), R"({"kind":"Media","media_id":null})"},
        {json::to_text(PersistedRenderTarget{std::nullopt, 1920, 1080}), R"({"template":null,"width":1920,"height":1080})"},
        {json::to_text(PersistedLayoutSource{std::nullopt, 2}), R"({"content_kind":null,"layer_index":2})"},
        {json::to_text(PersistedVideoContentKind::Camera), R"({"kind":"Camera"})"},
        {json::to_text(custom),
         R"({"source":{"content_kind":null,"layer_index":0},"x_ratio":null,"y_ratio":null,"width_ratio":null,"height_ratio":null,"border_radius_ratio":null,"hide_on_cursor_overlap":null,"lock_aspect_ratio":null})"},
        {json::to_text(not_finite),
         R"({"source":{"content_kind":null,"layer_index":0},"x_ratio":null,"y_ratio":null,"width_ratio":null,"height_ratio":0.8,"border_radius_ratio":null,"hide_on_cursor_overlap":null,"lock_aspect_ratio":null})"},
        {json::to_text(PersistedScreenZoom{}), R"({"kind":"PersistedScreenZoom","zoom_factor":null,"focus_point":null})"},
        {json::to_text(PersistedScreenZoom{1.5, PersistedScreenZoomFocusPoint{PersistedScreenZoomFocusPoint::Cursor{}}}),
         R"({"kind":"PersistedScreenZoom","zoom_factor":1.5,"focus_point":{"kind":"Cursor"}})"},
        {json::to_text(PersistedMediaStatus{PersistedMediaStatus::Ready{}}), R"({"kind":"Ready"})"},
        {json::to_text(PersistedMediaStatus{PersistedMediaStatus::Importing{0.5}}), R"({"kind":"Importing","progress":0.5})"},
        {json::to_text(std::vector<PersistedMediaTrack>{PersistedMediaTrack::Video, PersistedMediaTrack::Audio}),
         R"([{"kind":"Video"},{"kind":"Audio"}])"},
        {json::to_text(PersistedSourceKind{PersistedSourceKind::Screen{true}}), R"({"kind":"Screen","is_window":true})"},
        {json::to_text(PersistedSourceConfiguration{PersistedSourceConfiguration::Camera{1920, 1080, 30}}),
         R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})"},
        {json::to_text(PersistedSourceConfiguration{PersistedSourceConfiguration::Screen{}}), R"({"kind":"Screen","region":null})"},
        {json::to_text(PersistedSceneTimelineSegmentKind{PersistedSceneTimelineSegmentKind::VideoClip{"s", "t", "c", 1.5}}),
         R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1.5,"collapse_group_id":null,"content_kind":null,"mirrored":null})"},
        {json::to_text(layout_segment),
         R"({"kind":"Layout","layout_kind_v2":{"kind":"Fullscreen","source":{"content_kind":{"kind":"Screen"},"layer_index":0}},"layout_kind":null})"},
        {json::to_text(PersistedSceneTimelineSegmentKind{PersistedSceneTimelineSegmentKind::ScreenZoom{}}),
         R"({"kind":"ScreenZoom","screen_zoom":null})"},
        {json::to_text(LegacyPersistedLayoutKind{LegacyPersistedLayoutKind::CameraFullscreen{}}),
         R"({"kind":"CameraFullscreen","camera_source":null,"camera_position":null,"camera_size":null,"camera_radius":null})"},
        {json::to_text(PersistedPlaybackQuality::Fastest), R"({"kind":"Fastest"})"},
        {json::to_text(std::optional<PersistedCountdownSound>{}), "null"},
        {json::to_text(std::vector<PersistedLayoutKind>{}), "[]"},
        {json::to_text(std::vector<PersistedSourceSyncAdjustment>{{"c\"1", "Cam \\ 1", -40}}),
         R"([{"source_id":"c\"1","source_name":"Cam \\ 1","adjustment_ms":-40}])"},
        {json::to_text(RichText{}), R"({"selection":null,"content":[]})"},
    };
    // EXPECT rather than ASSERT, so one changed form does not hide the mismatches in the rows
    // after it.
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// Values as the columns hold them, read from their text.
TEST(Persisted, ColumnTexts) {
    // Integer members go by how the number is spelled: 1e3 is a whole number but counts as a float
    // and is refused. 2147483648 is one more than an i32 can hold. Only the type's range is
    // checked, so a width of -1920 is read and written back. A template that is missing reads as
    // null and is then written as null.
    check<PersistedRenderTarget>({
        {T, R"({"width":1920,"height":1080})", is(R"({"template":null,"width":1920,"height":1080})")},
        {T, R"({"template":null,"width":-1920,"height":1080})", is(R"({"template":null,"width":-1920,"height":1080})")},
        {T, R"({"width":1920.5,"height":1080})", fails("invalid type: floating point `1920.5`, expected i32")},
        {T, R"({"width":1e3,"height":1080})", fails("invalid type: floating point `1000.0`, expected i32")},
        {T, R"({"width":2147483648,"height":1080})", fails("invalid value: integer `2147483648`, expected i32")},
        {T, R"( {"width":1,"height":1} x)", fails("trailing characters")},
        {T, R"("youtube")", fails(R"(invalid type: string "youtube", expected struct PersistedRenderTarget)")},
    });
    // A float member takes a whole number and gives it back with a point, -23 becoming -23.0. The
    // member itself has to be there: leaving out max_peak is an error, not a zero.
    check<PersistedMediaAudioStats>({
        {T, R"({"overall_lufs_db":-23,"max_peak":0,"max_lufs_db":-20})", is(R"({"overall_lufs_db":-23.0,"max_peak":0.0,"max_lufs_db":-20.0})")},
        {T, R"({"overall_lufs_db":-23,"max_lufs_db":-20})", fails("missing field `max_peak`")},
    });
    // An unknown member such as extra is skipped, so it is gone once the row is written again. An
    // error inside the nested kind names just the inner field, with no path to it.
    check<PersistedProjectBackground>({
        {T, R"({"extra":1,"main_kind":{"kind":"Wallpaper","wallpaper_id":"w"}})", is(R"({"main_kind":{"kind":"Wallpaper","wallpaper_id":"w"}})")},
        {T, R"({"main_kind":{"kind":"Wallpaper"}})", fails("missing field `wallpaper_id`")},
    });
    // A struct can also be read from an array holding its members in declaration order: in the
    // last row the first element is the selection and the second the content. Selection offsets
    // are unsigned, so -1 is refused, unlike the signed members of the other forms.
    check<RichText>({
        {T, R"({"selection":null,"content":[]})", is(R"({"selection":null,"content":[]})")},
        {T, R"({"content":[]})", is(R"({"selection":null,"content":[]})")},
        {T, R"({"selection":null})", fails("missing field `content`")},
        {T, R"({"selection":{"start":-1,"end":0},"content":[]})", fails("invalid value: integer `-1`, expected usize")},
        {T, R"([{"start":1,"end":2},[]])", is(R"({"selection":{"start":1,"end":2},"content":[]})")},
    });
    // The first element is a complete adjustment in array form and reads well, yet the whole list
    // fails because the second one lacks a member. No partial list comes back.
    check<std::vector<PersistedSourceSyncAdjustment>>({
        {T, "[]", is("[]")},
        {T, R"([["a","b",1],{"source_id":"a","source_name":"b"}])", fails("missing field `adjustment_ms`")},
        {T, "{}", fails("invalid type: map, expected a sequence")},
    });
    // A list member is not optional: a missing preferred_source_affinities is an error, and having
    // no affinities has to be stored as an empty array.
    check<std::vector<PersistedLatestProjectSourceConfig>>({
        {T, R"([{"project_source_kind":{"kind":"Camera"}}])", fails("missing field `preferred_source_affinities`")},
        {T, R"([{"project_source_kind":{"kind":"Screen","is_window":false},"preferred_source_affinities":[]}])",
         is(R"([{"project_source_kind":{"kind":"Screen","is_window":false},"preferred_source_affinities":[]}])")},
    });
    // Members are judged by the variant that the kind selects. Error needs its text, while a
    // progress beside Ready is just an unknown member and is dropped.
    check<PersistedMediaStatus>({
        {T, R"({"kind":"Error"})", fails("missing field `error`")},
        {T, R"({"kind":"Ready","progress":1})", is(R"({"kind":"Ready"})")},
    });
    // The progress of Pending is optional, so a row without it reads and then gains an explicit
    // null when written.
    check<PersistedTranscriptionStatus>({{T, R"({"kind":"Pending"})", is(R"({"kind":"Pending","progress":null})")}});
    // A tagged value may also be an array with the tag first and the variant's members after it.
    // Camera has no members, so the single element left after the tag gives the length 1 in the
    // message. In object form an extra member is ignored instead.
    check<PersistedVideoContentKind>({
        {T, R"(["Screen"])", is(R"({"kind":"Screen"})")},
        {T, R"({"kind":"Camera","extra":1})", is(R"({"kind":"Camera"})")},
        {TC, R"(["Camera",1])", fails("invalid length 1, expected 0 elements in sequence")},
    });
    // Variant names are case-sensitive, and the message lists the accepted ones, so adding a
    // layout kind changes this expected text.
    check<PersistedLayoutKind>({
        {T, R"({"kind":"fullscreen"})", fails("unknown variant `fullscreen`, expected one of `Fullscreen`, `Corner`, `Side`, `Custom`")},
    });
    // The first row has no hide_on_cursor_overlap and no lock_aspect_ratio. Both read as null, so
    // rows without these two members stay readable; source has no such fallback.
    check<PersistedCustomLayoutSource>({
        {T, R"({"source":{"layer_index":0},"x_ratio":null,"y_ratio":null,"width_ratio":null,"height_ratio":null,"border_radius_ratio":null})",
         is(R"({"source":{"content_kind":null,"layer_index":0},"x_ratio":null,"y_ratio":null,"width_ratio":null,"height_ratio":null,"border_radius_ratio":null,"hide_on_cursor_overlap":null,"lock_aspect_ratio":null})")},
        {T, R"({"x_ratio":0.1})", fails("missing field `source`")},
    });
    // An absent content_kind is null, but one holding an unknown variant is an error and is not
    // quietly turned into null. A layer_index of -1 passes because only the i32 range is checked.
    check<PersistedLayoutSource>({
        {T, R"({"layer_index":0})", is(R"({"content_kind":null,"layer_index":0})")},
        {T, R"({"content_kind":{"kind":"Camera"}})", fails("missing field `layer_index`")},
        {T, "[null,1]", is(R"({"content_kind":null,"layer_index":1})")},
        {T, R"({"layer_index":-1})", is(R"({"content_kind":null,"layer_index":-1})")},
        {T, R"({"layer_index":2147483648})", fails("invalid value: integer `2147483648`, expected i32")},
        {T, R"({"content_kind":{"kind":"Video"},"layer_index":0})", fails("unknown variant `Video`, expected `Camera` or `Screen`")},
    });
    // The kind is written but not checked on reading: it may be absent or hold another name. It is
    // not counted in the array form either, hence 2 elements for a form written with three
    // members. A repeated member is an error, so neither the first nor the last value silently
    // wins.
    check<PersistedScreenZoom>({
        {T, "{}", is(R"({"kind":"PersistedScreenZoom","zoom_factor":null,"focus_point":null})")},
        {T, R"({"kind":"ScreenZoom"})", is(R"({"kind":"PersistedScreenZoom","zoom_factor":null,"focus_point":null})")},
        {T, "[]", fails("invalid length 0, expected struct PersistedScreenZoom with 2 elements")},
        {T, R"({"zoom_factor":1,"zoom_factor":2})", fails("duplicate field `zoom_factor`")},
        {T, R"({"focus_point":{"kind":"Position","x_ratio":0.5,"y_ratio":0.5}})",
         is(R"({"kind":"PersistedScreenZoom","zoom_factor":null,"focus_point":{"kind":"Position","x_ratio":0.5,"y_ratio":0.5}})")},
    });
    // Channels are plain i32 values and are not clamped to 0 to 255, so 300 and -1 survive a round
    // trip. Member names match exactly: R and red are skipped as unknown, and r alone gives the 3.
    check<PersistedRgbColor>({
        {T, R"({"r":300,"g":-1,"b":0})", is(R"({"r":300,"g":-1,"b":0})")},
        {T, R"({"r":1,"g":12.5,"b":0})", fails("invalid type: floating point `12.5`, expected i32")},
        {T, "[1,2]", fails("invalid length 2, expected struct PersistedRgbColor with 3 elements")},
        {T, R"({"R":1,"red":2,"r":3,"g":0,"b":0})", is(R"({"r":3,"g":0,"b":0})")},
    });
}

// The settings rows: enumerations of their own, with the encoders of older versions.
TEST(Persisted, SettingsValues) {
    // The tag is found wherever it stands among the members. A bare string is refused although the
    // name in it is valid, and an empty object and an empty array give the same missing-tag error.
    check<PersistedPlaybackQuality>({
        {TC, R"({"kind":"Fast"})", is(R"({"kind":"Fast"})")},
        {TC, R"(["Fast"])", is(R"({"kind":"Fast"})")},
        {TC, R"({"other":1,"kind":"Fast"})", is(R"({"kind":"Fast"})")},
        {TC, R"({"kind":"Fast","other":1})", is(R"({"kind":"Fast"})")},
        {TC, R"({"kind":"fast"})", fails("unknown variant `fast`, expected one of `Best`, `Balanced`, `Fast`, `Faster`, `Fastest`")},
        {TC, R"("Fast")", fails(R"(invalid type: string "Fast", expected internally tagged enum PersistedPlaybackQuality)")},
        {TC, "{}", fails("missing field `kind`")},
        {TC, "[]", fails("missing field `kind`")},
        {TC, R"(["Best",0])", fails("invalid length 1, expected 0 elements in sequence")},
        {T, R"({"kind":2})", fails("invalid type: integer `2`, expected variant identifier")},
    });
    // Null is the only text here that reads as no value. An unknown encoder is an error and does
    // not fall back to null, and HardwareLegacy is still accepted and written back under its own
    // name.
    check<std::optional<PersistedVideoEncoderKind>>({
        {T, R"({"kind":"FFmpeg"})", is(R"({"kind":"FFmpeg"})")},
        {T, R"({"kind":"Native"})", is(R"({"kind":"Native"})")},
        {T, R"({"kind":"HardwareLegacy"})", is(R"({"kind":"HardwareLegacy"})")},
        {T, "null", is("null")},
        {T, R"({"kind":"Software"})", fails("unknown variant `Software`, expected one of `FFmpeg`, `Native`, `Hardware`, `HardwareLegacy`")},
    });
    check<std::optional<PersistedCountdownSound>>({
        {T, "null", is("null")},
        {T, R"({"kind":"Sticks"})", is(R"({"kind":"Sticks"})")},
        {T, R"({"kind":"Bell"})", fails("unknown variant `Bell`, expected `Beep` or `Sticks`")},
    });
    // One bad element deep inside a layout fails the whole list. The last row uses the array form
    // for the layout itself: the tag, then the variant's members in order.
    check<std::vector<PersistedLayoutKind>>({
        {T, R"([{"kind":"Custom","sources":[{"source":{"content_kind":{"kind":"Screen"},"layer_index":0}}]}])",
         is(R"([{"kind":"Custom","sources":[{"source":{"content_kind":{"kind":"Screen"},"layer_index":0},"x_ratio":null,"y_ratio":null,"width_ratio":null,"height_ratio":null,"border_radius_ratio":null,"hide_on_cursor_overlap":null,"lock_aspect_ratio":null}]}])")},
        {T, R"([{"kind":"Custom","sources":[{"x_ratio":0.1}]}])", fails("missing field `source`")},
        {T, R"([{"kind":"Corner","main_source":{"layer_index":0}}])", fails("missing field `corner_source`")},
        {T, R"([["Fullscreen",{"content_kind":null,"layer_index":0}]])", is(R"([{"kind":"Fullscreen","source":{"content_kind":null,"layer_index":0}}])")},
    });
    // Being optional adds null and loosens nothing else: 30.0 is still refused for an integer.
    check<std::optional<std::int32_t>>({{T, "null", is("null")}, {T, "30", is("30")}, {T, "30.0", fails("invalid type: floating point `30.0`, expected i32")}});
}

TEST(Persisted, LegacyForms) {
    // Reading does not convert the older layout into the current one: it stays in layout_kind,
    // with layout_kind_v2 null. Writing puts layout_kind_v2 first whatever order the row had. In
    // the Side row the nested kind is the number 1, which picks the second variant, Screen; a
    // numeric tag is accepted there, inside a buffered holder, but refused for a top-level
    // playback quality read from text.
    check<PersistedSceneTimelineSegmentKind>({
        // Older rows hold only the older layout; current rows write it as null.
        {T, R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraCorner","screen_source":{"layer_index":0}}})",
         is(R"({"kind":"Layout","layout_kind_v2":null,"layout_kind":{"kind":"ScreenWithCameraCorner","screen_source":{"content_kind":null,"layer_index":0},"camera_source":null,"screen_position":null,"screen_size":null,"screen_radius":null,"camera_corner":null,"camera_position":null,"camera_size":null,"camera_radius":null}})")},
        {T, R"({"kind":"Layout","layout_kind":null,"layout_kind_v2":{"kind":"Side","main_source":[null,0],"side_source":[{"kind":1},1]}})",
         is(R"({"kind":"Layout","layout_kind_v2":{"kind":"Side","main_source":{"content_kind":null,"layer_index":0},"side_source":{"content_kind":{"kind":"Screen"},"layer_index":1}},"layout_kind":null})")},
        {T, R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[{"id":"camera","x":10,"y":20,"width":320,"height":180,"border_radius":8}]}})",
         is(R"({"kind":"Layout","layout_kind_v2":null,"layout_kind":{"kind":"Custom","sources":[{"id":"camera","hide_on_cursor_overlap":null,"lock_aspect_ratio":null,"x_ratio":null,"y_ratio":null,"width_ratio":null,"height_ratio":null,"border_radius_ratio":null,"x":10,"y":20,"width":320,"height":180,"border_radius":8}]}})")},
        {T, R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[{"x":10}]}})", fails("missing field `id`")},
        {T, R"({"kind":"Layout","layout_kind":{"kind":"ScreenFullscreen","screen_size":{"width":1}}})", fails("missing field `height`")},
        {T, R"({"kind":"Layout","layout_kind":{"kind":"ScreenFullscreen","screen_position":{"x":1,"y":2}}})", fails("missing field `anchor`")},
    });
    // This type and the anchor below it share the name TopRight but are separate enumerations, so
    // each is checked on its own.
    check<LegacyPersistedLayoutCorner>({{T, R"({"kind":"TopRight"})", is(R"({"kind":"TopRight"})")}});
    check<PersistedLayoutPositionAnchor>({{T, R"({"kind":"TopRight"})", is(R"({"kind":"TopRight"})")}});
    check<LegacyPersistedMediaKind>({
        {T, R"({"kind":"Audio"})", is(R"({"kind":"Audio"})")},
        {T, R"({"kind":"Image"})", fails("unknown variant `Image`, expected `Video` or `Audio`")},
    });
    // Importing is read as itself with its progress kept; this reader does not map it to another
    // status.
    check<PersistedMediaStatus>({{T, R"({"kind":"Importing","progress":0.5})", is(R"({"kind":"Importing","progress":0.5})")}});
}

// A float that is not finite is written as null, and a required float reads null back as
// NaN: a silent recording's loudness must not make its project unreadable.
TEST(Persisted, NonFiniteFloatsSurviveAsNull) {
    // The members are overall_lufs_db, max_peak and max_lufs_db. A finite peak stands between two
    // different non-finite values, which shows that only the latter become null.
    const PersistedMediaAudioStats silent{-std::numeric_limits<double>::infinity(), 0.0, std::numeric_limits<double>::quiet_NaN()};
    const std::string text = json::to_text(silent);
    EXPECT_EQ(text, R"({"overall_lufs_db":null,"max_peak":0.0,"max_lufs_db":null})");
    // Null has to be accepted for a required float on each of the routes, since a nested value
    // takes a different path through the reader than a top-level one.
    for (Route route : {T, V, C}) {
        auto read = read_on<PersistedMediaAudioStats>(route, text);
        ASSERT_TRUE(read) << read.error().message();
        // Checked with isnan because NaN compares unequal to everything. The infinity that was
        // written also returns as NaN: null keeps neither the sign nor the kind of non-finite
        // value.
        EXPECT_TRUE(std::isnan(read->overall_lufs_db));
        EXPECT_TRUE(std::isnan(read->max_lufs_db));
        EXPECT_EQ(read->max_peak, 0.0);
    }
}

}  // namespace

/*
 * Holds the edited project as plain value records and describes those records to the JSON layer. A
 * Timeline gathers one layout track, one background track, one screen zoom track and lists of
 * video and audio tracks, and a track is little more than a list of timed segments. The renderer
 * asks the Timeline what covers a given time, then uses the layer ids named by the layout to find
 * the matching video tracks. The lookups hand out shared const references. The second half mirrors
 * the records field by field for timeline_to_pretty_json, so a change to a record usually needs a
 * matching change there.
 */
#pragma once

// The render timeline: the flattened, immutable description of an edited project that the
// renderer plays. Times are seconds on one project clock; a segment covers
// [segment_start_time, segment_end_time). Tracks and segments are shared records, so a
// frame can keep the segments it used after the timeline has been replaced.

#include <quenda/base/error.hpp>
#include <quenda/json/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::render {

// The form in which the Timeline lookups hand out a record. Unlike the records' own members it is
// a plain shared_ptr, so a lookup can answer null for "nothing there"; test it before
// dereferencing. The const keeps a holder from changing a segment that other frames may be
// reading.
template <class T>
using SharedRef = std::shared_ptr<const T>;

// The numbers are written out, and the JSON description further down lists the names in this same
// order. A new kind therefore goes at the end of both, so that neither the existing numbers nor
// the existing names shift.
enum class ContentKind : std::uint8_t { Camera = 0, Screen = 1, Microphone = 2 };
enum class NoiseCancellingMode : std::uint8_t { Auto = 0, Speed = 1, Quality = 2 };
enum class LayoutCorner : std::uint8_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };
enum class LayoutSidePosition : std::uint8_t { Before = 0, After = 1 };

struct VideoSegmentKindVideo {
    // An absent path is not the same as an empty one: the two compare unequal. Paths are also the
    // values that can make timeline_to_pretty_json fail, since a file name may hold bytes that are
    // not UTF-8.
    std::optional<std::filesystem::path> path;
    std::optional<std::filesystem::path> cursor_path;
    bool requires_synthetic_cursor = false;
    bool operator==(const VideoSegmentKindVideo&) const = default;
};
struct VideoSegmentKindImage {
    std::optional<std::filesystem::path> path;
    bool operator==(const VideoSegmentKindImage&) const = default;
};
struct VideoSegmentKind {
    // Video comes first, so a default-constructed kind is a Video without paths, not an Image.
    // Equality compares the alternative before its contents: a Video and an Image with the same
    // path differ.
    std::variant<VideoSegmentKindVideo, VideoSegmentKindImage> value;
    bool operator==(const VideoSegmentKind&) const = default;
};

// With the default times the segment covers [0, 0), which is empty, so no time falls inside it
// until the end is set after the start.
struct VideoSegment {
    VideoSegmentKind kind;
    // A position in the source media, whereas the two times after it are on the project clock.
    // Moving the segment along the project changes those two and leaves this one alone.
    double media_start_time = 0.0;
    double segment_start_time = 0.0;
    double segment_end_time = 0.0;
    bool mirrored = false;
    // Times are compared exactly, without a tolerance: a start computed as 0.1 + 0.2 differs from
    // one written as 0.3. A NaN in a field makes the segment unequal even to itself.
    bool operator==(const VideoSegment&) const = default;
};

struct VideoTrack {
    // The layer id. Layouts refer to the track by this string, and the lookup wants an exact
    // match, so "Camera" does not find "camera".
    std::string id;
    std::vector<json::Shared<VideoSegment>> segments;
    // Absent when the kind is not known, which stays distinct from Camera although Camera has the
    // value 0. Test the optional itself, not the number inside it.
    std::optional<ContentKind> content_kind;
    bool operator==(const VideoTrack&) const = default;
};

struct AudioFilters {
    float volume = 1.0F;
    NoiseCancellingMode noise_cancelling_mode = NoiseCancellingMode::Auto;
    float noise_cancelling_strength = 0.0F;
    bool voice_enhancement_enabled = false;
    bool operator==(const AudioFilters&) const = default;
};

struct AudioStats {
    float overall_lufs_db = 0.0F;
    bool operator==(const AudioStats&) const = default;
};

struct AudioSegment {
    std::optional<std::filesystem::path> path;
    double media_start_time = 0.0;
    double segment_start_time = 0.0;
    double segment_end_time = 0.0;
    AudioFilters filters;
    // Absent is different from a default AudioStats, whose 0 dB would read as a real and very loud
    // measurement.
    std::optional<AudioStats> audio_stats;
    bool operator==(const AudioSegment&) const = default;
};

struct AudioTrack {
    std::string id;
    // Must be in order of start time, because audio_segments_in_range stops at the first segment
    // that starts at or after the end of the range. For the range [0, 10), a segment starting at 3
    // but listed after one starting at 12 would never be reached.
    std::vector<json::Shared<AudioSegment>> segments;
    bool operator==(const AudioTrack&) const = default;
};

// Carries the same values as LayerBoundingBox, which reports where a layer ended up as fractions
// of the render size. Ratios instead of pixels keep a layout independent of that size: an x of 480
// on a canvas 1920 wide and one of 320 on a canvas 1280 wide are both 0.25. The defaults describe
// a box without area, so width and height have to be set.
struct CustomLayoutSource {
    std::string id;
    float x_ratio = 0.0F;
    float y_ratio = 0.0F;
    float width_ratio = 0.0F;
    float height_ratio = 0.0F;
    float border_radius_ratio = 0.0F;
    bool hide_on_cursor_overlap = false;
    bool lock_aspect_ratio = false;
    bool operator==(const CustomLayoutSource&) const = default;
};

struct RenderLayoutCustom {
    // The order counts: layer_ids gives the ids in drawing order, and two layouts with the same
    // sources in a different order are unequal.
    std::vector<CustomLayoutSource> sources;
    bool operator==(const RenderLayoutCustom&) const = default;
};
struct RenderLayoutFullscreen {
    std::optional<std::string> layer;
    bool operator==(const RenderLayoutFullscreen&) const = default;
};
struct RenderLayoutCorner {
    // Either id may be absent, so code that reads this layout must cope with a main layer alone, a
    // corner layer alone or neither. The same holds for the side layouts below.
    std::optional<std::string> main_layer;
    std::optional<std::string> corner_layer;
    LayoutCorner corner = LayoutCorner::TopLeft;
    bool operator==(const RenderLayoutCorner&) const = default;
};
struct RenderLayoutSide {
    std::optional<std::string> main_layer;
    std::optional<std::string> side_layer;
    LayoutSidePosition side_position = LayoutSidePosition::Before;
    bool operator==(const RenderLayoutSide&) const = default;
};
// Has the same fields as RenderLayoutSide but must stay a type of its own: the type held in the
// variant is what tells the two layouts apart. A Side and a FloatingSide with identical fields are
// therefore unequal.
struct RenderLayoutFloatingSide {
    std::optional<std::string> main_layer;
    std::optional<std::string> side_layer;
    LayoutSidePosition side_position = LayoutSidePosition::Before;
    bool operator==(const RenderLayoutFloatingSide&) const = default;
};

struct RenderLayoutKind {
    // A default-constructed layout is the first alternative, a Custom one without sources. The
    // views returned by layer_ids point into the strings held here, so they must not outlive this
    // object or a change to it; calling it on a temporary leaves them dangling.
    std::variant<RenderLayoutCustom, RenderLayoutFullscreen, RenderLayoutCorner, RenderLayoutSide,
                 RenderLayoutFloatingSide>
        value;
    bool operator==(const RenderLayoutKind&) const = default;

    // The layer ids the layout names, in drawing order (main before corner or side).
    [[nodiscard]] std::vector<std::string_view> layer_ids() const;
};

struct LayoutSegment {
    // A segment may cover a time and still have no layout. Finding a segment is therefore not
    // enough; the kind needs its own test.
    std::optional<RenderLayoutKind> kind;
    double segment_start_time = 0.0;
    double segment_end_time = 0.0;
    bool transition = false;
    bool operator==(const LayoutSegment&) const = default;
};

struct LayoutTrack {
    // The order of the list has meaning: where segments overlap the earlier entry wins, and the
    // predecessor reported by a lookup is the neighbour in this list. With [0, 5) before [4, 8),
    // time 4.5 belongs to the first.
    std::vector<json::Shared<LayoutSegment>> segments;
    bool operator==(const LayoutTrack&) const = default;
};

// Eight bits a channel and no alpha, so a background colour cannot be translucent. The default is
// black.
struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Color&) const = default;
};

struct RenderBackgroundSolid {
    Color color;
    bool operator==(const RenderBackgroundSolid&) const = default;
};
struct RenderBackgroundGradient {
    Color start;
    Color end;
    bool operator==(const RenderBackgroundGradient&) const = default;
};
struct RenderBackgroundImage {
    std::optional<std::filesystem::path> path;
    bool operator==(const RenderBackgroundImage&) const = default;
};

struct RenderBackgroundKind {
    // Equality is written by hand because the path type's own comparison counts a trailing slash
    // as one more, empty component and would tell "a/b" from "a/b/". RenderBackgroundImage on its
    // own still compares that way; only a comparison through this type is lenient.
    std::variant<RenderBackgroundSolid, RenderBackgroundGradient, RenderBackgroundImage> value;
    // Equality compares image paths component by component, so "a/b" and "a/b/" match.
    bool operator==(const RenderBackgroundKind& other) const;
};

struct BackgroundSegment {
    // The segment's defaulted equality goes through this member's operator, so segments whose
    // image paths differ only by a trailing slash are equal too.
    RenderBackgroundKind kind;
    double segment_start_time = 0.0;
    double segment_end_time = 0.0;
    bool operator==(const BackgroundSegment&) const = default;
};

struct BackgroundTrack {
    std::vector<json::Shared<BackgroundSegment>> segments;
    bool operator==(const BackgroundTrack&) const = default;
};

struct FocusPoint {
    float x_ratio = 0.0F;
    float y_ratio = 0.0F;
    bool operator==(const FocusPoint&) const = default;
};

struct ScreenZoomSegment {
    double segment_start_time = 0.0;
    double segment_end_time = 0.0;
    float zoom_factor = 1.0F;
    // Absent is not the same as a point at (0, 0), which is a real position, so test the optional
    // before reading the ratios.
    std::optional<FocusPoint> manual_focus_point;
    bool operator==(const ScreenZoomSegment&) const = default;
};

struct ScreenZoomTrack {
    std::vector<json::Shared<ScreenZoomSegment>> segments;
    bool operator==(const ScreenZoomTrack&) const = default;
};

// The predecessor is the one in the list, not one that must end where this segment begins. With
// segments [0, 4) and [6, 10), a lookup at 7 gives the second with the first as its predecessor,
// although nothing covers 4 to 6. For the first segment of the list there is no predecessor.
struct LayoutSegmentLookup {
    SharedRef<LayoutSegment> segment;   // the first segment covering the time, if any
    SharedRef<LayoutSegment> previous;  // the segment before it in the list, if any
};

// Has no setters, but its members are public, so it is immutable only through a const reference.
// The renderer keeps it as a shared pointer to const and replaces the whole timeline at once; code
// holding the old one goes on reading a consistent project.
class Timeline {
public:
    json::Shared<LayoutTrack> layout;
    json::Shared<BackgroundTrack> background;
    // A list, not a map: tracks are found by their id, and comparing two timelines also compares
    // the order of their tracks.
    std::vector<json::Shared<VideoTrack>> video;
    std::vector<json::Shared<AudioTrack>> audio;
    json::Shared<ScreenZoomTrack> screen_zoom;

    bool operator==(const Timeline&) const = default;

    // Since a segment's end is exclusive, a time on the border of two adjoining segments belongs
    // to the later one: with [0, 5) and [5, 10), time 5 gives the second and the first as its
    // predecessor.
    [[nodiscard]] LayoutSegmentLookup layout_segment_at(double time) const;
    // Null where no segment covers the time, for example in a gap or past the last end, so the
    // caller needs an answer for a frame without a background.
    [[nodiscard]] SharedRef<BackgroundSegment> background_segment_at(double time) const;

    // The track with exactly this id; none, silently, when there is no such track.
    [[nodiscard]] SharedRef<VideoTrack> video_track(std::string_view id) const;
    // The segment of track `id` covering `time`; an unknown track logs "Layer <id> not found".
    [[nodiscard]] SharedRef<VideoSegment> video_segment_at(double time, std::string_view id) const;
    // The segments of audio track `id` overlapping [start, end), in track order; the scan
    // stops at the first segment starting at or after `end`.
    [[nodiscard]] std::vector<SharedRef<AudioSegment>> audio_segments_in_range(double start, double end,
                                                                               std::string_view id) const;
};

// The timeline as the pretty JSON document developers export; fails only on a path that
// is not valid UTF-8 ("path contains invalid UTF-8 characters").
base::Result<std::string> timeline_to_pretty_json(const Timeline& timeline);

}  // namespace quenda::render

namespace quenda::json {

// Specializations of a template from quenda::json, hence the reopened namespace. They run from the
// inner types to the outer ones: a specialization has to be declared before anything would
// instantiate the template for that type, so describe a new record above the records that contain
// it.
template <>
struct Describe<render::ContentKind> {
    // No enumerator is passed along with the names, so a name belongs to its enumerator by
    // position alone. Swapping two names here would still compile and would mislabel the values.
    static constexpr auto desc = enumeration<render::ContentKind>("ContentKind", external(), unit("Camera"),
                                                                  unit("Screen"), unit("Microphone"));
};
template <>
struct Describe<render::NoiseCancellingMode> {
    static constexpr auto desc = enumeration<render::NoiseCancellingMode>(
        "NoiseCancellingMode", external(), unit("Auto"), unit("Speed"), unit("Quality"));
};
template <>
struct Describe<render::LayoutCorner> {
    static constexpr auto desc = enumeration<render::LayoutCorner>(
        "LayoutCorner", external(), unit("TopLeft"), unit("TopRight"), unit("BottomLeft"), unit("BottomRight"));
};
template <>
struct Describe<render::LayoutSidePosition> {
    static constexpr auto desc =
        enumeration<render::LayoutSidePosition>("LayoutSidePosition", external(), unit("Before"), unit("After"));
};

template <>
struct Describe<render::VideoSegmentKindVideo> {
    // Takes two names, the enclosing variant's and this alternative's. The second must be spelled
    // as in the struct_variant entry of the VideoSegmentKind description.
    static constexpr auto desc = variant_record<render::VideoSegmentKindVideo>(
        "VideoSegmentKind", "Video", field<&render::VideoSegmentKindVideo::path>("path"),
        field<&render::VideoSegmentKindVideo::cursor_path>("cursor_path"),
        field<&render::VideoSegmentKindVideo::requires_synthetic_cursor>("requires_synthetic_cursor"));
};
template <>
struct Describe<render::VideoSegmentKindImage> {
    static constexpr auto desc = variant_record<render::VideoSegmentKindImage>(
        "VideoSegmentKind", "Image", field<&render::VideoSegmentKindImage::path>("path"));
};
template <>
struct Describe<render::VideoSegmentKind> {
    // The entries follow the order of the alternatives in the std::variant. Adding an alternative
    // takes three edits: the variant, a variant_record description of the new type and an entry
    // here.
    static constexpr auto desc = enumeration<&render::VideoSegmentKind::value>(
        "VideoSegmentKind", external(), struct_variant("Video"), struct_variant("Image"));
};
template <>
struct Describe<render::VideoSegment> {
    // The strings are the document's keys and are independent of the C++ names. Renaming a member
    // forces an edit of the member pointer but leaves the key as it was; changing the string
    // changes the exported document.
    static constexpr auto desc = record<render::VideoSegment>(
        "VideoSegment", field<&render::VideoSegment::kind>("kind"),
        field<&render::VideoSegment::media_start_time>("media_start_time"),
        field<&render::VideoSegment::segment_start_time>("segment_start_time"),
        field<&render::VideoSegment::segment_end_time>("segment_end_time"),
        field<&render::VideoSegment::mirrored>("mirrored"));
};
template <>
struct Describe<render::VideoTrack> {
    static constexpr auto desc =
        record<render::VideoTrack>("VideoTrack", field<&render::VideoTrack::id>("id"),
                                   field<&render::VideoTrack::segments>("segments"),
                                   field<&render::VideoTrack::content_kind>("content_kind"));
};
template <>
struct Describe<render::AudioFilters> {
    // Unlike the defaulted equality, which picks up a new member by itself, this list is kept by
    // hand. A member left out still compiles but is missing from the description.
    static constexpr auto desc = record<render::AudioFilters>(
        "AudioFilters", field<&render::AudioFilters::volume>("volume"),
        field<&render::AudioFilters::noise_cancelling_mode>("noise_cancelling_mode"),
        field<&render::AudioFilters::noise_cancelling_strength>("noise_cancelling_strength"),
        field<&render::AudioFilters::voice_enhancement_enabled>("voice_enhancement_enabled"));
};
template <>
struct Describe<render::AudioStats> {
    static constexpr auto desc =
        record<render::AudioStats>("AudioStats", field<&render::AudioStats::overall_lufs_db>("overall_lufs_db"));
};
template <>
struct Describe<render::AudioSegment> {
    static constexpr auto desc = record<render::AudioSegment>(
        "AudioSegment", field<&render::AudioSegment::path>("path"),
        field<&render::AudioSegment::media_start_time>("media_start_time"),
        field<&render::AudioSegment::segment_start_time>("segment_start_time"),
        field<&render::AudioSegment::segment_end_time>("segment_end_time"),
        field<&render::AudioSegment::filters>("filters"), field<&render::AudioSegment::audio_stats>("audio_stats"));
};
template <>
struct Describe<render::AudioTrack> {
    static constexpr auto desc = record<render::AudioTrack>(
        "AudioTrack", field<&render::AudioTrack::id>("id"), field<&render::AudioTrack::segments>("segments"));
};
template <>
struct Describe<render::CustomLayoutSource> {
    static constexpr auto desc = record<render::CustomLayoutSource>(
        "CustomLayoutSource", field<&render::CustomLayoutSource::id>("id"),
        field<&render::CustomLayoutSource::x_ratio>("x_ratio"), field<&render::CustomLayoutSource::y_ratio>("y_ratio"),
        field<&render::CustomLayoutSource::width_ratio>("width_ratio"),
        field<&render::CustomLayoutSource::height_ratio>("height_ratio"),
        field<&render::CustomLayoutSource::border_radius_ratio>("border_radius_ratio"),
        field<&render::CustomLayoutSource::hide_on_cursor_overlap>("hide_on_cursor_overlap"),
        field<&render::CustomLayoutSource::lock_aspect_ratio>("lock_aspect_ratio"));
};
template <>
struct Describe<render::RenderLayoutCustom> {
    static constexpr auto desc = variant_record<render::RenderLayoutCustom>(
        "RenderLayoutKind", "Custom", field<&render::RenderLayoutCustom::sources>("sources"));
};
template <>
struct Describe<render::RenderLayoutFullscreen> {
    static constexpr auto desc = variant_record<render::RenderLayoutFullscreen>(
        "RenderLayoutKind", "Fullscreen", field<&render::RenderLayoutFullscreen::layer>("layer"));
};
template <>
struct Describe<render::RenderLayoutCorner> {
    static constexpr auto desc = variant_record<render::RenderLayoutCorner>(
        "RenderLayoutKind", "Corner", field<&render::RenderLayoutCorner::main_layer>("main_layer"),
        field<&render::RenderLayoutCorner::corner_layer>("corner_layer"),
        field<&render::RenderLayoutCorner::corner>("corner"));
};
template <>
struct Describe<render::RenderLayoutSide> {
    static constexpr auto desc = variant_record<render::RenderLayoutSide>(
        "RenderLayoutKind", "Side", field<&render::RenderLayoutSide::main_layer>("main_layer"),
        field<&render::RenderLayoutSide::side_layer>("side_layer"),
        field<&render::RenderLayoutSide::side_position>("side_position"));
};
template <>
struct Describe<render::RenderLayoutFloatingSide> {
    static constexpr auto desc = variant_record<render::RenderLayoutFloatingSide>(
        "RenderLayoutKind", "FloatingSide", field<&render::RenderLayoutFloatingSide::main_layer>("main_layer"),
        field<&render::RenderLayoutFloatingSide::side_layer>("side_layer"),
        field<&render::RenderLayoutFloatingSide::side_position>("side_position"));
};
template <>
struct Describe<render::RenderLayoutKind> {
    // Must keep the order of RenderLayoutKind's alternatives. Side and FloatingSide have the same
    // keys, so in the document the variant name alone separates them.
    static constexpr auto desc = enumeration<&render::RenderLayoutKind::value>(
        "RenderLayoutKind", external(), struct_variant("Custom"), struct_variant("Fullscreen"),
        struct_variant("Corner"), struct_variant("Side"), struct_variant("FloatingSide"));
};
template <>
struct Describe<render::LayoutSegment> {
    static constexpr auto desc = record<render::LayoutSegment>(
        "LayoutSegment", field<&render::LayoutSegment::kind>("kind"),
        field<&render::LayoutSegment::segment_start_time>("segment_start_time"),
        field<&render::LayoutSegment::segment_end_time>("segment_end_time"),
        field<&render::LayoutSegment::transition>("transition"));
};
template <>
struct Describe<render::LayoutTrack> {
    static constexpr auto desc =
        record<render::LayoutTrack>("LayoutTrack", field<&render::LayoutTrack::segments>("segments"));
};
template <>
struct Describe<render::Color> {
    static constexpr auto desc = record<render::Color>("Color", field<&render::Color::r>("r"),
                                                       field<&render::Color::g>("g"), field<&render::Color::b>("b"));
};
template <>
struct Describe<render::RenderBackgroundSolid> {
    static constexpr auto desc = variant_record<render::RenderBackgroundSolid>(
        "RenderBackgroundKind", "Solid", field<&render::RenderBackgroundSolid::color>("color"));
};
template <>
struct Describe<render::RenderBackgroundGradient> {
    static constexpr auto desc = variant_record<render::RenderBackgroundGradient>(
        "RenderBackgroundKind", "Gradient", field<&render::RenderBackgroundGradient::start>("start"),
        field<&render::RenderBackgroundGradient::end>("end"));
};
template <>
struct Describe<render::RenderBackgroundImage> {
    static constexpr auto desc = variant_record<render::RenderBackgroundImage>(
        "RenderBackgroundKind", "Image", field<&render::RenderBackgroundImage::path>("path"));
};
template <>
struct Describe<render::RenderBackgroundKind> {
    // Describes the stored value, so the lenient path comparison of RenderBackgroundKind plays no
    // part here: two equal backgrounds can still be written with different path strings.
    static constexpr auto desc = enumeration<&render::RenderBackgroundKind::value>(
        "RenderBackgroundKind", external(), struct_variant("Solid"), struct_variant("Gradient"),
        struct_variant("Image"));
};
template <>
struct Describe<render::BackgroundSegment> {
    static constexpr auto desc = record<render::BackgroundSegment>(
        "BackgroundSegment", field<&render::BackgroundSegment::kind>("kind"),
        field<&render::BackgroundSegment::segment_start_time>("segment_start_time"),
        field<&render::BackgroundSegment::segment_end_time>("segment_end_time"));
};
template <>
struct Describe<render::BackgroundTrack> {
    static constexpr auto desc =
        record<render::BackgroundTrack>("BackgroundTrack", field<&render::BackgroundTrack::segments>("segments"));
};
template <>
struct Describe<render::FocusPoint> {
    static constexpr auto desc = record<render::FocusPoint>(
        "FocusPoint", field<&render::FocusPoint::x_ratio>("x_ratio"), field<&render::FocusPoint::y_ratio>("y_ratio"));
};
template <>
struct Describe<render::ScreenZoomSegment> {
    static constexpr auto desc = record<render::ScreenZoomSegment>(
        "ScreenZoomSegment", field<&render::ScreenZoomSegment::segment_start_time>("segment_start_time"),
        field<&render::ScreenZoomSegment::segment_end_time>("segment_end_time"),
        field<&render::ScreenZoomSegment::zoom_factor>("zoom_factor"),
        field<&render::ScreenZoomSegment::manual_focus_point>("manual_focus_point"));
};
template <>
struct Describe<render::ScreenZoomTrack> {
    static constexpr auto desc =
        record<render::ScreenZoomTrack>("ScreenZoomTrack", field<&render::ScreenZoomTrack::segments>("segments"));
};
template <>
struct Describe<render::Timeline> {
    // The root of the document. It comes last because it refers to the tracks, which in turn refer
    // to their segments, all described above.
    static constexpr auto desc = record<render::Timeline>(
        "Timeline", field<&render::Timeline::layout>("layout"), field<&render::Timeline::background>("background"),
        field<&render::Timeline::video>("video"), field<&render::Timeline::audio>("audio"),
        field<&render::Timeline::screen_zoom>("screen_zoom"));
};

}  // namespace quenda::json

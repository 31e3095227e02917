/*
 * Converts between the state types the program works with and the persisted forms that are written
 * to the databases. Conversions mostly come in pairs, one per direction, and visit a variant with
 * one overload per alternative. Older stored forms are only read: they are turned into the current
 * state types here, and the writing direction produces the current persisted form, so loading and
 * saving a value upgrades it. Absent values stay absent unless the state type demands a value, in
 * which case a default is filled in.
 */
#include <quenda/store_persistence/mappings.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <iterator>
#include <string_view>
#include <utility>
#include <variant>

#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>

namespace quenda::store_persistence {

using namespace quenda::store;

namespace {

// Takes the vector by value and moves each element into the function, so strings inside are not
// copied. Order and number of elements are kept.
template <class Out, class In, class F>
std::vector<Out> map_all(std::vector<In> in, F f) {
    std::vector<Out> out;
    out.reserve(in.size());
    std::transform(std::make_move_iterator(in.begin()), std::make_move_iterator(in.end()), std::back_inserter(out), f);
    return out;
}

// The two video content kinds have the same variants in both forms.
std::optional<VideoContentKind> content_from(std::optional<PersistedVideoContentKind> k) {
    // An unset content kind is a value of its own and must not fall through to Screen below.
    if (!k) return std::nullopt;
    return *k == PersistedVideoContentKind::Camera ? VideoContentKind::Camera : VideoContentKind::Screen;
}
std::optional<PersistedVideoContentKind> content_to(std::optional<VideoContentKind> k) {
    if (!k) return std::nullopt;
    return *k == VideoContentKind::Camera ? PersistedVideoContentKind::Camera : PersistedVideoContentKind::Screen;
}

RgbColor color_from(PersistedRgbColor c) { return {c.r, c.g, c.b}; }
PersistedRgbColor color_to(RgbColor c) { return {c.r, c.g, c.b}; }

}  // namespace

LayoutSource layout_source_from_persisted(PersistedLayoutSource source) {
    return {content_from(source.content_kind), source.layer_index};
}

PersistedLayoutSource layout_source_to_persisted(LayoutSource source) {
    return {content_to(source.content_kind), source.layer_index};
}

// Each ratio that is missing in the stored form gets its own default, independently of the others.
// A source with only x_ratio stored keeps that one and takes four defaults.
CustomLayoutSource custom_layout_source_from_persisted(PersistedCustomLayoutSource source) {
    return {layout_source_from_persisted(source.source),
            source.x_ratio.value_or(kDefaultXRatio),
            source.y_ratio.value_or(kDefaultYRatio),
            source.width_ratio.value_or(kDefaultWidthRatio),
            source.height_ratio.value_or(kDefaultHeightRatio),
            source.border_radius_ratio.value_or(kDefaultBorderRadiusRatio),
            source.hide_on_cursor_overlap,
            source.lock_aspect_ratio};
}

PersistedCustomLayoutSource custom_layout_source_to_persisted(CustomLayoutSource source) {
    // The ratios are written even where they came from a default, so after one load and save they
    // are fixed in the stored data and no longer follow a changed default. The values are matched
    // by position and must stay in the order of the members.
    return {layout_source_to_persisted(source.source),
            source.x_ratio,
            source.y_ratio,
            source.width_ratio,
            source.height_ratio,
            source.border_radius_ratio,
            source.hide_on_cursor_overlap,
            source.lock_aspect_ratio};
}

// Each alternative has its own overload, and std::visit needs one that fits every alternative, so
// a new layout kind has to be added here and in the opposite conversion below.
LayoutKind layout_kind_from_persisted(PersistedLayoutKind kind) {
    struct From {
        LayoutKind operator()(PersistedLayoutKind::Fullscreen v) const {
            return LayoutKind::Fullscreen{layout_source_from_persisted(v.source)};
        }
        LayoutKind operator()(PersistedLayoutKind::Corner v) const {
            // The main source comes first and the secondary one second. Both have the same type,
            // so swapping them would compile and exchange their places.
            return LayoutKind::Corner{layout_source_from_persisted(v.main_source),
                                      layout_source_from_persisted(v.corner_source)};
        }
        LayoutKind operator()(PersistedLayoutKind::Side v) const {
            return LayoutKind::Side{layout_source_from_persisted(v.main_source),
                                    layout_source_from_persisted(v.side_source)};
        }
        LayoutKind operator()(PersistedLayoutKind::Custom v) const {
            // The order of the sources is kept, and each one goes through the filling in of
            // missing ratios.
            return LayoutKind::Custom{
                map_all<CustomLayoutSource>(std::move(v.sources), custom_layout_source_from_persisted)};
        }
    };
    return std::visit(From{}, std::move(kind.value));
}

PersistedLayoutKind layout_kind_to_persisted(LayoutKind kind) {
    struct To {
        PersistedLayoutKind operator()(LayoutKind::Fullscreen v) const {
            return PersistedLayoutKind::Fullscreen{layout_source_to_persisted(v.source)};
        }
        PersistedLayoutKind operator()(LayoutKind::Corner v) const {
            return PersistedLayoutKind::Corner{layout_source_to_persisted(v.main_source),
                                               layout_source_to_persisted(v.corner_source)};
        }
        PersistedLayoutKind operator()(LayoutKind::Side v) const {
            return PersistedLayoutKind::Side{layout_source_to_persisted(v.main_source),
                                             layout_source_to_persisted(v.side_source)};
        }
        PersistedLayoutKind operator()(LayoutKind::Custom v) const {
            // Sources are written in the order of the state's list, so a later load gives the same
            // sequence.
            return PersistedLayoutKind::Custom{
                map_all<PersistedCustomLayoutSource>(std::move(v.sources), custom_layout_source_to_persisted)};
        }
    };
    return std::visit(To{}, std::move(kind.value));
}

// Wallpaper and media backgrounds carry only an id. Whether that id still refers to something is
// not checked here, so a caller can get a background whose target is gone.
BackgroundKind background_kind_from_persisted(PersistedBackgroundKind kind) {
    struct From {
        BackgroundKind operator()(PersistedBackgroundKind::Solid v) const {
            return BackgroundKind::Solid{color_from(v.color)};
        }
        BackgroundKind operator()(PersistedBackgroundKind::Gradient v) const {
            return BackgroundKind::Gradient{color_from(v.start), color_from(v.end)};
        }
        BackgroundKind operator()(PersistedBackgroundKind::Wallpaper v) const {
            return BackgroundKind::Wallpaper{std::move(v.wallpaper_id)};
        }
        BackgroundKind operator()(PersistedBackgroundKind::Media v) const {
            return BackgroundKind::Media{std::move(v.media_id)};
        }
    };
    return std::visit(From{}, std::move(kind.value));
}

// Inverse of the conversion above, used for activity fields as well, so a change to the stored
// shape affects more than one kind of database.
PersistedBackgroundKind background_kind_to_persisted(BackgroundKind kind) {
    struct To {
        PersistedBackgroundKind operator()(BackgroundKind::Solid v) const {
            return PersistedBackgroundKind::Solid{color_to(v.color)};
        }
        PersistedBackgroundKind operator()(BackgroundKind::Gradient v) const {
            return PersistedBackgroundKind::Gradient{color_to(v.start), color_to(v.end)};
        }
        PersistedBackgroundKind operator()(BackgroundKind::Wallpaper v) const {
            return PersistedBackgroundKind::Wallpaper{std::move(v.wallpaper_id)};
        }
        PersistedBackgroundKind operator()(BackgroundKind::Media v) const {
            return PersistedBackgroundKind::Media{std::move(v.media_id)};
        }
    };
    return std::visit(To{}, std::move(kind.value));
}

// Only a screen source carries data, the is_window flag; camera and microphone are told apart by
// the alternative alone.
SourceKind source_kind_from_persisted(PersistedSourceKind kind) {
    struct From {
        SourceKind operator()(PersistedSourceKind::Camera) const { return SourceKind::Camera{}; }
        SourceKind operator()(PersistedSourceKind::Microphone) const { return SourceKind::Microphone{}; }
        SourceKind operator()(PersistedSourceKind::Screen v) const { return SourceKind::Screen{v.is_window}; }
    };
    return std::visit(From{}, std::move(kind.value));
}

PersistedSourceKind source_kind_to_persisted(SourceKind kind) {
    struct To {
        PersistedSourceKind operator()(SourceKind::Camera) const { return PersistedSourceKind::Camera{}; }
        PersistedSourceKind operator()(SourceKind::Microphone) const { return PersistedSourceKind::Microphone{}; }
        PersistedSourceKind operator()(SourceKind::Screen v) const { return PersistedSourceKind::Screen{v.is_window}; }
    };
    return std::visit(To{}, std::move(kind.value));
}

// ---------------------------------------------------------------- project database

namespace {

constexpr std::string_view kTarget = "quenda_store_persistence::project::mappings";

// The frame older versions measured custom layout sources in.
constexpr double kLegacyFrameWidth = 1920;
// Vertical values are divided by this height, and so is the border radius.
constexpr double kLegacyFrameHeight = 1080;
// Older sources without a width or height were 1000 pixels wide or high.
constexpr double kLegacyDefaultSize = 1000;

// Enumerations whose stored and state forms list the same variants in the same order.
template <class To, class From>
To same_variant(From from) {
    // The cast carries the underlying number over unchecked. Inserting or reordering a variant in
    // only one of the two enumerations would still compile and silently give stored values another
    // meaning.
    return static_cast<To>(from);
}
template <class To, class From>
std::optional<To> same_variant(std::optional<From> from) {
    // Overload resolution prefers this form for an optional argument. It keeps unset as unset and
    // hands a present value to the plain cast above.
    if (!from) return std::nullopt;
    return same_variant<To>(*from);
}

// Three cases stay distinct: no focus point, a fixed position and following the cursor. Whatever
// is not a position is taken as the cursor, so a further alternative would need its own branch
// here and in focus_to.
std::optional<ScreenZoomFocusPoint> focus_from(std::optional<PersistedScreenZoomFocusPoint> point) {
    if (!point) return std::nullopt;
    if (const auto* p = point->get_if<PersistedScreenZoomFocusPoint::Position>()) {
        return ScreenZoomFocusPoint{ScreenZoomFocusPoint::Position{p->x_ratio, p->y_ratio}};
    }
    return ScreenZoomFocusPoint{ScreenZoomFocusPoint::Cursor{}};
}
std::optional<PersistedScreenZoomFocusPoint> focus_to(std::optional<ScreenZoomFocusPoint> point) {
    if (!point) return std::nullopt;
    // The pointer is into the local parameter and is used only within this branch, where the two
    // ratios are copied out.
    if (const auto* p = point->get_if<ScreenZoomFocusPoint::Position>()) {
        return PersistedScreenZoomFocusPoint{PersistedScreenZoomFocusPoint::Position{p->x_ratio, p->y_ratio}};
    }
    return PersistedScreenZoomFocusPoint{PersistedScreenZoomFocusPoint::Cursor{}};
}

// These two names serve as the default contents of the older layouts further down.
constexpr VideoContentKind camera = VideoContentKind::Camera;
constexpr VideoContentKind screen = VideoContentKind::Screen;

// The stored and state transcriptions have the same shape: segments of tokens.
template <class To, class From>
To copy_transcription(From from) {
    // One template serves both directions, since it relies only on the member names both shapes
    // share. The argument is its own copy, so the token texts can be moved out of it, while the
    // start and end times are copied unchanged.
    To to;
    to.segments.reserve(from.segments.size());
    for (auto& segment : from.segments) {
        // The reference stays valid while the tokens are added, as no further segment is appended
        // until the next round.
        auto& copied = to.segments.emplace_back();
        copied.tokens.reserve(segment.tokens.size());
        for (auto& token : segment.tokens) copied.tokens.push_back({std::move(token.text), token.start, token.end});
    }
    return to;
}

// An older layout's source, or the variant's default: `content` at layer 0.
LayoutSource legacy_source(std::optional<PersistedLayoutSource> source, std::optional<VideoContentKind> content) {
    // A stored source is used as it is, even if its content differs from the one the variant's
    // name suggests; the given content applies only when no source was stored.
    if (source) return layout_source_from_persisted(std::move(*source));
    return {content, 0};
}

}  // namespace

MediaStatus media_status_from_persisted(PersistedMediaStatus status) {
    struct From {
        MediaStatus operator()(PersistedMediaStatus::Recording) const { return MediaStatus::Recording{}; }
        MediaStatus operator()(PersistedMediaStatus::Ready) const { return MediaStatus::Ready{}; }
        MediaStatus operator()(PersistedMediaStatus::Recovering v) const { return MediaStatus::Recovering{v.progress}; }
        MediaStatus operator()(PersistedMediaStatus::Error v) const { return MediaStatus::Error{std::move(v.error)}; }
        // The state has no importing status, so a stored one loads as an error with a fixed text.
        // Saving the project afterwards stores it as an error, and the importing status is not
        // written back.
        MediaStatus operator()(PersistedMediaStatus::Importing) const {
            return MediaStatus::Error{kStuckImportingError};
        }
    };
    return std::visit(From{}, std::move(status.value));
}

// No branch yields the importing status; it exists in the stored form for reading alone.
PersistedMediaStatus media_status_to_persisted(MediaStatus status) {
    struct To {
        PersistedMediaStatus operator()(MediaStatus::Recording) const { return PersistedMediaStatus::Recording{}; }
        PersistedMediaStatus operator()(MediaStatus::Ready) const { return PersistedMediaStatus::Ready{}; }
        PersistedMediaStatus operator()(MediaStatus::Recovering v) const {
            return PersistedMediaStatus::Recovering{v.progress};
        }
        PersistedMediaStatus operator()(MediaStatus::Error v) const {
            return PersistedMediaStatus::Error{std::move(v.error)};
        }
    };
    return std::visit(To{}, std::move(status.value));
}

// Turns a stored timeline segment into its state form. Clip segments are copied member by member,
// while layouts and zooms have optional contents and are kept as segments even when these are
// missing.
SceneTimelineSegmentKind segment_kind_from_persisted(PersistedSceneTimelineSegmentKind kind) {
    struct From {
        SceneTimelineSegmentKind operator()(PersistedSceneTimelineSegmentKind::VideoClip v) const {
            return SceneTimelineSegmentKind::VideoClip{
                .scene_id = std::move(v.scene_id),
                .take_id = std::move(v.take_id),
                .clip_id = std::move(v.clip_id),
                .clip_start = v.clip_start,
                .collapse_group_id = std::move(v.collapse_group_id),
                .content_kind = content_from(v.content_kind),
                .mirrored = v.mirrored,
            };
        }
        SceneTimelineSegmentKind operator()(PersistedSceneTimelineSegmentKind::AudioClip v) const {
            // The members are named because the stored form lists them in a different order: here
            // collapse_group_id follows clip_start, there it follows noise_cancelling_mode.
            // Designated initialisers must follow the declaration order of the type being built.
            return SceneTimelineSegmentKind::AudioClip{
                .scene_id = std::move(v.scene_id),
                .take_id = std::move(v.take_id),
                .clip_id = std::move(v.clip_id),
                .clip_start = v.clip_start,
                .collapse_group_id = std::move(v.collapse_group_id),
                .volume_filter = v.volume_filter,
                .noise_cancelling_filter = v.noise_cancelling_filter,
                .noise_cancelling_mode = same_variant<NoiseCancellingMode>(v.noise_cancelling_mode),
                .content_kind = same_variant<AudioContentKind>(v.content_kind),
                .voice_enhancement_filter = v.voice_enhancement_filter,
            };
        }
        SceneTimelineSegmentKind operator()(PersistedSceneTimelineSegmentKind::Layout v) const {
            // The newer field wins when both are stored, and the older one is then ignored. The
            // older one is converted only if the newer is absent; with neither, the segment loads
            // without a layout.
            if (v.layout_kind_v2) {
                return SceneTimelineSegmentKind::Layout{layout_kind_from_persisted(std::move(*v.layout_kind_v2))};
            }
            if (v.layout_kind) {
                return SceneTimelineSegmentKind::Layout{legacy_layout_kind_from_persisted(std::move(*v.layout_kind))};
            }
            return SceneTimelineSegmentKind::Layout{};
        }
        SceneTimelineSegmentKind operator()(PersistedSceneTimelineSegmentKind::ScreenZoom v) const {
            // A zoom segment without settings stays one without settings; no default zoom factor
            // is made up.
            if (!v.screen_zoom) return SceneTimelineSegmentKind::ScreenZoom{};
            return SceneTimelineSegmentKind::ScreenZoom{
                ScreenZoom{v.screen_zoom->zoom_factor, focus_from(std::move(v.screen_zoom->focus_point))}};
        }
    };
    return std::visit(From{}, std::move(kind.value));
}

PersistedSceneTimelineSegmentKind segment_kind_to_persisted(SceneTimelineSegmentKind kind) {
    struct To {
        PersistedSceneTimelineSegmentKind operator()(SceneTimelineSegmentKind::VideoClip v) const {
            return PersistedSceneTimelineSegmentKind::VideoClip{
                .scene_id = std::move(v.scene_id),
                .take_id = std::move(v.take_id),
                .clip_id = std::move(v.clip_id),
                .clip_start = v.clip_start,
                .collapse_group_id = std::move(v.collapse_group_id),
                .content_kind = content_to(v.content_kind),
                .mirrored = v.mirrored,
            };
        }
        PersistedSceneTimelineSegmentKind operator()(SceneTimelineSegmentKind::AudioClip v) const {
            // The order follows the stored type, not the state type, so this list cannot simply be
            // copied from the opposite conversion.
            return PersistedSceneTimelineSegmentKind::AudioClip{
                .scene_id = std::move(v.scene_id),
                .take_id = std::move(v.take_id),
                .clip_id = std::move(v.clip_id),
                .clip_start = v.clip_start,
                .volume_filter = v.volume_filter,
                .noise_cancelling_filter = v.noise_cancelling_filter,
                .noise_cancelling_mode = same_variant<PersistedNoiseCancellingMode>(v.noise_cancelling_mode),
                .collapse_group_id = std::move(v.collapse_group_id),
                .content_kind = same_variant<PersistedAudioContentKind>(v.content_kind),
                .voice_enhancement_filter = v.voice_enhancement_filter,
            };
        }
        PersistedSceneTimelineSegmentKind operator()(SceneTimelineSegmentKind::Layout v) const {
            PersistedSceneTimelineSegmentKind::Layout out;
            // Only layout_kind_v2 is filled. A segment that was read from the older field
            // therefore moves to the newer one at its first save, and the older field stays unset.
            if (v.layout_kind) out.layout_kind_v2 = layout_kind_to_persisted(std::move(*v.layout_kind));
            return out;
        }
        PersistedSceneTimelineSegmentKind operator()(SceneTimelineSegmentKind::ScreenZoom v) const {
            if (!v.screen_zoom) return PersistedSceneTimelineSegmentKind::ScreenZoom{};
            return PersistedSceneTimelineSegmentKind::ScreenZoom{
                PersistedScreenZoom{v.screen_zoom->zoom_factor, focus_to(std::move(v.screen_zoom->focus_point))}};
        }
    };
    return std::visit(To{}, std::move(kind.value));
}

// The older variants fix the roles by name, where the current ones hold any source in any place. A
// ScreenWithCameraCorner without stored sources becomes a Corner with the screen at layer 0 as
// main source and the camera at layer 0 in the corner.
LayoutKind legacy_layout_kind_from_persisted(LegacyPersistedLayoutKind kind) {
    struct From {
        LayoutKind operator()(LegacyPersistedLayoutKind::CameraFullscreen v) const {
            return LayoutKind::Fullscreen{legacy_source(std::move(v.camera_source), camera)};
        }
        LayoutKind operator()(LegacyPersistedLayoutKind::ScreenFullscreen v) const {
            return LayoutKind::Fullscreen{legacy_source(std::move(v.screen_source), screen)};
        }
        LayoutKind operator()(LegacyPersistedLayoutKind::VideoFullscreen v) const {
            // This variant does not say which content it shows, so a missing source gives one with
            // the content unset, at layer 0.
            return LayoutKind::Fullscreen{legacy_source(std::move(v.video_source), std::nullopt)};
        }
        LayoutKind operator()(LegacyPersistedLayoutKind::ScreenWithCameraCorner v) const {
            return LayoutKind::Corner{legacy_source(std::move(v.screen_source), screen),
                                      legacy_source(std::move(v.camera_source), camera)};
        }
        LayoutKind operator()(LegacyPersistedLayoutKind::ScreenWithCameraSide v) const {
            return LayoutKind::Side{legacy_source(std::move(v.screen_source), screen),
                                    legacy_source(std::move(v.camera_source), camera)};
        }
        LayoutKind operator()(LegacyPersistedLayoutKind::Custom v) const {
            // These sources need map_custom_layout_source, as they name their content by an id and
            // may hold pixels instead of ratios.
            return LayoutKind::Custom{map_all<CustomLayoutSource>(std::move(v.sources), map_custom_layout_source)};
        }
    };
    return std::visit(From{}, std::move(kind.value));
}

// Builds a current custom source from the older record, which holds either ratios, pixel values or
// neither. Which of these applies is decided by the horizontal position alone.
CustomLayoutSource map_custom_layout_source(LegacyPersistedCustomLayoutSource source) {
    std::optional<VideoContentKind> content;
    // The content is read from the beginning of the id, with case counting. An id such as
    // "Screen2" gives the screen, still at layer 0, as the rest of the id is not used. An id with
    // another beginning leaves the content unset.
    if (source.id.starts_with("Screen")) {
        content = VideoContentKind::Screen;
    } else if (source.id.starts_with("Camera")) {
        content = VideoContentKind::Camera;
    }
    // These defaults stay in force when neither position is stored. The two flags have no older
    // pixel form and are taken over in every case.
    CustomLayoutSource out{.source = {content, 0},
                           .x_ratio = kDefaultXRatio,
                           .y_ratio = kDefaultYRatio,
                           .width_ratio = kDefaultWidthRatio,
                           .height_ratio = kDefaultHeightRatio,
                           .border_radius_ratio = kDefaultBorderRadiusRatio,
                           .hide_on_cursor_overlap = source.hide_on_cursor_overlap,
                           .lock_aspect_ratio = source.lock_aspect_ratio};
    // With x_ratio present the pixel values are ignored altogether, and other missing ratios take
    // their defaults. Without it, the remaining ratios are not looked at, even if some are stored,
    // so the two forms are not mixed.
    if (source.x_ratio) {
        out.x_ratio = *source.x_ratio;
        out.y_ratio = source.y_ratio.value_or(kDefaultYRatio);
        out.width_ratio = source.width_ratio.value_or(kDefaultWidthRatio);
        out.height_ratio = source.height_ratio.value_or(kDefaultHeightRatio);
        out.border_radius_ratio = source.border_radius_ratio.value_or(kDefaultBorderRadiusRatio);
    } else if (source.x) {
        // Converts to double before the division, as dividing whole numbers would cut most ratios
        // down to zero.
        const auto pixels = [](std::optional<std::int32_t> v, double otherwise) {
            return v ? static_cast<double>(*v) : otherwise;
        };
        // With x 480, y 270, border radius 54 and no size stored, the results are 480 / 1920 =
        // 0.25, 270 / 1080 = 0.25, 1000 / 1920 = about 0.52 for the width, 1000 / 1080 = about
        // 0.93 for the height and 54 / 1080 = 0.05 for the radius. A missing y or radius counts as
        // 0.
        out.x_ratio = pixels(source.x, 0) / kLegacyFrameWidth;
        out.y_ratio = pixels(source.y, 0) / kLegacyFrameHeight;
        out.width_ratio = pixels(source.width, kLegacyDefaultSize) / kLegacyFrameWidth;
        out.height_ratio = pixels(source.height, kLegacyDefaultSize) / kLegacyFrameHeight;
        out.border_radius_ratio = pixels(source.border_radius, 0) / kLegacyFrameHeight;
        QLOG_WARN(kTarget,
                  "Using legacy properties for custom layout source {}, x_ratio: {}, y_ratio: {}, width_ratio: {}, "
                  "height_ratio: {}, border_radius_ratio: {}",
                  source.id, base::format_plain_shortest(out.x_ratio), base::format_plain_shortest(out.y_ratio),
                  base::format_plain_shortest(out.width_ratio), base::format_plain_shortest(out.height_ratio),
                  base::format_plain_shortest(out.border_radius_ratio));
    } else {
        // A source that has a pixel width or height but no horizontal position also ends here, and
        // its size is not used.
        QLOG_WARN(kTarget, "No new or legacy properties found for custom layout source, using defaults");
    }
    return out;
}

// Statuses map one to one, including a pending one with its progress, so work that was unfinished
// at the save is still shown as pending by this conversion; dealing with that is left to the
// caller.
TranscriptionStatus transcription_status_from_persisted(PersistedTranscriptionStatus status) {
    struct From {
        TranscriptionStatus operator()(PersistedTranscriptionStatus::Pending v) const {
            return TranscriptionStatus::Pending{v.progress};
        }
        TranscriptionStatus operator()(PersistedTranscriptionStatus::Success v) const {
            // The transcription is moved along, so long texts are not copied a second time here.
            return TranscriptionStatus::Success{copy_transcription<Transcription>(std::move(v.transcription))};
        }
        TranscriptionStatus operator()(PersistedTranscriptionStatus::Failed v) const {
            return TranscriptionStatus::Failed{std::move(v.error)};
        }
        TranscriptionStatus operator()(PersistedTranscriptionStatus::Cancelled) const {
            return TranscriptionStatus::Cancelled{};
        }
    };
    return std::visit(From{}, std::move(status.value));
}

PersistedTranscriptionStatus transcription_status_to_persisted(TranscriptionStatus status) {
    struct To {
        PersistedTranscriptionStatus operator()(TranscriptionStatus::Pending v) const {
            return PersistedTranscriptionStatus::Pending{v.progress};
        }
        PersistedTranscriptionStatus operator()(TranscriptionStatus::Success v) const {
            // Uses the same template as the reading direction with the types exchanged, so a token
            // member added to both shapes has to be added there once.
            return PersistedTranscriptionStatus::Success{
                copy_transcription<PersistedTranscription>(std::move(v.transcription))};
        }
        PersistedTranscriptionStatus operator()(TranscriptionStatus::Failed v) const {
            return PersistedTranscriptionStatus::Failed{std::move(v.error)};
        }
        PersistedTranscriptionStatus operator()(TranscriptionStatus::Cancelled) const {
            return PersistedTranscriptionStatus::Cancelled{};
        }
    };
    return std::visit(To{}, std::move(status.value));
}

SourceConfiguration source_configuration_from_persisted(PersistedSourceConfiguration configuration) {
    struct From {
        SourceConfiguration operator()(PersistedSourceConfiguration::Camera v) const {
            return SourceConfiguration::Camera{v.width, v.height, v.framerate};
        }
        SourceConfiguration operator()(PersistedSourceConfiguration::Screen v) const {
            // A missing region is kept as missing and not replaced by a region of zero size, so
            // the two remain distinguishable.
            if (!v.region) return SourceConfiguration::Screen{};
            return SourceConfiguration::Screen{
                ScreenRegion{v.region->x, v.region->y, v.region->width, v.region->height}};
        }
    };
    return std::visit(From{}, std::move(configuration.value));
}

PersistedSourceConfiguration source_configuration_to_persisted(SourceConfiguration configuration) {
    struct To {
        PersistedSourceConfiguration operator()(SourceConfiguration::Camera v) const {
            return PersistedSourceConfiguration::Camera{v.width, v.height, v.framerate};
        }
        PersistedSourceConfiguration operator()(SourceConfiguration::Screen v) const {
            // Mirrors the reading direction: no region is written when the state has none. The
            // four numbers are passed by position as x, y, width and height.
            if (!v.region) return PersistedSourceConfiguration::Screen{};
            return PersistedSourceConfiguration::Screen{
                PersistedScreenRegion{v.region->x, v.region->y, v.region->width, v.region->height}};
        }
    };
    return std::visit(To{}, std::move(configuration.value));
}

RenderTarget render_target_from_persisted(PersistedRenderTarget target) {
    // Assigning by name makes this independent of the order in which the state type declares its
    // members; the opposite conversion below does depend on the stored type's order.
    RenderTarget out;
    out.template_ = std::move(target.template_);
    out.width = target.width;
    out.height = target.height;
    return out;
}

PersistedRenderTarget render_target_to_persisted(RenderTarget target) {
    return {std::move(target.template_), target.width, target.height};
}

MediaAudioStats audio_stats_from_persisted(PersistedMediaAudioStats stats) {
    // A loudness that is not a number is read as minus infinity, the decibel level of silence, so
    // that comparisons with it behave: NaN compares false with everything. A value such as -14
    // passes unchanged. The peak is not treated this way and is taken as stored.
    const auto loudness = [](double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; };
    return {loudness(stats.overall_lufs_db), stats.max_peak, loudness(stats.max_lufs_db)};
}

PersistedMediaAudioStats audio_stats_to_persisted(MediaAudioStats stats) {
    // Values go out as they are, minus infinity included; the replacement happens on reading only.
    return {stats.overall_lufs_db, stats.max_peak, stats.max_lufs_db};
}

// Both track conversions rest on the enumerations listing the same variants in the same order, as
// same_variant casts the number.
MediaTrack media_track_from_persisted(PersistedMediaTrack track) { return same_variant<MediaTrack>(track); }

PersistedMediaTrack media_track_to_persisted(MediaTrack track) { return same_variant<PersistedMediaTrack>(track); }

MediaTrack media_track_from_legacy_kind(LegacyPersistedMediaKind kind) {
    // Only Audio maps to the audio track; every other older kind is taken as video.
    return kind == LegacyPersistedMediaKind::Audio ? MediaTrack::Audio : MediaTrack::Video;
}

}  // namespace quenda::store_persistence

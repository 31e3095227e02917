// The load stages of a frame: its layers (with the recently shown ones that did not load
// and the ones fading out), the cursor of the layer that carries one, and the backgrounds.

#include <quenda/base/number_format.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/render/frame_steps.hpp>
#include <quenda/render/video_source.hpp>
#include <quenda/rt/runtime.hpp>

#include <algorithm>

namespace quenda::render {
namespace {

constexpr std::string_view kLoadTarget = "quenda_render::video::pipeline::transformers::load::load_layers";
constexpr std::string_view kPreserveTarget =
    "quenda_render::video::pipeline::transformers::load::preserve_missing_layers";
constexpr std::string_view kBackgroundTarget = "quenda_render::video::pipeline::transformers::load::load_backgrounds";
constexpr std::string_view kCursorTarget = "quenda_render::video::pipeline::transformers::load::load_cursor";

// Layers that did not load, or left the layout, stay this long after their last load.
constexpr double kRetention = 0.5;

std::string shortest(double x) { return base::format_plain_shortest(x); }

bool has_layer(const std::vector<Layer>& layers, std::string_view id) {
    return std::any_of(layers.begin(), layers.end(), [&](const Layer& l) { return l.id == id; });
}

// The layout's layer ids at `time`, or none with the two warnings of a missing layout.
std::optional<std::vector<std::string_view>> layout_ids(const Timeline& timeline, double time,
                                                        std::string_view target) {
    const auto lookup = timeline.layout_segment_at(time);
    if (!lookup.segment) {
        QLOG_WARN(target, "Unable to find layout at time {}", shortest(time));
        return std::nullopt;
    }
    if (!lookup.segment->kind) {
        QLOG_WARN(target, "Unable to find layout kind at time {}", shortest(time));
        return std::nullopt;
    }
    return lookup.segment->kind->layer_ids();
}

std::string path_debug(const std::optional<std::filesystem::path>& path) {
    return path ? "Some(" + json::debug_text(path->string()) + ")" : "None";
}

}  // namespace

// The focus is read 0.6 s ahead of the picture and the position 0.06 s ahead, while the press and
// the kind are taken at the moment itself: for media time 10 that is 10.6, 10.06 and 10. Without a
// focus, apply_screen_zoom makes no automatic zoom.
CursorState cursor_state_at(const cursor_analyzer::CursorAnalysis& analysis, double media_time) {
    CursorState state;
    if (auto focus = analysis.focus_at(media_time + 0.6)) state.focus = FloatPoint{focus->x, focus->y};
    if (auto position = analysis.position_at(media_time + 0.06)) state.position = FloatPoint{position->x, position->y};
    state.pressed = analysis.is_pressed_at(media_time);
    state.kind = analysis.cursor_at(media_time);
    return state;
}

// A missing clip or an unreadable sample yields no layer, which lets preserve_missing_layers fill
// the gap with the last good one; a source that cannot be had is an error and ends the frame. The
// context and id are taken by value, so the coroutine has its own copies while it is suspended.
rt::Task<base::Result<std::optional<Layer>>> load_layer(FrameContext context, double time, std::string id) {
    const auto segment = context.timeline->video_segment_at(time, id);
    if (!segment) {
        QLOG_WARN(kLoadTarget, "Unable to find clip at time {} for layer {}", shortest(time), id);
        co_return std::nullopt;
    }
    VideoSegmentKind key = segment->kind;
    auto source = co_await context.source_manager->source_for(std::move(key));
    if (!source) co_return std::unexpected(std::move(source.error()));
    // Timeline time becomes media time: a segment that starts at 12 and plays its media from 3
    // shows media time 5.5 at timeline time 14.5.
    const double media_time = time - segment->segment_start_time + segment->media_start_time;
    auto sample = co_await VideoSource::frame_at(*source, media_time);
    if (!sample) {
        QLOG_WARN(kLoadTarget, "Failed to get sample at time {} for clip {}. Error: {}", shortest(media_time),
                  json::debug_text(*segment), sample.error().detailed());
        co_return std::nullopt;
    }
    Layer layer;
    // The layer is built afresh, so its zoom history is carried over by hand; apply_screen_zoom
    // needs it to time the way back out.
    if (const Layer* previous = context.previous_layer(id)) {
        layer.zoomed = previous->zoomed;
        layer.zoom_time = previous->zoom_time;
    }
    if ((*source)->kind() == VideoSourceKind::Video) {
        auto cursor = co_await (*source)->cursor().lock();
        if (*cursor) layer.cursor = cursor_state_at(**cursor, media_time);
    }
    const auto w = static_cast<float>((*sample)->width());
    const auto h = static_cast<float>((*sample)->height());
    // From here on the id is read through layer.id, since the parameter has been moved from.
    layer.id = std::move(id);
    // Zero stands until apply_layout puts these values at rest on their targets; a layer the
    // layout gives no place keeps it.
    for (AnimatedValue* v : {&layer.crop_x, &layer.crop_y, &layer.crop_width, &layer.crop_height, &layer.x, &layer.y,
                             &layer.width, &layer.height, &layer.radius})
        v->rest(0.0F);
    // A layer that newly enters while frames are running fades in.
    layer.opacity.rest(context.previous && context.previous_layer(layer.id) == nullptr ? 0.0F : 1.0F);
    layer.sample = std::move(*sample);
    // Retention is measured from this time. Copies made in later frames keep it, so being
    // preserved does not renew a layer.
    layer.load_time = time;
    layer.crop = {0.0F, 0.0F, w, h};
    layer.has_cursor = (*source)->requires_synthetic_cursor();
    layer.mirrored = segment->mirrored;
    const auto track = context.timeline->video_track(layer.id);
    layer.content_kind = track && track->content_kind ? static_cast<std::uint8_t>(*track->content_kind)
                                                      : kUnknownContent;
    co_return std::optional<Layer>(std::move(layer));
}

// The loads run as tasks of their own but are awaited in the layout's order, so the layers come
// out in that order whichever load ends first.
rt::Task<base::Result<std::vector<Layer>>> load_layers(FrameContext context, double time) {
    const auto ids = layout_ids(*context.timeline, time, kLoadTarget);
    if (!ids) co_return std::vector<Layer>{};
    std::vector<rt::JoinHandle<base::Result<std::optional<Layer>>>> loads;
    loads.reserve(ids->size());
    for (const auto id : *ids) loads.push_back(rt::spawn(load_layer(context, time, std::string(id))));
    std::vector<Layer> layers;
    for (std::size_t i = 0; i < loads.size(); ++i) {
        auto joined = co_await std::move(loads[i]);
        base::Result<std::optional<Layer>> loaded =
            joined ? std::move(*joined) : base::Result<std::optional<Layer>>(std::unexpected(joined.error().to_error()));
        if (!loaded) {
            // The first error in layout order decides the frame. The loads before it have been
            // joined already, so just the later ones are aborted.
            for (std::size_t j = i + 1; j < loads.size(); ++j) loads[j].abort();
            co_return std::unexpected(std::move(loaded.error()));
        }
        if (*loaded) layers.push_back(std::move(**loaded));
    }
    co_return layers;
}

void preserve_missing_layers(const FrameContext& context, FrameState& frame) {
    if (!context.previous) return;
    const auto ids = layout_ids(*context.timeline, frame.time, kPreserveTarget);
    if (!ids) return;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const auto id = (*ids)[i];
        if (has_layer(frame.layers, id)) continue;
        // A layer last loaded at 10.0 is still kept at 10.5 and dropped at 10.6.
        const Layer* old = context.previous_layer(id);
        // A load later than this frame (after a seek back) counts as fresh.
        if (old == nullptr || frame.time - old->load_time > kRetention) continue;
        auto at = frame.layers.end();
        if (i + 1 < ids->size())
            at = std::find_if(frame.layers.begin(), frame.layers.end(),
                              [&](const Layer& l) { return l.id == (*ids)[i + 1]; });
        // The copy goes right below the layer that follows it in the layout: with A, B and C
        // wanted and B missing, B lands before C. When that next layer is absent too, the copy
        // goes on top.
        frame.layers.insert(at, *old);
    }
}

// Must run after preserve_missing_layers: a recent layer that is still in the layout has been put
// back by then and is skipped here, so it does not fade. With no layout at this time nothing was
// loaded or preserved, and the recent layers of the previous frame fade out together.
void load_exiting_layers(const FrameContext& context, FrameState& frame) {
    if (!context.previous) return;
    const auto& old = context.previous->layers;
    // Backwards, each inserted at the bottom: the exiting layers keep their order.
    for (auto it = old.rbegin(); it != old.rend(); ++it) {
        // A load time later than the frame means a seek back; such a layer is left out here,
        // although preserve_missing_layers would keep it.
        if (has_layer(frame.layers, it->id) || it->load_time > frame.time) continue;
        if (frame.time - it->load_time >= kRetention) continue;
        Layer copy = *it;
        // animate_layer_opacity does the fade towards this target, and the exiting flag keeps the
        // layer from supplying the cursor.
        copy.opacity_target = 0.0F;
        copy.exiting = true;
        frame.layers.insert(frame.layers.begin(), std::move(copy));
    }
}

// The lowest layer with a cursor decides alone: if it is fading out there is no cursor, even when
// a higher layer has one.
const Layer* cursor_carrier(const FrameState& frame) {
    for (const auto& layer : frame.layers)
        if (layer.has_cursor && layer.cursor) return layer.exiting ? nullptr : &layer;
    return nullptr;
}

// A failure here costs the frame its cursor and nothing else, so the result is an optional and
// carries no error.
rt::Task<std::optional<CursorLayer>> load_cursor(FrameContext context, std::string id, CursorState state) {
    const CursorShape shape = cursor_shape_for(state.kind);
    auto source = co_await context.source_manager->get_cursor_source(static_cast<CursorImageKind>(shape));
    if (!source) {
        // The pictures are built in: only a broken build gets here, and it shows no cursor.
        QLOG_ERROR(kCursorTarget, "Failed to get cursor picture: {}", source.error().detailed());
        co_return std::nullopt;
    }
    auto picture = co_await VideoSource::frame_at(*source, 0.0);
    if (!picture || !*picture) co_return std::nullopt;
    CursorLayer cursor;
    cursor.id = std::move(id);
    cursor.position_spec = state.pressed ? AnimationSpec{AnimationSpec::Spring{35.0F, 2.2F, 0.1F}}
                                         : AnimationSpec{AnimationSpec::Spring{15.0F, 1.8F, 0.1F}};
    cursor.sample = std::move(*picture);
    cursor.pressed = state.pressed;
    cursor.kind = state.kind;
    cursor.state = state;
    cursor.shape = shape;
    co_return std::optional<CursorLayer>(std::move(cursor));
}

// The list holds one background at most, and none when the timeline has no background segment at
// this time.
rt::Task<std::vector<LoadedBackground>> load_backgrounds(FrameContext context, double time) {
    std::vector<LoadedBackground> out;
    const auto segment = context.timeline->background_segment_at(time);
    if (!segment) co_return out;
    // An unchanged background keeps its picture (or its lack of one) from frame to frame.
    if (context.previous && !context.previous->backgrounds.empty() &&
        context.previous->backgrounds.back().kind == segment->kind) {
        // A picture that failed to load is therefore not tried again until the background changes
        // or a frame runs without a previous one.
        out.push_back(context.previous->backgrounds.back());
        co_return out;
    }
    // The entry is added even without a picture: kinds other than images have none, and an image
    // that failed is logged and keeps its null sample.
    LoadedBackground loaded{segment->kind, nullptr};
    if (const auto* image = std::get_if<RenderBackgroundImage>(&segment->kind.value)) {
        // Named first: the co_await rule (CONTRIBUTING.md).
        VideoSegmentKind key{VideoSegmentKindImage{image->path}};
        auto source = co_await context.source_manager->source_for(std::move(key));
        if (!source) {
            QLOG_ERROR(kBackgroundTarget, "Failed to get source for background image {}. Error: {}",
                       path_debug(image->path), source.error().detailed());
        } else if (auto picture = co_await VideoSource::frame_at(*source, 0.0); !picture) {
            QLOG_ERROR(kBackgroundTarget, "Failed to get sample for background image {} from source. Error: {}",
                       path_debug(image->path), picture.error().detailed());
        } else {
            loaded.sample = std::move(*picture);
        }
    }
    out.push_back(std::move(loaded));
    co_return out;
}

// Preserved and exiting layers must be in place before the cursor carrier is chosen, and the
// cursor before transform_frame, which places it and hides layers under it. A null canvas leaves
// out the drawing and still returns the finished state.
rt::Task<base::Result<FrameState>> run_transformers(FrameContext context, double time, Canvas* canvas) {
    FrameState frame;
    frame.time = time;
    // Named first: the co_await rule (CONTRIBUTING.md).
    FrameContext for_layers = context;
    auto layers = co_await load_layers(std::move(for_layers), time);
    if (!layers) co_return std::unexpected(std::move(layers.error()));
    frame.layers = std::move(*layers);
    preserve_missing_layers(context, frame);
    load_exiting_layers(context, frame);
    // A preserved layer can carry the cursor too, with the state of its last load.
    if (const Layer* carrier = cursor_carrier(frame)) {
        FrameContext for_cursor = context;
        std::string id = carrier->id;
        CursorState state = *carrier->cursor;
        frame.cursor = co_await load_cursor(std::move(for_cursor), std::move(id), std::move(state));
    }
    FrameContext for_backgrounds = context;
    frame.backgrounds = co_await load_backgrounds(std::move(for_backgrounds), time);
    if (auto transformed = transform_frame(context, frame); !transformed)
        co_return std::unexpected(std::move(transformed.error()));
    if (canvas != nullptr) {
        if (auto drawn = draw_frame(context, frame, *canvas); !drawn) co_return std::unexpected(std::move(drawn.error()));
    }
    co_return frame;
}

}  // namespace quenda::render

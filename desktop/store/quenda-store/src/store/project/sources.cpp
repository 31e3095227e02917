// The output frame and the project's capture sources.

#include "project_reducer.hpp"

#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>

#include <cmath>
#include <optional>

namespace quenda::store::project {

namespace {

using K = CommandKind;

// Computes the patches for a new output frame and for switching or rebinding capture sources. A
// frame change commits the new size first, then walks the scenes' custom layouts and rewrites the
// segments in which a locked source got a new height ratio. Both the old and the new size are
// needed for that, and the old one is read from the project the command came with. The source
// cases change single entries of the project's source map and leave the layouts alone.
struct Size {
    double width;
    double height;
};

// The height ratio that keeps a source's shape in pixels when the frame changes from
// `before` to `after`; none when a size or ratio is zero (or the result is not a finite
// number), and the source then keeps its ratios.
std::optional<double> refit_height_ratio(const CustomLayoutSource& source, Size before, Size after) {
    if (before.width == 0 || before.height == 0 || after.width == 0 || after.height == 0) return std::nullopt;
    if (source.width_ratio == 0 || source.height_ratio == 0) return std::nullopt;
    const double previous_width = source.width_ratio * before.width;
    const double previous_height = source.height_ratio * before.height;
    // The width ratio is kept and the height follows from it. A source of 0.5 by 0.5 in a
    // 1920x1080 frame is 960x540 pixels. In a 1080x1920 frame it becomes 540 wide and 303.75 high,
    // so the new height ratio is 303.75 / 1920, about 0.158.
    const double aspect_ratio = previous_width / previous_height;
    const double new_width = source.width_ratio * after.width;
    const double new_height = new_width / aspect_ratio;
    const double height_ratio = new_height / after.height;
    if (!std::isfinite(height_ratio)) return std::nullopt;
    QLOG_INFO(kLogTarget,
              "Updating custom layout source to preserve aspect ratio - Previous: width_ratio={}, height_ratio={}, "
              "width={}, height={}, aspect_ratio={} | New: width_ratio={}, height_ratio={}, width={}, height={}",
              base::format_plain_shortest(source.width_ratio), base::format_plain_shortest(source.height_ratio),
              base::format_plain_shortest(previous_width), base::format_plain_shortest(previous_height),
              base::format_plain_shortest(aspect_ratio), base::format_plain_shortest(source.width_ratio),
              base::format_plain_shortest(height_ratio), base::format_plain_shortest(new_width),
              base::format_plain_shortest(new_height));
    return height_ratio;
}

// Cameras and microphones have their own flags; any other kind follows the screen flag, so a new
// source kind would too unless it gets a branch here.
bool is_available(const SourceKind& kind, const K::ProjectSourcesDisableInactive& flags) {
    if (kind.is<SourceKind::Camera>()) return flags.is_camera_available;
    if (kind.is<SourceKind::Microphone>()) return flags.is_microphone_available;
    return flags.is_screen_available;
}

}  // namespace

CaseResult update_render_target(const ProjectCommand& c) {
    const RenderTarget& target = c.payload<K::ProjectRenderTargetUpdate>().target;
    const Size before{static_cast<double>(c.project.render_target.width),
                      static_cast<double>(c.project.render_target.height)};
    const Size after{static_cast<double>(target.width), static_cast<double>(target.height)};

    ProjectPatchBuilder project(c.project, c.project_id);
    project.set_render_target(target);
    project.commit(c.patches);

    // Sources locked to their aspect ratio keep their shape in the new frame.
    for (const auto& [scene_id, scene] : c.project.scenes) {
        SceneTimelinePatchBuilder timeline(scene.timeline, c.project_id, scene_id);
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            const auto* layout = segment.kind.get_if<SceneTimelineSegmentKind::Layout>();
            // Null for a segment that is no layout, for a layout without a kind and for a layout
            // of another kind; these are all passed over.
            const auto* custom = layout && layout->layout_kind ? layout->layout_kind->get_if<LayoutKind::Custom>() : nullptr;
            if (!custom) continue;
            // The project is const, so the ratios are changed in a copy that later becomes part of
            // a whole replacement segment.
            std::vector<CustomLayoutSource> sources = custom->sources;
            bool refitted = false;
            for (CustomLayoutSource& source : sources) {
                // A source without the flag counts as unlocked and keeps both ratios, so its shape
                // in pixels may change with the frame.
                if (!source.lock_aspect_ratio.value_or(false)) continue;
                if (const auto height_ratio = refit_height_ratio(source, before, after)) {
                    source.height_ratio = *height_ratio;
                    refitted = true;
                }
            }
            // Without this test, segments whose sources all kept their ratios would be written
            // again unchanged.
            if (!refitted) continue;
            SceneTimelineSegment changed = segment;
            changed.kind = SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::Custom{std::move(sources)}}};
            timeline.insert_segment(segment_id, std::move(changed));
        }
        timeline.commit(c.patches);
    }
    return Next::NestedNodes;
}

CaseResult disable_inactive_sources(const ProjectCommand& c) {
    const auto& flags = c.payload<K::ProjectSourcesDisableInactive>();
    ProjectPatchBuilder builder(c.project, c.project_id);
    for (const auto& [id, source] : c.project.sources) {
        // This only switches sources off. One that is already disabled stays so even when its
        // device is available, and an enabled one is left alone while its device is there.
        if (!source.enabled || is_available(source.kind, flags)) continue;
        ProjectSource disabled = source;
        disabled.enabled = false;
        builder.insert_source(id, std::move(disabled));
    }
    builder.commit(c.patches);
    return Next::NestedNodes;
}

CaseResult batch_update_source_bindings(const ProjectCommand& c) {
    for (const SourceBindingUpdate& binding : c.payload<K::ProjectSourceBindingBatchUpdate>().bindings) {
        // An unknown source drops only its own binding; the rest of the batch is still applied.
        if (!find_in(c.project.sources, binding.project_source)) {
            QLOG_WARN(kLogTarget, "Received source batch update, but project source was not found {}",
                      binding.project_source);
            continue;
        }
        ProjectSourcePatchBuilder builder(c.project_id, binding.project_source);
        builder.set_binded_source(binding.source);
        builder.commit(c.patches);
    }
    return Next::NestedNodes;
}

}  // namespace quenda::store::project

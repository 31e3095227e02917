#pragma once

// The bridge from the editing model to the renderers: one project's resolved timeline turned
// into the render timeline the playback service and the exports draw and play. Missing
// references never fail the build: the entry is logged and left out, or a neutral value
// stands in.

#include <optional>

#include <quenda/base/error.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/store/timeline.hpp>

namespace quenda::timeline::render {

inline constexpr const char* kRenderProviderTarget = "quenda::shared::timeline::render";

struct BuiltTimeline {
    quenda::render::Timeline timeline;
    double duration = 0.0;  // seconds
};

// `preview` drops the transition of layout segments the user has selected, so the preview
// shows the selected layout at once; exports keep every transition.
[[nodiscard]] base::Result<BuiltTimeline> build_render_timeline(const store::Project& project, bool preview);
// The same from a timeline already resolved from `project`.
[[nodiscard]] BuiltTimeline render_timeline_of(const store::Project& project, const store::ResolvedTimeline& resolved,
                                               bool preview);

// A model layout as the renderers place it, layers named like the video tracks.
[[nodiscard]] quenda::render::RenderLayoutKind to_render_layout(const store::LayoutKind& layout);

// An empty render timeline: no tracks, three empty segment tracks.
[[nodiscard]] quenda::render::Timeline empty_render_timeline();

}  // namespace quenda::timeline::render

#pragma once

// The per-frame work of the video renderer: load the frame's layers, cursor and
// backgrounds, lay them out, zoom, animate, hide what the cursor covers, then draw.

#include <quenda/base/error.hpp>
#include <quenda/cursor_analyzer/cursor_analysis.hpp>
#include <quenda/render/canvas.hpp>
#include <quenda/render/frame_state.hpp>
#include <quenda/render/paint.hpp>
#include <quenda/rt/task.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::render {

// ---- layout

// What a layout calculation sees of one layer: its id, content kind and shown size.
struct LayerView {
    std::string_view id;
    std::uint8_t content_kind = kUnknownContent;
    float width = 0.0F;
    float height = 0.0F;
};

struct LayerLayout {
    std::string layer_id;
    Box rect;  // output pixels
    Box crop;  // relative to the layer's current crop
    float border_radius = 0.0F;
    bool hide_on_cursor_overlap = false;
    bool lock_aspect_ratio = false;
};

// Where `layout` puts each layer on a width × height canvas.
base::Result<std::vector<LayerLayout>> calculate_layout(const std::vector<LayerView>& layers,
                                                        const RenderLayoutKind& layout, float width, float height);

// Writes the layout at the frame's time into its layers, each value at rest.
base::Status apply_layout(const FrameContext& context, FrameState& frame);

// ---- motion

void apply_screen_zoom(const FrameContext& context, FrameState& frame);
// Rectangles, crops and radii glide from the previous frame's values to their targets.
void animate_layout(const FrameContext& context, FrameState& frame);
void place_cursor(const FrameContext& context, FrameState& frame);
void animate_cursor(const FrameContext& context, FrameState& frame);
void hide_under_cursor(const FrameContext& context, FrameState& frame);
void animate_layer_opacity(const FrameContext& context, FrameState& frame);

// Every transform step, in order.
base::Status transform_frame(const FrameContext& context, FrameState& frame);

// ---- drawing

// Whether any edge of `a` lies more than a pixel from the same edge of `b`.
bool moved_beyond_a_pixel(const Rect& a, const Rect& b);

// A layer as drawn: its paint, its rectangle on the canvas and the radius of its corners.
struct LayerPaint {
    SamplePaint paint;
    Rect rect;
    float radius = 0.0F;
};

// The paints of the frame's layers that show, bottom to top.
base::Result<std::vector<LayerPaint>> layer_paints(const FrameContext& context, const FrameState& frame);
base::Status draw_cursor(const FrameContext& context, const FrameState& frame, Canvas& canvas);
// Background, layers, cursor; what the lowest layer covers with opaque pixels is not drawn
// under it.
base::Status draw_frame(const FrameContext& context, const FrameState& frame, Canvas& canvas);

// ---- loading

CursorState cursor_state_at(const cursor_analyzer::CursorAnalysis& analysis, double media_time);
// The built-in picture for a recorded cursor kind.
CursorShape cursor_shape_for(std::uint8_t kind);

// One layer at frame time `time`: none (with a warning) without a clip or a sample.
rt::Task<base::Result<std::optional<Layer>>> load_layer(FrameContext context, double time, std::string id);
// The layout's layers, loaded concurrently; the first error fails.
rt::Task<base::Result<std::vector<Layer>>> load_layers(FrameContext context, double time);
void preserve_missing_layers(const FrameContext& context, FrameState& frame);
void load_exiting_layers(const FrameContext& context, FrameState& frame);
// The cursor of the first layer that carries one; none when it cannot be pictured.
rt::Task<std::optional<CursorLayer>> load_cursor(FrameContext context, std::string id, CursorState state);
// The first layer carrying a cursor, unless it is exiting.
const Layer* cursor_carrier(const FrameState& frame);
rt::Task<std::vector<LoadedBackground>> load_backgrounds(FrameContext context, double time);

// Loads, transforms and (with a canvas) draws the frame at `time`.
rt::Task<base::Result<FrameState>> run_transformers(FrameContext context, double time, Canvas* canvas);

}  // namespace quenda::render

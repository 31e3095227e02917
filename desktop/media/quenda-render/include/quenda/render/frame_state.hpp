#pragma once

// The records one video frame is made of: what is fixed for the frame (FrameContext) and
// what the frame's stages fill and animate (FrameState with its layers, backgrounds and
// cursor). Every animated number carries the state the next frame continues from.

#include <quenda/render/background.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/sample/video.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::render {

class VideoSourceManager;

// How a value moves towards its target.
struct AnimationSpec {
    struct Spring {
        float stiffness = 0.0F;
        float damping = 0.0F;
        float mass = 1.0F;
    };
    struct Linear {
        float speed = 0.0F;  // units per second
    };
    struct Timed {
        float duration = 0.0F;  // seconds
        float x1 = 0.0F;
        float y1 = 0.0F;
        float x2 = 0.0F;
        float y2 = 0.0F;
    };
    struct None {};

    std::variant<Spring, Linear, Timed, None> value = None{};
};

inline constexpr AnimationSpec kLayerGeometrySpec{AnimationSpec::Spring{30.0F, 3.8F, 0.2F}};
inline constexpr AnimationSpec kFadeSpec{AnimationSpec::Linear{3.3333333F}};
inline constexpr AnimationSpec kZoomSpec{AnimationSpec::Timed{0.5F, 0.25F, 0.1F, 0.25F, 1.0F}};

// One animated 32-bit number.
struct AnimatedValue {
    enum class State : std::uint32_t { Spring = 0, Timed = 1, Settled = 2, None = 3 };

    State state = State::None;
    float velocity = 0.0F;  // a spring's velocity, or a timed animation's elapsed seconds
    float start = 0.0F;
    float target = 0.0F;
    float initial = 0.0F;  // where to start when there is no previous value
    float value = 0.0F;

    static AnimatedValue at_rest(float v) { return {State::Settled, 0.0F, 0.0F, 0.0F, v, v}; }
    void rest(float v) { *this = at_rest(v); }

    // One frame (1 / fps seconds) towards `target`, continuing from `previous`, the same
    // value in the previous frame (state None when there is none).
    void step(float target, const AnimationSpec& motion, const AnimatedValue& previous, float fps);
};

inline constexpr AnimatedValue kNoPrevious{};

// The eased progress of the timing curve (0, 0), (x1, y1), (x2, y2), (1, 1) at progress p,
// clamped to [0, 1].
float cubic_bezier_ease(float x1, float y1, float x2, float y2, float p);

struct FloatPoint {
    float x = 0.0F;
    float y = 0.0F;
    bool operator==(const FloatPoint&) const = default;
};

// x, y, width, height.
struct Box {
    float x = 0.0F;
    float y = 0.0F;
    float width = 0.0F;
    float height = 0.0F;
    bool operator==(const Box&) const = default;
    [[nodiscard]] Rect to_rect() const { return {x, y, x + width, y + height}; }
};

// The recorded cursor at a layer's media time.
struct CursorState {
    std::optional<FloatPoint> focus;     // where the zoom should look
    std::optional<FloatPoint> position;  // fractions of the recorded frame
    bool pressed = false;
    std::uint8_t kind = 19;
};

// The content kinds the steps look for; others are imported videos.
inline constexpr std::uint8_t kCameraContent = 0;
inline constexpr std::uint8_t kScreenContent = 1;
inline constexpr std::uint8_t kUnknownContent = 3;

struct Layer {
    bool zoomed = false;
    double zoom_time = 0.0;
    std::string id;
    // The shown part of the sample, where it is drawn, and the corner radius.
    AnimatedValue crop_x, crop_y, crop_width, crop_height;
    AnimatedValue x, y, width, height;
    AnimatedValue radius;
    AnimatedValue opacity;
    AnimationSpec geometry_spec = kLayerGeometrySpec;
    AnimationSpec opacity_spec = kFadeSpec;
    sample::VideoSampleRef sample;
    double load_time = 0.0;
    Box crop;              // the crop target, in sample pixels
    Box layout_rect;       // where the layout puts the layer
    Box effective_rect;    // the target after the zoom
    float layout_radius = 0.0F;
    float effective_radius = 0.0F;
    float opacity_target = 1.0F;
    std::optional<CursorState> cursor;
    std::optional<FloatPoint> zoom_focus;
    bool has_cursor = false;
    bool hide_on_cursor_overlap = false;
    bool lock_aspect_ratio = false;
    bool mirrored = false;
    bool exiting = false;
    std::uint8_t content_kind = kUnknownContent;

    [[nodiscard]] Box current_rect() const { return {x.value, y.value, width.value, height.value}; }
    [[nodiscard]] Box current_crop() const { return {crop_x.value, crop_y.value, crop_width.value, crop_height.value}; }
};

// The built-in pictures, by shape index.
enum class CursorShape : std::uint8_t { Arrow = 0, TextBeam = 1, PointingHand = 2 };

struct CursorLayer {
    std::string id;
    AnimatedValue x = AnimatedValue::at_rest(0.0F);
    AnimatedValue y = AnimatedValue::at_rest(0.0F);
    AnimatedValue width = AnimatedValue::at_rest(0.0F);
    AnimatedValue height = AnimatedValue::at_rest(0.0F);
    AnimatedValue rotation = AnimatedValue::at_rest(0.0F);
    AnimatedValue opacity = AnimatedValue::at_rest(1.0F);
    AnimationSpec position_spec;
    AnimationSpec size_spec{AnimationSpec::Spring{14.0F, 1.5F, 0.1F}};
    AnimationSpec opacity_spec = kFadeSpec;
    AnimationSpec rotation_spec{AnimationSpec::Spring{2.0F, 0.5F, 0.1F}};
    sample::VideoSampleRef sample;
    Box placed;
    CursorState state;
    bool pressed = false;
    std::uint8_t kind = 19;
    float tilt = 0.0F;
    float opacity_target = 1.0F;
    CursorShape shape = CursorShape::Arrow;

    [[nodiscard]] Box current_rect() const { return {x.value, y.value, width.value, height.value}; }
};

struct FrameState {
    std::vector<Layer> layers;  // drawing order, bottom first
    std::vector<LoadedBackground> backgrounds;
    std::optional<CursorLayer> cursor;
    double time = 0.0;
};

// What is fixed for one frame. Copies are cheap: everything large is shared.
struct FrameContext {
    double fps = 30.0;
    std::shared_ptr<const FrameState> previous;
    std::shared_ptr<const Timeline> timeline;
    double duration = 0.0;
    std::shared_ptr<VideoSourceManager> source_manager;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    std::int32_t render_width = 0;
    std::int32_t render_height = 0;
    bool effects_disabled = false;
    bool blur_and_shadow_disabled = false;

    // The first layer of the previous frame with this id.
    [[nodiscard]] const Layer* previous_layer(std::string_view id) const;
    [[nodiscard]] float step_fps() const { return static_cast<float>(fps); }
};

}  // namespace quenda::render

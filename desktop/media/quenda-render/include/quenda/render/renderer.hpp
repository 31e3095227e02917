#pragma once

// The front door of the render pipeline: a render timeline in, video frames at a fixed
// frame rate and mono audio blocks at a fixed sample rate out, each side on its own clock
// (a counter, never the wall clock). Used by one thread at a time; every operation is
// driven to completion before the next starts.

#include <quenda/base/error.hpp>
#include <quenda/render/audio_renderer.hpp>
#include <quenda/render/frame_state.hpp>
#include <quenda/render/surface.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/render/video_source.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/task.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenda::render {

enum class RendererMode : std::uint8_t { AudioOnly = 0, VideoOnly = 1, VideoAndAudio = 2 };

struct RendererConfig {
    RendererMode mode = RendererMode::VideoAndAudio;
    std::shared_ptr<shared_pool::ProducerPool> shared_pool = nullptr;
    // Video.
    std::uint32_t fps = 30;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    float render_factor = 1.0F;  // the target size divided by this is the drawn size
    bool decode_at_render_size = false;
    bool use_hardware_decoding = false;
    bool blur_and_shadow_disabled = false;
    // The frames' pixels: BGRA, or NV12 (limited-range BT.601, as an encoder takes them) when
    // both drawn sides are even (BGRA otherwise).
    sample::VideoSampleFormat frame_format = sample::VideoSampleFormat::BGRA;
    // Audio.
    std::uint32_t sample_rate = kAudioGraphSampleRate;
    sample::ChannelLayout channel_layout = sample::ChannelLayout::mono();
    audio_filter_noise_cancelling::NoiseCancellingModelKind default_noise_model{};
    std::optional<std::filesystem::path> deep_filtering_model_path = std::nullopt;
    std::optional<std::filesystem::path> recurrent_model_path = std::nullopt;
    // Idle sources of both sides are collected by this clock.
    rt::Clock clock = rt::Clock::real();
    // The threads that draw; the process's shared set when null.
    RowWorkers* row_workers = nullptr;
    // Told the error of each clip's decode worker that fails (after its error line).
    DecodeFailure decode_failed = {};
};

// Where a layer of a rendered frame lies, as fractions of the render size; the service that
// sends it copies it into its message.
struct LayerBoundingBox {
    std::string layer;
    float x_ratio = 0;
    float y_ratio = 0;
    float width_ratio = 0;
    float height_ratio = 0;
    float border_radius_ratio = 0;
    bool hide_on_cursor_overlap = false;
    bool lock_aspect_ratio = false;

    friend bool operator==(const LayerBoundingBox&, const LayerBoundingBox&) = default;
};

struct VideoFrameWithMetadata {
    sample::VideoSampleRef frame;
    std::vector<LayerBoundingBox> layers;
};

// What render_next produced: a frame or an audio block, null at the end of that side.
using RenderedOutput = std::variant<sample::VideoSampleRef, std::shared_ptr<const RenderedAudioSample>>;

// The per-frame pipeline of the video side and what links its frames.
class VideoPipeline {
public:
    static base::Result<std::unique_ptr<VideoPipeline>> create(const RendererConfig& config);

    // The frame context of a frame, over `timeline`.
    [[nodiscard]] FrameContext context(std::shared_ptr<const Timeline> timeline, double duration) const;

    std::shared_ptr<const FrameState> previous;
    std::shared_ptr<VideoSourceManager> source_manager;
    std::unique_ptr<SurfaceManager> surface_manager;
    std::shared_ptr<shared_pool::ProducerPool> shared_pool;
    std::uint32_t fps = 0;
    float render_factor = 1.0F;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t render_width = 0;
    std::int32_t render_height = 0;
    bool blur_and_shadow_disabled = false;
    bool effects_disabled = false;
};

// The render size of a target size: truncated, saturated, NaN as 0.
std::int32_t render_dimension(std::uint32_t target, float render_factor);

// The layer boxes of a rendered frame, as fractions of the render size.
std::vector<LayerBoundingBox> layer_bounding_boxes(const FrameState& frame, std::int32_t render_width,
                                                   std::int32_t render_height);

class Renderer {
public:
    static base::Result<std::unique_ptr<Renderer>> create(RendererConfig config);

    // Replaces the timeline; both clocks and the previous frame stay.
    void set_timeline(Timeline timeline);
    // Moves both clocks to `time` (a negative time is 0, with a warning per side).
    void seek(double time);

    // The next frame with its layer boxes, or none at the end. A requested time ahead of
    // the video clock makes it jump there first; never backwards.
    rt::Task<base::Result<std::optional<VideoFrameWithMetadata>>> render_video_frame_with_metadata(
        std::optional<double> requested);
    rt::Task<base::Result<sample::VideoSampleRef>> render_video_frame();
    // Runs the frame without drawing it, so that sources keep pace.
    rt::Task<base::Status> skip_video_frame();
    base::Result<std::shared_ptr<const RenderedAudioSample>> render_audio(std::optional<double> requested);
    // Whichever side is behind; video on ties.
    rt::Task<base::Result<RenderedOutput>> render_next();

    [[nodiscard]] std::optional<double> duration() const {
        return timeline_ ? std::optional<double>(duration_) : std::nullopt;
    }
    [[nodiscard]] std::uint32_t frame_index() const { return frame_index_; }
    [[nodiscard]] VideoPipeline* video() { return video_.get(); }
    [[nodiscard]] AudioRenderer* audio() { return audio_.get(); }

private:
    Renderer() = default;

    std::unique_ptr<VideoPipeline> video_;
    std::uint32_t frame_index_ = 0;
    std::shared_ptr<const Timeline> timeline_;
    double duration_ = 0.0;
    std::unique_ptr<AudioRenderer> audio_;
};

}  // namespace quenda::render

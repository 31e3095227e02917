/*
 * Renders a timeline one step at a time, as video frames, audio blocks or whichever of the two is
 * behind. A frame's time is the frame counter divided by the fps: the transformers draw that
 * moment onto the surface manager's canvas, the canvas is finished into a picture, and the picture
 * is stamped with the counter. The resulting frame state is kept, so the next frame can animate
 * from it until a seek drops it. Rendering needs a timeline set first, and frame calls must run
 * one after another because they share the counter, the canvas and that previous state.
 */
#include <quenda/render/renderer.hpp>

#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>
#include <quenda/render/frame_steps.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenda::render {
namespace {

constexpr std::string_view kRendererTarget = "quenda_render::video";

std::string shortest(double x) { return base::format_plain_shortest(x); }

// Truncates to a whole index, so 75.3 gives 75. The bounds come first because converting a double
// outside the target's range is undefined behaviour.
std::uint32_t saturate_index(double x) {
    if (!(x > 0.0)) return 0;  // NaN too
    if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

// Looks only at the last segment of each track, so segments must be ordered with the latest end at
// the back. Without segments the result is 0.
double last_end(const auto& tracks) {
    double end = 0.0;
    for (const auto& track : tracks)
        if (!track->segments.empty()) end = std::max(end, track->segments.back()->segment_end_time);
    return end;
}

}  // namespace

// Divides and truncates: 1920 at factor 1.5 gives 1280. A zero factor gives infinity, clamped to
// the maximum, or NaN for a zero target, which becomes 0. 2147483647.0F rounds up to 2^31, so `>=`
// catches each float too large for the cast.
std::int32_t render_dimension(std::uint32_t target, float render_factor) {
    const float size = static_cast<float>(target) / render_factor;
    if (std::isnan(size)) return 0;
    if (size >= 2147483647.0F) return std::numeric_limits<std::int32_t>::max();
    if (size <= -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(size);
}

base::Result<std::unique_ptr<VideoPipeline>> VideoPipeline::create(const RendererConfig& config) {
    auto pipeline = std::make_unique<VideoPipeline>();
    pipeline->render_width = render_dimension(config.width, config.render_factor);
    pipeline->render_height = render_dimension(config.height, config.render_factor);
    // Checked before the unsigned casts below, where a negative size would wrap to a huge one. A
    // negative render factor leads here; a size of zero passes.
    if (pipeline->render_width < 0) return base::fail("Invalid target width for source manager");
    if (pipeline->render_height < 0) return base::fail("Invalid target height for source manager");
    pipeline->source_manager = std::make_shared<VideoSourceManager>(VideoSourceManagerConfig{
        .width = static_cast<std::uint32_t>(pipeline->render_width),
        .height = static_cast<std::uint32_t>(pipeline->render_height),
        .decode_at_render_size = config.decode_at_render_size,
        .use_hardware_decoding = config.use_hardware_decoding,
        .clock = config.clock,
        .decode_failed = config.decode_failed,
    });
    // NV12 stores one chroma pair per 2×2 pixels, so it needs even sides. A 1366×768 target at
    // factor 2 renders at 683×384 and falls back to BGRA.
    const bool even = pipeline->render_width % 2 == 0 && pipeline->render_height % 2 == 0;
    const sample::VideoSampleFormat format =
        config.frame_format == sample::VideoSampleFormat::NV12 && !even ? sample::VideoSampleFormat::BGRA
                                                                        : config.frame_format;
    auto surface = create_surface_manager(pipeline->render_width, pipeline->render_height,
                                          config.row_workers != nullptr ? *config.row_workers : RowWorkers::shared(),
                                          format);
    if (!surface) return std::unexpected(std::move(surface.error()));
    pipeline->surface_manager = std::move(*surface);
    pipeline->shared_pool = config.shared_pool;
    pipeline->fps = config.fps;
    pipeline->render_factor = config.render_factor;
    pipeline->width = config.width;
    pipeline->height = config.height;
    pipeline->blur_and_shadow_disabled = config.blur_and_shadow_disabled;
    return pipeline;
}

// Gathers the state one frame is computed from, with both the target size and the size actually
// rendered. The previous frame state is whatever is stored at the time of the call.
FrameContext VideoPipeline::context(std::shared_ptr<const Timeline> timeline, double duration) const {
    return {
        .fps = static_cast<double>(fps),
        .previous = previous,
        .timeline = std::move(timeline),
        .duration = duration,
        .source_manager = source_manager,
        .target_width = width,
        .target_height = height,
        .render_width = render_width,
        .render_height = render_height,
        .effects_disabled = effects_disabled,
        .blur_and_shadow_disabled = blur_and_shadow_disabled,
    };
}

// Expresses layout in fractions of the canvas, so boxes don't depend on the render factor. At
// 1280×720, x 320 and width 640 become 0.25 and 0.5; a radius of 36 is divided by the shorter
// side, giving 0.05.
std::vector<LayerBoundingBox> layer_bounding_boxes(const FrameState& frame, std::int32_t render_width,
                                                   std::int32_t render_height) {
    const auto w = static_cast<float>(render_width);
    const auto h = static_cast<float>(render_height);
    const auto shorter = static_cast<float>(std::min(render_width, render_height));
    std::vector<LayerBoundingBox> boxes;
    boxes.reserve(frame.layers.size());
    for (const auto& l : frame.layers)
        boxes.push_back({l.id, l.layout_rect.x / w, l.layout_rect.y / h, l.layout_rect.width / w,
                         l.layout_rect.height / h, l.layout_radius / shorter, l.hide_on_cursor_overlap,
                         l.lock_aspect_ratio});
    return boxes;
}

base::Result<std::unique_ptr<Renderer>> Renderer::create(RendererConfig config) {
    std::unique_ptr<Renderer> renderer(new Renderer());
    // A null `video_` or `audio_` is how the other methods tell that a side is disabled.
    if (config.mode != RendererMode::AudioOnly) {
        auto video = VideoPipeline::create(config);
        if (!video) return std::unexpected(std::move(video.error()));
        renderer->video_ = std::move(*video);
    }
    if (config.mode != RendererMode::VideoOnly) {
        auto audio = AudioRenderer::create({
            .deep_filtering_model_path = config.deep_filtering_model_path,
            .recurrent_model_path = config.recurrent_model_path,
            .pool = config.shared_pool,
            .sample_rate = config.sample_rate,
            .layout = config.channel_layout,
            .default_noise_model = config.default_noise_model,
            .clock = config.clock,
        });
        if (!audio) return std::unexpected(std::move(audio.error()));
        renderer->audio_ = std::move(*audio);
    }
    return renderer;
}

void Renderer::set_timeline(Timeline timeline) {
    // Measured before the move below empties the timeline. The longer side wins: 10 s of video
    // with 12 s of audio lasts 12 s, and frames are rendered up to there.
    duration_ = std::max(last_end(timeline.video), last_end(timeline.audio));
    timeline_ = std::make_shared<const Timeline>(std::move(timeline));
}

void Renderer::seek(double time) {
    if (video_) {
        if (time < 0) QLOG_WARN(kRendererTarget, "Time must be >= 0 for rendering, but received {}", shortest(time));
        // Rounds down to a frame start: 2.51 s at 30 fps is frame 75, at 2.5 s. NaN passes through
        // std::max and ends up as frame 0.
        frame_index_ = saturate_index(static_cast<double>(video_->fps) * std::max(time, 0.0));
        // The next frame animates from its own start values.
        video_->previous.reset();
    }
    // The audio side checks and warns on its own.
    if (audio_) audio_->seek(time);
}

rt::Task<base::Result<std::optional<VideoFrameWithMetadata>>> Renderer::render_video_frame_with_metadata(
    std::optional<double> requested) {
    if (!video_) co_return base::fail("Video renderer is not enabled");
    if (!timeline_) co_return base::fail("Unable to render video without a timeline");
    const auto fps = static_cast<double>(video_->fps);
    double now = frame_index_ / fps;
    // Only jumps forward; a request at or before the current time just gets the next frame in
    // order.
    if (requested && *requested > now) {
        QLOG_WARN(kRendererTarget, "Requested video samples after time {}, but current time is {}. Jumping", shortest(*requested),
                  shortest(now));
        frame_index_ = saturate_index(fps * *requested);
        now = *requested;
    }
    // The end is exclusive: 2 s at 30 fps yields frames 0 to 59. Past it the counter stays put, so
    // further calls also return nothing.
    if (now >= duration_) co_return std::nullopt;
    // Recomputed, since a jump lands on a whole frame: a request for 1.05 s at 30 fps draws frame
    // 31, at about 1.033 s.
    const double t = frame_index_ / fps;
    // Named first: the co_await rule (CONTRIBUTING.md).
    FrameContext context = video_->context(timeline_, duration_);
    auto frame = co_await run_transformers(std::move(context), t, &video_->surface_manager->canvas());
    if (!frame)
        co_return std::unexpected(std::move(frame.error())
                                      .context("Failed to run render transformations at time " + shortest(t))
                                      .context("Failed to render video frame"));
    auto picture = video_->surface_manager->finish(video_->shared_pool.get());
    if (!picture) co_return std::unexpected(std::move(picture.error()).context("Failed to render video frame"));
    // Must read the frame before the next statement moves it away.
    auto boxes = layer_bounding_boxes(*frame, video_->render_width, video_->render_height);
    video_->previous = std::make_shared<const FrameState>(std::move(*frame));
    // The timescale is a signed 32-bit number, so a larger fps would turn negative in the cast
    // below. Frame 45 at 30 fps is stamped 45/30, exact where a double might round.
    if (video_->fps > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        co_return base::fail("Frame rate " + std::to_string(video_->fps) + " does not fit a timescale");
    auto timed = sample::retime_video_sample(std::move(*picture),
                                             time::Time{frame_index_, static_cast<std::int32_t>(video_->fps)});
    // Advances only once nothing can fail any more, so a call after an error tries the same frame
    // again.
    ++frame_index_;
    co_return VideoFrameWithMetadata{std::move(timed), std::move(boxes)};
}

// Drops the layer boxes. The end of the timeline is a success holding a null frame, so callers
// must test for null as well as for an error.
rt::Task<base::Result<sample::VideoSampleRef>> Renderer::render_video_frame() {
    auto rendered = co_await render_video_frame_with_metadata(std::nullopt);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    co_return *rendered ? std::move((*rendered)->frame) : nullptr;
}

// Runs the transformers without a canvas and advances the counter, producing no picture and
// leaving the stored previous state as it was. Having no video side or being at the end counts as
// success and moves nothing.
rt::Task<base::Status> Renderer::skip_video_frame() {
    if (!video_) co_return base::Status{};
    if (!timeline_) co_return base::fail("Unable to render video without a timeline");
    const auto fps = static_cast<double>(video_->fps);
    const double t = frame_index_ / fps;
    if (t >= duration_) co_return base::Status{};
    FrameContext context = video_->context(timeline_, duration_);
    auto frame = co_await run_transformers(std::move(context), t, nullptr);
    if (!frame)
        co_return std::unexpected(
            std::move(frame.error()).context("Failed to run skip transformations at time " + shortest(t)));
    ++frame_index_;
    co_return base::Status{};
}

base::Result<std::shared_ptr<const RenderedAudioSample>> Renderer::render_audio(std::optional<double> requested) {
    if (!audio_) return base::fail("Audio renderer is not enabled");
    if (!timeline_) return base::fail("Unable to render audio without a timeline");
    return audio_->render(*timeline_, duration_, requested);
}

// Picks the side that is further behind, which keeps the two interleaved in time. With frame 3 at
// 30 fps and audio position 4410 at 44100 Hz both stand at 0.1 s, and the tie goes to video; the
// next frame is at 0.133 s, so audio follows.
rt::Task<base::Result<RenderedOutput>> Renderer::render_next() {
    if (!video_ && !audio_) co_return base::fail("At least one renderer (video or audio) must be enabled");
    bool video = video_ != nullptr;
    if (video_ && audio_) {
        const double video_time = frame_index_ / static_cast<double>(video_->fps);
        const double audio_time = static_cast<double>(audio_->position()) / audio_->sample_rate();
        video = video_time <= audio_time;
    }
    if (video) {
        auto frame = co_await render_video_frame();
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        co_return RenderedOutput{std::move(*frame)};
    }
    auto block = render_audio(std::nullopt);
    if (!block) co_return std::unexpected(std::move(block.error()));
    co_return RenderedOutput{std::move(*block)};
}

}  // namespace quenda::render

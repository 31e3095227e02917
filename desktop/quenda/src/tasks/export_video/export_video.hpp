#pragma once

// The "export_video" task body: the project's timeline rendered on a "renderer" thread of its
// own and encoded into one MP4 (or MOV) file at a multiple of the render target's size, with
// a progress update every second. The file is written under a hidden temporary name beside
// the chosen one and takes the chosen name only once it is complete: a cancelled or failed
// run removes it, so no partial file ever carries the final name and a file the user chose to
// replace survives a failed export.

#include <quenda/base/error.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks_state.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quenda::tasks::export_video {

inline constexpr std::string_view kLogTarget = "quenda::tasks::export_video";
// Outputs the renderer may have ready ahead of the encoder (about half are frames, half audio
// blocks): enough for it to go on drawing while the encoder's threads hold the processors (the
// encoder takes no frame while it plans its first look-ahead), and for the encoder to go on
// while a costlier stretch of the timeline is drawn. Frames of up to kFrameQueueBytes in all
// are held, and never fewer outputs than kFrameQueueCapacity nor more than kFrameQueueMost.
inline constexpr std::size_t kFrameQueueCapacity = 32;
inline constexpr std::size_t kFrameQueueMost = 128;
inline constexpr std::size_t kFrameQueueBytes = std::size_t{192} << 20;
inline constexpr std::size_t kTimelineQueueCapacity = 1;
inline constexpr std::uint32_t kExportSampleRate = 48000;

// One output of the renderer thread, in presentation order: a frame or a block of samples.
using RendererMessage = render::RenderedOutput;

// What the renderer thread is given, moved in whole.
struct ExportRendererContext {
    render::RendererConfig config;
    rt::mpsc::Receiver<render::Timeline> timelines;
    rt::mpsc::Sender<RendererMessage> outputs;
    rt::CancellationToken token;
};

// One side of the output: render target side x multiplier, rounded half away from zero,
// clamped to the unsigned 32-bit range; NaN gives 0.
[[nodiscard]] std::uint32_t output_dimension(std::int32_t target, double multiplier);

// The outputs the renderer may have ready for frames of width × height in 4:2:0.
[[nodiscard]] std::size_t frame_queue_capacity(std::uint32_t width, std::uint32_t height);

// The renderer's switches for an export: both renderers at render factor 1, frames in
// NV12 (the encoder's 4:2:0) where both sides are even, mono at 48 kHz, the playback
// service's other switches.
[[nodiscard]] render::RendererConfig export_renderer_config(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                            const std::filesystem::path& deep_filter_model,
                                                            const std::filesystem::path& noise_suppression_model);

// The temporary file the encoder writes: "." + the chosen name's stem + a random part + its
// extension (the encoder picks the container by the extension), in the chosen folder.
[[nodiscard]] std::filesystem::path temporary_output_path(const std::filesystem::path& output_path);

// One render step: the stream that is behind (video on a tie or an undefined comparison),
// the other when that one has ended; none when both have.
[[nodiscard]] rt::Task<base::Result<std::optional<RendererMessage>>> render_step(render::Renderer& renderer);

// The body of the "renderer" thread's runtime: builds the renderer, waits for the one
// timeline, then renders and queues every output until the end, the token or a failure.
[[nodiscard]] rt::Task<base::Status> run_export_renderer(render::RendererConfig config,
                                                        rt::mpsc::Receiver<render::Timeline> timelines,
                                                        rt::mpsc::Sender<RendererMessage> outputs,
                                                        rt::CancellationToken token);

// The "renderer" thread: a single-threaded runtime running run_export_renderer; a failure
// ends the thread as fatal with "Failed to run renderer: " and the error.
void run_export_renderer_thread(ExportRendererContext context);

rt::Task<std::expected<store::ExportVideoTaskResult, task::TaskError>> run(store::ExportVideoTaskArgs args,
                                                                            task::SharedTaskContext context);

// Makes the kind's runner run this body.
void install_export_video_task();

}  // namespace quenda::tasks::export_video

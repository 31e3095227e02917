#include "tasks/export_video/export_video.hpp"

#include "service/services/playback/playback.hpp"
#include "service/services/task_worker/task_worker.hpp"
#include "shared/timeline/render/render_provider.hpp"
#include "shared/timeline/render/timeline_adapter.hpp"
#include "tasks/kinds.hpp"
#include "util/directory.hpp"

#include <quenda/base/number_format.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/encode/encoder.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/time.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

namespace quenda::tasks::export_video {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<store::ExportVideoTaskResult, task::TaskError>;
using store::ExportVideoTaskUpdate;

constexpr std::string_view kRendererFailure = "Failed to run renderer";

std::unexpected<task::TaskError> other(std::string message) {
    return std::unexpected(task::TaskError::other(std::move(message)));
}

// The whole chain: the outer message alone ("Failed to create output file <path>") would not
// say what went wrong.
std::unexpected<task::TaskError> other(const base::Error& error) { return other(error.joined()); }

rt::Task<base::Status> send_progress(task::SharedTaskContext context, double time, double total_time) {
    auto sending =
        context->send_update(task::TaskUpdate(ExportVideoTaskUpdate{ExportVideoTaskUpdate::Progress{time, total_time}}));
    co_return co_await std::move(sending);
}

double seconds_of(const time::Time& t) {
    return t.timescale == 0 ? 0.0 : static_cast<double>(t.value) / static_cast<double>(t.timescale);
}

// Removes the temporary file of a run that did not complete, while its hidden name still holds
// it; the chosen name is never touched.
base::Status remove_temporary(util::directory::TemporaryFile& file) {
    if (!file.held()) return {};
    QLOG_INFO(kLogTarget, "Removing temporary video export path...");
    if (auto removed = file.remove(); !removed) return base::fail("Failed to remove output file: " + removed.error().message());
    return {};
}

// The renderer thread's end as the run reports it.
base::Status joined_renderer(const rt::JoinResult<void>& joined) {
    if (joined) return {};
    const std::string& message = joined.error().message();
    if (message.starts_with(kRendererFailure)) return base::fail(message);
    return base::fail("Failed to join renderer thread: " + message);
}

// Everything a run holds once the renderer thread runs; a run that ends before completing
// releases the encoder and removes the temporary file.
struct Run {
    explicit Run(const fs::path& output_path) : temporary(temporary_output_path(output_path)) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        encoder.reset();
        if (!kept) {
            if (auto removed = remove_temporary(temporary); !removed)
                QLOG_ERROR(kLogTarget, "{}", removed.error().message());
        }
    }

    util::directory::TemporaryFile temporary;
    std::unique_ptr<encode::Encoder> encoder;
    bool kept = false;
};

}  // namespace

std::uint32_t output_dimension(std::int32_t target, double multiplier) {
    const double product = std::round(static_cast<double>(target) * multiplier);
    if (std::isnan(product) || product <= 0.0) return 0;
    if (product >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(product);
}

std::size_t frame_queue_capacity(std::uint32_t width, std::uint32_t height) {
    const std::size_t frame = std::max<std::size_t>(std::size_t{width} * height * 3 / 2, 1);
    return std::clamp(2 * (kFrameQueueBytes / frame), kFrameQueueCapacity, kFrameQueueMost);
}

render::RendererConfig export_renderer_config(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                              const fs::path& deep_filter_model, const fs::path& noise_suppression_model) {
    render::RendererConfig config;
    config.mode = render::RendererMode::VideoAndAudio;
    config.shared_pool = nullptr;  // frames stay in this process
    config.fps = fps;
    config.width = width;
    config.height = height;
    config.render_factor = 1.0F;
    config.decode_at_render_size = false;
    config.blur_and_shadow_disabled = false;
    // The encoder's own 4:2:0 made on the drawing threads, not on the encoder's.
    config.frame_format = sample::VideoSampleFormat::NV12;
    config.use_hardware_decoding = true;
    config.sample_rate = kExportSampleRate;
    config.channel_layout = sample::ChannelLayout::mono();
    config.default_noise_model = audio_filter_noise_cancelling::NoiseCancellingModelKind::LullNet;
    config.deep_filtering_model_path = deep_filter_model;
    config.recurrent_model_path = noise_suppression_model;
    config.decode_failed = &error_reporting::capture_error;
    return config;
}

fs::path temporary_output_path(const fs::path& output_path) { return new_video_export_part(output_path); }

rt::Task<base::Result<std::optional<RendererMessage>>> render_step(render::Renderer& renderer) {
    render::VideoPipeline* const video = renderer.video();
    render::AudioRenderer* const audio = renderer.audio();
    if (video == nullptr && audio == nullptr)
        co_return base::fail("At least one renderer (video or audio) must be enabled");
    bool video_first = video != nullptr;
    if (video != nullptr && audio != nullptr) {
        const double video_time = renderer.frame_index() / static_cast<double>(video->fps);
        const double audio_time = static_cast<double>(audio->position()) / static_cast<double>(audio->sample_rate());
        video_first = !(video_time > audio_time);
    }
    for (int side = 0; side < 2; ++side) {
        const bool use_video = side == 0 ? video_first : !video_first;
        if (use_video && video != nullptr) {
            auto rendering = renderer.render_video_frame();
            auto frame = co_await std::move(rendering);
            if (!frame) co_return std::unexpected(std::move(frame.error()));
            if (*frame) co_return RendererMessage{std::move(*frame)};
        } else if (!use_video && audio != nullptr) {
            auto block = renderer.render_audio(std::nullopt);
            if (!block) co_return std::unexpected(std::move(block.error()));
            if (*block) co_return RendererMessage{std::move(*block)};
        }
    }
    co_return std::nullopt;
}

rt::Task<base::Status> run_export_renderer(render::RendererConfig config, rt::mpsc::Receiver<render::Timeline> timelines,
                                           rt::mpsc::Sender<RendererMessage> outputs, rt::CancellationToken token) {
    auto created = render::Renderer::create(std::move(config));
    if (!created) co_return std::unexpected(std::move(created.error()));
    std::unique_ptr<render::Renderer> renderer = std::move(*created);
    std::optional<render::Timeline> timeline = co_await timelines.recv();
    if (!timeline) {
        QLOG_ERROR(kLogTarget, "Failed to receive timeline, terminating renderer");
        co_return base::Status{};
    }
    renderer->set_timeline(std::move(*timeline));
    for (;;) {
        if (token.is_cancelled()) {
            QLOG_DEBUG(kLogTarget, "Renderer termination signal received, terminating renderer");
            co_return base::Status{};
        }
        auto stepping = render_step(*renderer);
        auto step = co_await std::move(stepping);
        if (!step) co_return std::unexpected(std::move(step.error()));
        if (!*step) co_return base::Status{};
        auto sending = outputs.send(std::move(**step));
        if (auto sent = co_await std::move(sending); !sent) co_return base::fail("channel closed");
    }
}

void run_export_renderer_thread(ExportRendererContext context) {
    auto runtime = rt::Runtime::current_thread();
    if (!runtime) base::fatal("Failed to create async runtime for renderer: " + runtime.error().message());
    const base::Status ended = runtime->block_on(run_export_renderer(
        std::move(context.config), std::move(context.timelines), std::move(context.outputs), std::move(context.token)));
    if (!ended) base::fatal(std::string(kRendererFailure) + ": " + ended.error().message());
}

rt::Task<Outcome> run(store::ExportVideoTaskArgs args, task::SharedTaskContext context) {
    if (dynamic_cast<service::services::TaskWorkerContext*>(context.get()) == nullptr)
        co_return other("Invalid context type");
    const store::RenderTarget& target = args.project.render_target;
    const std::uint32_t width = output_dimension(target.width, args.resolution_multiplier);
    const std::uint32_t height = output_dimension(target.height, args.resolution_multiplier);
    auto [frames_tx, frames_rx] = rt::mpsc::channel<RendererMessage>(frame_queue_capacity(width, height));
    auto [timeline_tx, timeline_rx] = rt::mpsc::channel<render::Timeline>(kTimelineQueueCapacity);
    rt::mpsc::Receiver<RendererMessage> frames = std::move(frames_rx);
    rt::mpsc::Sender<render::Timeline> timelines = std::move(timeline_tx);
    QLOG_INFO(kLogTarget, "Exporting video with resolution: {}x{} (render target: {}x{} - multiplier: {}) (fps: {})",
              width, height, target.width, target.height, base::format_shortest(args.resolution_multiplier), args.fps);

    // A build without trained weights still exports: a clip with noise cancelling then
    // fails the export with the renderer's error when it is read.
    auto models = service::playback::noise_model_paths();
    if (!models) co_return other(models.error());

    rt::CancellationToken renderer_token;
    ExportRendererContext renderer_context{
        export_renderer_config(width, height, args.fps, models->deep_filter, models->noise_suppression),
        std::move(timeline_rx), std::move(frames_tx), renderer_token};
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "renderer"},
                                   [context = std::move(renderer_context)]() mutable {
                                       run_export_renderer_thread(std::move(context));
                                   });
    if (!thread) co_return other("Failed to spawn renderer thread: " + thread.error().message());

    auto built = timeline::render::build_render_timeline(args.project, false);
    if (!built) co_return other(built.error());
    const double total_time = built->duration;
    auto sending = timelines.send(built->timeline);
    if (auto sent = co_await std::move(sending); !sent)
        co_return other("Failed to send timeline to renderer: SendError { .. }");

    // What an earlier export of this name left when its worker was ended (stuck in a write)
    // and its drive answered only after the clearing gave up.
    (void)remove_abandoned_video_export_parts(args.output_path);
    Run run(args.output_path);
    // Written through the descriptor opened here, so the encoder never looks the name up again.
    // A refusal reads as the encoder's own, which made the file before.
    if (auto created = run.temporary.create(0666); !created) {
        const std::string what = "Failed to create output file " + base::quoted_path(run.temporary.path);
        co_return other(created.error().context(what));
    }
    auto encoder = encode::create_encoder(encode::EncoderOptions{
        .path = run.temporary.path,
        .fd = run.temporary.fd(),
        .prefers_hardware_encoder = args.preferred_video_encoder == store::VideoEncoderKind::Hardware,
        .video = true,
        .fragmented = false,
        .quality_level = 2,
        .frame_rate = args.fps,
        .audio = encode::AudioCodec::Aac,
        .video_end = std::nullopt});
    if (!encoder) co_return other(encoder.error());
    run.encoder = std::move(*encoder);

    const rt::CancellationToken cancelled = context->cancellation_token();
    rt::Interval ticks = rt::interval(std::chrono::seconds(1));
    double time = 0.0;
    // The interval's first tick is at once: it reports the start before any frame is taken
    // (left to the select below, a frame could win it and the first report would not be 0).
    {
        auto first = ticks.tick();
        co_await std::move(first);
    }
    {
        auto reporting = send_progress(context, time, total_time);
        if (auto sent = co_await std::move(reporting); !sent) co_return other(sent.error());
        QLOG_INFO(kLogTarget, "Exporting video: {:.2f} / {:.2f} seconds", time, total_time);
    }
    // The run shares its thread with the task worker's own loop, which reads the cancellation
    // and hands the progress on: a pass that took a frame yields to it before the next, or a
    // renderer ahead of the encoder would keep that loop from running until the export ends.
    bool completed = false;
    bool cancelling = false;
    while (!completed && !cancelling) {
        // A cancellation that came while the last pass worked ends the run first.
        if (cancelled.is_cancelled()) {
            cancelling = true;
            break;
        }
        std::optional<decltype(rt::select(cancelled.cancelled(), ticks.tick(), frames.recv()))::Result> event;
        {
            // Gone before the branches below let go of the frame queue.
            auto waiting = rt::select(cancelled.cancelled(), ticks.tick(), frames.recv());
            auto woken = co_await std::move(waiting);
            event.emplace(std::move(woken));
        }
        auto& woken = *event;
        switch (woken.index()) {
            case 0: cancelling = true; break;
            case 1: {
                auto reporting = send_progress(context, time, total_time);
                if (auto sent = co_await std::move(reporting); !sent) co_return other(sent.error());
                QLOG_INFO(kLogTarget, "Exporting video: {:.2f} / {:.2f} seconds", time, total_time);
                break;
            }
            default: {
                std::optional<RendererMessage>& message = std::get<2>(woken);
                if (!message) {
                    completed = true;
                    break;
                }
                base::Status encoded;
                if (auto* frame = std::get_if<sample::VideoSampleRef>(&*message)) {
                    time = seconds_of((*frame)->time());
                    encoded = run.encoder->send_video_sample(std::move(*frame));
                } else {
                    auto& block = std::get<std::shared_ptr<const render::RenderedAudioSample>>(*message);
                    time = seconds_of(block->time());
                    encoded = run.encoder->send_audio_sample(std::move(block));
                }
                if (!encoded) co_return other(encoded.error());
                event.reset();
                auto yielding = rt::yield_now();
                co_await yielding;
                break;
            }
        }
    }
    // Either end stops the renderer and joins it; a finished file is finished first.
    if (cancelling) QLOG_INFO(kLogTarget, "Received cancel signal, terminating export video task...");
    else if (auto finished = run.encoder->finish(); !finished) co_return other(finished.error());
    auto stopping = timeline::render::stop_export_renderer(renderer_token, std::move(timelines), std::move(frames));
    co_await std::move(stopping);
    auto joining = std::move(*thread);
    const rt::JoinResult<void> joined = co_await std::move(joining);
    if (auto ended = joined_renderer(joined); !ended) co_return other(ended.error().message());
    run.encoder.reset();
    if (!cancelling) {
        // The task worker's loop shares this thread and hands on a cancel only between the
        // run's steps: one that came while the file was finished is read here, before the
        // file can take the chosen name.
        auto yielding = rt::yield_now();
        co_await yielding;
    }
    // Also cancelled while the file was finished: it never takes the chosen name.
    if (cancelling || cancelled.is_cancelled()) {
        if (!cancelling) QLOG_INFO(kLogTarget, "Received cancel signal, terminating export video task...");
        run.kept = true;  // removed here, where a failure to remove is the run's
        if (auto removed = remove_temporary(run.temporary); !removed) co_return other(removed.error().message());
        co_return std::unexpected(task::TaskError::cancelled());
    }
    // Only the file written takes the chosen name: an entry swapped in at the hidden name is
    // left as it is (and not removed either).
    if (auto moved = run.temporary.replace(args.output_path); !moved)
        co_return other("Failed to move the exported video into place: " + moved.error().message());
    run.kept = true;
    co_return store::ExportVideoTaskResult{};
}

namespace {

rt::Task<task::TaskOutcome> run_export_video_task(task::SharedTaskRequest request, task::SharedTaskContext context) {
    const auto* args = request->args.get_if<store::ExportVideoTaskArgs>();
    if (args == nullptr) co_return std::unexpected(task::TaskError::other("Invalid task arguments for task 'export_video'"));
    auto running = run(*args, std::move(context));
    auto done = co_await std::move(running);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return task::TaskOutcome(std::in_place, task::TaskResult(std::move(*done)));
}

}  // namespace

void install_export_video_task() { install_task_body("export_video", &run_export_video_task); }

}  // namespace quenda::tasks::export_video

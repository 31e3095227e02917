#pragma once

// The preview's seek benchmarks' common input and yardstick: a 20 s 1920x1080 screen recording
// with a key frame every 2 s, 50 random positions in it, and the in-process reference, the
// playback service's Renderer at Balanced quality seeking to each position and rendering until
// the first frame within 0.1 s of it. Like the seeks through the service, each finds the
// renderer idle (kIdle after the last frame), so none waits for the read-ahead of the last.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quenda/render/renderer.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/store/store.hpp>
#include <quenda/store/model/services.hpp>

#include "run_program.hpp"
#include "service/services/playback/playback.hpp"
#include "shared/timeline/render/render_provider.hpp"

namespace quenda::bench::playback_seek {

inline constexpr double kSeconds = 20.0;
inline constexpr int kPositions = 50;
// A seek is answered by the first frame this near its position.
inline constexpr double kNear = 0.1;
// The quiet the seeks through the service wait for before each seek: the decoder's read-ahead
// after the last frame is done by then.
inline constexpr auto kIdle = std::chrono::milliseconds(300);

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Writes the screen recording to `file`.
inline void make_recording(const std::filesystem::path& file) {
    const int made = run_program(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=20", "-c:v", "libx264",
         "-preset", "veryfast", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
         file.string()});
    if (made != 0) throw std::runtime_error("ffmpeg failed to make the recording");
}

// The same positions in every run.
inline std::vector<double> positions() {
    std::vector<double> out;
    std::mt19937 random(50);
    std::uniform_real_distribution<double> at(0.2, kSeconds - 0.5);
    for (int i = 0; i < kPositions; ++i) out.push_back(at(random));
    return out;
}

inline store::PlaybackArgs balanced_args(std::string project_id) {
    store::PlaybackArgs args;
    args.project_id = std::move(project_id);
    args.resolution = {1920, 1080};
    args.quality = store::PlaybackQuality::Balanced;
    return args;
}

// Milliseconds from each seek of the service's renderer, in this process, to its first frame
// within kNear of the position.
inline std::vector<double> in_process_latencies(const store::Project& project, const std::vector<double>& at) {
    auto runtime = rt::Runtime::current_thread();
    const std::shared_ptr<shared_pool::ProducerPool> pool =
        shared_pool::SharedMemoryProducerPool::create({.scope = "playback-bench"});
    auto renderer = render::Renderer::create(service::playback::video_renderer_config(balanced_args(project.id), pool));
    if (!runtime || !renderer) throw std::runtime_error("cannot make the renderer");
    auto built = timeline::render::build_render_timeline(project, true);
    if (!built) throw std::runtime_error(built.error().message());
    (*renderer)->set_timeline(std::move(built->timeline));
    std::vector<double> latencies;
    for (const double position : at) {
        std::this_thread::sleep_for(kIdle);
        const auto start = std::chrono::steady_clock::now();
        (*renderer)->seek(position);
        for (;;) {
            auto frame = runtime->block_on((*renderer)->render_video_frame_with_metadata(position));
            if (!frame || !*frame) throw std::runtime_error("no frame at " + std::to_string(position));
            if (std::fabs((**frame).frame->time().as_seconds() - position) <= kNear) break;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return latencies;
}

}  // namespace quenda::bench::playback_seek

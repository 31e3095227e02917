#pragma once

// The render benchmarks' generated project, made once per program: a 1920x1080 60 fps screen
// recording with its cursor recording, a 1280x720 camera shown in the bottom-right corner, an
// image background, a 2x zoom following the cursor for 1 s in every 2 s and a mono WAV; and
// the references beside the program's own work: the ffmpeg CLI's filter graph doing the same
// composition, and its libx264 encode of frames rendered and written raw beforehand.

#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/rt/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace quenda::bench::render_fixture {

inline constexpr int kFps = 60;
inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
// The length of every generated recording; a timeline may play less of them.
inline constexpr double kMediaSeconds = 10.0;

inline void must(const std::vector<std::string>& argv) {
    if (run_program(argv) != 0) throw std::runtime_error("fixture command failed: " + argv.back());
}

struct Fixture {
    ScratchDir dir{"quenda-render-fixture-"};
    std::filesystem::path screen = dir / "screen.mp4";
    std::filesystem::path camera = dir / "camera.mp4";
    std::filesystem::path cursor = dir / "screen.cursor";
    std::filesystem::path background = dir / "background.png";
    std::filesystem::path wav = dir / "voice.wav";

    Fixture() {
        const auto seconds = std::to_string(kMediaSeconds);
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60:duration=" + seconds,
              "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "120", screen.string()});
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "smptebars=size=1280x720:rate=30:duration=" + seconds,
              "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", camera.string()});
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "gradients=size=1920x1080:seed=7", "-frames:v", "1",
              background.string()});
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds,
              "-ac", "1", wav.string()});
        write_cursor();
    }

    // The pointer circles the screen and clicks twice a second.
    void write_cursor() const {
        auto file = cursor_records::create_cursor_file(cursor);
        if (!file) throw std::runtime_error("cannot write the cursor file");
        for (int i = 0; i <= static_cast<int>(kMediaSeconds * 60); ++i) {
            const double t = i / 60.0;
            cursor_records::CursorEvent event;
            event.time = {static_cast<std::int64_t>(std::llround(t * 1e9)), 1'000'000'000};
            event.width = 1920;
            event.height = 1080;
            event.x = static_cast<float>(960 + 600 * std::cos(t * 0.8));
            event.y = static_cast<float>(540 + 300 * std::sin(t * 1.1));
            event.kind = i % 30 == 0 ? cursor_records::kCursorPress
                                     : i % 30 == 3 ? cursor_records::kCursorRelease : cursor_records::kCursorMove;
            if (!cursor_records::write_cursor_event(*file, event)) throw std::runtime_error("cannot write an event");
        }
    }

    // The first `seconds` of the recordings as a render timeline.
    render::Timeline timeline(bool with_audio, double seconds = kMediaSeconds) const {
        using namespace render;
        Timeline t;
        VideoTrack s{"screen", {}, ContentKind::Screen};
        s.segments.emplace_back(VideoSegment{{VideoSegmentKindVideo{screen, cursor, true}}, 0.0, 0.0, seconds, false});
        VideoTrack c{"camera", {}, ContentKind::Camera};
        c.segments.emplace_back(VideoSegment{{VideoSegmentKindVideo{camera, std::nullopt, false}}, 0.0, 0.0, seconds, false});
        t.video = {json::Shared<VideoTrack>(std::move(s)), json::Shared<VideoTrack>(std::move(c))};
        LayoutTrack layout;
        layout.segments.emplace_back(
            LayoutSegment{RenderLayoutKind{RenderLayoutCorner{"screen", "camera", LayoutCorner::BottomRight}}, 0.0,
                          seconds, false});
        t.layout = json::Shared<LayoutTrack>(std::move(layout));
        BackgroundTrack bg;
        bg.segments.emplace_back(BackgroundSegment{{RenderBackgroundImage{background}}, 0.0, seconds});
        t.background = json::Shared<BackgroundTrack>(std::move(bg));
        ScreenZoomTrack zoom;
        for (double start = 0.0; start < seconds; start += 2.0)
            zoom.segments.emplace_back(ScreenZoomSegment{start, std::min(start + 1.0, seconds), 2.0F, std::nullopt});
        t.screen_zoom = json::Shared<ScreenZoomTrack>(std::move(zoom));
        if (with_audio) {
            AudioTrack a{"voice", {}};
            a.segments.emplace_back(AudioSegment{wav, 0.0, 0.0, seconds, {}, std::nullopt});
            t.audio = {json::Shared<AudioTrack>(std::move(a))};
        }
        return t;
    }
};

inline Fixture& fixture() {
    static Fixture f;
    return f;
}

// The ffmpeg filter graph doing the fixture's composition (two decodes, 2x bicubic zoom and
// crop of the screen, unsharp, camera crop and scale, two overlays on a colour background),
// its output in `pixel_format`.
inline std::string composition_graph(const std::string& pixel_format) {
    return "color=c=0x203040:s=1920x1080:r=60[bg];"
           "[0:v]scale=3840:2160:flags=bicubic,crop=1920:1080,unsharp=5:5:1.8[s];"
           "[1:v]crop=720:720,scale=288:288[c];"
           "[bg][s]overlay=shortest=1[t];[t][c]overlay=1593:753,format=" +
           pixel_format;
}

// The export's encoder settings on the command line: H.264 by libx264 at 30 Mbit/s in 4:2:0
// and AAC at 180 kbit/s, into `output`.
inline std::vector<std::string> export_encoder_arguments(const std::filesystem::path& output) {
    return {"-c:v", "libx264", "-b:v", "30M", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "180k", output.string()};
}

// Renders `timeline` with `renderer` (made for video and audio), writing `total` BGRA frames
// and the float samples that come with them raw, for the CLI to encode.
inline void write_raw_export(render::Renderer& renderer, const render::Timeline& timeline, int total,
                             const std::filesystem::path& frames_path, const std::filesystem::path& audio_path) {
    renderer.set_timeline(timeline);
    std::ofstream frames(frames_path, std::ios::binary);
    std::ofstream audio(audio_path, std::ios::binary);
    for (int written = 0; written < total;) {
        auto next = rt::block_on(renderer.render_next());
        if (!next) throw std::runtime_error(next.error().detailed());
        if (const auto* video = std::get_if<sample::VideoSampleRef>(&*next)) {
            if (!*video) break;
            const auto data = (*video)->data();
            const auto plane = data->planes().planes.at(0);
            for (std::uint32_t y = 0; y < (*video)->height(); ++y)
                frames.write(reinterpret_cast<const char*>(plane.data.data()) + std::size_t{y} * plane.bytes_per_row,
                             static_cast<std::streamsize>((*video)->width() * 4));
            ++written;
        } else {
            const auto& block = std::get<1>(*next);
            if (!block) break;
            const auto data = block->data();
            const auto values = data->samples();
            audio.write(reinterpret_cast<const char*>(values.data()),
                        static_cast<std::streamsize>(values.size() * sizeof(float)));
        }
    }
}

// The CLI encoding what write_raw_export wrote with the export's settings.
inline std::vector<std::string> raw_encode_command(const std::filesystem::path& frames, const std::filesystem::path& audio,
                                                   const std::filesystem::path& output) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo",
                                  "-pix_fmt", "bgra", "-s", "1920x1080", "-r", std::to_string(kFps), "-i",
                                  frames.string(), "-f", "f32le", "-ar", "48000", "-ac", "1", "-i", audio.string()};
    for (auto& argument : export_encoder_arguments(output)) argv.push_back(std::move(argument));
    return argv;
}

}  // namespace quenda::bench::render_fixture

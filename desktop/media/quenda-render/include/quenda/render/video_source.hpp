#pragma once

// The pictures the frame pipeline draws from: decoded clips, stills, black placeholders and
// the built-in cursor pictures, created on first use, shared, and freed after 30 s unused.

#include <quenda/base/error.hpp>
#include <quenda/cursor_analyzer/cursor_analysis.hpp>
#include <quenda/render/cursor_images.hpp>
#include <quenda/render/decoded_video_source.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenda::render {

enum class VideoSourceKind : std::uint8_t { Black, Image, Video, CursorImage };

class VideoSource {
public:
    // A picture held in memory (Black, Image, CursorImage): 8-bit RGBA rows.
    VideoSource(VideoSourceKind kind, std::shared_ptr<const std::vector<std::uint8_t>> pixels, std::uint32_t width,
                std::uint32_t height);
    VideoSource(DecodedVideoSource decoded, std::optional<cursor_analyzer::CursorAnalysis> cursor,
                bool requires_synthetic_cursor);

    [[nodiscard]] VideoSourceKind kind() const { return kind_; }
    [[nodiscard]] bool requires_synthetic_cursor() const { return requires_synthetic_cursor_; }
    // The clip's cursor analysis (Video only; empty without a cursor recording).
    [[nodiscard]] rt::Mutex<std::optional<cursor_analyzer::CursorAnalysis>>& cursor() { return cursor_; }

    // Stills answer with their picture whatever the time; a clip looks its frame up, one
    // lookup at a time.
    static rt::Task<base::Result<sample::VideoSampleRef>> frame_at(std::shared_ptr<VideoSource> source, double time);

private:
    VideoSourceKind kind_;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    rt::Mutex<std::optional<cursor_analyzer::CursorAnalysis>> cursor_;
    std::unique_ptr<rt::Mutex<DecodedVideoSource>> decoded_;
    bool requires_synthetic_cursor_ = false;
};

using VideoSourceRef = std::shared_ptr<VideoSource>;

// width × height transparent black RGBA pixels.
std::shared_ptr<const std::vector<std::uint8_t>> black_frame(std::uint32_t width, std::uint32_t height);

// A still from an image file; the extension must name a picture.
base::Result<VideoSourceRef> load_image_source(const std::filesystem::path& path);

inline constexpr std::chrono::seconds kIdleSourceTimeout{30};

struct VideoSourceManagerConfig {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool decode_at_render_size = false;
    bool use_hardware_decoding = false;
    // Last uses and the idle collections read this clock.
    rt::Clock clock = rt::Clock::real();
    // How decode workers open their decoders (tests watch them through this).
    DecoderOpener open_decoder = {};
    // Told each decode worker's error.
    DecodeFailure decode_failed = {};
};

class VideoSourceManager {
public:
    explicit VideoSourceManager(VideoSourceManagerConfig config);

    // The shared source of a segment kind, created on first use; collects idle sources first.
    // A failed creation leaves nothing behind, so the next call tries again.
    rt::Task<base::Result<VideoSourceRef>> source_for(VideoSegmentKind kind);
    // The cached source of a built-in cursor picture; collects idle cursor sources first.
    rt::Task<base::Result<VideoSourceRef>> get_cursor_source(CursorImageKind image);

    [[nodiscard]] const VideoSourceRef& black() const { return black_; }
    // What a clip's decoder is asked for.
    [[nodiscard]] decode::DecoderOptions decoder_options(const std::filesystem::path& path) const;

private:
    template <class Key>
    struct Entry {
        Key key;
        VideoSourceRef source;
        rt::Instant last_use;
    };
    base::Result<VideoSourceRef> create(const VideoSegmentKind& kind) const;

    VideoSourceManagerConfig config_;
    // Few entries live at once (one per clip file on screen): a scan beats hashing the paths.
    rt::Mutex<std::vector<Entry<VideoSegmentKind>>> video_sources_;
    rt::Mutex<std::vector<Entry<CursorImageKind>>> cursor_sources_;
    VideoSourceRef black_;
};

}  // namespace quenda::render

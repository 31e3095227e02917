/*
 * Supplies frames for the timeline's video segments and cursor pictures, keeping the sources in
 * two caches. The manager locks a cache, drops entries idle for too long, and returns the entry
 * for the key or makes a new one. `VideoSource::frame_at` then wraps the stored pixels of a still
 * picture or asks the decoder for the sample at a time. Sources are shared pointers, so one
 * dropped from a cache lives on while a caller holds it.
 */
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/render/frame.hpp>
#include <quenda/render/video_source.hpp>
#include <quenda/thumbnail/image.hpp>
#include <quenda/thumbnail/thumbnail.hpp>

#include <algorithm>

namespace quenda::render {

namespace {

constexpr std::string_view kManagerTarget = "quenda_render::video::pipeline::source::manager";

std::string_view cursor_image_name(CursorImageKind image) {
    switch (image) {
        case CursorImageKind::MacArrow: return "MacArrow";
        case CursorImageKind::MacIBeam: return "MacIBeam";
        case CursorImageKind::MacPointingHand: return "MacPointingHand";
    }
    // Reached only for a value that matches no case above.
    return "MacArrow";
}

// Removes what was last used more than the timeout before now (exactly the timeout stays).
template <class Entries, class Describe>
void collect_idle(Entries& entries, rt::Instant now, std::string_view what, Describe describe) {
    std::erase_if(entries, [&](const auto& entry) {
        // `last_use` can be later than `now`: callers read the clock before they wait for the
        // lock, so another call with a later reading may have got in first. Such an entry counts
        // as not idle.
        const auto idle = now > entry.last_use ? now - entry.last_use : rt::Instant::duration::zero();
        if (idle <= kIdleSourceTimeout) return false;
        QLOG_INFO(kManagerTarget, "[VideoSourceManager GC] Freed {} source after timeout: {}", what,
                  describe(entry.key));
        return true;
    });
}

}  // namespace

// For still pictures only. It sets no decoder, so `kind` must not be `Video`, or `frame_at` would
// go through an empty `decoded_`.
VideoSource::VideoSource(VideoSourceKind kind, std::shared_ptr<const std::vector<std::uint8_t>> pixels,
                         std::uint32_t width, std::uint32_t height)
    : kind_(kind), pixels_(std::move(pixels)), width_(width), height_(height) {}

VideoSource::VideoSource(DecodedVideoSource decoded, std::optional<cursor_analyzer::CursorAnalysis> cursor,
                         bool requires_synthetic_cursor)
    : kind_(VideoSourceKind::Video),
      cursor_(std::move(cursor)),
      decoded_(std::make_unique<rt::Mutex<DecodedVideoSource>>(std::move(decoded))),
      requires_synthetic_cursor_(requires_synthetic_cursor) {}

// The shared pointer is taken by value so that the coroutine keeps the source alive while it is
// suspended.
rt::Task<base::Result<sample::VideoSampleRef>> VideoSource::frame_at(std::shared_ptr<VideoSource> source,
                                                                      double time) {
    // A still picture gives the same pixels at any time, needs no lock, and has rows of width * 4
    // bytes.
    if (source->kind_ != VideoSourceKind::Video) {
        co_return std::make_shared<ImageVideoFrame>(source->pixels_, source->width_, source->height_,
                                                    source->width_ * 4, sample::VideoSampleFormat::RGBA);
    }
    // The guard is held until the coroutine ends, also while the sample is awaited, so requests to
    // one video source are served one at a time. Different sources do not wait for each other
    // here.
    auto guard = co_await source->decoded_->lock();
    auto lookup = guard->sample_at(time);
    auto sample = co_await std::move(lookup);
    co_return sample;
}

std::shared_ptr<const std::vector<std::uint8_t>> black_frame(std::uint32_t width, std::uint32_t height) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::size_t{width * height * 4U}, std::uint8_t{0});
}

base::Result<VideoSourceRef> load_image_source(const std::filesystem::path& path) {
    if (!thumbnail::is_image_path(path)) {
        return base::fail("Unsupported image format: " + path.extension().string());
    }
    auto image = thumbnail::decode_rgba_image(path);
    if (!image) return std::unexpected(std::move(image.error()));
    return std::make_shared<VideoSource>(
        VideoSourceKind::Image, std::make_shared<const std::vector<std::uint8_t>>(std::move(image->pixels)),
        image->width, image->height);
}

// The black picture is sized from `config_`, as the parameter has been moved from by then;
// `config_` must therefore be declared before `black_` in the class.
VideoSourceManager::VideoSourceManager(VideoSourceManagerConfig config)
    : config_(std::move(config)),
      black_(std::make_shared<VideoSource>(VideoSourceKind::Black, black_frame(config_.width, config_.height),
                                           config_.width, config_.height)) {}

decode::DecoderOptions VideoSourceManager::decoder_options(const std::filesystem::path& path) const {
    decode::DecoderOptions options;
    options.path = path;
    options.video.formats = {sample::VideoSampleFormat::BGRA, sample::VideoSampleFormat::RGBA};
    // The limit is the longer side of the render size, so 1080x1920 and 1920x1080 both give 1920.
    if (config_.decode_at_render_size) options.video.max_dimension = std::max(config_.width, config_.height);
    options.backend = config_.use_hardware_decoding ? decode::DecoderBackend::Auto : decode::DecoderBackend::FFmpeg;
    options.streams = decode::DecodeStreams::VideoOnly;
    return options;
}

// Builds a source without touching the cache; `source_for` stores it.
base::Result<VideoSourceRef> VideoSourceManager::create(const VideoSegmentKind& kind) const {
    const auto* video = std::get_if<VideoSegmentKindVideo>(&kind.value);
    const auto& path = video != nullptr ? video->path : std::get<VideoSegmentKindImage>(kind.value).path;
    // A segment without a path, video or image, becomes a single black pixel and not an error.
    if (!path) return std::make_shared<VideoSource>(VideoSourceKind::Black, black_frame(1, 1), 1, 1);
    if (video == nullptr) return load_image_source(*path);
    // The worker is started before the cursor file is analysed, so a decoder that cannot start is
    // reported first.
    auto worker = DecodeWorker::start(decoder_options(*path), config_.open_decoder, config_.decode_failed);
    if (!worker) return std::unexpected(std::move(worker.error()));
    DecodedVideoSource decoded(std::move(worker->thread), std::move(worker->requests));
    std::optional<cursor_analyzer::CursorAnalysis> cursor;
    if (video->cursor_path) {
        // On failure the decoded source goes, and with its sender the worker.
        auto analysis = cursor_analyzer::analyze(*video->cursor_path);
        if (!analysis) return std::unexpected(std::move(analysis.error()));
        cursor = std::move(*analysis);
    }
    return std::make_shared<VideoSource>(std::move(decoded), std::move(cursor), video->requires_synthetic_cursor);
}

// `kind` is taken by value because the coroutine may suspend at the lock, after the caller's own
// object has gone.
rt::Task<base::Result<VideoSourceRef>> VideoSourceManager::source_for(VideoSegmentKind kind) {
    const auto now = config_.clock.now();
    auto sources = co_await video_sources_.lock();
    // Cleaning up before the search means that even the requested source is made afresh if it sat
    // idle past the timeout. Nothing is freed between requests, as this runs only when a source is
    // asked for.
    collect_idle(*sources, now, "video", [](const VideoSegmentKind& key) { return json::debug_text(key); });
    for (auto& entry : *sources) {
        if (entry.key == kind) {
            entry.last_use = now;
            co_return entry.source;
        }
    }
    // The lock is still held, so two requests for the same segment cannot both start a decoder:
    // the second waits and then finds the entry. Requests for other segments wait as well.
    auto created = create(kind);
    // A failure is not cached, so the next request for this segment tries again.
    if (!created) co_return std::unexpected(std::move(created.error()));
    // `kind` may be moved only now that `create` has read it. The cache gets a copy of the
    // pointer, and the caller gets the original.
    sources->push_back({std::move(kind), *created, now});
    co_return std::move(*created);
}

// Cursor pictures have their own list and lock, so a lookup here does not wait while `source_for`
// opens a video.
rt::Task<base::Result<VideoSourceRef>> VideoSourceManager::get_cursor_source(CursorImageKind image) {
    const auto now = config_.clock.now();
    auto sources = co_await cursor_sources_.lock();
    collect_idle(*sources, now, "cursor", [](CursorImageKind key) { return std::string(cursor_image_name(key)); });
    for (auto& entry : *sources) {
        if (entry.key == image) {
            entry.last_use = now;
            co_return entry.source;
        }
    }
    auto picture = cursor_image(static_cast<std::uint8_t>(image));
    if (!picture) co_return std::unexpected(std::move(picture.error()));
    auto source = std::make_shared<VideoSource>(VideoSourceKind::CursorImage, std::move(picture->pixels),
                                                picture->width, picture->height);
    sources->push_back({image, source, now});
    co_return source;
}

}  // namespace quenda::render

/*
 * Reads ranges of audio from files and keeps opened sources for reuse. An AudioSource answers a
 * range from its cache of recent frames where it can, and otherwise seeks its graph and reads
 * forward until the range is covered. The manager finds sources by path, stamps them at each
 * request and drops those left idle. The cache, the graph and the end flag belong together, and
 * one borrow() covers them for the whole read.
 */
#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/render/audio_source.hpp>

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>

namespace quenda::render {

namespace {

constexpr std::string_view kSourceTarget = "quenda_render::audio::pipeline::source::audio";
constexpr std::string_view kManagerTarget = "quenda_render::audio::pipeline::source::manager";

// NaN settings never match, so frames read with them are never reused.
bool same_filters(const AudioFilters& a, const AudioFilters& b) {
    return a.volume == b.volume && a.noise_cancelling_strength == b.noise_cancelling_strength &&
           a.noise_cancelling_mode == b.noise_cancelling_mode && a.voice_enhancement_enabled == b.voice_enhancement_enabled;
}

}  // namespace

AudioSource::AudioSource(std::unique_ptr<AudioSourceGraph> graph, std::uint32_t sample_rate,
                         sample::ChannelLayout layout)
    : file_(std::in_place, File{{}, std::move(graph), sample_rate, layout, false}) {}

base::Result<AudioFrame> AudioSource::frames_in_range(time::Time start, time::Time end, const AudioFilters& filters) {
    if (!file_) base::fatal("Cannot read a range of a silent audio source");
    auto file = file_->borrow();
    if (start.timescale != static_cast<std::int32_t>(file->sample_rate)) base::fatal("Start sample timescale mismatch");
    if (end.timescale != start.timescale) base::fatal("End sample timescale mismatch");
    const std::int64_t s = start.value;
    const std::int64_t e = end.value;
    if (e < s) return base::fail("Invalid range: end < start");
    auto output = AudioFrame::create(static_cast<std::uint64_t>(e - s), file->layout, nullptr);
    if (!output) return std::unexpected(std::move(output.error()));

    auto& cache = file->cache;
    // Filters reach the graph through seek() and not through read(). Dropping frames made with
    // other settings leaves nothing to collect, which forces the seek that applies the new ones.
    std::erase_if(cache, [&](const auto& frame) { return !same_filters(frame->filters, filters); });
    const auto frame_end = [](const SourceFrame& f) { return f.start + static_cast<std::int64_t>(f.frames); };

    std::vector<std::shared_ptr<const SourceFrame>> collected;
    bool miss = false;
    for (const auto& frame : cache) {
        // Frames that merely touch the range count too. When the next range starts at 1024 and a
        // cached frame ends at 1024, that frame is collected, so reading continues from there
        // without a seek. It adds no samples itself, as the copy below skips it.
        if (frame->start > e || frame_end(*frame) < s) continue;
        // The start of the range is no longer cached, and reading on moves forward, so a seek is
        // needed.
        if (frame->start > s && collected.empty()) {
            miss = true;
            break;
        }
        collected.push_back(frame);
    }
    if (collected.empty()) miss = true;
    if (miss) {
        collected.clear();
        // The seek lands kSourcePreRoll frames early, or at 0 near the start, which keeps the
        // value non-negative for the unsigned cast.
        const auto to = s > kSourcePreRoll ? s - kSourcePreRoll : 0;
        if (auto sought = file->graph->seek(static_cast<std::uint64_t>(to), filters); !sought) {
            return base::fail("Failed to seek to the start time of the audio range when finding frames in range",
                              std::move(sought.error()));
        }
        // After a seek the graph can deliver frames again, and the old frames must go so that the
        // cache follows the new read position.
        file->ended = false;
        cache.clear();
    }

    const bool read_on = collected.empty() || frame_end(*collected.back()) < e;
    // Once the graph has reported its end, later calls skip reading until a seek resets the flag.
    if (read_on && !file->ended) {
        for (;;) {
            // Trimming before the push lets the cache reach kSourceFrameCache + 1 frames. An
            // evicted frame that was already collected stays alive through its shared pointer.
            if (cache.size() > kSourceFrameCache) cache.pop_front();
            auto frame = std::make_shared<SourceFrame>();
            auto read = file->graph->read(frame->samples);
            if (!read) {
                return base::fail("Failed to read frame when finding frames in range", std::move(read.error()));
            }
            const auto* data = std::get_if<audio_filter::AudioData>(&*read);
            if (data == nullptr) {
                file->ended = true;
                break;
            }
            frame->start = static_cast<std::int64_t>(data->position);
            frame->frames = data->frames;
            frame->filters = filters;
            // A frame that does not advance past the last collected one is neither cached nor
            // collected.
            if (!collected.empty() && frame->start <= collected.back()->start) {
                QLOG_WARN(kSourceTarget, "Frame out of order. Last frame time: {}, new frame time: {}",
                          collected.back()->start, frame->start);
                continue;
            }
            cache.push_back(frame);
            // Frames before the range are cached while the loop goes on; the first one past it
            // ends the loop but stays cached for the next range. For [0, 1000) and frames of 400,
            // it collects 0, 400 and 800, then stops at 1200.
            if (frame_end(*frame) >= s && frame->start <= e) {
                collected.push_back(std::move(frame));
            } else if (!collected.empty()) {
                break;
            }
        }
    }

    const auto channels = static_cast<std::int64_t>(output->channels());
    auto out = output->samples_mut();
    const auto out_len = static_cast<std::int64_t>(out.size());
    // Counts the floats written so far; each frame's part goes straight after the previous one's.
    std::int64_t w = 0;
    for (const auto& frame : collected) {
        const auto from = std::max(s, frame->start);
        const auto to = std::min(e, frame_end(*frame));
        if (to <= from) continue;
        // Indices are in floats, not frames: for stereo, range [1500, 3000) and 1024 frames from
        // 1000, the source part is 1000 to 2048.
        const auto src_start = (from - frame->start) * channels;
        auto src_end = (to - frame->start) * channels;
        const auto usable = std::min<std::int64_t>(static_cast<std::int64_t>(frame->frames) * channels,
                                                   static_cast<std::int64_t>(kSourceFrameFloats));
        auto dst_end = w + (to - from) * channels;
        if (dst_end > out_len) {
            QLOG_DEBUG(kSourceTarget, "Frame end index exceeds output frame length by {}, clipping it", dst_end - out_len);
            dst_end = out_len;
        }
        if (src_end > usable) {
            QLOG_DEBUG(kSourceTarget, "Source frame end index exceeds source length by {}, clipping it", src_end - usable);
            src_end = usable;
        }
        const auto count = std::max<std::int64_t>(0, std::min(src_end - src_start, dst_end - w));
        if (count == 0) continue;
        std::copy_n(frame->samples.begin() + src_start, count, out.begin() + w);
        w += count;
        if (w >= out_len) break;
    }
    return std::move(*output);
}

AudioSourceManager::AudioSourceManager(AudioSourceManagerConfig config)
    : config_(std::move(config)),
      models_(audio_filter_noise_cancelling::NoiseCancellingModels::create(config_.deepfilternet_path,
                                                                            config_.lullnet_path)),
      silence_(std::make_shared<AudioSource>()) {}

void AudioSourceManager::collect_garbage(rt::Instant now) {
    std::erase_if(sources_, [&](const Entry& entry) {
        // A last use later than now counts as zero idle time instead of a negative one.
        const auto idle = now > entry.last_use ? now - entry.last_use : rt::Instant::duration::zero();
        // Erasing an entry gives up the manager's reference; a source still held by a caller lives
        // on.
        if (idle <= kIdleAudioSourceTimeout) return false;
        QLOG_INFO(kManagerTarget, "[AudioSourceManager GC] Freed source after timeout: {:?}", entry.path.string());
        return true;
    });
}

base::Result<AudioSourceRef> AudioSourceManager::source_for(const std::filesystem::path& path,
                                                            std::optional<float> loudness) {
    const auto now = config_.clock.now();
    // Runs before the lookup, so a source idle past the timeout is rebuilt even if it is the one
    // requested.
    collect_garbage(now);
    for (auto& entry : sources_) {
        if (entry.path == path) {
            // A hit returns the source as it was first built; loudness is used when a new graph is
            // created.
            entry.last_use = now;
            return entry.source;
        }
    }
    auto graph = AudioGraph::create(path, config_.sample_rate, config_.layout, models_, config_.default_noise_model,
                                    loudness);
    // A failed graph is not stored, so the next request for the path tries again.
    if (!graph) return std::unexpected(std::move(graph.error()));
    auto source = std::make_shared<AudioSource>(std::move(*graph), config_.sample_rate, config_.layout);
    sources_.push_back({path, source, now});
    return source;
}

}  // namespace quenda::render

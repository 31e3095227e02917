/*
 * Mixes one block of timeline audio into a single frame. For each track it cuts the overlapping
 * segments to the range, fetches their samples, ramps the segment edges, copies the pieces into a
 * track buffer and adds that buffer to the output. Positions are whole frames at the context's
 * sample rate, while fades are worked out in timeline seconds. The first failure from a source or
 * frame call ends the render and drops the partial output.
 */
#include <quenda/base/fatal.hpp>
#include <quenda/render/audio_range.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenda::render {

namespace {

// Truncates toward zero, saturating; NaN gives 0.
std::int64_t to_frames(double seconds_times_rate) {
    // Casting NaN or an out-of-range double to an integer is undefined, so these cases must return
    // before the cast. The bound is 2^63, which a double holds exactly, unlike the largest int64.
    if (std::isnan(seconds_times_rate)) return 0;
    if (seconds_times_rate >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (seconds_times_rate <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(seconds_times_rate);
}

// One segment's share of the block, with the segment's own edges in timeline seconds for the
// fades. `time` is the timeline second of the frame's first sample and `offset` its frame index in
// the block: a block starting at frame 48000 and a segment starting at 48100 give offset 100.
struct SegmentPiece {
    AudioFrame frame;
    double segment_start_time;
    double segment_end_time;
    double time;
    std::uint64_t offset;
    std::uint64_t count;
};

// Scales every channel of the frames whose timeline time lies in [from, to] by gain(t);
// stops at the first frame past `to`.
template <class Gain>
void fade(SegmentPiece& piece, double rate, double from, double to, Gain gain) {
    const auto channels = piece.frame.channels();
    auto samples = piece.frame.samples_mut();
    const auto frames = piece.frame.frames();
    for (std::uint64_t k = 0; k < frames; ++k) {
        // k counts frames, not floats: at rate 48000 with piece.time 2.0, k = 480 gives t = 2.01.
        const double t = static_cast<double>(k) / rate + piece.time;
        if (t < from) continue;
        if (t > to) break;
        const auto factor = static_cast<float>(gain(t));
        for (std::uint32_t c = 0; c < channels; ++c) samples[k * channels + c] *= factor;
    }
}

}  // namespace

base::Result<AudioFrame> render_audio_range(const AudioRangeContext& context, time::Time start, time::Time end,
                                            const Timeline& timeline) {
    const auto rate = context.sample_rate;
    // Times here are frame counts, so their timescale has to equal the sample rate for the
    // arithmetic below to hold.
    if (start.timescale != static_cast<std::int32_t>(rate)) base::fatal("Invalid start timescale");
    if (end.timescale != start.timescale) base::fatal("Invalid end timescale");
    const std::int64_t s = start.value;
    const std::int64_t e = end.value;
    // An end before the start gives length 0 instead of wrapping to a huge unsigned count.
    const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, e - s));
    auto output = AudioFrame::create(length, context.layout, context.pool);
    if (!output) return std::unexpected(std::move(output.error()));
    const double r = rate;
    const double range_start = static_cast<double>(s) / r;
    const double range_end = static_cast<double>(e) / r;

    for (const auto& track : timeline.audio) {
        auto buffer = AudioFrame::create(length, context.layout, nullptr);
        if (!buffer) return std::unexpected(std::move(buffer.error()));
        std::vector<SegmentPiece> pieces;
        for (const auto& segment : timeline.audio_segments_in_range(range_start, range_end, track->id)) {
            AudioSourceRef source;
            if (!segment->path) {
                source = context.sources->silence();
            } else {
                std::optional<float> loudness;
                if (segment->audio_stats) loudness = segment->audio_stats->overall_lufs_db;
                auto found = context.sources->source_for(*segment->path, loudness);
                if (!found) return std::unexpected(std::move(found.error()));
                source = std::move(*found);
            }
            const auto segment_start = to_frames(segment->segment_start_time * r);
            const auto q = std::max(segment_start, s);
            const auto w = std::min(to_frames(segment->segment_end_time * r), e);
            // Added to a timeline frame, shift gives the source frame. At rate 48000, a segment
            // starting at 1.0 s with media start 0.5 s has shift 24000 - 48000 = -24000, so
            // timeline frame 60000 reads source frame 36000.
            const auto shift = to_frames(segment->media_start_time * r) - segment_start;
            const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, w - q));
            // A silent source must not be asked for frames: AudioSource::frames_in_range is fatal
            // when it holds no file.
            base::Result<AudioFrame> frame = source->is_silence()
                                                 ? AudioFrame::create(count, sample::ChannelLayout::mono(), nullptr)
                                                 : source->frames_in_range(time::Time{q + shift, start.timescale},
                                                                           time::Time{w + shift, start.timescale},
                                                                           segment->filters);
            if (!frame) return base::fail("Failed to get audio frame in range", std::move(frame.error()));
            pieces.push_back({std::move(*frame), segment->segment_start_time, segment->segment_end_time,
                              static_cast<double>(q) / r, static_cast<std::uint64_t>(q - s), count});
        }
        for (auto& piece : pieces) {
            // Fades are measured from the segment's edges, not the piece's, so a fade split
            // between two blocks carries on at the right gain. In a segment shorter than two fades
            // the windows overlap and both gains multiply.
            const double t0 = piece.segment_start_time;
            if (t0 <= range_end && range_start <= t0 + kSegmentFadeSeconds) {
                fade(piece, r, t0, t0 + kSegmentFadeSeconds, [&](double t) { return (t - t0) / kSegmentFadeSeconds; });
            }
            const double u = piece.segment_end_time;
            if (range_start <= u && u - kSegmentFadeSeconds <= range_end) {
                const double from = u - kSegmentFadeSeconds;
                fade(piece, r, from, u, [&](double t) { return 1.0 - (t - from) / kSegmentFadeSeconds; });
            }
        }
        // Copying comes after the fades, since these change the pieces and not the buffer.
        for (const auto& piece : pieces) {
            if (auto copied = buffer->copy_from(piece.frame, piece.offset, piece.count); !copied) {
                return std::unexpected(std::move(copied.error()));
            }
        }
        if (auto added = output->add(*buffer); !added) return std::unexpected(std::move(added.error()));
    }
    return std::move(*output);
}

}  // namespace quenda::render

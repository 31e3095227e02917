#pragma once

// Mixing one stretch of the timeline: every audio segment touching the range is read from
// its source, faded in and out over 20 ms at its bounds, placed on its track's buffer, and
// the tracks are summed.

#include <quenda/base/error.hpp>
#include <quenda/render/audio_frame.hpp>
#include <quenda/render/audio_source.hpp>
#include <quenda/render/timeline.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/time/time.hpp>

namespace quenda::render {

inline constexpr double kSegmentFadeSeconds = 0.02;

struct AudioRangeContext {
    AudioSourceManager* sources = nullptr;
    shared_pool::ProducerPool* pool = nullptr;
    std::uint32_t sample_rate = kAudioGraphSampleRate;
    sample::ChannelLayout layout = sample::ChannelLayout::mono();
};

// The mix of [start, end) (sample frames at the context's rate); the output comes from the
// pool when there is one.
base::Result<AudioFrame> render_audio_range(const AudioRangeContext& context, time::Time start, time::Time end,
                                            const Timeline& timeline);

}  // namespace quenda::render

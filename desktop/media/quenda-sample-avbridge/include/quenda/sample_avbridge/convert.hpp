#pragma once

#include <cstdint>

#include <quenda/avbridge/channel_layout.hpp>
#include <quenda/avbridge/format.hpp>
#include <quenda/avbridge/frame.hpp>
#include <quenda/base/error.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::sample_avbridge {

// BGRA, RGBA, NV12 to FFmpeg's pixel formats of the same names.
avbridge::PixelFormat to_pixel_format(sample::VideoSampleFormat format);

// A new frame over the sample's planes (up to eight), no pixel copied. The frame holds the
// sample (and its data view) for as long as FFmpeg holds the frame's data, read-only; it
// carries no timestamp or time base.
avbridge::VideoFrame video_sample_to_av_frame(const sample::VideoSampleRef& sample);

// A new packed 32-bit float frame over the sample's interleaved values, no value copied,
// holding the sample like video_sample_to_av_frame; no timestamp.
avbridge::AudioFrame audio_sample_to_av_frame(const sample::AudioSampleRef& sample);

// Mono, Stereo or Other(n) from the channel count; fewer than one channel fails with
// "Unsupported channel layout: " and the count.
base::Result<sample::ChannelLayout> channel_layout_from_av(const avbridge::ChannelLayout& layout);

// Succeeds only for packed 32-bit float; anything else fails with "Unsupported format".
base::Status check_av_sample_format(avbridge::SampleFormat format);

// FFmpeg's default layout for the channel count.
avbridge::ChannelLayout default_channel_layout(std::uint32_t channels);

}  // namespace quenda::sample_avbridge

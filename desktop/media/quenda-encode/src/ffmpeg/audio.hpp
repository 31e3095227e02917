#pragma once

#include <cstdint>

#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/filter.hpp>
#include <quenda/avbridge/format_context.hpp>
#include <quenda/avbridge/rational.hpp>
#include <quenda/avbridge/resampler.hpp>
#include <quenda/base/error.hpp>
#include <quenda/encode/encoder.hpp>
#include <quenda/sample/audio.hpp>

#include "../shared/audio_padder.hpp"

namespace quenda::encode::ffmpeg {

struct AudioStreamParams {
    // The encoder's start time, in its own timescale.
    std::int64_t start_time_value = 0;
    std::int32_t start_timescale = 0;
    avbridge::Rational input_time_base;
    std::uint64_t stream_index = 0;
    std::uint32_t input_sample_rate = 0;
    std::uint32_t output_sample_rate = 0;
    avbridge::SampleFormat input_sample_format = avbridge::SampleFormat::packed(avbridge::SampleType::F32);
    std::uint8_t quality_level = 2;
    std::uint32_t input_channels = 1;
    std::uint32_t output_channels = 1;
    AudioCodec codec = AudioCodec::Aac;
    bool global_header = false;
};

// The AAC or 32-bit float PCM stream of an output file.
class AudioStreamEncoder {
public:
    static base::Result<AudioStreamEncoder> create(avbridge::OutputContext& output, AudioStreamParams params);

    // Takes the stream's time base as the container settled it in the header.
    base::Status read_stream_time_base(const avbridge::OutputContext& output);
    base::Status encode(avbridge::OutputContext& output, const sample::AudioSampleRef& given);
    // Drains the filter graph and the codec.
    base::Status flush(avbridge::OutputContext& output);

    [[nodiscard]] const avbridge::CodecContext& codec() const { return codec_; }
    [[nodiscard]] avbridge::Rational packet_time_base() const { return packet_time_base_; }

private:
    AudioStreamEncoder(AudioStreamParams params, avbridge::Resampler resampler, avbridge::filter::Graph graph,
                       avbridge::CodecContext codec, std::int64_t start_value);

    base::Status encode_one(avbridge::OutputContext& output, const sample::AudioSampleRef& given);
    base::Status process_filter_frames(avbridge::OutputContext& output);
    base::Status drain_packets(avbridge::OutputContext& output);
    avbridge::filter::FilterContext filter(const char* name, const char* missing) const;

    shared::AudioPadder padder_;
    AudioStreamParams params_;
    avbridge::Resampler resampler_;
    avbridge::filter::Graph graph_;
    avbridge::CodecContext codec_;
    avbridge::Rational packet_time_base_{1, 1};
    std::int64_t last_pts_ = -1;
    // Where the last block sent ends (input time base): the earliest time of the next.
    std::int64_t next_pts_ = 0;
    // The start time in the input time base.
    std::int64_t start_value_ = 0;
};

}  // namespace quenda::encode::ffmpeg

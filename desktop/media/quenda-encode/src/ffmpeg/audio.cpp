#include "audio.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/packet.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/sample_avbridge/convert.hpp>

#include "stream_packet.hpp"

namespace quenda::encode::ffmpeg {
namespace {

constexpr const char* kAudioTarget = "quenda_encode::ffmpeg::audio";


avbridge::SampleFormat codec_sample_format(AudioCodec codec) {
    return codec == AudioCodec::Aac ? avbridge::SampleFormat::planar(avbridge::SampleType::F32)
                                    : avbridge::SampleFormat::packed(avbridge::SampleType::F32);
}

avbridge::CodecId codec_id(AudioCodec codec) {
    return codec == AudioCodec::Aac ? avbridge::CodecId::aac() : avbridge::CodecId::pcm_f32le();
}

avbridge::Result<avbridge::filter::Graph> build_graph(const AudioStreamParams& params,
                                                      const avbridge::Resampler& resampler,
                                                      const avbridge::CodecContext& codec) {
    avbridge::filter::Graph graph;
    const auto abuffer = avbridge::filter::find("abuffer");
    if (!abuffer) base::fatal("Could not find abuffer filter");
    const auto layout_text = resampler.output_layout().describe();
    if (!layout_text) return avbridge::fail(layout_text.error());
    const std::string args = "time_base=" + std::to_string(params.input_time_base.num) + "/" +
                             std::to_string(params.input_time_base.den) +
                             ":sample_rate=" + std::to_string(resampler.output_rate()) +
                             ":sample_fmt=" + resampler.output_format().ffmpeg_name() + ":channel_layout=" + *layout_text;
    if (auto in = graph.add(*abuffer, "in", args); !in) return avbridge::fail(in.error());

    const auto abuffersink = avbridge::filter::find("abuffersink");
    if (!abuffersink) base::fatal("Could not find abuffersink filter");
    auto out = graph.add(*abuffersink, "out", "");
    if (!out) return avbridge::fail(out.error());
    out->set_sample_format(codec.sample_format());
    out->set_channel_layout(codec.channel_layout());
    out->set_sample_rate(codec.sample_rate());

    auto parser = graph.output("in", 0);
    if (!parser) return avbridge::fail(parser.error());
    if (auto st = parser->input("out", 0); !st) return avbridge::fail(st.error());
    if (auto st = std::move(*parser).parse("anull"); !st) return avbridge::fail(st.error());
    if (auto st = graph.validate(); !st) return avbridge::fail(st.error());

    const auto c = codec.codec();
    if (c && !c->has_variable_frame_size()) out->set_frame_size(static_cast<std::uint32_t>(codec.frame_size()));
    return graph;
}

}  // namespace

AudioStreamEncoder::AudioStreamEncoder(AudioStreamParams params, avbridge::Resampler resampler,
                                       avbridge::filter::Graph graph, avbridge::CodecContext codec,
                                       std::int64_t start_value)
    : params_(params),
      resampler_(std::move(resampler)),
      graph_(std::move(graph)),
      codec_(std::move(codec)),
      start_value_(start_value) {}

base::Result<AudioStreamEncoder> AudioStreamEncoder::create(avbridge::OutputContext& output, AudioStreamParams params) {
    const auto codec = avbridge::find_encoder(codec_id(params.codec));
    if (!codec) return base::fail("Could not find codec for format " + std::string(debug_name(params.codec)));
    if (!avbridge::codec_is_encoder(*codec)) return base::fail(avbridge::Error(avbridge::ErrorKind::EncoderNotFound).to_error());

    auto context = avbridge::CodecContext::new_with_codec(*codec).into_audio_encoder();
    if (!context) return base::fail(context.error().to_error());
    context->set_sample_rate(params.input_sample_rate);
    context->set_sample_format(codec_sample_format(params.codec));
    context->set_channel_layout(avbridge::ChannelLayout::default_for_channels(params.input_channels));
    context->set_time_base(params.input_time_base);
    if (params.global_header) context->set_global_header(true);
    context->set_bit_rate(audio_bit_rate(params.quality_level));
    auto opened = std::move(*context).open();
    if (!opened) return base::fail(opened.error().to_error());

    auto resampler = avbridge::Resampler::create(
        params.input_sample_format, avbridge::ChannelLayout::default_for_channels(params.input_channels),
        params.input_sample_rate, opened->sample_format(),
        avbridge::ChannelLayout::default_for_channels(params.output_channels), params.output_sample_rate);
    if (!resampler) return base::fail(resampler.error().to_error());

    auto graph = build_graph(params, *resampler, *opened);
    if (!graph) return base::fail(graph.error().to_error());

    auto stream = output.add_stream();
    if (!stream) return base::fail(stream.error().to_error());
    stream->set_parameters(avbridge::CodecParameters::from_context(*opened));
    stream->set_time_base({1, static_cast<std::int32_t>(params.output_sample_rate)});

    // Audio times count from the encoder's start time. It may come from a video sample of
    // another timescale, so it is brought into this stream's before it is subtracted.
    std::int64_t start = params.start_time_value;
    if (params.start_timescale != 0 && params.input_time_base.num != 0 &&
        avbridge::Rational{1, params.start_timescale} != params.input_time_base)
        start = avbridge::rescale(start, {1, params.start_timescale}, params.input_time_base, avbridge::Rounding::NearInf);

    return AudioStreamEncoder(params, std::move(*resampler), std::move(*graph), std::move(*opened), start);
}

base::Status AudioStreamEncoder::read_stream_time_base(const avbridge::OutputContext& output) {
    const int index = static_cast<int>(params_.stream_index);
    const auto stream = output.stream(index);
    if (!stream) return base::fail("Could not get stream with index " + std::to_string(params_.stream_index));
    const auto tb = stream->time_base();
    if (tb.num == 0) return base::fail("Could not get time base from stream with index " + std::to_string(params_.stream_index));
    packet_time_base_ = tb;
    return {};
}

base::Status AudioStreamEncoder::encode(avbridge::OutputContext& output, const sample::AudioSampleRef& s) {
    for (const auto& part : padder_.process(s))
        if (auto st = encode_one(output, part); !st) return st;
    return {};
}

avbridge::filter::FilterContext AudioStreamEncoder::filter(const char* name, const char* missing) const {
    auto f = graph_.get(name);
    if (!f) base::fatal(missing);
    return *f;
}

base::Status AudioStreamEncoder::encode_one(avbridge::OutputContext& output, const sample::AudioSampleRef& given) {
    // Sound before the stream's start (the first picture, when there is one) is cut away.
    sample::AudioSampleRef s = given;
    if (s->time().value < start_value_) {
        auto kept = sample::audio_sample_from(s, start_value_);
        if (!kept) return {};
        s = std::move(*kept);
    }
    // The values are read in the stream's own layout and rate, whatever the sample states.
    const std::size_t value_count = s->data()->samples().size();
    const int n = static_cast<int>(std::min<std::size_t>(value_count / params_.input_channels, INT32_MAX));
    // Nothing to encode; a frame of no samples would only confuse the filters.
    if (n == 0) return {};
    avbridge::AudioFrame input = sample_avbridge::audio_sample_to_av_frame(s);
    input.set_samples(n);
    input.set_format(resampler_.input_format());
    input.set_channel_layout(resampler_.input_layout());
    input.set_rate(resampler_.input_rate());

    const std::uint32_t in_rate = resampler_.input_rate();
    const std::uint32_t out_rate = resampler_.output_rate();
    const std::int64_t capacity =
        out_rate >= in_rate ? static_cast<std::int64_t>(static_cast<double>(out_rate) / in_rate * n) + 10 : n;
    avbridge::AudioFrame converted(resampler_.output_format(), static_cast<int>(capacity), resampler_.output_layout(),
                                   out_rate);
    if (auto st = converted.allocate(0); !st) return base::fail("unable to resample audio", st.error().to_error());
    if (auto r = resampler_.run(input, converted); !r) return base::fail("unable to resample audio", r.error().to_error());

    // A block never overlaps the one before: the filter cuts the sound into the codec's
    // frames by these times, and overlapping frames give packets the container refuses. One
    // whose time does not increase goes after the end of the one before; one that begins a
    // few samples early (capture jitter) is moved there without a word.
    std::int64_t p = s->time().value - start_value_;
    if (p < next_pts_) {
        if (p <= last_pts_) QLOG_WARN(kAudioTarget, "PTS is not monotonic, fixing it {} -> {}", p, next_pts_);
        p = next_pts_;
    }
    last_pts_ = p;
    next_pts_ = p + avbridge::rescale(n, {1, static_cast<std::int32_t>(in_rate)}, params_.input_time_base,
                                      avbridge::Rounding::NearInf);
    converted.set_pts(p);
    converted.set_time_base(params_.input_time_base);

    auto in = filter("in", "Could not get filter input");
    if (auto st = in.add_frame(converted); !st)
        return base::fail("unable to send audio frame to filter", st.error().to_error());
    if (auto st = process_filter_frames(output); !st) return base::fail("unable to process filter frames", st.error());
    return {};
}

base::Status AudioStreamEncoder::process_filter_frames(avbridge::OutputContext& output) {
    auto out = filter("out", "Could not get filter output");
    avbridge::AudioFrame frame;
    while (out.get_frame(frame)) {
        if (frame.pts() == avbridge::kNoPts) base::fatal("Could not get frame pts");
        frame.set_time_base(params_.input_time_base);
        if (auto st = codec_.send_frame(frame); !st) return base::fail(st.error().to_error());
        frame.unref();
        if (auto st = drain_packets(output); !st) return st;
    }
    return {};
}

base::Status AudioStreamEncoder::drain_packets(avbridge::OutputContext& output) {
    avbridge::Packet packet;
    while (codec_.receive_packet(packet)) {
        packet.set_stream_index(static_cast<int>(params_.stream_index));
        if (auto st = write_stream_packet(output, packet, params_.input_time_base, packet_time_base_); !st) return st;
    }
    return {};
}

base::Status AudioStreamEncoder::flush(avbridge::OutputContext& output) {
    auto in = filter("in", "Could not get filter input");
    if (auto st = in.flush(); !st) return base::fail(st.error().to_error());
    if (auto st = process_filter_frames(output); !st) return st;
    if (auto st = codec_.send_eof_frame(); !st) return base::fail(st.error().to_error());
    return drain_packets(output);
}

}  // namespace quenda::encode::ffmpeg

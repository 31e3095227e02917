/*
 * Pulls audio from a source on demand and hands it out as interleaved floats at one fixed rate and
 * channel count. read() empties the leftover of an earlier block first, then takes blocks from a
 * filter graph, and asks the source for a sample when both run dry. feed() resamples that sample
 * and queues the result in the graph, and next_block() takes it out again in blocks of a set size.
 * The converter is built from the first sample, because the input rate and channels are not known
 * earlier. Counters of held frames tell the source how far ahead its next audio will play.
 */
#include <quenda/audio_sink/output_resampler.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <quenda/avbridge/filter.hpp>
#include <quenda/avbridge/resampler.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/sample_avbridge/convert.hpp>

namespace quenda::audio_sink {

namespace av = quenda::avbridge;

// Holds what must survive between samples: the resampler with its filter delay, and the graph with
// its queued audio. The two rates are kept because feed() sizes its output frame from them.
struct OutputResampler::Converter {
    av::Resampler resampler;
    std::uint32_t in_rate = 0;
    std::uint32_t in_channels = 0;
    std::uint32_t out_rate = 0;
    std::uint32_t out_channels = 0;
    av::filter::Graph graph;
    // Output frames held back: inside the resampler (its delay after the last run) and inside
    // the graph (fed but not yet handed out as a block).
    std::uint64_t resampler_frames = 0;
    // feed() adds to this once the graph has accepted a frame, and next_block() subtracts each
    // block it takes out.
    std::uint64_t graph_frames = 0;
};

namespace {

// Used on both sides of the resampler and in the graph, so the graph never has to convert and a
// block can be read as one interleaved run of floats.
constexpr av::SampleFormat kFloat = av::SampleFormat::packed(av::SampleType::F32);

// The message names the step that failed; the library's own error is kept as its cause.
base::Error av_error(const char* message, const av::Error& cause) { return base::Error(message, cause.to_error()); }

// Mono plays on the first two channels, stereo left to the first and right to the second;
// an input of more channels keeps its channel i on output i for i below both counts. The
// weight of input i in output o sits at i + stride × o.
av::ResamplerMatrix channel_matrix(std::uint32_t in_channels, std::uint32_t out_channels) {
    // Mono input still gets a stride of 2, so its weight for output 1 sits at index 2. For 6
    // inputs and 8 outputs the stride is 6 and the matrix has 48 entries.
    const int stride = in_channels > 2 ? static_cast<int>(in_channels) : 2;
    av::ResamplerMatrix matrix{std::vector<double>(static_cast<std::size_t>(stride) * out_channels, 0.0), stride};
    matrix.coefficients[0] = 1.0;
    if (in_channels == 1) {
        // 0 + 2 × 1: the single input also goes to output 1.
        matrix.coefficients[2] = 1.0;
    } else if (in_channels == 2) {
        // 1 + 2 × 1: input 1 goes to output 1, and index 2 stays zero so that left does not leak
        // into right.
        matrix.coefficients[3] = 1.0;
    } else {
        // Starts at 1 because the weight of input 0 is already set. With 6 inputs the ones fall on
        // indexes 0, 7, 14 and so on; inputs beyond the output count get no weight and are
        // dropped.
        for (std::uint32_t i = 1; i < std::min(in_channels, out_channels); ++i) {
            matrix.coefficients[i + static_cast<std::size_t>(stride) * i] = 1.0;
        }
    }
    return matrix;
}

// One decimal is enough here, since channel_matrix() sets weights of 0.0 and 1.0 only.
std::string matrix_text(const std::vector<double>& values) {
    std::string text;
    for (const double v : values) text += fmt::format("{}{:.1f}", text.empty() ? "" : ", ", v);
    return text;
}

// Builds the resampler, then a graph of source, pass-through and sink. The graph leaves the audio
// as it is; it is there to cut resampler output of varying length into blocks of kBlockFrames. Any
// step that fails drops what was built so far and returns the error.
base::Result<std::unique_ptr<OutputResampler::Converter>> configure(const sample::NativeAudioSample& sample,
                                                                     std::uint32_t out_rate,
                                                                     std::uint32_t out_channels) {
    const std::uint32_t in_rate = sample.sample_rate();
    sample.prepare();
    const std::uint32_t in_channels = sample.channel_layout().channels();
    const auto in_layout = sample_avbridge::default_channel_layout(in_channels);
    const auto out_layout = sample_avbridge::default_channel_layout(out_channels);
    std::optional<av::ResamplerMatrix> matrix;
    // With one or two output channels the matrix stays empty and the resampler mixes by its own
    // rules. From three on, the explicit matrix keeps mono and stereo on the first two channels.
    if (out_layout.channels() >= 3) {
        matrix = channel_matrix(in_channels, out_channels);
        QLOG_INFO(kResamplerTarget,
                  "Large channel layout detected ({} channels), using custom resampler matrix: [{}] (stride: {})",
                  out_channels, matrix_text(matrix->coefficients), matrix->stride);
    }
    auto resampler = av::Resampler::create_with_matrix(kFloat, in_layout, in_rate, kFloat, out_layout, out_rate, matrix);
    if (!resampler) return base::fail(resampler.error().to_error());
    av::filter::Graph graph;
    const auto description = out_layout.describe();
    if (!description) return base::fail(description.error().to_error());
    // Describes the frames as they leave the resampler, so everything is in output terms. A time
    // base of 1/rate makes one tick equal one frame.
    const std::string args = fmt::format("time_base=1/{}:sample_rate={}:sample_fmt={}:channel_layout={}", out_rate,
                                         out_rate, kFloat.ffmpeg_name(), *description);
    const auto abuffer = av::filter::find("abuffer");
    if (!abuffer) return base::fail("Failed to find filter 'abuffer'");
    if (auto in = graph.add(*abuffer, "in", args); !in) return base::fail(in.error().to_error());
    const auto abuffersink = av::filter::find("abuffersink");
    if (!abuffersink) return base::fail("Failed to find filter 'abuffersink");
    if (auto out = graph.add(*abuffersink, "out", ""); !out) return base::fail(out.error().to_error());
    auto out = graph.get("out");
    if (!out) return base::fail("Failed to get output filter 'abuffersink'");
    // The sink accepts exactly the format the source declares. These limits have to be set before
    // validate(), which settles the formats along the graph.
    out->set_sample_format(kFloat);
    out->set_channel_layout(out_layout);
    out->set_sample_rate(out_rate);
    // Named from the outside of the parsed text: the output of "in" feeds the start of the chain,
    // and the end of the chain feeds the input of "out". "anull" passes audio through unchanged.
    auto parser = graph.output("in", 0);
    if (!parser) return base::fail(parser.error().to_error());
    if (auto st = parser->input("out", 0); !st) return base::fail(st.error().to_error());
    if (auto st = std::move(*parser).parse("anull"); !st) return base::fail(st.error().to_error());
    if (auto st = graph.validate(); !st) return base::fail(st.error().to_error());
    auto sized = graph.get("out");
    if (!sized) return base::fail("Failed to get output filter");
    // Comes after validate() because the block size applies to the sink's link, which is set up by
    // then. Without it the sink would return frames in whatever length they were fed.
    sized->set_frame_size(kBlockFrames);
    return std::make_unique<OutputResampler::Converter>(OutputResampler::Converter{
        std::move(*resampler), in_rate, in_channels, out_rate, out_channels, std::move(graph), 0, 0});
}

// The next block of the graph; none when it holds no whole block.
base::Result<std::optional<std::vector<float>>> next_block(OutputResampler::Converter& converter) {
    av::AudioFrame frame;
    auto out = converter.graph.get("out");
    if (!out) return base::fail("Failed to get output filter 'abuffersink");
    // Again means the graph needs more input before it can fill a block. That is the normal end of
    // a drain, so it is reported as no block and not as an error.
    if (auto got = out->get_frame(frame); !got) {
        if (got.error().kind() == av::ErrorKind::Again || got.error().kind() == av::ErrorKind::Eof) return std::nullopt;
        return base::fail(av_error("unable to read audio frame from filter", got.error()));
    }
    const auto values = frame.packed_f32();
    // Copied out because the frame is local, while the block may have to wait in pending_ for a
    // later read.
    std::vector<float> block(values.begin(), values.end());
    const auto frames = static_cast<std::uint64_t>(std::max(frame.samples(), 0));
    // The counter is unsigned, so the subtraction is capped at its value; an uneven count ends at
    // 0 instead of wrapping to a huge lead time.
    converter.graph_frames -= std::min(converter.graph_frames, frames);
    if (auto layout = sample_avbridge::channel_layout_from_av(frame.channel_layout()); !layout) {
        return std::unexpected(std::move(layout.error()));
    }
    if (auto format = sample_avbridge::check_av_sample_format(frame.format()); !format) {
        return std::unexpected(std::move(format.error()));
    }
    return block;
}

// Resamples one sample and queues the result in the graph without taking anything out. read() has
// drained the whole blocks before it calls this, so the graph holds less than a block at that
// point.
base::Status feed(OutputResampler::Converter& converter, const sample::AudioSampleRef& sample) {
    const auto input = sample_avbridge::audio_sample_to_av_frame(sample);
    const auto capacity = OutputResampler::output_capacity(converter.in_rate, converter.out_rate,
                                                           static_cast<std::uint64_t>(input.samples()));
    // The frame takes its length as an int, so a larger capacity is capped before the cast.
    av::AudioFrame output(kFloat, static_cast<int>(std::min<std::uint64_t>(capacity, std::numeric_limits<int>::max())),
                          converter.resampler.output_layout(), converter.out_rate);
    if (auto allocated = output.allocate(); !allocated) return base::fail(av_error("unable to resample audio", allocated.error()));
    auto run = converter.resampler.run(input, output);
    if (!run) return base::fail(av_error("unable to resample audio", run.error()));
    // Assigned, not added: the resampler reports its whole delay after each run, and a run that
    // reports none leaves nothing held.
    converter.resampler_frames = *run ? static_cast<std::uint64_t>(std::max<std::int64_t>((*run)->output, 0)) : 0;
    // Counted before the graph takes the frame's data over.
    const auto converted = static_cast<std::uint64_t>(std::max(output.samples(), 0));
    auto in = converter.graph.get("in");
    if (!in) return base::fail("Failed to get input filter 'abuffer'");
    if (auto added = in->add_frame(output); !added) {
        return base::fail(av_error("unable to send audio frame to filter", added.error()));
    }
    // Counted only after the graph has taken the frame, so a failed send does not inflate the lead
    // time.
    converter.graph_frames += converted;
    return {};
}

}  // namespace

OutputResampler::OutputResampler(std::uint32_t target_sample_rate, std::uint16_t target_channels,
                                 PlaybackAudioSourceRef source)
    : target_sample_rate_(target_sample_rate), target_channels_(target_channels), source_(std::move(source)) {}
// The destructor and the moves are defined here because Converter is complete only in this file,
// and destroying the owned converter needs the full type.
OutputResampler::~OutputResampler() = default;
OutputResampler::OutputResampler(OutputResampler&&) noexcept = default;
OutputResampler& OutputResampler::operator=(OutputResampler&&) noexcept = default;

// Turns true during the first read that gets a sample from the source.
bool OutputResampler::configured() const { return converter_ != nullptr; }

// Upper size for one resampled frame. For 1024 samples from 44100 to 48000 the product is about
// 1114.6, and with the 10 spare frames the result is 1124. Going down from 48000 to 44100 it stays
// at 1024, since the output is shorter than the input.
std::uint64_t OutputResampler::output_capacity(std::uint32_t in_rate, std::uint32_t out_rate, std::uint64_t samples) {
    const double ratio = static_cast<double>(out_rate) / static_cast<double>(in_rate);
    if (ratio < 1.0) return samples;
    const double capacity = ratio * static_cast<double>(samples) + 10.0;
    // The limit rounds to 2^64 as a double. Converting a double that large to a 64-bit integer is
    // undefined, so it is caught before the cast.
    if (capacity >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(capacity);
}

// Fills the destination and returns the number of floats written, not frames. A result below the
// full size means the source had nothing more for now; a later call goes on from there. An empty
// destination returns 0 without asking the source.
base::Result<std::size_t> OutputResampler::read(std::span<float> destination) {
    const std::size_t n = destination.size();
    std::size_t written = 0;
    for (;;) {
        if (written == n) return n;
        if (converter_) {
            for (;;) {
                // Taking the leftover also clears it, so the same samples cannot be played twice.
                // It goes before any new block to keep the audio in order.
                std::optional<std::vector<float>> block = std::exchange(pending_, std::nullopt);
                std::size_t offset = std::exchange(pending_offset_, 0);
                if (!block) {
                    auto next = next_block(*converter_);
                    if (!next) return std::unexpected(std::move(next.error()));
                    // No whole block left: leave the drain loop and fetch another sample.
                    if (!*next) break;
                    block = std::move(*next);
                    offset = 0;
                }
                const std::size_t count = std::min(block->size() - offset, n - written);
                std::copy_n(block->begin() + static_cast<std::ptrdiff_t>(offset), count,
                            destination.begin() + static_cast<std::ptrdiff_t>(written));
                written += count;
                if (written > n) base::fatal("Buffer wrote more samples than the buffer can hold");
                if (written == n) {
                    // Keeps the unread tail for the next call. If a block of 1024 floats meets
                    // room for 724, the offset becomes 724 and 300 floats wait; a block that fits
                    // exactly leaves nothing pending.
                    if (offset + count < block->size()) {
                        pending_ = std::move(block);
                        pending_offset_ = offset + count;
                    }
                    break;
                }
            }
        }
        if (written == n) return n;
        // What goes out before the next sample: this call's output so far, then what the
        // resampler and the graph still hold.
        std::uint64_t ahead_frames = written / std::max<std::size_t>(target_channels_, 1);
        if (converter_) ahead_frames += converter_->resampler_frames + converter_->graph_frames;
        const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(static_cast<double>(ahead_frames) / target_sample_rate_));
        auto next = source_->read(ahead);
        if (!next) return std::unexpected(std::move(next.error()));
        // The source has nothing now, so the call ends short. Audio still inside the resampler and
        // the graph stays there until later samples push it out.
        if (!*next) return written;
        const auto& sample = **next;
        if (!converter_) {
            auto made = configure(*sample, target_sample_rate_, target_channels_);
            if (!made) return std::unexpected(std::move(made.error()));
            converter_ = std::move(*made);
        }
        if (auto fed = feed(*converter_, sample); !fed) return std::unexpected(std::move(fed.error()));
    }
}

}  // namespace quenda::audio_sink

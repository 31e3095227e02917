/*
 * Changes the tempo of audio on its way from a source to its reader. At a speed close to 1 samples
 * pass straight through; otherwise they are fed into an FFmpeg filter graph and read back as float
 * samples. The graph is built on the first read that needs it, from that sample's rate and channel
 * count, and dropped when the speed changes, so the next read builds another. One lock guards
 * speed, graph and source.
 */
#include <quenda/playback/tempo_filter.hpp>

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <quenda/avbridge/filter.hpp>
#include <quenda/avbridge/rational.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/sample_avbridge/convert.hpp>
#include <quenda/time/time.hpp>

namespace quenda::playback {

namespace av = quenda::avbridge;

struct TempoGraph {
    av::filter::Graph graph;
};

namespace {

constexpr av::SampleFormat kFloat = av::SampleFormat::packed(av::SampleType::F32);

base::Error av_error(const char* message, const av::Error& cause) { return base::Error(message, cause.to_error()); }

bool near_one(float speed) { return std::fabs(speed - 1.0F) < kSpeedEpsilon; }

// Builds the chain "in", then the filters of the description, then "out". Those two names are the
// contract with send_sample() and TempoFilter::read(), which look the endpoints up again on each
// use. The time base of 1/rate makes one pts unit one sample: at 48000 Hz, pts 48000 is one
// second.
base::Result<std::unique_ptr<TempoGraph>> build_graph(std::uint32_t rate, std::uint32_t channels,
                                                      const std::string& description) {
    auto made = std::make_unique<TempoGraph>();
    av::filter::Graph& graph = made->graph;
    const auto layout = sample_avbridge::default_channel_layout(channels);
    const auto layout_text = layout.describe();
    if (!layout_text) return base::fail(layout_text.error().to_error());
    const std::string args = fmt::format("time_base=1/{}:sample_rate={}:sample_fmt={}:channel_layout={}", rate, rate,
                                         kFloat.ffmpeg_name(), *layout_text);
    const auto abuffer = av::filter::find("abuffer");
    if (!abuffer) return base::fail("Failed to find filter 'abuffer'");
    if (auto in = graph.add(*abuffer, "in", args); !in) return base::fail(in.error().to_error());
    const auto abuffersink = av::filter::find("abuffersink");
    if (!abuffersink) return base::fail("Failed to find filter 'abuffersink'");
    if (auto out = graph.add(*abuffersink, "out", ""); !out) return base::fail(out.error().to_error());
    auto out = graph.get("out");
    if (!out) return base::fail("Failed to get output filter 'abuffersink'");
    // Refusals of these restrictions surface when the graph is configured.
    out->set_sample_format(kFloat);
    out->set_channel_layout(layout);
    out->set_sample_rate(rate);
    // The parser starts from pad 0 of "in" and ends at pad 0 of "out", so the description needs no
    // endpoint labels of its own. parse() consumes the parser, hence the move.
    auto parser = graph.output("in", 0);
    if (!parser) return base::fail(parser.error().to_error());
    if (auto st = parser->input("out", 0); !st) return base::fail(st.error().to_error());
    if (auto st = std::move(*parser).parse(description); !st) return base::fail(st.error().to_error());
    if (auto st = graph.validate(); !st) return base::fail(st.error().to_error());
    return made;
}

// Feeds one sample into the graph, restating its time in units of 1/graph_sample_rate. The graph
// must already exist and graph_sample_rate must be set.
base::Status send_sample(TempoState& state, const sample::AudioSampleRef& sample) {
    auto frame = sample_avbridge::audio_sample_to_av_frame(sample);
    const time::Time t = sample->time();
    if (t.timescale == 0) base::fatal("Audio sample with a timescale of 0");
    // Multiplying first keeps the precision, and 128 bits keep the product from overflowing. The
    // division truncates: value 1001 at timescale 30000 and 48000 Hz gives 1601.6, stored as 1601.
    const time::Int128 pts = static_cast<time::Int128>(t.value) * state.graph_sample_rate / t.timescale;
    frame.set_pts(static_cast<std::int64_t>(pts));
    frame.set_time_base(av::Rational{1, static_cast<int>(state.graph_sample_rate)});
    auto in = state.graph->graph.get("in");
    if (!in) return base::fail("Failed to get input filter 'abuffer'");
    if (auto added = in->add_frame(frame); !added) {
        return base::fail(av_error("unable to send audio frame to filter", added.error()));
    }
    return {};
}

}  // namespace

TempoState::TempoState(audio_sink::PlaybackAudioSourceRef s) : source(std::move(s)) {}
// Defaulted here, where TempoGraph is complete, because deleting it through unique_ptr needs the
// full type.
TempoState::~TempoState() = default;
TempoState::TempoState(TempoState&&) noexcept = default;
TempoState& TempoState::operator=(TempoState&&) noexcept = default;

// Snaps values near 1 to exactly 1, then compares with the speed in force. A change within the
// epsilon leaves both speed and graph alone; a larger one discards the graph along with any audio
// still inside it.
void TempoState::set_speed(float value) {
    if (near_one(value)) value = 1.0F;
    if (std::fabs(value - speed) > kSpeedEpsilon) {
        speed = value;
        graph.reset();
    }
}

std::string TempoState::description() const { return fmt::format("atempo={}", speed); }

base::Result<std::optional<sample::AudioSampleRef>> TempoFilter::read(std::chrono::nanoseconds ahead) {
    auto guard = state_.blocking_lock();
    TempoState& s = *guard;
    // `ahead` goes to the source as it is: what the time-stretch itself holds back is not counted.
    if (near_one(s.speed)) return s.source->read(ahead);
    if (!s.graph) {
        auto first = s.source->read(ahead);
        if (!first) return std::unexpected(std::move(first.error()));
        // Nothing is built yet, so the next read tries again from here.
        if (!*first) return std::nullopt;
        const sample::AudioSampleRef& sample = **first;
        sample->prepare();
        const std::uint32_t rate = sample->sample_rate();
        const std::uint32_t channels = sample->channel_layout().channels();
        auto built = build_graph(rate, channels, s.description());
        if (!built) return std::unexpected(std::move(built.error()));
        s.graph = std::move(*built);
        s.graph_sample_rate = rate;
        s.graph_channels = channels;
        // This sample was already taken from the source to learn the format; unless it is sent,
        // its audio would be lost.
        if (auto sent = send_sample(s, sample); !sent) return std::unexpected(std::move(sent.error()));
    }
    // Output is asked for before input: the source is read only when the graph reports Again, one
    // sample per round, until a frame comes out. If the source has nothing, the graph keeps what
    // it was fed for a later read.
    for (;;) {
        av::AudioFrame frame;
        auto out = s.graph->graph.get("out");
        if (!out) return base::fail("Failed to get output filter 'abuffersink'");
        auto got = out->get_frame(frame);
        if (!got) {
            if (got.error().kind() == av::ErrorKind::Eof) return std::nullopt;
            if (got.error().kind() != av::ErrorKind::Again) {
                return base::fail(av_error("unable to read audio frame from filter", got.error()));
            }
            auto next = s.source->read(ahead);
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) return std::nullopt;
            if (auto sent = send_sample(s, **next); !sent) return std::unexpected(std::move(sent.error()));
            continue;
        }
        const auto values = frame.packed_f32();
        // samples() counts per channel, so 1024 stereo samples are 2048 interleaved floats. The
        // min below keeps the copy inside the frame's data.
        const std::size_t count = static_cast<std::size_t>(frame.samples()) * s.graph_channels;
        std::vector<float> data(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(count, values.size())));
        // Back from sample units to seconds: pts 24000 at 48000 Hz is 0.5 s. A frame without a pts
        // is stamped 0 s.
        const double seconds = frame.pts() == av::kNoPts ? 0.0
                                                         : static_cast<double>(frame.pts()) / s.graph_sample_rate;
        auto t = time::Time::from_seconds(seconds);
        if (!t) return std::unexpected(std::move(t.error()));
        return std::optional<sample::AudioSampleRef>(std::make_shared<sample::MemoryAudioSample>(
            std::move(data), sample::ChannelLayout::from_count(s.graph_channels), s.graph_sample_rate, *t));
    }
}

}  // namespace quenda::playback

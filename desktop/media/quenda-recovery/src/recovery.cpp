#include <quenda/recovery/recovery.hpp>

#include <string>
#include <system_error>

#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/format_context.hpp>
#include <quenda/avbridge/rational.hpp>
#include <quenda/base/utf8.hpp>

namespace quenda::recovery {
namespace {


enum class Branch { Video, Audio };

}  // namespace

base::Result<double> recover_file(RecoveryArgs args) {
    std::error_code ec;
    const auto status = std::filesystem::status(args.input_path, ec);
    if (ec || !std::filesystem::exists(status)) return base::fail("Input file does not exist");

    auto input = avbridge::open_input(args.input_path);
    if (!input) return base::fail(input.error().to_error());
    auto output = avbridge::open_output(args.output_path);
    if (!output) return base::fail(output.error().to_error());

    const std::string ext = args.input_path.extension().native();
    if (!base::is_valid_utf8(ext)) return base::fail("Unsupported file type");
    Branch branch;
    if (ext == ".mp4" || ext == ".mov") branch = Branch::Video;
    else if (ext == ".wav") branch = Branch::Audio;
    else return base::fail("Unsupported file type");

    if (const int n = input->stream_count(); n != 1)
        return base::fail("Expected a single stream, found " + std::to_string(n));
    const auto stream = input->best_stream(branch == Branch::Video ? avbridge::MediaType::Video : avbridge::MediaType::Audio);
    if (!stream) return base::fail(branch == Branch::Video ? "No video stream found" : "No audio stream found");

    const avbridge::Rational input_tb = stream->time_base();
    if (input_tb.num == 0) return base::fail("No timebase found for input stream");
    const int stream_index = stream->index();
    const std::int64_t raw_duration = stream->duration();
    const double stream_seconds =
        raw_duration == avbridge::kNoPts ? 0.0 : static_cast<double>(raw_duration) / input_tb.den;

    auto out_stream = output->add_stream();
    if (!out_stream) return base::fail(out_stream.error().to_error());
    out_stream->set_parameters(stream->parameters());
    out_stream->set_time_base(input_tb);

    if (auto st = output->write_header(); !st) return base::fail(st.error().to_error());

    avbridge::Rational output_tb = input_tb;
    if (branch == Branch::Video) {
        output_tb = output->stream(out_stream->index())->time_base();
        if (output_tb.num == 0) return base::fail("No timebase found for output stream");
    }

    const Clock clock = args.clock ? args.clock : Clock([] { return std::chrono::steady_clock::now(); });
    auto progress_clock = clock();
    std::uint32_t packets = 0;
    std::int64_t last_pts = 0;

    while (true) {
        auto next = input->read_packet();
        if (!next) return base::fail("Error reading packet: " + next.error().text());
        if (!*next) break;
        avbridge::Packet& packet = (*next)->packet;
        if (packet.stream_index() != stream_index) continue;
        // What the demuxer could not read whole ends the copy; what came before is kept.
        if (packet.is_corrupt()) break;
        if (packet.pts() == avbridge::kNoPts) return base::fail("No pts found");
        last_pts = packet.pts();

        const auto now = clock();
        if (std::chrono::duration<float>(now - progress_clock).count() > 0.5f) {
            // Without a known duration there is no fraction to give.
            if (args.progress && stream_seconds > 0) {
                const double fraction = (static_cast<double>(last_pts) / input_tb.den) / stream_seconds;
                (void)args.progress(static_cast<float>(fraction));
            }
            progress_clock = now;
        }

        // All of the packet's times, not only its presentation time, so that they stay
        // consistent if the muxer chose another time base.
        if (branch == Branch::Video && output_tb != input_tb) packet.rescale_ts(input_tb, output_tb);
        if (auto st = packet.write_interleaved(*output); !st) return base::fail(st.error().to_error());
        ++packets;
    }

    if (auto st = output->write_trailer(); !st) return base::fail(st.error().to_error());

    // Nothing copied (the recording ended before its first fragment was written): the copy
    // holds no picture or sound, so it is no repair, and a duration of 0 would call it one.
    if (packets == 0) return base::fail("No packets found");
    const double t = static_cast<double>(last_pts) / input_tb.den;
    return t + t / packets;
}

}  // namespace quenda::recovery

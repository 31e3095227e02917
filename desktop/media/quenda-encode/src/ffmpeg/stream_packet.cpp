/*
 * Takes an encoded packet through its last steps: rescaling, a check for data, the muxer, then
 * release.
 */
#include "stream_packet.hpp"

namespace quenda::encode::ffmpeg {

base::Status write_stream_packet(avbridge::OutputContext& output, avbridge::Packet& packet,
                                 avbridge::Rational codec_time_base, avbridge::Rational stream_time_base) {
    // Time 60 at 1/120 becomes 45000 at 1/90000.
    packet.rescale_ts(codec_time_base, stream_time_base);
    if (packet.size() == 0) return base::fail(avbridge::Error(avbridge::ErrorKind::InvalidData).to_error());
    if (auto st = packet.write_interleaved(output); !st) return base::fail(st.error().to_error());
    packet.unref();
    return {};
}

}  // namespace quenda::encode::ffmpeg

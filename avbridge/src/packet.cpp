/*
 * Wraps AVPacket, the unit of compressed data between demuxer, codec and muxer. For writing, fill
 * the packet, set its stream index, rescale its times to the output stream's time base, then call
 * write_interleaved.
 */
#include <quenda/avbridge/format_context.hpp>
#include <quenda/avbridge/packet.hpp>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <cstring>

#include <quenda/base/fatal.hpp>

namespace quenda::avbridge {

Packet::Packet() : packet_(av_packet_alloc()) {
    if (!packet_) base::fatal("out of memory");
}

Packet::~Packet() {
    if (packet_) av_packet_free(&packet_);
}

Packet& Packet::operator=(Packet&& other) noexcept {
    if (this != &other) {
        if (packet_) av_packet_free(&packet_);
        packet_ = std::exchange(other.packet_, nullptr);
    }
    return *this;
}

int Packet::stream_index() const { return packet_->stream_index; }
void Packet::set_stream_index(int index) { packet_->stream_index = index; }
std::int64_t Packet::pts() const { return packet_->pts; }
void Packet::set_pts(std::int64_t pts) { packet_->pts = pts; }
std::int64_t Packet::dts() const { return packet_->dts; }
void Packet::set_dts(std::int64_t dts) { packet_->dts = dts; }
std::int64_t Packet::duration() const { return packet_->duration; }
void Packet::set_duration(std::int64_t duration) { packet_->duration = duration; }
bool Packet::is_key() const { return (packet_->flags & AV_PKT_FLAG_KEY) != 0; }
void Packet::set_key(bool key) {
    if (key) packet_->flags |= AV_PKT_FLAG_KEY;
    else packet_->flags &= ~AV_PKT_FLAG_KEY;
}
bool Packet::is_corrupt() const { return (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0; }
int Packet::size() const { return packet_->size; }

std::span<const std::uint8_t> Packet::data() const {
    if (!packet_->data) return {};
    return {packet_->data, static_cast<std::size_t>(packet_->size)};
}

// The unref resets times, flags and stream index too, so set those after the data. It may also
// free the old bytes, so the span must not point into this packet.
void Packet::set_data(std::span<const std::uint8_t> bytes) {
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(bytes.size())) < 0) base::fatal("out of memory");
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(packet_->data, bytes.data(), bytes.size());
}

// Unset times stay unset. From 1/90000 to 1/1000, a pts of 3000 becomes 33.
void Packet::rescale_ts(Rational from, Rational to) {
    av_packet_rescale_ts(packet_, AVRational{from.num, from.den}, AVRational{to.num, to.den});
}

// FFmpeg takes over the packet's reference, so the packet is blank afterwards, even on an error.
// Packets of size 0 are refused before that and stay unchanged.
Status Packet::write_interleaved(OutputContext& output) {
    if (packet_->size == 0) return fail(ErrorKind::InvalidData);
    const int rc = av_interleaved_write_frame(output.raw(), packet_);
    if (rc == 0 || rc == 1) return {};
    return fail(Error::from_code(rc));
}

void Packet::unref() { av_packet_unref(packet_); }

}  // namespace quenda::avbridge

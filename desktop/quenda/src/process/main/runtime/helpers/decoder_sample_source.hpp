#pragma once

// The transcriber's sample reader over a decoder opened for 16 kHz mono audio: audio samples
// queue in a ring that grows as needed, video samples are dropped.

#include <quenda/decode/decoder.hpp>
#include <quenda/transcribe/transcriber.hpp>

#include <deque>
#include <filesystem>
#include <memory>

namespace quenda::process::main::runtime::helpers {

// The media's audio as the transcriber takes it: 16 kHz mono, always through the FFmpeg
// decoder (software decoding, whatever the container).
base::Result<std::unique_ptr<decode::Decoder>> open_transcription_decoder(std::filesystem::path media_path);

class DecoderSampleSource : public transcribe::SampleReader {
public:
    explicit DecoderSampleSource(std::unique_ptr<decode::Decoder> decoder) : decoder_(std::move(decoder)) {}

    // Fills the buffer; fewer values only at the end of the stream. A decoder error is
    // passed on at once.
    base::Result<std::size_t> read(std::span<float> buffer) override;

private:
    std::unique_ptr<decode::Decoder> decoder_;
    std::deque<float> ring_;
};

}  // namespace quenda::process::main::runtime::helpers

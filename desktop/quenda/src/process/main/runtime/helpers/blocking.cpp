/*
 * Runs one transcription from media file to segments on the calling thread: the decoder is opened
 * first, then the models are loaded, and the transcriber pulls its samples through
 * DecoderSampleSource.
 */
#include "process/main/runtime/helpers/blocking.hpp"

#include "process/main/runtime/helpers/decoder_sample_source.hpp"

namespace quenda::process::main::runtime::helpers {

base::Result<std::vector<transcribe::TranscribedSegment>> transcribe_media_blocking(
    std::filesystem::path media_path, TranscriberSettings settings, rt::broadcast::Sender<float> progress,
    std::shared_ptr<std::atomic<bool>> abort) {
    auto decoder = open_transcription_decoder(std::move(media_path));
    if (!decoder) return base::fail(std::move(decoder.error()).context("Failed to create decoder"));

    auto transcriber = transcribe::Transcriber::create(std::move(settings.whisper_model_path),
                                                       std::move(settings.silero_vad_model_path));
    if (!transcriber) return base::fail(std::move(transcriber.error()).context("Failed to create transcriber"));

    // Takes over the decoder and is only lent to the transcriber, so it has to live until
    // transcribe_reader returns.
    DecoderSampleSource source(std::move(*decoder));
    // The abort flag is read only through the last callback, so setting it during the two steps
    // above takes effect once transcription asks.
    auto segments = transcriber->transcribe_reader(
        source,
        // A value sent while nobody listens is dropped.
        [progress](float fraction) { (void)progress.send(fraction); },
        [abort] { return abort->load(); });
    if (!segments) return base::fail(std::move(segments.error()).context("Failed to process"));
    return std::move(*segments);
}

}  // namespace quenda::process::main::runtime::helpers

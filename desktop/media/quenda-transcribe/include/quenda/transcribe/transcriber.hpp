#pragma once

// Speech in a recording to timed words: the voice-activity detector finds the speech, only
// the speech (widened and merged) goes to the speech recogniser, and the recognised tokens'
// times are mapped back onto the media's own timeline and grouped into words.

#include <quenda/base/error.hpp>
#include <quenda/vad/silero.hpp>
#include <quenda/whisper/whisper.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::transcribe {

inline constexpr std::string_view kLogTarget = "quenda_transcribe::whisper";

// One word: its text without surrounding white space and its times in seconds on the
// media's timeline.
struct TranscribedToken {
    std::string text;
    double start = 0;
    double end = 0;

    friend bool operator==(const TranscribedToken&, const TranscribedToken&) = default;
};

// One segment of the recogniser's result that yielded text, with its words in order.
struct TranscribedSegment {
    std::string text;
    std::vector<TranscribedToken> tokens;

    friend bool operator==(const TranscribedSegment&, const TranscribedSegment&) = default;
};

// The fraction of the recognition run done, 0.0 to 1.0. An empty function drops reports.
using ProgressCallback = std::function<void(float fraction)>;
// True asks the run to stop. An empty function always answers false.
using AbortCallback = std::function<bool()>;

// The caller's source of 16 kHz mono samples: fills the front of the buffer and returns how
// many it wrote; fewer than the buffer holds means the input is exhausted.
class SampleReader {
public:
    virtual ~SampleReader() = default;
    virtual base::Result<std::size_t> read(std::span<float> buffer) = 0;
};

// What the pipeline needs of the voice-activity detector.
class SpeechDetector {
public:
    virtual ~SpeechDetector() = default;
    virtual base::Result<std::vector<vad::VadSegment>> detect(std::span<const float> samples) = 0;
};

// The parameters of one recognition run, with the run's own callbacks.
class RecognitionParams {
public:
    virtual ~RecognitionParams() = default;
    // The library reports whole percentages.
    virtual base::Status set_progress_callback(whisper::ProgressCallback callback) = 0;
    virtual base::Status set_abort_callback(whisper::AbortCallback callback) = 0;
};

// A token's start and end as the recogniser reports them, in centiseconds.
struct TokenTimes {
    std::int64_t t0 = 0;
    std::int64_t t1 = 0;
};

// What the pipeline needs of the speech recogniser: one decoding state, one run at a time;
// the result of the last run stays readable until the next.
class Recognizer {
public:
    virtual ~Recognizer() = default;
    // Greedy sampling (best of 1), token-level timestamps, spoken language detected.
    virtual std::unique_ptr<RecognitionParams> new_params() = 0;
    // Consumes the parameters (and with them the run's callbacks).
    virtual whisper::WhisperResult<void> run(std::unique_ptr<RecognitionParams> params,
                                             std::span<const float> samples) = 0;
    virtual int n_segments() = 0;
    virtual int n_tokens(int segment) = 0;
    virtual whisper::WhisperResult<std::string> segment_text(int segment) = 0;
    virtual whisper::WhisperResult<std::string> token_text(int segment, int token) = 0;
    virtual TokenTimes token_times(int segment, int token) = 0;
};

// The detector and recogniser over the real libraries.
std::unique_ptr<SpeechDetector> silero_detector(vad::SileroVad vad);
std::unique_ptr<Recognizer> whisper_recognizer(whisper::WhisperModel model, whisper::WhisperDecodingState state);

class Transcriber {
public:
    // Loads the speech-recognition model (whisper.cpp format) and the voice-activity model.
    static base::Result<Transcriber> create(std::filesystem::path whisper_model_path,
                                            std::filesystem::path silero_vad_model_path);

    Transcriber(std::unique_ptr<SpeechDetector> detector, std::unique_ptr<Recognizer> recognizer);
    Transcriber(Transcriber&&) noexcept = default;
    Transcriber& operator=(Transcriber&&) noexcept = default;

    // Transcribes 16 kHz mono samples. The abort question is asked once before anything else
    // ("Transcription aborted") and then by the recogniser during its run. Both callbacks
    // belong to this run only and are released when it returns.
    base::Result<std::vector<TranscribedSegment>> transcribe(std::span<const float> samples,
                                                             ProgressCallback progress_callback,
                                                             AbortCallback abort_callback);

    // Reads the whole input into memory in chunks of 30 s, then transcribes it.
    base::Result<std::vector<TranscribedSegment>> transcribe_reader(SampleReader& reader,
                                                                    ProgressCallback progress_callback,
                                                                    AbortCallback abort_callback);

private:
    std::unique_ptr<SpeechDetector> detector_;
    std::unique_ptr<Recognizer> recognizer_;
};

}  // namespace quenda::transcribe

/*
 * Puts the voice-activity detector and the speech recogniser behind the pipeline's abstract
 * interfaces. Calls are forwarded with little change; what is added is the fixed set of run
 * parameters and the handling of their lifetime. A run fills the decoding state, and the segment
 * and token getters then read from that same state.
 */
#include <quenda/transcribe/transcriber.hpp>

namespace quenda::transcribe {

namespace {

class SileroDetector final : public SpeechDetector {
public:
    explicit SileroDetector(vad::SileroVad vad) : vad_(std::move(vad)) {}
    base::Result<std::vector<vad::VadSegment>> detect(std::span<const float> samples) override {
        return vad_.detect(samples);
    }

private:
    vad::SileroVad vad_;
};

class WhisperRunParams final : public RecognitionParams {
public:
    WhisperRunParams() : params(whisper::WhisperSamplingGreedy{1}) {
        // token_times() reads the per-token times, which whisper.cpp fills in only when this is
        // on.
        params.raw().token_timestamps = true;
        params.set_language(std::nullopt);
    }
    base::Status set_progress_callback(whisper::ProgressCallback callback) override {
        return params.set_progress_callback(std::move(callback));
    }
    base::Status set_abort_callback(whisper::AbortCallback callback) override {
        return params.set_abort_callback(std::move(callback));
    }

    whisper::WhisperParams params;
};

class WhisperRecognizer final : public Recognizer {
public:
    WhisperRecognizer(whisper::WhisperModel model, whisper::WhisperDecodingState state)
        : model_(std::move(model)), state_(std::move(state)) {}

    std::unique_ptr<RecognitionParams> new_params() override { return std::make_unique<WhisperRunParams>(); }

    whisper::WhisperResult<void> run(std::unique_ptr<RecognitionParams> params,
                                     std::span<const float> samples) override {
        // Only parameters made by new_params() ever reach here.
        auto& own = static_cast<WhisperRunParams&>(*params);
        // The inner parameters are moved into the run, and the emptied wrapper is destroyed before
        // returning. The reference into it dangles from then on and must not be used after the
        // reset.
        auto result = state_.run(std::move(own.params), samples);
        params.reset();
        return result;
    }
    int n_segments() override { return state_.n_segments(); }
    int n_tokens(int segment) override { return state_.n_tokens(segment); }
    whisper::WhisperResult<std::string> segment_text(int segment) override { return state_.segment_text(segment); }
    whisper::WhisperResult<std::string> token_text(int segment, int token) override {
        return state_.token_text(segment, token);
    }
    TokenTimes token_times(int segment, int token) override {
        // The times are passed on in the library's own centiseconds; the caller converts them.
        const auto data = state_.token_data(segment, token);
        return {data.t0, data.t1};
    }

private:
    // Members are destroyed in reverse order, so the state goes before the model it was created
    // from. Keep this order.
    whisper::WhisperModel model_;
    whisper::WhisperDecodingState state_;
};

}  // namespace

std::unique_ptr<SpeechDetector> silero_detector(vad::SileroVad vad) {
    return std::make_unique<SileroDetector>(std::move(vad));
}

std::unique_ptr<Recognizer> whisper_recognizer(whisper::WhisperModel model, whisper::WhisperDecodingState state) {
    return std::make_unique<WhisperRecognizer>(std::move(model), std::move(state));
}

}  // namespace quenda::transcribe

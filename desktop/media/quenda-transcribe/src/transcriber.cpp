/*
 * Transcribes speech by cutting the detected stretches out of the recording, running the
 * recogniser on the joined result and moving its token times back to where the speech was. The
 * cutting step records each stretch on both timelines, and the retiming step relies on those two
 * lists matching index by index. Times are integer ticks in between and become seconds only in the
 * result. A failed detection or run ends the transcription with an error, while unreadable text is
 * logged and skipped.
 */
#include <quenda/transcribe/transcriber.hpp>

#include <quenda/interval_utils/grow_segments.hpp>
#include <quenda/log/log.hpp>
#include <quenda/time/ticks.hpp>
#include <quenda/whisper/text.hpp>
#include <quenda/whisper/whisper_sys_log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quenda::transcribe {

namespace {

constexpr double kSampleRate = 16000.0;
constexpr std::size_t kReadChunk = 480000;  // 30 s
// Words whose next token starts more than this after them take no more tokens.
constexpr std::int64_t kWordGapTicks = 5000;

using interval_utils::Span;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        // Two numbers can only overflow when they have the same sign, so the sign of b alone tells
        // which limit was crossed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Ticks to a sample index: truncated toward zero, below zero gives 0, too large saturates.
std::size_t ticks_to_sample_index(std::int64_t ticks) {
    const double index = time::ticks_to_seconds(ticks) * kSampleRate;
    // Written as a negated comparison so that NaN gives 0 as well.
    if (!(index > 0)) return 0;
    // The largest size_t has no exact double, so the test uses 2^64, the first value that no
    // longer fits. An ordinary time is just scaled: 1.5 s gives index 24000.
    if (index >= 0x1p64) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(index);
}

// Recognises marker tokens by prefix, so "[_TT_150]" matches through its first four characters.
// They are not speech and would otherwise end up inside words.
bool is_special_token(std::string_view text) {
    return (text.size() >= 4 && text.starts_with("[_TT")) ||
           (text.size() >= 7 && (text.starts_with("[_BEG_]") || text.starts_with("[_END_]")));
}

std::string without_leading_spaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

// The text keeps the leading space that opened the word until transcribe() trims it; the times are
// ticks on the media's timeline.
struct Word {
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// merged and retimed have one entry per stretch in the same order. The retimed stretches follow
// each other without gaps, starting at 0.
struct Speech {
    std::vector<float> samples;
    std::vector<Span> merged;   // on the media's timeline
    std::vector<Span> retimed;  // the same stretches inside `samples`
};

// Widens and merges the detected speech, then cuts it out into one buffer, remembering where
// each merged stretch landed in it.
Speech cut_speech(std::span<const float> samples, const std::vector<vad::VadSegment>& detected) {
    std::vector<Span> intervals;
    intervals.reserve(detected.size());
    for (const auto& s : detected) intervals.push_back({s.start, s.end});

    Speech speech;
    speech.merged = interval_utils::grow_segments(intervals, time::duration_to_ticks(time::Duration{0, 50'000'000}));
    speech.samples.reserve(samples.size());
    speech.retimed.reserve(speech.merged.size());
    std::size_t copied = 0;
    for (const auto& m : speech.merged) {
        // Widening can push the last stretch beyond the recording, so its end is clamped to the
        // number of samples.
        const std::size_t end = std::min(ticks_to_sample_index(m.end), samples.size());
        // The detector's stretches lie inside the input; a start past the end would mean an
        // empty stretch, never a read outside the samples.
        const std::size_t start = std::min(ticks_to_sample_index(m.start), end);
        speech.samples.insert(speech.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(start),
                              samples.begin() + static_cast<std::ptrdiff_t>(end));
        // Both ends come from the running sample count instead of added-up tick lengths, so
        // rounding does not build up and each stretch starts exactly where the previous one ended.
        // Speech at 1 to 2 s and 5 to 7 s lands at 0 to 1 s and 1 to 3 s.
        const std::int64_t retimed_start = time::seconds_to_ticks(static_cast<double>(copied) / kSampleRate);
        copied += end - start;
        const std::int64_t retimed_end = time::seconds_to_ticks(static_cast<double>(copied) / kSampleRate);
        speech.retimed.push_back({retimed_start, retimed_end});
    }
    return speech;
}

struct TimedToken {
    std::string text;
    std::int64_t start = 0;  // ticks on the media's timeline
    std::int64_t end = 0;
};

// Maps a token's times in the speech-only audio back onto the media's timeline, through the
// merged stretch that holds its start (start inclusive, end exclusive).
base::Result<TimedToken> retime(std::string text, std::int64_t st, std::int64_t et, const Speech& speech) {
    for (std::size_t k = 0; k < speech.retimed.size(); ++k) {
        if (speech.retimed[k].start <= st && st < speech.retimed[k].end) {
            // With those stretches, a token at 1.5 to 1.8 s lies in the second one, whose offset
            // is 5 - 1 = 4 s, and becomes 5.5 to 5.8 s. The end takes the offset of the start's
            // stretch even when it reaches beyond it.
            const std::int64_t offset = speech.merged[k].start - speech.retimed[k].start;
            return TimedToken{std::move(text), saturating_add(st, offset), saturating_add(et, offset)};
        }
    }
    // The recogniser may place a token at or past the end of what it was given; it then
    // sits at the end of the speech instead of failing the whole transcription.
    if (!speech.retimed.empty() && st >= speech.retimed.back().end) {
        const std::int64_t offset = speech.merged.back().start - speech.retimed.back().start;
        // A token at 3.2 s, past the 3 s of speech, gets 3 + 4 = 7 s as both start and end, so it
        // has no length.
        const std::int64_t at = saturating_add(speech.retimed.back().end, offset);
        return TimedToken{std::move(text), at, at};
    }
    // Reached for a start before the first stretch, or when there are no stretches; the caller
    // then gives up the whole transcription.
    return base::fail("retimed_time is not in any retimed_vad segment");
}

std::vector<Word> group_words(std::vector<TimedToken> tokens) {
    std::vector<Word> words;
    for (auto& token : tokens) {
        // A leading space marks a new word: " hel" followed by "lo" makes one word that ends where
        // "lo" ends. A first token without a space still opens a word, as there is none to
        // continue.
        const bool starts_word = !token.text.empty() && token.text.front() == ' ';
        if (starts_word || words.empty()) {
            words.push_back({std::move(token.text), token.start, token.end});
            continue;
        }
        Word& last = words.back();
        // A token that comes long after the word it would continue is dropped. Compared
        // without a subtraction: the recogniser's times are not trusted to be small.
        if (token.start > saturating_add(last.end, kWordGapTicks)) continue;
        last.text += token.text;
        // The gap allowed for the next token is measured from this new end, so a long word may go
        // on as long as its tokens stay close together.
        last.end = token.end;
    }
    return words;
}


}  // namespace

Transcriber::Transcriber(std::unique_ptr<SpeechDetector> detector, std::unique_ptr<Recognizer> recognizer)
    : detector_(std::move(detector)), recognizer_(std::move(recognizer)) {}

base::Result<Transcriber> Transcriber::create(std::filesystem::path whisper_model_path,
                                              std::filesystem::path silero_vad_model_path) {
    // Installed before the model is loaded, so that it is in place while loading logs its
    // messages.
    whisper::whisper_sys_log::install_log_callback();
    const std::string model_path = whisper::to_utf8_lossy(whisper_model_path.string());
    whisper::WhisperModelOptions options;
    options.use_gpu = true;
    options.flash_attn = false;
    options.gpu_device = 0;
    options.alignment_heads = whisper::AlignmentNone{};
    options.dtw_mem_size = 134217728;
    auto model = whisper::WhisperModel::load(model_path, options);
    if (!model) return std::unexpected(model.error().to_error());
    // The state is made from the model while it is still here; both then move into the recogniser
    // together.
    auto state = model->create_state();
    if (!state) return std::unexpected(state.error().to_error());
    auto vad = vad::SileroVad::create(silero_vad_model_path);
    if (!vad) return std::unexpected(std::move(vad.error()));
    return Transcriber(silero_detector(std::move(*vad)), whisper_recognizer(std::move(*model), std::move(*state)));
}

base::Result<std::vector<TranscribedSegment>> Transcriber::transcribe_reader(SampleReader& reader,
                                                                             ProgressCallback progress_callback,
                                                                             AbortCallback abort_callback) {
    std::vector<float> scratch(kReadChunk, 0.0f);
    std::vector<float> samples;
    while (true) {
        auto count = reader.read(scratch);
        if (!count) return std::unexpected(std::move(count.error()));
        // Without this check, a count larger than the buffer would copy from beyond its end.
        if (*count > scratch.size()) {
            return base::fail(fmt::format("the sample reader reported {} samples for a buffer of {}", *count,
                                          scratch.size()));
        }
        samples.insert(samples.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*count));
        // A short read, including 0, ends the input. 1,000,000 samples take reads of 480000,
        // 480000 and 40000; an input of exactly 480000 takes a second read that returns 0.
        if (*count != kReadChunk) break;
    }
    return transcribe(samples, std::move(progress_callback), std::move(abort_callback));
}

base::Result<std::vector<TranscribedSegment>> Transcriber::transcribe(std::span<const float> samples,
                                                                      ProgressCallback progress_callback,
                                                                      AbortCallback abort_callback) {
    // Asked before the callback is moved into the run's parameters below. Through
    // transcribe_reader() the input has already been read in full by this point.
    if (abort_callback && abort_callback()) return base::fail("Transcription aborted");

    auto detected = detector_->detect(samples);
    if (!detected) return std::unexpected(std::move(detected.error()));

    const Speech speech = cut_speech(samples, *detected);
    // Silence is a success with no segments, and the recogniser is not run at all.
    if (speech.samples.empty()) {
        QLOG_WARN(kLogTarget, "Filtered audio is empty, returning empty transcription result");
        return std::vector<TranscribedSegment>{};
    }

    auto params = recognizer_->new_params();
    whisper::ProgressCallback progress;
    // Wrapped only when there is something to call: a lambda around an empty function would look
    // set and throw once called. A report of 45 percent reaches the caller as 0.45.
    if (progress_callback) {
        progress = [cb = std::move(progress_callback)](std::int32_t percent) {
            cb(static_cast<float>(percent) / 100.0f);
        };
    }
    // A callback that cannot be set is only logged; the transcription goes on without it.
    if (auto st = params->set_progress_callback(std::move(progress)); !st) {
        QLOG_ERROR(kLogTarget, "Failed to set whisper progress callback: {}", st.error().detailed());
    }
    whisper::AbortCallback abort;
    if (abort_callback) abort = [cb = std::move(abort_callback)] { return cb(); };
    if (auto st = params->set_abort_callback(std::move(abort)); !st) {
        QLOG_ERROR(kLogTarget, "Failed to set whisper abort callback: {}", st.error().detailed());
    }

    // The parameters are given away here and must not be touched afterwards. The getters below
    // read the result of this run, so no other run may start until they are done.
    if (auto ran = recognizer_->run(std::move(params), speech.samples); !ran) {
        return std::unexpected(ran.error().to_error());
    }

    std::vector<TranscribedSegment> segments;
    const int n_segments = recognizer_->n_segments();
    for (int i = 0; i < n_segments; ++i) {
        auto text = recognizer_->segment_text(i);
        // A segment without readable text is left out along with its words, while an unreadable
        // token below costs only itself.
        if (!text) {
            QLOG_ERROR(kLogTarget, "failed to get segment text: {}", text.error().debug());
            continue;
        }
        std::vector<TimedToken> tokens;
        const int n_tokens = recognizer_->n_tokens(i);
        for (int j = 0; j < n_tokens; ++j) {
            auto token_text = recognizer_->token_text(i, j);
            if (!token_text) {
                QLOG_ERROR(kLogTarget, "failed to get token text: {}", token_text.error().debug());
                continue;
            }
            // Markers are dropped before their times are looked at, so a marker with an odd time
            // cannot fail the transcription.
            if (is_special_token(*token_text)) continue;
            const auto times = recognizer_->token_times(i, j);
            // Centiseconds to seconds to ticks: a t0 of 150 stands for 1.5 s in the speech-only
            // audio.
            const std::int64_t st = time::seconds_to_ticks(static_cast<double>(times.t0) / 100.0);
            const std::int64_t et = time::seconds_to_ticks(static_cast<double>(times.t1) / 100.0);
            auto timed = retime(std::move(*token_text), st, et, speech);
            if (!timed) return std::unexpected(std::move(timed.error()));
            tokens.push_back(std::move(*timed));
        }
        // This text comes from the recogniser as a whole and is not rebuilt from the words, so it
        // may hold text whose tokens were skipped or dropped.
        TranscribedSegment segment{without_leading_spaces(*text), {}};
        for (auto& word : group_words(std::move(tokens))) {
            segment.tokens.push_back(
                {std::string(whisper::trim_white_space(word.text)), time::ticks_to_seconds(word.start),
                 time::ticks_to_seconds(word.end)});
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

}  // namespace quenda::transcribe

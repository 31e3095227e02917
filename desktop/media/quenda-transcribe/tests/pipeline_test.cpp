// The pipeline's growing, merging, cutting, retiming and grouping, with a scripted
// detector and recogniser in place of the models.

#include <quenda/transcribe/transcriber.hpp>

#include <quenda/testing/log_capture.hpp>
#include <quenda/whisper/callback_cell.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace quenda::transcribe;
using quenda::log::Level;
using quenda::testing::LogCapture;
using quenda::vad::VadSegment;
using quenda::whisper::WhisperError;
using Kind = WhisperError::Kind;

// The log target as a std::string, passed to every LogCapture check in these tests, so a message
// logged under another target would not match.
const std::string kTarget(kLogTarget);

// --- fakes ------------------------------------------------------------------------------------

struct FakeDetector final : SpeechDetector {
    // In units of a tenth of a millisecond: {20000, 30000} is 2.0 to 3.0 s. At 16 kHz one unit is
    // 1.6 samples.
    std::vector<VadSegment> segments;
    std::optional<std::string> error;
    int calls = 0;
    std::size_t seen_samples = 0;

    quenda::base::Result<std::vector<VadSegment>> detect(std::span<const float> samples) override {
        ++calls;
        seen_samples = samples.size();
        // The error wins over the segments, so a test can set it without clearing them.
        if (error) return quenda::base::fail(*error);
        return segments;
    }
};

using Text = std::variant<std::string, WhisperError>;

struct ScriptToken {
    Text text;
    // One centisecond is 100 detector units, so 10 here means 1000 units into the speech-only
    // audio, not into the media.
    std::int64_t t0 = 0;  // centiseconds in the speech-only audio
    std::int64_t t1 = 0;
};

struct ScriptSegment {
    Text text;
    std::vector<ScriptToken> tokens;
};

// Everything one recognition run should do. The defaults describe a run that reports 0 and 100
// percent, succeeds and finds no segments.
struct Script {
    std::vector<ScriptSegment> segments;
    // The length of this list also decides how often the abort callback is asked, since the run
    // asks once before each entry.
    std::vector<int> progress{0, 100};
    bool poison_progress = false;
    bool poison_abort = false;
    // Returned only after the whole progress list has been played, so progress callbacks still
    // fire in a run that ends with this error.
    std::optional<WhisperError> run_error;
};

// Holds the callbacks in the real CallbackCell type, so installing into a poisoned cell gives the
// real error text that the tests look for in the log.
struct FakeParams final : RecognitionParams {
    quenda::whisper::CallbackCell<void(std::int32_t)> progress{"progress"};
    quenda::whisper::CallbackCell<bool()> abort{"abort"};

    quenda::base::Status set_progress_callback(quenda::whisper::ProgressCallback cb) override {
        return progress.set(std::move(cb));
    }
    quenda::base::Status set_abort_callback(quenda::whisper::AbortCallback cb) override {
        return abort.set(std::move(cb));
    }
};

// Plays back a scripted result and keeps what it was given.
struct ScriptedRecognizer final : Recognizer {
    Script script;
    int runs = 0;
    std::vector<float> received;

    std::unique_ptr<RecognitionParams> new_params() override {
        auto p = std::make_unique<FakeParams>();
        // Poisoned before the pipeline sees the parameters, so that its own attempt to install the
        // callback is what fails.
        if (script.poison_progress) p->progress.poison();
        if (script.poison_abort) p->abort.poison();
        return p;
    }
    // Takes ownership of the parameters, so they and the callbacks stored in them are destroyed
    // once the call is over. Copies the samples, because the span need not outlive the call.
    quenda::whisper::WhisperResult<void> run(std::unique_ptr<RecognitionParams> params,
                                             std::span<const float> samples) override {
        ++runs;
        received.assign(samples.begin(), samples.end());
        // The cast is unchecked and relies on the pipeline handing back an object that new_params
        // made.
        auto& p = static_cast<FakeParams&>(*params);
        for (int percent : script.progress) {
            // Abort is asked before the progress value is delivered, so a run stopped at an entry
            // never reports that entry. No answer from the cell counts as "go on". The error code
            // -6 is what the abort test expects to see in the message.
            if (p.abort.try_call([] {}).value_or(false)) return std::unexpected(WhisperError::generic(-6));
            p.progress.try_call([] {}, percent);
        }
        if (script.run_error) return std::unexpected(*script.run_error);
        return {};
    }
    int n_segments() override { return static_cast<int>(script.segments.size()); }
    // Uses at(), so an index outside the script throws instead of reading past the end.
    int n_tokens(int i) override { return static_cast<int>(script.segments.at(i).tokens.size()); }
    quenda::whisper::WhisperResult<std::string> segment_text(int i) override {
        return as_result(script.segments.at(i).text);
    }
    quenda::whisper::WhisperResult<std::string> token_text(int i, int j) override {
        return as_result(script.segments.at(i).tokens.at(j).text);
    }
    TokenTimes token_times(int i, int j) override {
        const auto& t = script.segments.at(i).tokens.at(j);
        return {t.t0, t.t1};
    }

    // Turns the scripted variant into the result type of the interface: a text becomes a value, an
    // error becomes the unexpected side.
    static quenda::whisper::WhisperResult<std::string> as_result(const Text& t) {
        if (const auto* s = std::get_if<std::string>(&t)) return *s;
        return std::unexpected(std::get<WhisperError>(t));
    }
};

// Samples whose values are their own indices, so every cut can be checked exactly.
std::vector<float> indexed_samples(std::size_t n) {
    std::vector<float> s(n);
    std::iota(s.begin(), s.end(), 0.0f);
    return s;
}

// The expected cut for the half-open range [from, to): indices(31200, 48800) holds 17600 values,
// the last being 48799. Needs from <= to, since the unsigned difference would otherwise wrap to a
// huge size.
std::vector<float> indices(std::size_t from, std::size_t to) {
    std::vector<float> s(to - from);
    std::iota(s.begin(), s.end(), static_cast<float>(from));
    return s;
}

// Builds the speech-only audio expected from two separate stretches, which follow each other with
// nothing between them.
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs a real Transcriber over the two fakes. A test fills in the detector's segments and the
// recogniser's script, calls run, then checks the result and what the fakes recorded. Samples go
// to the detector, its segments are widened, merged and cut out, the recogniser gets the cut
// audio, and token times are mapped back to the media. Each test has a fresh fixture, but cases
// looped over inside one test share the fakes and their counters.
class Pipeline : public ::testing::Test {
protected:
    Pipeline() {
        auto d = std::make_unique<FakeDetector>();
        auto r = std::make_unique<ScriptedRecognizer>();
        // The plain pointers are taken before the moves, which leave d and r null.
        detector = d.get();
        recognizer = r.get();
        transcriber = std::make_unique<Transcriber>(std::move(d), std::move(r));
    }

    // The defaults are empty callbacks, so a test passes only the ones it checks.
    quenda::base::Result<std::vector<TranscribedSegment>> run(std::span<const float> samples,
                                                              ProgressCallback progress = {},
                                                              AbortCallback abort = {}) {
        return transcriber->transcribe(samples, std::move(progress), std::move(abort));
    }

    // Not owned: both fakes belong to the transcriber, so these pointers are good only as long as
    // it lives.
    FakeDetector* detector;
    ScriptedRecognizer* recognizer;
    std::unique_ptr<Transcriber> transcriber;
};

// --- early endings -------------------------------------------------------------------------------

TEST_F(Pipeline, NothingToRecogniseReturnsAnEmptyListWithAWarning) {
    struct Case {
        std::string name;
        std::size_t n_samples;
        std::vector<VadSegment> detected;
    };
    const std::vector<Case> cases{
        {"no samples", 0, {}},
        {"no speech", 16000, {}},
        // Speech reported past the end of the input yields no sample to cut.
        {"speech past the end", 100, {{100000, 110000}}},
    };
    for (const auto& c : cases) {
        detector->segments = c.detected;
        // A new capture for each case, so a warning from an earlier case cannot satisfy the check
        // of a later one.
        LogCapture capture;
        const auto samples = indexed_samples(c.n_samples);
        const auto result = run(samples);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_TRUE(result->empty()) << c.name;
        EXPECT_TRUE(capture.contains(Level::Warn, kTarget,
                                     "Filtered audio is empty, returning empty transcription result"))
            << c.name;
        EXPECT_EQ(recognizer->runs, 0) << c.name;
    }
}

// The abort callback is asked once before detection. A yes there gives the pipeline's own message,
// unlike an abort during the run, which gives the recogniser's error.
TEST_F(Pipeline, AbortBeforeAnythingSkipsTheDetector) {
    const auto samples = indexed_samples(16000);
    int asked = 0;
    const auto result = run(samples, {}, [&] {
        ++asked;
        return true;
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Transcription aborted");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(detector->calls, 0);
    EXPECT_EQ(recognizer->runs, 0);
}

// The detector's message must come through unchanged, with nothing added in front.
TEST_F(Pipeline, DetectorFailureEndsTheRun) {
    detector->error = "Failed to get output";
    const auto samples = indexed_samples(16000);
    const auto result = run(samples);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to get output");
    EXPECT_EQ(recognizer->runs, 0);
}

// No speech is scripted, so this run ends before recognition. Both callbacks share ownership of
// one object, and that object can only die if the transcriber kept no copy of either of them.
TEST_F(Pipeline, EarlyEndingsReleaseTheCallbacksAtOnce) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    const auto samples = indexed_samples(16000);
    ASSERT_TRUE(run(samples, [held](float) {}, [held] { return false; }).has_value());
    // Drops the test's own reference. Without this the weak pointer could not expire, whatever the
    // transcriber did.
    held.reset();
    EXPECT_TRUE(watch.expired());
}

// --- merging and cutting -----------------------------------------------------------------------

TEST_F(Pipeline, CutsTheMergedSpeechOutOfTheInput) {
    struct Case {
        std::string name;
        std::size_t n_samples;
        std::vector<VadSegment> detected;
        std::vector<float> expected;
    };
    const std::vector<Case> cases{
        // 2.0-3.0 s widened by 50 ms on each side: samples 31200 to 48800.
        {"worked example", 80000, {{20000, 30000}}, indices(31200, 48800)},
        // 100 ms between them: one stretch.
        {"gap of 100 ms merges", 80000, {{10000, 20000}, {21000, 30000}}, indices(15200, 48800)},
        // 100.1 ms: two stretches, back to back in the speech-only audio.
        {"gap of 100.1 ms stays apart", 80000, {{10000, 20000}, {21001, 30000}},
         concat(indices(15200, 32800), indices(32801, 48800))},
        {"out of order, overlapping and nested", 80000, {{25000, 30000}, {10000, 20000}, {12000, 13000}, {18000, 26000}},
         indices(15200, 48800)},
        {"start within the first 50 ms", 80000, {{300, 5000}}, indices(0, 8800)},
        {"end within 50 ms of the input's end", 40000, {{20000, 24800}}, indices(31200, 40000)},
    };
    for (const auto& c : cases) {
        detector->segments = c.detected;
        const auto samples = indexed_samples(c.n_samples);
        ASSERT_TRUE(run(samples).has_value()) << c.name;
        EXPECT_EQ(recognizer->received, c.expected) << c.name;
    }
}

// --- retiming ----------------------------------------------------------------------------------------

struct RetimeCase {
    std::string name;
    std::vector<VadSegment> detected;
    std::size_t n_samples;
    std::int64_t t0, t1;
    double start, end;
};

class Retiming : public Pipeline, public ::testing::WithParamInterface<RetimeCase> {};

// The shift for a token is the media start of its stretch minus where that stretch begins in the
// speech-only audio. For the worked example the stretch starts at 19500 units and lands at 0, so
// t0 = 10 gives 1000 + 19500 = 20500 units, or 2.05 s.
TEST_P(Retiming, MapsTokenTimesBackOntoTheMedia) {
    const auto& c = GetParam();
    detector->segments = c.detected;
    recognizer->script.segments = {{" Hello", {{" Hello", c.t0, c.t1}}}};
    const auto samples = indexed_samples(c.n_samples);
    const auto result = run(samples);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result->size(), 1u);
    ASSERT_EQ(result->at(0).tokens.size(), 1u);
    EXPECT_DOUBLE_EQ(result->at(0).tokens[0].start, c.start);
    EXPECT_DOUBLE_EQ(result->at(0).tokens[0].end, c.end);
}

// GoogleTest finds this overload by the argument's type and uses it to show a failing case by name
// instead of as raw bytes.
void PrintTo(const RetimeCase& c, std::ostream* os) { *os << c.name; }

// Two merged stretches [9500, 14500) and [29500, 33500) land at [0, 5000) and [5000, 9000).
const std::vector<VadSegment> kTwoStretches{{10000, 14000}, {30000, 33000}};

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. In the two-stretch cases, t0 = 49 is 4900 units, still in the first stretch, and
// gives 14400. t0 = 50 is 5000, where the second begins, and gives 29500. For 45 to 55 both times
// move by 9500, so the end becomes 15000 although the first stretch stops at 14500. In the last
// case the widened end of 25500 units is cut to the input's 25000, hence 2.5 s.
INSTANTIATE_TEST_SUITE_P(
    Table, Retiming,
    ::testing::Values(
        RetimeCase{"worked_example", {{20000, 30000}}, 80000, 10, 30, 2.05, 2.25},
        RetimeCase{"first_stretch", kTwoStretches, 80000, 49, 60, 1.44, 1.55},
        // A start on the boundary belongs to the later stretch.
        RetimeCase{"boundary_belongs_to_the_later_stretch", kTwoStretches, 80000, 50, 60, 2.95, 3.05},
        // The end moves with the stretch of the start, also when it lies past that stretch.
        RetimeCase{"end_shifted_with_the_start", kTwoStretches, 80000, 45, 55, 1.4, 1.5},
        // At or past the end of the speech-only audio: pinned to where that audio ends.
        RetimeCase{"start_at_the_end_of_the_speech", {{20000, 30000}}, 80000, 110, 120, 3.05, 3.05},
        RetimeCase{"start_far_past_the_end", {{20000, 30000}}, 80000, 500, 900, 3.05, 3.05},
        RetimeCase{"pinned_where_the_input_ends", {{20000, 25000}}, 40000, 600, 700, 2.5, 2.5}),
    [](const auto& info) { return info.param.name; });

// --- tokens and words -----------------------------------------------------------------------------------

TEST_F(Pipeline, SkipsTheLibrarysSpecialTokens) {
    // Ten seconds of speech in ten seconds of input. Widening is cut off at both ends, so speech
    // time equals media time.
    detector->segments = {{0, 100000}};
    std::vector<ScriptToken> tokens;
    for (const char* text : {"[_TT_150]", "[_TT", "[_BEG_]", "[_BEG_]x", "[_END_]", " kept", "[_BE", "[_BEG_", "[_T"}) {
        // All tokens share the same times, so no gap can drop one and only the marker rule decides
        // what is left.
        tokens.push_back({std::string(text), 100, 110});
    }
    recognizer->script.segments = {{" kept", tokens}};
    const auto samples = indexed_samples(160000);
    const auto result = run(samples);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 1u);
    ASSERT_EQ(result->at(0).tokens.size(), 1u);
    // The three incomplete markers have no leading space, so they are appended to the word that "
    // kept" began.
    EXPECT_EQ(result->at(0).tokens[0].text, "kept[_BE[_BEG_[_T");
}

// Token times are centiseconds, word times are seconds: 100 to 150 becomes 1.0 to 1.5.
struct GroupCase {
    std::string name;
    std::vector<ScriptToken> tokens;
    std::vector<TranscribedToken> words;
};

class Grouping : public Pipeline, public ::testing::WithParamInterface<GroupCase> {};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

// Compares complete words, texts and times together. A leading space starts a word, and other
// tokens are appended and move its end.
TEST_P(Grouping, TokensBecomeWords) {
    // Speech from the very start, so media time = speech time + 0 (the stretch starts at 0).
    detector->segments = {{0, 200000}};
    recognizer->script.segments = {{"segment", GetParam().tokens}};
    const auto samples = indexed_samples(400000);
    const auto result = run(samples);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->at(0).tokens, GetParam().words);
}

// The gap runs from the current word's end to the next token's start. 170 - 120 is 50 centiseconds
// and still joins; 180 - 120 is 60, so that token vanishes and the word keeps its end of 1.2.
// Empty or white-space tokens add no visible text, yet they still move the end, as in 1.12 and
// 1.11. For the extreme end, the expected value shows that scaling to detector units stops at the
// smallest integer instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Table, Grouping,
    ::testing::Values(
        GroupCase{"joined_into_one_word", {{" Hel", 100, 120}, {"lo", 130, 140}, {",", 145, 150}}, {{"Hello,", 1.0, 1.5}}},
        GroupCase{"late_token_is_dropped", {{" Hel", 100, 120}, {"lo", 180, 190}}, {{"Hel", 1.0, 1.2}}},
        GroupCase{"gap_of_exactly_half_a_second_appends", {{" Hel", 100, 120}, {"lo", 170, 190}}, {{"Hello", 1.0, 1.9}}},
        GroupCase{"space_starts_a_new_word", {{" Hi", 100, 110}, {" there", 110, 130}}, {{"Hi", 1.0, 1.1}, {"there", 1.1, 1.3}}},
        GroupCase{"first_token_without_space_starts_a_word", {{"Hi", 100, 110}, {"!", 110, 115}}, {{"Hi!", 1.0, 1.15}}},
        GroupCase{"empty_text_joins_the_word", {{" Hi", 100, 110}, {"", 111, 112}}, {{"Hi", 1.0, 1.12}}},
        GroupCase{"word_trimmed_of_white_space", {{" Hi", 100, 110}, {"\n", 110, 111}}, {{"Hi", 1.0, 1.11}}},
        // A nonsense end far below zero must not wrap the gap around into a small one.
        GroupCase{"end_far_below_zero_still_compares",
                  {{" Hi", 100, std::numeric_limits<std::int64_t>::min()}, {"x", 110, 120}},
                  {{"Hi", 1.0, static_cast<double>(std::numeric_limits<std::int64_t>::min()) / 10000.0}}}),
    [](const auto& info) { return info.param.name; });

// "ld" starts only 5 centiseconds after "wor" ends and has no leading space, so it would join that
// word within one segment. Being in the next segment, it starts a word of its own. Only spaces are
// stripped from the front of a segment text, so the tab stays, and marker text is filtered from
// tokens but not from segment texts.
TEST_F(Pipeline, WordsNeverSpanSegmentsAndSegmentTextsLoseLeadingSpaces) {
    detector->segments = {{0, 100000}};
    recognizer->script.segments = {
        {"  Hello world", {{" Hello", 100, 120}, {" wor", 130, 140}}},
        {"\tld, tab kept", {{"ld", 145, 150}}},
        {" [_BEG_] only", {{"[_BEG_]", 160, 160}}},
    };
    const auto samples = indexed_samples(160000);
    const auto result = run(samples);
    ASSERT_TRUE(result.has_value());
    const std::vector<TranscribedSegment> expected{
        {"Hello world", {{"Hello", 1.0, 1.2}, {"wor", 1.3, 1.4}}},
        {"\tld, tab kept", {{"ld", 1.45, 1.5}}},
        {"[_BEG_] only", {}},  // kept even with no words
    };
    EXPECT_EQ(*result, expected);
}

// An unreadable segment text loses the whole segment, including its readable token " lost". An
// unreadable token text loses just that token. Neither makes the transcription fail.
TEST_F(Pipeline, UnreadableTextsAreLoggedAndLeftOut) {
    detector->segments = {{0, 100000}};
    recognizer->script.segments = {
        {WhisperError::invalid_utf8(1, 3), {{" lost", 100, 110}}},
        {" kept", {{WhisperError::of(Kind::NullPointer), 100, 110}, {" word", 120, 130}}},
    };
    LogCapture capture;
    const auto samples = indexed_samples(160000);
    const auto result = run(samples);
    ASSERT_TRUE(result.has_value());
    const std::vector<TranscribedSegment> expected{{"kept", {{"word", 1.2, 1.3}}}};
    EXPECT_EQ(*result, expected);
    EXPECT_TRUE(capture.contains(Level::Error, kTarget,
                                 "failed to get segment text: InvalidUtf8 { error_len: Some(1), valid_up_to: 3 }"));
    EXPECT_TRUE(capture.contains(Level::Error, kTarget, "failed to get token text: NullPointer"));
}

// --- the run and its callbacks -------------------------------------------------------------------------

TEST_F(Pipeline, ProgressArrivesAsFractions) {
    detector->segments = {{0, 10000}};
    recognizer->script.progress = {0, 25, 50, 100};
    std::vector<float> seen;
    const auto samples = indexed_samples(16000);
    ASSERT_TRUE(run(samples, [&](float f) { seen.push_back(f); }).has_value());
    EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.25f, 0.5f, 1.0f}));
}

// A segment is scripted on purpose: if the run's error were ignored, the result would hold "Hello"
// and the test would fail.
TEST_F(Pipeline, RunErrorsEndTheTranscription) {
    detector->segments = {{0, 10000}};
    recognizer->script.run_error = WhisperError::generic(-6);
    recognizer->script.segments = {{" Hello", {{" Hello", 0, 10}}}};
    const auto samples = indexed_samples(16000);
    const auto result = run(samples);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Generic whisper error. Varies depending on the function. Error code: -6");
}

// The pipeline asks first, before detection, and the run asks again before each progress entry.
TEST_F(Pipeline, AbortDuringTheRunStopsIt) {
    detector->segments = {{0, 10000}};
    recognizer->script.progress = {0, 50, 100};
    int asked = 0;
    std::vector<float> seen;
    const auto samples = indexed_samples(16000);
    // Question 1 comes from the pipeline and question 2 before progress 0, both answered no.
    // Question 3, before progress 50, is answered yes, so only 0.0 was reported.
    const auto result = run(samples, [&](float f) { seen.push_back(f); }, [&] { return ++asked > 2; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Generic whisper error. Varies depending on the function. Error code: -6");
    EXPECT_EQ(seen, (std::vector<float>{0.0f}));
}

// Failing to install a callback costs the caller progress or abort, but not the transcription:
// both failures are logged as errors and the segment still comes back.
TEST_F(Pipeline, CallbacksThatCannotBeInstalledAreLoggedAndTheRunGoesOn) {
    detector->segments = {{0, 10000}};
    recognizer->script.poison_progress = true;
    recognizer->script.poison_abort = true;
    recognizer->script.segments = {{" Hello", {{" Hello", 0, 10}}}};
    LogCapture capture;
    std::vector<float> seen;
    const auto samples = indexed_samples(16000);
    const auto result = run(samples, [&](float f) { seen.push_back(f); }, [] { return false; });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 1u);
    // The progress list was still played, but the poisoned cell had no callback to pass it to.
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(capture.contains(
        Level::Error, kTarget,
        "Failed to set whisper progress callback: failed to lock progress callback: PoisonError { .. }"));
    EXPECT_TRUE(capture.contains(
        Level::Error, kTarget, "Failed to set whisper abort callback: failed to lock abort callback: PoisonError { .. }"));
}

// A start before 0 lies in no stretch and is an error, while a start past the end is pinned to the
// end of the speech.
TEST_F(Pipeline, NegativeTokenStartFails) {
    detector->segments = {{0, 10000}};
    recognizer->script.segments = {{" Hello", {{" Hello", -5, 10}}}};
    const auto samples = indexed_samples(16000);
    const auto result = run(samples);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "retimed_time is not in any retimed_vad segment");
}

// --- reading from a sample reader ---------------------------------------------------------------------

struct FakeReader final : SampleReader {
    std::vector<std::size_t> counts;
    std::optional<std::string> error_at_end;
    std::size_t calls = 0;

    quenda::base::Result<std::size_t> read(std::span<float> buffer) override {
        if (calls >= counts.size()) {
            ++calls;
            if (error_at_end) return quenda::base::fail(*error_at_end);
            return 0;
        }
        const std::size_t n = counts[calls++];
        // Writes no more than the buffer holds, but the full n is returned below, which lets a
        // script claim more samples than there was room for.
        for (std::size_t i = 0; i < std::min(n, buffer.size()); ++i) buffer[i] = 0.25f;
        return n;
    }
};

// A chunk is 480000 samples, 30 s at 16 kHz. A full chunk may have more behind it, so another read
// follows; a shorter one ends the reading, which is why 479999 takes a single call.
TEST_F(Pipeline, ReaderIsReadInChunksOfThirtySeconds) {
    struct Case {
        std::string name;
        std::vector<std::size_t> counts;
        std::size_t total;
        std::size_t calls;
    };
    const std::vector<Case> cases{
        {"exactly one chunk then nothing", {480000, 0}, 480000, 2},
        {"one short chunk is read once", {479999}, 479999, 1},
        {"two full chunks and a tail", {480000, 480000, 10}, 960010, 3},
        {"nothing at all", {0}, 0, 1},
    };
    for (const auto& c : cases) {
        FakeReader reader;
        reader.counts = c.counts;
        ASSERT_TRUE(transcriber->transcribe_reader(reader, {}, {}).has_value()) << c.name;
        // In the last case the value must drop from 960010 to 0, so the detector is called even
        // when nothing was read.
        EXPECT_EQ(detector->seen_samples, c.total) << c.name;
        EXPECT_EQ(reader.calls, c.calls) << c.name;
    }
}

// The first reader delivers a full chunk and fails on the second read, and the samples already
// read are not transcribed. The second claims 480001 samples, one more than a chunk, which must be
// refused.
TEST_F(Pipeline, ReaderFailuresEndBeforeDetection) {
    FakeReader failing;
    failing.counts = {480000};
    failing.error_at_end = "decoder broke";
    auto result = transcriber->transcribe_reader(failing, {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "decoder broke");

    FakeReader overclaiming;
    overclaiming.counts = {480001};
    result = transcriber->transcribe_reader(overclaiming, {}, {});
    ASSERT_FALSE(result.has_value());
    // Covers both readers, since they use the same transcriber and the count is never reset.
    EXPECT_EQ(detector->calls, 0);
}

// Checks that both callbacks given to transcribe_reader reach the same places as with transcribe.
TEST_F(Pipeline, ReaderRunForwardsTheCallbacks) {
    detector->segments = {{0, 10000}};
    recognizer->script.progress = {0, 100};
    FakeReader reader;
    reader.counts = {16000};
    std::vector<float> seen;
    ASSERT_TRUE(transcriber->transcribe_reader(reader, [&](float f) { seen.push_back(f); }, {}).has_value());
    EXPECT_EQ(seen, (std::vector<float>{0.0f, 1.0f}));
    // The reader has no counts left and yields no samples, so this also shows that an abort takes
    // precedence over the empty result for missing audio.
    const auto aborted = transcriber->transcribe_reader(reader, {}, [] { return true; });
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().message(), "Transcription aborted");
}

}  // namespace

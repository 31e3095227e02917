/*
 * Runs the binding against the real library with a small generated model, and checks the parameter
 * record and the callback cells on their own. The fixture installs the log callback, writes the
 * model and loads it once; its tests then create states from that shared model or load their own
 * handle from the same file. Synthetic audio drives the runs, so the checks concern progress,
 * aborting, errors and lifetimes, not recognised words.
 */
#include <quenda/whisper/whisper.hpp>
#include <quenda/whisper/whisper_sys_log.hpp>

#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "test_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace quenda::whisper;
using Kind = WhisperError::Kind;

// Samples per second; it turns seconds into sample counts.
constexpr int kRate = 16000;

// A voice-like signal: a few harmonics with a slow vibrato and some noise.
std::vector<float> voice_like(double seconds) {
    // One second gives 16000 samples; a fraction of a sample is cut off.
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    // A fixed seed makes every call return the same signal for the same length.
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The base pitch swings between 120 and 160 Hz, three times a second.
        const double f0 = 140.0 + 20.0 * std::sin(2 * M_PI * 3.0 * t);
        double v = 0;
        // The harmonics weigh 1, 1/2, 1/3 and 1/4, so their sum stays below 2.1 and the scaled
        // sample stays well inside -1 to 1.
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
        // Unsigned overflow wraps by definition, which this generator relies on.
        noise = noise * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 lie in 0 to 1, so the added noise stays within 0.025
        // either way.
        v += (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.05;
        out[i] = static_cast<float>(0.2 * v);
    }
    return out;
}

// The base options of these tests; with alignment off the generated model can create a state, and
// tests that need another mode change only that field.
WhisperModelOptions pipeline_options() {
    WhisperModelOptions o;
    o.use_gpu = true;
    o.flash_attn = false;
    o.gpu_device = 0;
    o.alignment_heads = AlignmentNone{};
    o.dtw_mem_size = 134217728;
    return o;
}

// Returns a fresh set on each call, because a run consumes its parameters.
WhisperParams run_params() {
    WhisperParams p(WhisperSamplingGreedy{1});
    p.raw().token_timestamps = true;
    p.set_language(std::nullopt);
    // Random weights decode nonsense; one thread and no temperature fallback keep the runs
    // short when several test programs share the machine.
    p.raw().n_threads = 1;
    p.raw().temperature_inc = 0.0f;
    return p;
}

class WhisperBinding : public ::testing::Test {
protected:
    // The log callback goes in before the model is loaded, so that the library's loading lines
    // already reach the program's log.
    static void SetUpTestSuite() {
        whisper_sys_log::install_log_callback();
        dir_ = new quenda::testing::TempDir();
        model_path_ = new std::string((dir_->path() / "model.bin").string());
        // A failed assertion leaves only this function; model_ then stays null.
        ASSERT_TRUE(quenda::whisper::testing::write_test_model(*model_path_).has_value());
        auto model = WhisperModel::load(*model_path_, pipeline_options());
        ASSERT_TRUE(model.has_value()) << model.error().message();
        model_ = new WhisperModel(std::move(*model));
    }
    static void TearDownTestSuite() {
        // The model goes first, while its file and folder still exist.
        delete model_;
        delete model_path_;
        delete dir_;
    }

    // Gives each test its own state, so results of one run do not show up in another test; the
    // context behind them is shared.
    static WhisperDecodingState new_state() {
        auto state = model_->create_state();
        EXPECT_TRUE(state.has_value());
        return std::move(*state);
    }

    static quenda::testing::TempDir* dir_;
    static std::string* model_path_;
    static WhisperModel* model_;
};

quenda::testing::TempDir* WhisperBinding::dir_ = nullptr;
std::string* WhisperBinding::model_path_ = nullptr;
WhisperModel* WhisperBinding::model_ = nullptr;

TEST_F(WhisperBinding, LoadFailures) {
    // The length is given because the literal would otherwise end at its null byte: 5 characters,
    // the null byte and 9 more make 15, with the null byte at index 5.
    const std::string with_nul("/tmp/\0model.bin", 15);
    const auto nul = WhisperModel::load(with_nul, pipeline_options());
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), WhisperError::null_byte_in_string(5));
    EXPECT_EQ(nul.error().message(), "A null byte was detected in a user-provided string. Index: 5");

    const auto missing = WhisperModel::load((dir_->path() / "missing.bin").string(), pipeline_options());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Failed to create a new whisper context.");

    const auto garbage_path = dir_->path() / "garbage.bin";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load reads it.
    std::ofstream(garbage_path) << "this is no model";
    const auto garbage = WhisperModel::load(garbage_path.string(), pipeline_options());
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().kind(), Kind::InitError);
}

// Covers both places that refuse an alignment: loading rejects an unknown preset, and state
// creation rejects what does not suit the model's size.
TEST_F(WhisperBinding, AlignmentTheModelCannotTakeFailsStateCreation) {
    // The generated model has one text layer with two heads.
    struct Case {
        std::string name;
        AlignmentHeads alignment;
        bool fits;
    };
    const std::vector<Case> cases{
        {"none", AlignmentNone{}, true},
        {"top-most layer", AlignmentTopMost{1}, true},
        {"more top-most layers than the model has", AlignmentTopMost{2}, false},
        {"no top-most layer", AlignmentTopMost{0}, false},
        {"custom heads inside the model", AlignmentCustom{{{0, 1}}}, true},
        {"custom head past the last layer", AlignmentCustom{{{0, 0}, {1, 0}}}, false},
        {"custom head past the last head", AlignmentCustom{{{0, 2}}}, false},
        {"negative custom head", AlignmentCustom{{{0, -1}}}, false},
        {"no custom heads", AlignmentCustom{}, false},
        {"preset of a larger model", AlignmentPreset{0}, false},
        {"preset the library does not know",
         AlignmentPreset{WHISPER_AHEADS_LARGE_V3_TURBO - WHISPER_AHEADS_TINY_EN + 1}, false},
    };
    for (const auto& c : cases) {
        WhisperModelOptions options = pipeline_options();
        options.alignment_heads = c.alignment;
        auto model = WhisperModel::load(*model_path_, options);
        // A load error is carried over into the state's result, so one check serves both places.
        auto state = model.has_value() ? model->create_state() : std::unexpected(model.error());
        if (c.fits) {
            EXPECT_TRUE(state.has_value()) << c.name;
        } else {
            ASSERT_FALSE(state.has_value()) << c.name;
            // Both places answer with InitError, hence the single message.
            EXPECT_EQ(state.error().message(), "Failed to create a new whisper context.") << c.name;
        }
    }
}

TEST_F(WhisperBinding, LoadingLogsThroughTheProgramLog) {
    // Must exist before the load, since it has to see the lines written during it.
    quenda::testing::LogCapture capture;
    auto model = WhisperModel::load(*model_path_, pipeline_options());
    ASSERT_TRUE(model.has_value());
    // Only the ends of a line are trimmed, so the padding inside it has to match exactly.
    EXPECT_TRUE(capture.contains(quenda::log::Level::Info, whisper_sys_log::kTarget, "whisper_model_load: n_vocab       = 51865"));
    EXPECT_TRUE(capture.contains(quenda::log::Level::Info, whisper_sys_log::kTarget, "whisper_model_load: n_audio_ctx   = 1500"));
}

TEST_F(WhisperBinding, StatesShareTheModelAndKeepItAlive) {
    auto model = WhisperModel::load(*model_path_, pipeline_options());
    ASSERT_TRUE(model.has_value());
    // The count covers all holders of the context: the handle is one, and each living state adds
    // one.
    EXPECT_EQ(model->use_count(), 1);
    auto state = model->create_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(model->use_count(), 2);
    {
        auto second = model->create_state();
        ASSERT_TRUE(second.has_value());
        // The second state's share ends with this block, which brings the count back to 2.
        EXPECT_EQ(model->use_count(), 3);
    }
    EXPECT_EQ(model->use_count(), 2);
    // Dropping the handle leaves the context with the state, which can still run.
    *model = *WhisperModel::load(*model_path_, pipeline_options());
    // The handle now refers to another context, so the old one lives only through the state. The
    // run below would use freed memory if the state did not hold its share.
    const auto samples = voice_like(1.0);
    EXPECT_TRUE(state->run(run_params(), samples).has_value());
}

// Tests the mapping alone, without loading a model, so the heads and presets need not suit one.
TEST(WhisperContextParams, MapsTheAlignmentModes) {
    WhisperModelOptions o = pipeline_options();
    auto p = to_context_params(o);
    EXPECT_TRUE(p.use_gpu);
    EXPECT_FALSE(p.flash_attn);
    EXPECT_EQ(p.gpu_device, 0);
    EXPECT_FALSE(p.dtw_token_timestamps);
    EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(p.dtw_n_top, -1);
    EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
    EXPECT_EQ(p.dtw_aheads.heads, nullptr);
    EXPECT_EQ(p.dtw_mem_size, 134217728u);

    o.alignment_heads = AlignmentTopMost{3};
    p = to_context_params(o);
    EXPECT_TRUE(p.dtw_token_timestamps);
    EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_N_TOP_MOST);
    EXPECT_EQ(p.dtw_n_top, 3);

    o.alignment_heads = AlignmentCustom{{{0, 1}, {0, 0}}};
    p = to_context_params(o);
    EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_CUSTOM);
    // The 3 from the previous mode is gone, because every call starts again from the defaults.
    EXPECT_EQ(p.dtw_n_top, -1);
    ASSERT_EQ(p.dtw_aheads.n_heads, 2u);
    // The heads are read through a pointer into the options, which works because o is still alive
    // and unchanged. The first head is {0, 1}, so its head number is 1.
    EXPECT_EQ(p.dtw_aheads.heads[0].n_head, 1);

    o.alignment_heads = AlignmentPreset{2};
    p = to_context_params(o);
    // Index 2 plus the offset 3 must land on the base English preset; this catches a shift in the
    // library's enumeration.
    EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_BASE_EN);
    EXPECT_TRUE(p.dtw_token_timestamps);
}

TEST(WhisperParamsTest, FillsTheRecord) {
    // Serves as the reference for fields the constructor should leave alone, such as the thread
    // count, which depends on the machine.
    const auto defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    WhisperParams greedy(WhisperSamplingGreedy{1});
    EXPECT_EQ(greedy.raw().strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(greedy.raw().greedy.best_of, 1);
    EXPECT_EQ(greedy.raw().progress_callback, &progress_trampoline);
    EXPECT_EQ(greedy.raw().abort_callback, &abort_trampoline);
    // Each parameter set carries its own callbacks.
    EXPECT_EQ(greedy.raw().progress_callback_user_data, &greedy.progress_cell());
    EXPECT_EQ(greedy.raw().abort_callback_user_data, &greedy.abort_cell());
    EXPECT_EQ(greedy.raw().n_threads, defaults.n_threads);
    EXPECT_FALSE(greedy.raw().detect_language);
    EXPECT_FALSE(greedy.raw().token_timestamps);

    WhisperParams beam(WhisperSamplingBeamSearch{4, 0.5f});
    EXPECT_EQ(beam.raw().strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(beam.raw().beam_search.beam_size, 4);
    EXPECT_EQ(beam.raw().beam_search.patience, 0.5f);
    // Separate cells keep one parameter set's progress from reaching another's callback.
    EXPECT_NE(beam.raw().progress_callback_user_data, greedy.raw().progress_callback_user_data);

    greedy.set_language("de");
    // Compares characters, not addresses. A two-letter code is short enough to be stored inside
    // the string object, the case where a move could leave the pointer dangling.
    EXPECT_STREQ(greedy.raw().language, "de");
    // The record keeps pointing at the right cells and language after a move.
    WhisperParams moved = std::move(greedy);
    EXPECT_EQ(moved.raw().progress_callback_user_data, &moved.progress_cell());
    EXPECT_STREQ(moved.raw().language, "de");
    moved.set_language(std::nullopt);
    EXPECT_EQ(moved.raw().language, nullptr);
}

// The statement runs in a child process, so the expected exit with code 101 does not end the test
// program. The length 3 keeps the null byte inside the view.
TEST(WhisperParamsDeathTest, LanguageWithNulByteStopsTheProcess) {
    EXPECT_EXIT(
        {
            WhisperParams p(WhisperSamplingGreedy{1});
            p.set_language(std::string_view("e\0n", 3));
        },
        ::testing::ExitedWithCode(101), "Language contains null byte");
}

TEST(CallbackCellTest, PoisonedCellRefusesAndReleasesTheCallback) {
    WhisperParams p(WhisperSamplingGreedy{1});
    // Serves as a lifetime probe: both callbacks hold a copy, so the weak pointer expires only
    // when both have been destroyed.
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;

    // Poisoning comes before the set call, so the cell has to refuse the new callback and not just
    // drop an old one.
    p.progress_cell().poison();
    const auto progress = p.set_progress_callback([token](std::int32_t) {});
    ASSERT_FALSE(progress.has_value());
    EXPECT_EQ(progress.error().message(), "failed to lock progress callback: PoisonError { .. }");

    p.abort_cell().poison();
    const auto abort = p.set_abort_callback([token] { return true; });
    ASSERT_FALSE(abort.has_value());
    EXPECT_EQ(abort.error().message(), "failed to lock abort callback: PoisonError { .. }");

    // Removes the test's own share; if a refused callback were still stored somewhere, the weak
    // pointer would not be expired.
    token.reset();
    EXPECT_TRUE(watch.expired());
    // A poisoned cell answers nothing.
    EXPECT_FALSE(abort_trampoline(&p.abort_cell()));
}

// Calls the trampolines directly, as the library would. Waiting for a cell's lock inside its own
// callback would hang this test for good.
TEST(CallbackCellTest, TrampolinesNeverWait) {
    WhisperParams p(WhisperSamplingGreedy{1});
    // Nothing stored: progress is dropped and the answer is "go on".
    progress_trampoline(nullptr, nullptr, 10, &p.progress_cell());
    // With no callback stored the answer is false, which lets a run continue.
    EXPECT_FALSE(abort_trampoline(&p.abort_cell()));

    // While the cell's lock is held (here: by the callback itself), a report is skipped.
    std::vector<int> seen;
    ASSERT_TRUE(p.set_progress_callback([&](std::int32_t percent) {
                     seen.push_back(percent);
                     // The nested report of 11 finds the lock held by the outer call and is
                     // dropped, so only 10 is recorded.
                     progress_trampoline(nullptr, nullptr, percent + 1, &p.progress_cell());
                 }).has_value());
    progress_trampoline(nullptr, nullptr, 10, &p.progress_cell());
    EXPECT_EQ(seen, std::vector<int>{10});

    // The nested question meets the held lock and answers false; the negation makes the outer
    // answer true. A true result therefore shows that the inner call was skipped and the outer one
    // went through.
    ASSERT_TRUE(p.set_abort_callback([&] { return !abort_trampoline(&p.abort_cell()); }).has_value());
    EXPECT_TRUE(abort_trampoline(&p.abort_cell()));
}

TEST_F(WhisperBinding, NoSamplesNeverReachesTheLibrary) {
    auto state = new_state();
    WhisperParams params = run_params();
    bool called = false;
    // The callback exists only to show that it is not called: the empty input is refused before
    // the library starts.
    ASSERT_TRUE(params.set_progress_callback([&](std::int32_t) { called = true; }).has_value());
    const auto result = state.run(std::move(params), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Input sample buffer was empty.");
    EXPECT_FALSE(called);
}

// Follows one full run: progress first, then every segment and token of the result.
TEST_F(WhisperBinding, RunReportsProgressInOrderAndReadsTheResult) {
    auto state = new_state();
    WhisperParams params = run_params();
    std::vector<int> percents;
    ASSERT_TRUE(params.set_progress_callback([&](std::int32_t p) { percents.push_back(p); }).has_value());
    // 65 seconds are 1,040,000 samples and span windows of 30, 30 and 5 seconds, enough for
    // progress values between start and end.
    const auto samples = voice_like(65.0);  // three windows of the model
    const auto result = state.run(std::move(params), samples);
    ASSERT_TRUE(result.has_value()) << result.error().message();

    ASSERT_GE(percents.size(), 3u);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    // Equal neighbours are allowed; only a step backwards fails.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

    // With random weights the number of segments is not fixed, so the loops check whatever is
    // there and would also pass on an empty result.
    for (int i = 0; i < state.n_segments(); ++i) {
        EXPECT_TRUE(state.segment_text(i).has_value());
        for (int j = 0; j < state.n_tokens(i); ++j) {
            EXPECT_TRUE(state.token_text(i, j).has_value());
            const auto data = state.token_data(i, j);
            EXPECT_LE(data.t0, data.t1);
        }
    }
    // Indices outside the result read as nothing, never as memory past the end.
    EXPECT_EQ(state.segment_text(state.n_segments()).error().kind(), Kind::NullPointer);
    // Here the token is out of range on the low side; the segment may be as well if the run
    // produced none. Either way the answer is an error value.
    EXPECT_EQ(state.token_text(-1, 0).error().kind(), Kind::NullPointer);
}

TEST_F(WhisperBinding, AbortBeforeTheFirstWindowFailsWithTheLibrarysCode) {
    auto state = new_state();
    WhisperParams params = run_params();
    std::vector<int> percents;
    ASSERT_TRUE(params.set_progress_callback([&](std::int32_t p) { percents.push_back(p); }).has_value());
    // Answers true to the first question, so no window gets finished.
    ASSERT_TRUE(params.set_abort_callback([] { return true; }).has_value());
    const auto result = state.run(std::move(params), voice_like(5.0));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::GenericError);
    // Only the sign is checked. A negative code other than -1 becomes a generic error, so the kind
    // above also shows that the failure was not mapped to the spectrogram error.
    EXPECT_LT(result.error().code(), 0);
    // The report of 0 comes before the abort takes effect, and nothing follows it.
    EXPECT_EQ(percents, std::vector<int>{0});

    // The state stays usable after a failed run.
    EXPECT_TRUE(state.run(run_params(), voice_like(2.0)).has_value());
}

// Lets the run begin and stops it from the progress callback, the way a user's cancel would arrive
// in the middle.
TEST_F(WhisperBinding, AbortDuringTheRunStopsIt) {
    auto state = new_state();
    WhisperParams params = run_params();
    // Set by one callback and read by the other; being atomic, it stays correct if the two are
    // called on different threads.
    std::atomic<bool> stop{false};
    std::vector<int> percents;
    ASSERT_TRUE(params.set_progress_callback([&](std::int32_t p) {
                          percents.push_back(p);
                          // The opening report of 0 must not trigger the stop, or this would
                          // repeat the test of an abort before the first window.
                          if (p > 0) stop = true;
                      }).has_value());
    std::atomic<int> asked{0};
    ASSERT_TRUE(params.set_abort_callback([&] {
                          ++asked;
                          return stop.load();
                      }).has_value());
    const auto result = state.run(std::move(params), voice_like(65.0));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::GenericError);
    // More than one question shows that earlier answers of false let the run go on.
    EXPECT_GT(asked.load(), 1);
    // At least the opening 0 and the report that set the flag; a last value of 100 would mean that
    // the run had finished despite it.
    ASSERT_GE(percents.size(), 2u);
    EXPECT_NE(percents.back(), 100);
}

// Runs two states of one model at the same time, with inputs of different length, to show that
// callbacks belong to a parameter set and not to the shared context.
TEST_F(WhisperBinding, ConcurrentRunsKeepTheirOwnCallbacks) {
    auto model = WhisperModel::load(*model_path_, pipeline_options());
    ASSERT_TRUE(model.has_value());
    auto short_state = model->create_state();
    auto long_state = model->create_state();
    ASSERT_TRUE(short_state && long_state);

    std::vector<int> short_seen;
    std::vector<int> long_seen;
    auto short_token = std::make_shared<int>(0);
    std::weak_ptr<int> short_watch = short_token;

    WhisperParams short_params = run_params();
    // The callback takes its own copy of the token. Once the test drops its share, the callback is
    // the only owner and the weak pointer shows when it is destroyed.
    ASSERT_TRUE(short_params.set_progress_callback([&, short_token](std::int32_t p) { short_seen.push_back(p); })
                    .has_value());
    short_token.reset();
    WhisperParams long_params = run_params();
    ASSERT_TRUE(long_params.set_progress_callback([&](std::int32_t p) { long_seen.push_back(p); }).has_value());

    const auto short_samples = voice_like(3.0);
    const auto long_samples = voice_like(65.0);
    WhisperResult<void> short_result, long_result;
    // Each thread moves in its own parameters and writes only its own result and list, so the test
    // itself needs no lock.
    std::thread a([&] { long_result = long_state->run(std::move(long_params), long_samples); });
    std::thread b([&] { short_result = short_state->run(std::move(short_params), short_samples); });
    // Both threads must be joined before the results are read, and before the locals they refer to
    // go out of scope.
    a.join();
    b.join();
    ASSERT_TRUE(short_result.has_value());
    ASSERT_TRUE(long_result.has_value());

    // Each callback heard its own run only, from start to end.
    ASSERT_GE(short_seen.size(), 2u);
    EXPECT_EQ(short_seen.front(), 0);
    EXPECT_EQ(short_seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(short_seen.begin(), short_seen.end()));
    EXPECT_EQ(long_seen.front(), 0);
    // The long input spans three windows, so it reports more often than the short one, for which
    // start and end suffice.
    ASSERT_GE(long_seen.size(), 3u);
    EXPECT_TRUE(std::is_sorted(long_seen.begin(), long_seen.end()));
    EXPECT_EQ(long_seen.back(), 100);
    // The run consumed its parameters: its callback is gone with them.
    EXPECT_TRUE(short_watch.expired());
}

}  // namespace

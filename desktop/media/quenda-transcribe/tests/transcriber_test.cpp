// The pipeline over the real libraries: the shipped voice-activity model, and a generated
// speech-recognition model in the library's format (random weights, so the words it finds
// mean nothing; what matters is that the whole road works).

#include <quenda/transcribe/transcriber.hpp>

#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "speech_fixture.hpp"
#include "test_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using quenda::transcribe::Transcriber;
using quenda::transcribe::TranscribedSegment;

// Samples per second of the audio built here, used to turn seconds into sample counts and back.
constexpr int kRate = 16000;

// Writing the model and speaking the sentence happen once for the whole suite. The tests share
// these files and samples read-only, and those that transcribe each load their own Transcriber, so
// a failed or aborted run in one cannot affect another.
class RealTranscriber : public ::testing::Test {
protected:
    // The directory must exist first, because both the model file and the speech generator use it.
    // The recording is 1.5 s of silence (24000 samples), the spoken sentence, then another 1.5 s
    // of silence, so there is speech to find with silence on both sides.
    static void SetUpTestSuite() {
        dir_ = new quenda::testing::TempDir();
        ASSERT_TRUE(quenda::whisper::testing::write_test_model(model_path()).has_value());
        speech_ = new std::vector<float>(static_cast<std::size_t>(1.5 * kRate), 0.0f);
        auto spoken = quenda::vad::testing::speak("Hello there, this is a short recording.", dir_->path());
        ASSERT_TRUE(spoken.has_value()) << spoken.error().message();
        speech_->insert(speech_->end(), spoken->begin(), spoken->end());
        speech_->resize(speech_->size() + static_cast<std::size_t>(1.5 * kRate), 0.0f);
    }
    // Deleting a null pointer does nothing, so this also works when the setup stopped before
    // creating the samples.
    static void TearDownTestSuite() {
        delete speech_;
        delete dir_;
    }
    // Can be called only after the setup has created the directory.
    static std::filesystem::path model_path() { return dir_->path() / "ggml-test.bin"; }

    static Transcriber make() {
        auto t = Transcriber::create(model_path(), QUENDA_VAD_MODEL);
        if (!t) ADD_FAILURE() << t.error().message();
        return std::move(*t);
    }

    static quenda::testing::TempDir* dir_;
    static std::vector<float>* speech_;
};

quenda::testing::TempDir* RealTranscriber::dir_ = nullptr;
std::vector<float>* RealTranscriber::speech_ = nullptr;

// Each half breaks just one of the two paths and keeps the other valid, so the message shows which
// model could not be loaded.
TEST_F(RealTranscriber, CreateReportsWhatFailedToLoad) {
    auto no_model = Transcriber::create(dir_->path() / "missing.bin", QUENDA_VAD_MODEL);
    ASSERT_FALSE(no_model.has_value());
    EXPECT_EQ(no_model.error().message(), "Failed to create a new whisper context.");

    auto no_vad = Transcriber::create(model_path(), dir_->path() / "silero_vad.onnx");
    ASSERT_FALSE(no_vad.has_value());
    EXPECT_EQ(no_vad.error().message(), "Model path does not exist: " + (dir_->path() / "silero_vad.onnx").string());
}

TEST_F(RealTranscriber, TranscribesSpeechWithProgressInOrder) {
    auto transcriber = make();
    auto held = std::make_shared<int>(0);
    // Both callbacks below share ownership of this object, so it can expire only when neither of
    // them is stored anywhere any more.
    std::weak_ptr<int> watch = held;
    std::vector<float> seen;
    const auto result = transcriber.transcribe(
        *speech_, [&seen, held](float f) { seen.push_back(f); }, [held] { return false; });
    // The test's own reference has to go before the check for expiry further down.
    held.reset();
    ASSERT_TRUE(result.has_value()) << result.error().message();

    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), 0.0f);
    EXPECT_EQ(seen.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The run's callbacks went with the run.
    EXPECT_TRUE(watch.expired());

    const double duration = static_cast<double>(speech_->size()) / kRate;
    // With random weights the result may hold no segments, and then this loop checks nothing.
    // Token starts must fall within the recording, whatever the words are.
    for (const auto& segment : *result) {
        for (const auto& token : segment.tokens) {
            EXPECT_GE(token.start, 0.0);
            EXPECT_LE(token.start, duration);
        }
    }
}

// Answering no once gets past the pipeline's own check, so the abort takes effect inside the
// library. Only the start of the message is compared, leaving the error code open.
TEST_F(RealTranscriber, AbortDuringTheRunFailsWithTheLibrarysError) {
    auto transcriber = make();
    int asked = 0;
    // The first question comes from the pipeline itself; every later one from the library.
    const auto result = transcriber.transcribe(*speech_, {}, [&] { return ++asked > 1; });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("Generic whisper error. Varies depending on the function. Error code: "))
        << result.error().message();
    // More than one question proves that the library itself asked, and not only the pipeline.
    EXPECT_GT(asked, 1);

    // A failed run leaves the transcriber usable.
    EXPECT_TRUE(transcriber.transcribe(*speech_, {}, {}).has_value());
}

// A yes to the first question ends the call with the pipeline's own message instead of a library
// error.
TEST_F(RealTranscriber, AbortBeforeTheRun) {
    auto transcriber = make();
    const auto result = transcriber.transcribe(*speech_, {}, [] { return true; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Transcription aborted");
}

// Three seconds of zeros give the real detector no speech to report. Progress comes from the
// recogniser's run, so a silent progress callback together with the warning shows that the run was
// skipped.
TEST_F(RealTranscriber, SilenceNeverReachesTheRecogniser) {
    auto transcriber = make();
    quenda::testing::LogCapture capture;
    const std::vector<float> silence(3 * kRate, 0.0f);
    bool progressed = false;
    const auto result = transcriber.transcribe(silence, [&](float) { progressed = true; }, {});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    EXPECT_FALSE(progressed);
    EXPECT_TRUE(capture.contains(quenda::log::Level::Warn, "quenda_transcribe::whisper",
                                 "Filtered audio is empty, returning empty transcription result"));
}

}  // namespace

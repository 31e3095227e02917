#include <quenda/whisper/whisper_error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quenda::whisper::map_run_code;
using quenda::whisper::WhisperError;
using Kind = WhisperError::Kind;

struct Case {
    WhisperError error;
    std::string message;
    std::string debug;
};

TEST(WhisperError, MessagesAndDebugForms) {
    const std::vector<Case> cases{
        {WhisperError::of(Kind::InitError), "Failed to create a new whisper context.", "InitError"},
        {WhisperError::of(Kind::SpectrogramNotInitialized), "User didn't initialize spectrogram.",
         "SpectrogramNotInitialized"},
        {WhisperError::of(Kind::EncodeNotComplete), "Encode was not called.", "EncodeNotComplete"},
        {WhisperError::of(Kind::DecodeNotComplete), "Decode was not called.", "DecodeNotComplete"},
        {WhisperError::of(Kind::UnableToCalculateSpectrogram), "Failed to calculate the spectrogram for some reason.",
         "UnableToCalculateSpectrogram"},
        {WhisperError::of(Kind::UnableToCalculateEvaluation), "Failed to evaluate model.",
         "UnableToCalculateEvaluation"},
        {WhisperError::of(Kind::FailedToEncode), "Failed to run the encoder.", "FailedToEncode"},
        {WhisperError::of(Kind::FailedToDecode), "Failed to run the decoder.", "FailedToDecode"},
        {WhisperError::of(Kind::InvalidMelBands), "Invalid number of mel bands.", "InvalidMelBands"},
        {WhisperError::of(Kind::InvalidThreadCount), "Invalid thread count.", "InvalidThreadCount"},
        {WhisperError::invalid_utf8(1, 3), "Invalid UTF-8 detected in a string from Whisper. Index: 3, Length: 1.",
         "InvalidUtf8 { error_len: Some(1), valid_up_to: 3 }"},
        {WhisperError::invalid_utf8(std::nullopt, 3), "Invalid UTF-8 detected in a string from Whisper. Index: 3.",
         "InvalidUtf8 { error_len: None, valid_up_to: 3 }"},
        {WhisperError::null_byte_in_string(5), "A null byte was detected in a user-provided string. Index: 5",
         "NullByteInString { idx: 5 }"},
        {WhisperError::of(Kind::NullPointer), "Whisper returned a null pointer.", "NullPointer"},
        {WhisperError::generic(-2), "Generic whisper error. Varies depending on the function. Error code: -2",
         "GenericError(-2)"},
        {WhisperError::of(Kind::InvalidText), "Whisper failed to convert the provided text into tokens.",
         "InvalidText"},
        {WhisperError::of(Kind::FailedToCreateState), "Creating a state pointer failed.", "FailedToCreateState"},
        {WhisperError::of(Kind::NoSamples), "Input sample buffer was empty.", "NoSamples"},
        {WhisperError::input_output_length_mismatch(4, 2),
         "Input and output slices were not the same length. Input: 4, Output: 2",
         "InputOutputLengthMismatch { input_len: 4, output_len: 2 }"},
        {WhisperError::half_sample_missing(3), "Input slice was not an even number of samples, got 3, expected 4",
         "HalfSampleMissing(3)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message) << c.debug;
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.to_error().message(), c.message);
    }
}

TEST(WhisperError, RunCodesMapToTheirVariants) {
    struct CodeCase {
        int code;
        std::optional<WhisperError> expected;
    };
    const std::vector<CodeCase> cases{
        {0, std::nullopt},
        {-1, WhisperError::of(Kind::UnableToCalculateSpectrogram)},
        // Positive seven and eight, not the negative codes the library actually returns.
        {7, WhisperError::of(Kind::FailedToEncode)},
        {8, WhisperError::of(Kind::FailedToDecode)},
        {-7, WhisperError::generic(-7)},
        {-8, WhisperError::generic(-8)},
        {-2, WhisperError::generic(-2)},
        {-6, WhisperError::generic(-6)},
        {1, WhisperError::generic(1)},
    };
    for (const auto& c : cases) {
        const auto result = map_run_code(c.code);
        if (!c.expected) {
            EXPECT_TRUE(result.has_value()) << c.code;
        } else {
            ASSERT_FALSE(result.has_value()) << c.code;
            EXPECT_EQ(result.error(), *c.expected) << c.code;
        }
    }
    EXPECT_EQ(map_run_code(-2).error().message(),
              "Generic whisper error. Varies depending on the function. Error code: -2");
    EXPECT_EQ(map_run_code(7).error().message(), "Failed to run the encoder.");
}

}  // namespace

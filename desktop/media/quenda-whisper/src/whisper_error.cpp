/*
 * Builds the error values of the binding and renders them as text. The factories put their numbers
 * into a few shared fields whose meaning depends on the kind, and the message and debug forms read
 * them back by that kind. The run code mapping turns the library's integer answer into one of
 * these values.
 */
#include <quenda/whisper/whisper_error.hpp>

#include <fmt/format.h>

namespace quenda::whisper {

// Leaves the number fields at their defaults, so two errors of the same kind made here compare
// equal.
WhisperError WhisperError::of(Kind kind) { return WhisperError(kind); }

// Here first_ holds the valid length; in other kinds the same field is an index, an input length
// or a count. A factory must fill the field that the matching accessor and both text forms read.
WhisperError WhisperError::invalid_utf8(std::optional<std::size_t> error_len, std::size_t valid_up_to) {
    WhisperError e(Kind::InvalidUtf8);
    e.error_len_ = error_len;
    e.first_ = valid_up_to;
    return e;
}

WhisperError WhisperError::null_byte_in_string(std::size_t idx) {
    WhisperError e(Kind::NullByteInString);
    e.first_ = idx;
    return e;
}

WhisperError WhisperError::generic(std::int32_t code) {
    // The code has a signed field of its own because library codes can be negative, while the
    // shared fields are unsigned.
    WhisperError e(Kind::GenericError);
    e.code_ = code;
    return e;
}

WhisperError WhisperError::input_output_length_mismatch(std::size_t input_len, std::size_t output_len) {
    WhisperError e(Kind::InputOutputLengthMismatch);
    e.first_ = input_len;
    // The order matters: the input goes into first_ and the output into second_, and the texts
    // print them in that order.
    e.second_ = output_len;
    return e;
}

WhisperError WhisperError::half_sample_missing(std::size_t count) {
    WhisperError e(Kind::HalfSampleMissing);
    e.first_ = count;
    return e;
}

// Has one case per kind and no default, so a compiler that warns about unhandled enumerators can
// point out a newly added kind.
std::string WhisperError::message() const {
    switch (kind_) {
        case Kind::InitError: return "Failed to create a new whisper context.";
        case Kind::SpectrogramNotInitialized: return "User didn't initialize spectrogram.";
        case Kind::EncodeNotComplete: return "Encode was not called.";
        case Kind::DecodeNotComplete: return "Decode was not called.";
        case Kind::UnableToCalculateSpectrogram: return "Failed to calculate the spectrogram for some reason.";
        case Kind::UnableToCalculateEvaluation: return "Failed to evaluate model.";
        case Kind::FailedToEncode: return "Failed to run the encoder.";
        case Kind::FailedToDecode: return "Failed to run the decoder.";
        case Kind::InvalidMelBands: return "Invalid number of mel bands.";
        case Kind::InvalidThreadCount: return "Invalid thread count.";
        case Kind::InvalidUtf8:
            // The length is printed only when it is known: length 1 at index 3 gives "Index: 3,
            // Length: 1.", and without a length the text ends after the index.
            if (error_len_) {
                return fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.", first_,
                                   *error_len_);
            }
            return fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", first_);
        case Kind::NullByteInString:
            return fmt::format("A null byte was detected in a user-provided string. Index: {}", first_);
        case Kind::NullPointer: return "Whisper returned a null pointer.";
        case Kind::GenericError:
            return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code_);
        case Kind::InvalidText: return "Whisper failed to convert the provided text into tokens.";
        case Kind::FailedToCreateState: return "Creating a state pointer failed.";
        case Kind::NoSamples: return "Input sample buffer was empty.";
        case Kind::InputOutputLengthMismatch:
            return fmt::format("Input and output slices were not the same length. Input: {}, Output: {}", first_,
                               second_);
        case Kind::HalfSampleMissing:
            // The expected number is the next one up: a count of 5 prints "got 5, expected 6".
            return fmt::format("Input slice was not an even number of samples, got {}, expected {}", first_,
                               first_ + 1);
    }
    // Reached only if kind_ holds a value outside the enumeration; it keeps the function from
    // ending without a return.
    return "Generic whisper error.";
}

// Names and field layout are fixed text, so renaming an enumerator does not change them; a new
// kind needs a case here and in message().
std::string WhisperError::debug() const {
    switch (kind_) {
        case Kind::InitError: return "InitError";
        case Kind::SpectrogramNotInitialized: return "SpectrogramNotInitialized";
        case Kind::EncodeNotComplete: return "EncodeNotComplete";
        case Kind::DecodeNotComplete: return "DecodeNotComplete";
        case Kind::UnableToCalculateSpectrogram: return "UnableToCalculateSpectrogram";
        case Kind::UnableToCalculateEvaluation: return "UnableToCalculateEvaluation";
        case Kind::FailedToEncode: return "FailedToEncode";
        case Kind::FailedToDecode: return "FailedToDecode";
        case Kind::InvalidMelBands: return "InvalidMelBands";
        case Kind::InvalidThreadCount: return "InvalidThreadCount";
        case Kind::InvalidUtf8:
            // Doubled braces print as single ones. Length 1 at index 3 gives "InvalidUtf8 {
            // error_len: Some(1), valid_up_to: 3 }", and a missing length prints None.
            return fmt::format("InvalidUtf8 {{ error_len: {}, valid_up_to: {} }}",
                               error_len_ ? fmt::format("Some({})", *error_len_) : std::string("None"), first_);
        case Kind::NullByteInString: return fmt::format("NullByteInString {{ idx: {} }}", first_);
        case Kind::NullPointer: return "NullPointer";
        case Kind::GenericError: return fmt::format("GenericError({})", code_);
        case Kind::InvalidText: return "InvalidText";
        case Kind::FailedToCreateState: return "FailedToCreateState";
        case Kind::NoSamples: return "NoSamples";
        case Kind::InputOutputLengthMismatch:
            return fmt::format("InputOutputLengthMismatch {{ input_len: {}, output_len: {} }}", first_, second_);
        case Kind::HalfSampleMissing: return fmt::format("HalfSampleMissing({})", first_);
    }
    return "GenericError";
}

// The sign counts: 7 means a failed encoder, while -7 falls through to the generic error and keeps
// its number.
WhisperResult<void> map_run_code(int code) {
    switch (code) {
        // An empty expected<void> is the success value.
        case 0: return {};
        case -1: return std::unexpected(WhisperError::of(WhisperError::Kind::UnableToCalculateSpectrogram));
        case 7: return std::unexpected(WhisperError::of(WhisperError::Kind::FailedToEncode));
        case 8: return std::unexpected(WhisperError::of(WhisperError::Kind::FailedToDecode));
        default: return std::unexpected(WhisperError::generic(code));
    }
}

}  // namespace quenda::whisper

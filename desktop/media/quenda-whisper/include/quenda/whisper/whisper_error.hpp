#pragma once

#include <quenda/base/error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quenda::whisper {

// Every failure of the speech-recognition binding, with fixed English messages.
class WhisperError {
public:
    enum class Kind : std::uint8_t {
        InitError,
        SpectrogramNotInitialized,
        EncodeNotComplete,
        DecodeNotComplete,
        UnableToCalculateSpectrogram,
        UnableToCalculateEvaluation,
        FailedToEncode,
        FailedToDecode,
        InvalidMelBands,
        InvalidThreadCount,
        InvalidUtf8,
        NullByteInString,
        NullPointer,
        GenericError,
        InvalidText,
        FailedToCreateState,
        NoSamples,
        InputOutputLengthMismatch,
        HalfSampleMissing,
    };

    // A variant without fields (the ones with fields have their own constructors below).
    static WhisperError of(Kind kind);
    static WhisperError invalid_utf8(std::optional<std::size_t> error_len, std::size_t valid_up_to);
    static WhisperError null_byte_in_string(std::size_t idx);
    static WhisperError generic(std::int32_t code);
    static WhisperError input_output_length_mismatch(std::size_t input_len, std::size_t output_len);
    static WhisperError half_sample_missing(std::size_t count);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::optional<std::size_t> error_len() const { return error_len_; }
    [[nodiscard]] std::size_t valid_up_to() const { return first_; }
    [[nodiscard]] std::size_t idx() const { return first_; }
    [[nodiscard]] std::int32_t code() const { return code_; }
    [[nodiscard]] std::size_t input_len() const { return first_; }
    [[nodiscard]] std::size_t output_len() const { return second_; }
    [[nodiscard]] std::size_t count() const { return first_; }

    // The display form: "Failed to run the encoder.", "... Error code: -2".
    [[nodiscard]] std::string message() const;
    // The debug form: the variant name, with its fields where it has any
    // ("GenericError(-2)", "NullByteInString { idx: 5 }").
    [[nodiscard]] std::string debug() const;

    // The general error value that carries this error (its message).
    [[nodiscard]] base::Error to_error() const { return base::Error(message()); }

    friend bool operator==(const WhisperError&, const WhisperError&) = default;

private:
    explicit WhisperError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<std::size_t> error_len_;
    std::size_t first_ = 0;
    std::size_t second_ = 0;
    std::int32_t code_ = 0;
};

template <class T>
using WhisperResult = std::expected<T, WhisperError>;

// The answer of a full run: 0 is success; -1, 7 and 8 have their own variants, and every
// other value is GenericError with that code.
WhisperResult<void> map_run_code(int code);

}  // namespace quenda::whisper

#pragma once

#include <quenda/base/error.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quenda::json {

// What a reader found where it expected something else, as error texts name it.
struct Unexpected {
    enum class Kind : std::uint8_t { Unit, Bool, Unsigned, Signed, Float, Str, Seq, Map, Other };
    Kind kind = Kind::Unit;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string text;  // the string found; for Other, the whole found text

    // "null", "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"x\"",
    // "sequence", "map".
    [[nodiscard]] std::string describe() const;
    // The same, as a type-erased error shows it by itself: "unit value" and plain floats.
    [[nodiscard]] std::string describe_erased() const;
};

// A reading error. It keeps its kind and parts, so an error raised deep inside a
// type-erased read turns into the same text as any other; the message is built on demand.
class Error {
public:
    enum class Kind : std::uint8_t {
        Syntax,  // the text is not JSON (or not the JSON expected); message only
        Custom,  // a free message
        InvalidType,
        InvalidValue,
        InvalidLength,
        UnknownVariant,
        MissingField,
        DuplicateField,
    };

    Error() = default;

    static Error syntax(std::string message);
    static Error custom(std::string message);
    static Error invalid_type(Unexpected found, std::string expected);
    static Error invalid_value(Unexpected found, std::string expected);
    static Error invalid_length(std::uint64_t length, std::string expected);
    // expected: the list of names as the message shows it ("`A` or `B`"); empty for none.
    static Error unknown_variant(std::string name, std::string expected);
    static Error missing_field(std::string_view key);
    static Error duplicate_field(std::string_view key);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const Unexpected& found() const { return found_; }
    [[nodiscard]] const std::string& expected() const { return expected_; }
    [[nodiscard]] std::uint64_t length() const { return length_; }
    // The field key, the variant name, or the free message.
    [[nodiscard]] const std::string& subject() const { return subject_; }

    // The position in the text where the error was found (1-based; 0 when the error did
    // not come from reading text).
    [[nodiscard]] std::uint32_t line() const { return line_; }
    [[nodiscard]] std::uint32_t column() const { return column_; }
    [[nodiscard]] bool has_position() const { return line_ != 0; }
    void set_position(std::uint32_t line, std::uint32_t column) {
        line_ = line;
        column_ = column;
    }

    // The message, with " at line L column C" when the error came from text.
    [[nodiscard]] std::string message() const;
    // The message without the position.
    [[nodiscard]] std::string bare_message() const;
    // The message of a type-erased error shown by itself ("unit value", plain floats).
    [[nodiscard]] std::string erased_message() const;

    operator base::Error() const { return base::Error(message()); }  // NOLINT: meant to convert

    friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message(); }

private:
    std::string render(bool erased) const;

    Kind kind_ = Kind::Custom;
    Unexpected found_;
    std::string expected_;
    std::string subject_;
    std::uint64_t length_ = 0;
    std::uint32_t line_ = 0;
    std::uint32_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace quenda::json

#pragma once

// Reading JSON text: the scanner under the typed reader and the untyped parsers.
//
// One pass, no allocation on the common path: strings without escapes come back as views
// into the text, keys are compared in place, numbers are parsed straight from the bytes.
// Errors carry the position of the last character read (1-based line and column),
// computed only when an error is made.

#include <quenda/json/content.hpp>
#include <quenda/json/error.hpp>
#include <quenda/json/value.hpp>

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::json::detail {

inline constexpr int kDepthLimit = 127;

// The kind of the next value, from its first character.
enum class Tok : std::uint8_t { Null, Bool, Number, String, Array, Object, Bad };

struct Num {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class TextSource {
public:
    static constexpr bool kFromText = true;

    TextSource(std::string_view text, Error* error)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), error_(error) {}

    struct ArrIter {
        bool first = true;
    };
    struct ObjIter {
        bool first = true;
        const char* key_last = nullptr;
    };

    // The rules of buffered content (integer tags, "N elements in sequence", {} as a unit
    // payload), for bodies of tagged values read straight from the text.
    [[nodiscard]] bool content_rules() const { return content_rules_; }
    void set_content_rules(bool on) { content_rules_ = on; }

    struct Mark {
        const char* p;
        int depth;
    };
    [[nodiscard]] Mark mark() const { return {p_, depth_}; }
    void reset(Mark m) {
        p_ = m.p;
        depth_ = m.depth;
    }

    // Consumes "{}" (with any white space) when it comes next.
    bool take_empty_object() {
        skip_ws();
        if (p_ >= end_ || *p_ != '{') return false;
        const char* q = p_ + 1;
        while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
        if (q >= end_ || *q != '}') return false;
        p_ = q + 1;
        return true;
    }

    // --- errors ---------------------------------------------------------------------

    // Fails with e at the last character read.
    bool fail(Error e) {
        *error_ = std::move(e);
        set_position(static_cast<std::size_t>(p_ - begin_));
        return false;
    }
    // Fails with e unless it already has a position; then places it at the last character.
    bool fail_keep() {
        if (!error_->has_position()) set_position(static_cast<std::size_t>(p_ - begin_));
        return false;
    }
    bool fail_at_key(const ObjIter& it, Error e) {
        *error_ = std::move(e);
        set_position(static_cast<std::size_t>(it.key_last - begin_) + 1);
        return false;
    }
    // A syntax error at the character q (not yet consumed), or at the end of the text.
    bool syntax_at(const char* q, const char* message) {
        *error_ = Error::syntax(message);
        const std::size_t index = q >= end_ ? static_cast<std::size_t>(end_ - begin_)
                                            : static_cast<std::size_t>(q - begin_) + 1;
        set_position(index);
        return false;
    }
    bool eof(const char* message) { return syntax_at(end_, message); }

    // --- lexing -----------------------------------------------------------------------

    void skip_ws() {
        while (p_ < end_) {
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++p_;
        }
    }

    Tok peek() {
        skip_ws();
        if (p_ >= end_) return Tok::Bad;
        switch (*p_) {
            case 'n': return Tok::Null;
            case 't':
            case 'f': return Tok::Bool;
            case '"': return Tok::String;
            case '[': return Tok::Array;
            case '{': return Tok::Object;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': return Tok::Number;
            default: return Tok::Bad;
        }
    }

    // The error for a value that cannot start here.
    bool bad_value() {
        skip_ws();
        if (p_ >= end_) return eof("EOF while parsing a value");
        return syntax_at(p_, "expected value");
    }

    bool take_literal(const char* word, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            if (p_ >= end_) return eof("EOF while parsing a value");
            if (*p_ != word[k]) return syntax_at(p_, "expected ident");
            ++p_;
        }
        return true;
    }

    bool take_null() { return take_literal("null", 4); }

    bool take_bool(bool& out) {
        if (*p_ == 't') {
            out = true;
            return take_literal("true", 4);
        }
        out = false;
        return take_literal("false", 5);
    }

    bool take_number(Num& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ >= end_) return eof("EOF while parsing a value");
        const char* digits = p_;
        std::uint64_t v = 0;
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && is_digit(*p_)) return syntax_at(p_, "invalid number");
        } else if (is_digit(*p_)) {
            // Wrapping is harmless: more than 19 digits are checked again below.
            do {
                v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
                ++p_;
            } while (p_ < end_ && is_digit(*p_));
        } else {
            return syntax_at(p_, "invalid number");
        }
        const auto int_digits = static_cast<std::size_t>(p_ - digits);
        bool fits = int_digits <= 19;
        if (!fits && int_digits == 20) {
            // 20 digits may still fit in 64 bits.
            std::uint64_t exact = 0;
            fits = std::from_chars(digits, p_, exact).ec == std::errc{};
        }
        if (p_ >= end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E')) {
            if (fits) {
                if (!negative) {
                    out.kind = Num::Kind::Unsigned;
                    out.u = v;
                    return true;
                }
                if (v != 0 && v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                    out.kind = Num::Kind::Signed;
                    out.i = static_cast<std::int64_t>(0 - v);
                    return true;
                }
            }
            // "-0" and integers outside both ranges are floats.
            return take_float(out, start, digits, negative, v, fits && int_digits <= 19, 0, 0);
        }
        std::uint64_t mantissa = v;
        std::size_t mantissa_digits = int_digits;
        int fraction_digits = 0;
        if (*p_ == '.') {
            ++p_;
            if (p_ >= end_) return eof("EOF while parsing a value");
            if (!is_digit(*p_)) return syntax_at(p_, "invalid number");
            const char* frac = p_;
            do {
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - '0');
                ++p_;
            } while (p_ < end_ && is_digit(*p_));
            fraction_digits = static_cast<int>(p_ - frac);
            mantissa_digits += static_cast<std::size_t>(fraction_digits);
        }
        int exp_value = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool exp_negative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
            if (p_ >= end_) return eof("EOF while parsing a value");
            if (!is_digit(*p_)) return syntax_at(p_, "invalid number");
            while (p_ < end_ && is_digit(*p_)) {
                if (exp_value < 100000) exp_value = exp_value * 10 + (*p_ - '0');
                ++p_;
            }
            if (exp_negative) exp_value = -exp_value;
        }
        return take_float(out, start, digits, negative, mantissa, mantissa_digits <= 19, exp_value, fraction_digits);
    }

    // The float of the number text [start, p_): exact from the mantissa when it has at most
    // 19 digits (mantissa_ok), fits 53 bits and the power of ten is exact (at most 10^22),
    // one rounding as a full conversion would give; otherwise a full conversion.
    bool take_float(Num& out, const char* start, const char* digits, bool negative, std::uint64_t mantissa,
                    bool mantissa_ok, int exp_value, int fraction_digits) {
        out.kind = Num::Kind::Float;
        const int exp10 = exp_value - fraction_digits;
        if (mantissa_ok && mantissa <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
            static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
            double d = static_cast<double>(mantissa);
            d = exp10 >= 0 ? d * kPow10[exp10] : d / kPow10[-exp10];
            out.f = negative ? -d : d;
            return true;
        }
        const auto r = std::from_chars(start, p_, out.f);
        if (r.ec == std::errc::result_out_of_range) {
            // Too small rounds to zero; too large is an error. Judge by the decimal
            // exponent of the first significant digit.
            const char* int_end = digits;
            while (int_end < p_ && is_digit(*int_end)) ++int_end;
            long magnitude = exp_value;
            const char* q = digits;
            while (q < int_end && *q == '0') ++q;
            if (q < int_end) {
                magnitude += int_end - q - 1;
            } else if (int_end < p_ && *int_end == '.') {
                const char* f = int_end + 1;
                while (f < p_ && *f == '0') ++f;
                magnitude -= f - int_end;
            }
            if (magnitude > 0) return syntax_at(p_ - 1, "number out of range");
            out.f = negative ? -0.0 : 0.0;
        }
        return true;
    }

    // A string; `view` points into the text or into scratch (valid until the next string).
    // p_ is on the opening quote.
    bool take_string(std::string_view& view) {
        ++p_;
        const char* start = p_;
        for (;;) {
            p_ = scan_plain(p_);
            if (p_ >= end_) return eof("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                view = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') {
                scratch_.assign(start, static_cast<std::size_t>(p_ - start));
                if (!take_escaped_rest()) return false;
                view = scratch_;
                return true;
            }
            if (c < 0x20) return syntax_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (!skip_utf8()) return false;
        }
    }

    bool take_string(std::string& out) {
        std::string_view v;
        if (!take_string(v)) return false;
        out = std::string(v);
        return true;
    }

    // Skips one value, checking its syntax and nesting.
    bool skip_value() {
        switch (peek()) {
            case Tok::Null: return take_null();
            case Tok::Bool: {
                bool b;
                return take_bool(b);
            }
            case Tok::Number: return skip_number();
            case Tok::String: return skip_string();
            case Tok::Array: {
                ArrIter it;
                if (!enter_array(it)) return false;
                for (;;) {
                    bool has = false;
                    if (!next_element(it, has)) return false;
                    if (!has) return true;
                    if (!skip_value()) return false;
                }
            }
            case Tok::Object: {
                ObjIter it;
                if (!enter_object(it)) return false;
                for (;;) {
                    bool has = false;
                    std::string_view key;
                    if (!next_key(it, key, has, false)) return false;
                    if (!has) return true;
                    if (!skip_value()) return false;
                }
            }
            case Tok::Bad: return bad_value();
        }
        return false;
    }

    // --- containers -------------------------------------------------------------------

    bool enter_array(ArrIter& it) {
        if (++depth_ > kDepthLimit) return syntax_at(p_, "recursion limit exceeded");
        ++p_;
        it.first = true;
        return true;
    }

    // Positions at the next element, or consumes the closing bracket (has = false).
    bool next_element(ArrIter& it, bool& has) {
        return next_entry(it.first, ']', "EOF while parsing a list", "expected `,` or `]`", has);
    }

    bool enter_object(ObjIter& it) {
        if (++depth_ > kDepthLimit) return syntax_at(p_, "recursion limit exceeded");
        ++p_;
        it.first = true;
        return true;
    }

    // Reads the next key and its colon, or consumes the closing brace (has = false).
    // With keep_key false the key is only checked (its view is not needed).
    bool next_key(ObjIter& it, std::string_view& key, bool& has, bool keep_key = true) {
        if (!next_entry(it.first, '}', "EOF while parsing an object", "expected `,` or `}`", has)) return false;
        if (!has) return true;
        if (*p_ != '"') return syntax_at(p_, "key must be a string");
        if (keep_key) {
            if (!take_string(key)) return false;
        } else if (!skip_string()) {
            return false;
        }
        it.key_last = p_ - 1;
        if (p_ < end_ && *p_ == ':') {
            ++p_;
            return true;
        }
        skip_ws();
        if (p_ >= end_) return eof("EOF while parsing an object");
        if (*p_ != ':') return syntax_at(p_, "expected `:`");
        ++p_;
        return true;
    }

    // After the one entry of an externally tagged object: true when the object closes;
    // false at a comma, with the comma consumed so that an error is placed on it.
    bool close_single(bool& closed) {
        skip_ws();
        if (p_ < end_ && *p_ == ',') {
            ++p_;
            closed = false;
            return true;
        }
        ObjIter it;
        it.first = false;
        bool has = false;
        std::string_view key;
        if (!next_key(it, key, has)) return false;
        closed = !has;
        return true;
    }

    // The key just read, owned.
    void take_key(ObjIter&, std::string_view key, std::string& out) { out.assign(key.data(), key.size()); }

    // For a record's array form: after the last field, elements that remain are an error.
    bool extra_elements(ArrIter& it, std::size_t /*taken*/, std::size_t /*fields*/) {
        skip_ws();
        if (p_ < end_ && *p_ == ',') {
            ++p_;
            skip_ws();
            if (p_ < end_ && *p_ == ']') return syntax_at(p_, "trailing comma");
            return syntax_at(p_, "trailing characters");
        }
        bool has = false;
        if (!next_element(it, has)) return false;
        return has ? syntax_at(p_, "trailing characters") : true;
    }

    // --- whole values -----------------------------------------------------------------

    // Describes the next value for an error and leaves p_ on its last character (scalars)
    // or on its opening bracket (arrays and objects).
    bool take_unexpected(Unexpected& u) {
        switch (peek()) {
            case Tok::Null:
                u.kind = Unexpected::Kind::Unit;
                return take_null();
            case Tok::Bool:
                u.kind = Unexpected::Kind::Bool;
                return take_bool(u.boolean);
            case Tok::Number: {
                Num n;
                if (!take_number(n)) return false;
                set_unexpected(u, n);
                return true;
            }
            case Tok::String: {
                std::string_view v;
                if (!take_string(v)) return false;
                u.kind = Unexpected::Kind::Str;
                u.text.assign(v.data(), v.size());
                return true;
            }
            case Tok::Array:
                u.kind = Unexpected::Kind::Seq;
                ++p_;
                return true;
            case Tok::Object:
                u.kind = Unexpected::Kind::Map;
                ++p_;
                return true;
            case Tok::Bad: return bad_value();
        }
        return false;
    }

    static void set_unexpected(Unexpected& u, const Num& n) {
        switch (n.kind) {
            case Num::Kind::Unsigned:
                u.kind = Unexpected::Kind::Unsigned;
                u.u = n.u;
                break;
            case Num::Kind::Signed:
                u.kind = Unexpected::Kind::Signed;
                u.i = n.i;
                break;
            case Num::Kind::Float:
                u.kind = Unexpected::Kind::Float;
                u.f = n.f;
                break;
        }
    }

    bool take_content(Content& out);
    bool take_value(Value& out);

    // The text after the top-level value must be white space only.
    bool finish() {
        skip_ws();
        if (p_ < end_) return syntax_at(p_, "trailing characters");
        return true;
    }

    [[nodiscard]] const char* pos() const { return p_; }

private:
    template <class Slot>
    bool take_value_in(Slot slot);

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // The step between the entries of an array or object: consumes the closing bracket
    // (has = false), or the comma before any entry but the first, leaving p_ on the entry.
    bool next_entry(bool& first, char close, const char* eof_message, const char* comma_message, bool& has) {
        skip_ws();
        if (p_ >= end_) return eof(eof_message);
        if (*p_ == close) {
            ++p_;
            --depth_;
            has = false;
            return true;
        }
        if (!first) {
            if (*p_ != ',') return syntax_at(p_, comma_message);
            ++p_;
            skip_ws();
            if (p_ >= end_) return eof("EOF while parsing a value");
            if (*p_ == close) return syntax_at(p_, "trailing comma");
        }
        first = false;
        has = true;
        return true;
    }

    // Advances over bytes that need no attention inside a string: stops at '"', '\\',
    // a control character, a byte of 0x80 or above, or the end.
    const char* scan_plain(const char* q) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        const __m128i ctl = _mm_set1_epi8(0x1F);
        while (q + 16 <= end_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                                 _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
            // movemask of v itself flags the bytes of 0x80 and above.
            const int hit = _mm_movemask_epi8(special) | _mm_movemask_epi8(v);
            if (hit != 0) return q + __builtin_ctz(static_cast<unsigned>(hit));
            q += 16;
        }
#endif
        while (q + 8 <= end_) {
            std::uint64_t x;
            std::memcpy(&x, q, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ULL;
            constexpr std::uint64_t highs = 0x8080808080808080ULL;
            const std::uint64_t quote8 = x ^ (ones * '"');
            const std::uint64_t slash8 = x ^ (ones * '\\');
            const std::uint64_t special = ((quote8 - ones) & ~quote8) | ((slash8 - ones) & ~slash8) |
                                          ((x - ones * 0x20) & ~x) | x;
            const std::uint64_t hit = special & highs;
            if (hit != 0) return q + (__builtin_ctzll(hit) >> 3);
            q += 8;
        }
        while (q < end_) {
            const auto c = static_cast<unsigned char>(*q);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return q;
            ++q;
        }
        return q;
    }

    // p_ is on a byte of 0x80 or above: checks one UTF-8 sequence and steps over it.
    bool skip_utf8() {
        const auto c = static_cast<unsigned char>(*p_);
        std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0) return syntax_at(p_, "invalid unicode code point");
        if (p_ + len > end_) return eof("EOF while parsing a string");
        std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(p_[k]);
            if ((cc & 0xC0) != 0x80) return syntax_at(p_ + k, "invalid unicode code point");
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return syntax_at(p_, "invalid unicode code point");
        p_ += len;
        return true;
    }

    // Checks a number's syntax without converting it.
    bool skip_number() {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ >= end_) return eof("EOF while parsing a value");
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && is_digit(*p_)) return syntax_at(p_, "invalid number");
        } else if (is_digit(*p_)) {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            return syntax_at(p_, "invalid number");
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_) return eof("EOF while parsing a value");
            if (!is_digit(*p_)) return syntax_at(p_, "invalid number");
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            // An exponent can take the number out of range: the full reader judges it.
            p_ = start;
            Num n;
            return take_number(n);
        }
        return true;
    }

    bool skip_string() {
        ++p_;
        for (;;) {
            p_ = scan_plain(p_);
            if (p_ >= end_) return eof("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                std::uint32_t cp = 0;
                if (!take_escape(cp)) return false;
                continue;
            }
            if (c < 0x20) return syntax_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (!skip_utf8()) return false;
        }
    }

    // p_ is on a backslash: reads the escape, leaves the code point (or the character) in cp.
    bool take_escape(std::uint32_t& cp) {
        ++p_;
        if (p_ >= end_) return eof("EOF while parsing a string");
        switch (*p_++) {
            case '"': cp = '"'; return true;
            case '\\': cp = '\\'; return true;
            case '/': cp = '/'; return true;
            case 'b': cp = '\b'; return true;
            case 'f': cp = '\f'; return true;
            case 'n': cp = '\n'; return true;
            case 'r': cp = '\r'; return true;
            case 't': cp = '\t'; return true;
            case 'u': break;
            default: return syntax_at(p_ - 1, "invalid escape");
        }
        std::uint32_t hi = 0;
        if (!hex4(hi)) return false;
        if (hi >= 0xDC00 && hi <= 0xDFFF) return syntax_at(p_ - 1, "lone leading surrogate in hex escape");
        if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (p_ + 1 >= end_ || p_[0] != '\\' || p_[1] != 'u') {
                if (p_ >= end_) return eof("EOF while parsing a string");
                return syntax_at(p_, "unexpected end of hex escape");
            }
            p_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return syntax_at(p_ - 1, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
            return true;
        }
        cp = hi;
        return true;
    }

    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (p_ >= end_) return eof("EOF while parsing a string");
            const char c = *p_++;
            std::uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return syntax_at(p_ - 1, "invalid escape");
            out = out * 16 + d;
        }
        return true;
    }

    // After the first backslash of a string whose start is already in scratch_.
    bool take_escaped_rest() {
        for (;;) {
            if (p_ >= end_) return eof("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                std::uint32_t cp = 0;
                if (!take_escape(cp)) return false;
                append_utf8(scratch_, cp);
                continue;
            }
            const char* run = p_;
            p_ = scan_plain(p_);
            if (p_ > run) {
                scratch_.append(run, static_cast<std::size_t>(p_ - run));
                continue;
            }
            if (c < 0x20) return syntax_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
            const char* seq = p_;
            if (!skip_utf8()) return false;
            scratch_.append(seq, static_cast<std::size_t>(p_ - seq));
        }
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The position of an index: the line, and the number of bytes before the index on
    // that line.
    void set_position(std::size_t index) {
        std::uint32_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t k = 0; k < index; ++k) {
            if (begin_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        error_->set_position(line, static_cast<std::uint32_t>(index - line_start));
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    Error* error_;
    int depth_ = 0;
    bool content_rules_ = false;
    std::string scratch_;
    // Scratch stacks of take_value.
    std::vector<Value> elements_;
    std::vector<Object::Entry> entries_;
};

}  // namespace quenda::json::detail

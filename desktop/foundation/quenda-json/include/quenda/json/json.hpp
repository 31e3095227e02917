#pragma once

// Entry points of the JSON engine. T is any type the engine knows (describe.hpp): a
// described model type, a scalar, a container of them, Value or Content.
//
// Reading routes, which differ where JSON itself differs:
//   from_text     reads straight from text: an object's keys in document order, a repeated
//                 key is "duplicate field"; the tag of an internally tagged value must be
//                 a string; too many elements for a record's array form is "trailing
//                 characters"; an externally tagged enumeration given another kind
//                 than a string or an object expects "enum E" (the trees: "string or
//                 map"); every error ends with " at line L column C".
//   from_value    reads a parsed Value: keys in byte order, each once (the last of repeated
//                 keys in the text won); tags must be strings; too many elements for a
//                 record's array form is "fewer elements in array".
//   from_content  reads buffered content (what an internally tagged value keeps beside
//                 its tag): document order with repeats; a tag may also be the variant's
//                 position as an unsigned integer; too many elements is "N elements in
//                 sequence".
// Writing routes:
//   write_text / to_text  compact text, fields in declaration order, maps sorted by key.
//   to_value              a Value (objects keep their keys sorted).
//   to_pretty_text        the pretty layout (two-space indent, ": " after keys) of the
//                         compact text: declaration order, unlike the pretty text of a
//                         Value, whose objects are sorted.
//   debug_text            the one-line debug text (or the multi-line form).
// Non-finite floats are written as null; a required float reads null as NaN, so nothing a
// writer produces is refused by its reader.

#include <quenda/json/content.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/json/error.hpp>
#include <quenda/json/value.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace quenda::json {

// The nesting limit of every reader: arrays and objects deeper than this are refused with
// "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

enum class DebugStyle : std::uint8_t { Compact, Pretty };

namespace detail {
bool read_text(const TypeOps* ops, void* out, std::string_view text, Error* error);
bool read_value(const TypeOps* ops, void* out, Value&& value, Error* error);
bool read_content(const TypeOps* ops, void* out, Content&& content, Error* error);
void write_text(const TypeOps* ops, const void* in, std::string& out);
Value to_value(const TypeOps* ops, const void* in);
// As above; false when a path that is not UTF-8 was met (it is written lossily).
bool write_text_checked(const TypeOps* ops, const void* in, std::string& out);
bool to_value_checked(const TypeOps* ops, const void* in, Value& out);
void debug_text(const TypeOps* ops, const void* in, std::string& out, bool pretty);
std::string pretty_layout(std::string_view compact);
}  // namespace detail

// Parsing and printing untyped JSON.
Result<Value> parse(std::string_view text);
Result<Content> parse_content(std::string_view text);
Content to_content(Value value);
Value to_value(Content content);  // of repeated keys the last one wins
void write_text(const Value& value, std::string& out);
std::string to_text(const Value& value);
std::string to_pretty_text(const Value& value);  // two-space indent, ": " after keys

template <class T>
Result<T> from_text(std::string_view text) {
    T out{};
    Error error;
    if (!detail::read_text(&detail::ops_for<T>, &out, text, &error)) return std::unexpected(std::move(error));
    return out;
}

template <class T>
Result<T> from_value(Value value) {
    T out{};
    Error error;
    if (!detail::read_value(&detail::ops_for<T>, &out, std::move(value), &error))
        return std::unexpected(std::move(error));
    return out;
}

template <class T>
Result<T> from_content(Content content) {
    T out{};
    Error error;
    if (!detail::read_content(&detail::ops_for<T>, &out, std::move(content), &error))
        return std::unexpected(std::move(error));
    return out;
}

template <class T>
void write_text(const T& value, std::string& out) {
    detail::write_text(&detail::ops_for<T>, &value, out);
}

template <class T>
std::string to_text(const T& value) {
    std::string out;
    write_text(value, out);
    return out;
}

template <class T>
std::string to_pretty_text(const T& value) {
    return detail::pretty_layout(to_text(value));
}

template <class T>
Value to_value(const T& value) {
    return detail::to_value(&detail::ops_for<T>, &value);
}

// The writers above, refusing a path that is not UTF-8 (a file name from outside may hold
// any bytes): the error is "path contains invalid UTF-8 characters".
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

template <class T>
Result<std::string> try_to_text(const T& value) {
    std::string out;
    if (!detail::write_text_checked(&detail::ops_for<T>, &value, out))
        return std::unexpected(Error::custom(std::string(kInvalidPathText)));
    return out;
}

template <class T>
Result<Value> try_to_value(const T& value) {
    Value out;
    if (!detail::to_value_checked(&detail::ops_for<T>, &value, out))
        return std::unexpected(Error::custom(std::string(kInvalidPathText)));
    return out;
}

template <class T>
std::string debug_text(const T& value, DebugStyle style = DebugStyle::Compact) {
    std::string out;
    detail::debug_text(&detail::ops_for<T>, &value, out, style == DebugStyle::Pretty);
    return out;
}

}  // namespace quenda::json

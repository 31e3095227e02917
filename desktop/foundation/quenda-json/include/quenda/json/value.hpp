#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::json {

class Value;

// A JSON object as a Value holds it: each key once, kept in ascending byte order of the
// keys whatever the order of insertion; inserting a present key replaces its value.
class Object {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    Object() = default;
    Object(std::initializer_list<Entry> entries);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }

    // Inserts or replaces; returns the stored value.
    Value& insert(std::string key, Value value);
    [[nodiscard]] const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool erase(std::string_view key);

    // Builds from entries in any order; of repeated keys the last one wins.
    static Object from_entries(std::vector<Entry> entries);
    // The same, moving the entries out of a range that stays owned by the caller (a
    // parser's scratch stack).
    static Object from_entries(std::span<Entry> entries);
    // Takes the entries out, in key order.
    std::vector<Entry> take_entries() && { return std::move(entries_); }

    friend bool operator==(const Object&, const Object&);

private:
    std::vector<Entry> entries_;
};

// A parsed JSON value. Numbers keep their kind: unsigned (any integer that is not
// negative), signed (negative integers) or float (a fraction or an exponent, or an
// integer outside both 64-bit ranges).
class Value {
public:
    enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    using Array = std::vector<Value>;

    Value() = default;
    Value(std::nullptr_t) {}                                       // NOLINT
    Value(bool b) : v_(b) {}                                       // NOLINT
    Value(int n) { set_signed(n); }                                // NOLINT
    Value(long n) { set_signed(n); }                               // NOLINT
    Value(unsigned n) : v_(std::uint64_t{n}) {}                    // NOLINT
    Value(unsigned long n) : v_(std::uint64_t{n}) {}               // NOLINT
    Value(double d) : v_(d) {}                                     // NOLINT
    Value(std::string s) : v_(std::move(s)) {}                     // NOLINT
    Value(std::string_view s) : v_(std::string(s)) {}              // NOLINT
    Value(const char* s) : v_(std::string(s)) {}                   // NOLINT
    Value(Array a) : v_(std::move(a)) {}                           // NOLINT
    Value(json::Object o) : v_(std::move(o)) {}                    // NOLINT

    [[nodiscard]] Type type() const { return static_cast<Type>(v_.index()); }
    [[nodiscard]] bool is_null() const { return type() == Type::Null; }
    [[nodiscard]] bool is_bool() const { return type() == Type::Bool; }
    [[nodiscard]] bool is_number() const {
        return type() == Type::Unsigned || type() == Type::Signed || type() == Type::Float;
    }
    [[nodiscard]] bool is_string() const { return type() == Type::String; }
    [[nodiscard]] bool is_array() const { return type() == Type::Array; }
    [[nodiscard]] bool is_object() const { return type() == Type::Object; }

    // Accessors for the held kind; asking for another kind is a programming error.
    [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
    [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    [[nodiscard]] std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
    [[nodiscard]] double as_float() const { return std::get<double>(v_); }
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
    [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
    [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
    [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
    [[nodiscard]] const json::Object& as_object() const { return std::get<json::Object>(v_); }
    [[nodiscard]] json::Object& as_object() { return std::get<json::Object>(v_); }

    // A member of an object; null when this is no object or the key is absent.
    [[nodiscard]] const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    void set_signed(long n) {
        if (n < 0)
            v_ = std::int64_t{n};
        else
            v_ = static_cast<std::uint64_t>(n);
    }

    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, json::Object> v_;
};

inline bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

}  // namespace quenda::json

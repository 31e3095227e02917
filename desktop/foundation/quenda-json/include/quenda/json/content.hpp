#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::json {

// Buffered content: a value held whole before its final type is known (the entries of an
// internally tagged object while its tag is looked for). Unlike a Value it keeps an
// object's entries as they came: in document order, a repeated key as often as it occurs.
// Built from a Value, the entries are in the Value's key order.
class Content {
public:
    enum class Type : std::uint8_t { Unit, Bool, Unsigned, Signed, Float, String, Seq, Map };
    using Seq = std::vector<Content>;
    using Entry = std::pair<std::string, Content>;
    using Map = std::vector<Entry>;

    Content() = default;  // unit (JSON null)
    static Content boolean(bool b) { return Content(Storage(b)); }
    static Content unsigned_int(std::uint64_t n) { return Content(Storage(n)); }
    static Content signed_int(std::int64_t n) { return Content(Storage(n)); }
    static Content floating(double d) { return Content(Storage(d)); }
    static Content string(std::string s) { return Content(Storage(std::move(s))); }
    static Content seq(Seq s) { return Content(Storage(std::move(s))); }
    static Content map(Map m) { return Content(Storage(std::move(m))); }

    [[nodiscard]] Type type() const { return static_cast<Type>(v_.index()); }
    [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
    [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    [[nodiscard]] std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
    [[nodiscard]] double as_float() const { return std::get<double>(v_); }
    [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
    [[nodiscard]] Seq& as_seq() { return std::get<Seq>(v_); }
    [[nodiscard]] const Seq& as_seq() const { return std::get<Seq>(v_); }
    [[nodiscard]] Map& as_map() { return std::get<Map>(v_); }
    [[nodiscard]] const Map& as_map() const { return std::get<Map>(v_); }

    friend bool operator==(const Content&, const Content&) = default;

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Seq, Map>;
    explicit Content(Storage s) : v_(std::move(s)) {}
    Storage v_;
};

}  // namespace quenda::json

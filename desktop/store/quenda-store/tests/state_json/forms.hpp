#pragma once

// Tables of JSON inputs for the model's types: each case reads one text on the routes it
// names and expects either the value (given as the compact text the writer gives it back
// as) or the exact error message.

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace state_json {

namespace json = quenda::json;

// The reading routes: straight from text, from a parsed Value (keys sorted and unique,
// tags strings only), from buffered content (what a tagged value keeps beside its tag:
// document order, repeated keys kept, integer tags select by position).
enum Route : std::uint8_t { T = 1, V = 2, C = 4, TV = T | V, TC = T | C, VC = V | C, TVC = T | V | C };

struct Expect {
    enum Kind : std::uint8_t { Text, Value, Error } kind;
    std::string text;
};
// The value read, as the text writer writes it (keys in declaration order).
inline Expect is(std::string text) { return {Expect::Text, std::move(text)}; }
// The value read, as a Value compares it (keys in any order).
inline Expect is_value(std::string text) { return {Expect::Value, std::move(text)}; }
// The error message (without the position that errors from text carry).
inline Expect fails(std::string message) { return {Expect::Error, std::move(message)}; }

struct Case {
    Route routes;
    std::string input;
    Expect expect;
};

inline const char* route_name(Route r) { return r == T ? "text" : r == V ? "value" : "content"; }

template <class Type>
json::Result<Type> read_on(Route route, std::string_view input) {
    if (route == T) return json::from_text<Type>(input);
    if (route == V) {
        auto parsed = json::parse(input);
        if (!parsed) return std::unexpected(parsed.error());
        return json::from_value<Type>(std::move(*parsed));
    }
    auto parsed = json::parse_content(input);
    if (!parsed) return std::unexpected(parsed.error());
    return json::from_content<Type>(std::move(*parsed));
}

template <class Type>
void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        for (Route route : {T, V, C}) {
            if ((c.routes & route) == 0) continue;
            SCOPED_TRACE(std::string(route_name(route)) + ": " + c.input);
            auto read = read_on<Type>(route, c.input);
            if (c.expect.kind == Expect::Text) {
                ASSERT_TRUE(read.has_value()) << read.error().message();
                EXPECT_EQ(json::to_text(*read), c.expect.text);
            } else if (c.expect.kind == Expect::Value) {
                ASSERT_TRUE(read.has_value()) << read.error().message();
                auto expected = json::parse(c.expect.text);
                ASSERT_TRUE(expected.has_value()) << c.expect.text;
                EXPECT_EQ(json::to_text(json::to_value(*read)), json::to_text(*expected));
            } else {
                ASSERT_FALSE(read.has_value()) << "read " << json::to_text(*read);
                EXPECT_EQ(read.error().bare_message(), c.expect.text);
            }
        }
    }
}

// A value written as text and as a Value reads back equal on every route.
template <class Type>
::testing::AssertionResult round_trips(const Type& value) {
    const std::string text = json::to_text(value);
    for (Route route : {T, V, C}) {
        auto read = route == V ? json::from_value<Type>(json::to_value(value)) : read_on<Type>(route, text);
        if (!read) return ::testing::AssertionFailure() << route_name(route) << ": " << read.error().message() << "\n" << text;
        if (!(*read == value))
            return ::testing::AssertionFailure() << route_name(route) << ": read back differs\n"
                                                 << text << "\n" << json::to_text(*read);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace state_json

#pragma once

// Reading one text by the three routes, and the outcome as one comparable string: the
// value's debug text, or the error message.

#include <quenda/json/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace example {

enum class Route { Text, Value, Content };

template <class T>
quenda::json::Result<T> read_via(Route route, std::string_view text) {
    using namespace quenda::json;
    switch (route) {
        case Route::Text: return from_text<T>(text);
        case Route::Value: {
            auto v = parse(text);
            if (!v) return std::unexpected(v.error());
            return from_value<T>(std::move(*v));
        }
        case Route::Content: {
            auto c = parse_content(text);
            if (!c) return std::unexpected(c.error());
            return from_content<T>(std::move(*c));
        }
    }
    return std::unexpected(Error::custom("no route"));
}

template <class T>
std::string outcome(Route route, std::string_view text) {
    auto r = read_via<T>(route, text);
    if (!r) return r.error().message();
    return "ok " + quenda::json::debug_text(*r);
}

// A table row: the input, the outcome when read from text (errors with their position),
// and the outcomes from a Value and from Content when they differ from the text's
// (without its position): null means the same.
struct Case {
    const char* input;
    const char* text;
    const char* value = nullptr;
    const char* content = nullptr;
};

inline std::string without_position(std::string s) {
    const auto at = s.rfind(" at line ");
    if (at != std::string::npos) s.erase(at);
    return s;
}

template <class T>
void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(outcome<T>(Route::Text, c.input), c.text);
        const std::string plain = without_position(c.text);
        EXPECT_EQ(outcome<T>(Route::Value, c.input), c.value ? c.value : plain.c_str());
        EXPECT_EQ(outcome<T>(Route::Content, c.input), c.content ? c.content : plain.c_str());
    }
}

}  // namespace example

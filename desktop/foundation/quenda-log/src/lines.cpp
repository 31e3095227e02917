// Stand-in readers of the two line kinds, for the compact objects the file output writes.
// They go when the JSON core's engine reads these records.

#include <quenda/log/lines.hpp>

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <quenda/base/parse_int.hpp>

namespace quenda::log {
namespace {

struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    void skip_ws() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
    }
    bool eat(char c) {
        skip_ws();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    base::Error error(std::string_view what) const { return base::Error(fmt::format("{} at column {}", what, pos + 1)); }
};

void append_utf8(std::string& out, std::uint32_t cp) {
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

std::optional<std::uint32_t> hex4(Cursor& c) {
    if (c.pos + 4 > c.text.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char h = c.text[c.pos++];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

base::Result<std::string> read_string(Cursor& c) {
    if (!c.eat('"')) return base::fail(c.error("expected a string"));
    std::string out;
    while (c.pos < c.text.size()) {
        const char ch = c.text[c.pos++];
        if (ch == '"') return out;
        if (static_cast<unsigned char>(ch) < 0x20) return base::fail(c.error("control character in string"));
        if (ch != '\\') {
            out += ch;
            continue;
        }
        if (c.pos >= c.text.size()) break;
        switch (const char e = c.text[c.pos++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto cp = hex4(c);
                if (!cp) return base::fail(c.error("invalid escape"));
                if (*cp >= 0xD800 && *cp < 0xDC00) {
                    if (c.pos + 2 > c.text.size() || c.text[c.pos] != '\\' || c.text[c.pos + 1] != 'u')
                        return base::fail(c.error("lone leading surrogate in hex escape"));
                    c.pos += 2;
                    auto low = hex4(c);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return base::fail(c.error("invalid unicode code point"));
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                    return base::fail(c.error("invalid unicode code point"));
                }
                append_utf8(out, *cp);
                break;
            }
            default: (void)e; return base::fail(c.error("invalid escape"));
        }
    }
    return base::fail(c.error("EOF while parsing a string"));
}

template <class T>
base::Result<T> read_integer(Cursor& c) {
    c.skip_ws();
    const std::size_t start = c.pos;
    if (c.pos < c.text.size() && c.text[c.pos] == '-') ++c.pos;
    while (c.pos < c.text.size() && c.text[c.pos] >= '0' && c.text[c.pos] <= '9') ++c.pos;
    auto value = base::parse_int<T>(c.text.substr(start, c.pos - start));
    if (!value || (c.pos < c.text.size() && (c.text[c.pos] == '.' || c.text[c.pos] == 'e' || c.text[c.pos] == 'E')))
        return base::fail(c.error("invalid number"));
    return *value;
}

// An object of the given keys in any order, each exactly once; `read` reads the value of
// key number i.
template <std::size_t N, class ReadValue>
base::Status read_object(std::string_view line, const std::array<std::string_view, N>& keys, ReadValue read) {
    Cursor c{line};
    if (!c.eat('{')) return base::fail(c.error("expected an object"));
    std::array<bool, N> seen{};
    bool first = true;
    while (!c.eat('}')) {
        if (!first && !c.eat(',')) return base::fail(c.error("expected `,` or `}`"));
        first = false;
        auto key = read_string(c);
        if (!key) return base::fail(key.error());
        if (!c.eat(':')) return base::fail(c.error("expected `:`"));
        std::size_t i = 0;
        while (i < N && keys[i] != *key) ++i;
        if (i == N) return base::fail(c.error(fmt::format("unknown field `{}`", *key)));
        if (seen[i]) return base::fail(c.error(fmt::format("duplicate field `{}`", *key)));
        seen[i] = true;
        if (auto ok = read(i, c); !ok) return ok;
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i]) return base::fail(c.error(fmt::format("missing field `{}`", keys[i])));
    c.skip_ws();
    if (c.pos != line.size()) return base::fail(c.error("trailing characters"));
    return {};
}

}  // namespace

base::Result<LogHeader> read_log_header(std::string_view line) {
    LogHeader header;
    const std::array<std::string_view, 2> keys{"name", "pid"};
    auto ok = read_object(line, keys, [&](std::size_t i, Cursor& c) -> base::Status {
        if (i == 0) {
            auto s = read_string(c);
            if (!s) return base::fail(s.error());
            header.name = std::move(*s);
        } else {
            auto n = read_integer<std::uint32_t>(c);
            if (!n) return base::fail(n.error());
            header.pid = *n;
        }
        return {};
    });
    if (!ok) return base::fail(ok.error());
    return header;
}

base::Result<LogRecord> read_log_record(std::string_view line) {
    LogRecord record;
    const std::array<std::string_view, 3> keys{"time", "level", "args"};
    auto ok = read_object(line, keys, [&](std::size_t i, Cursor& c) -> base::Status {
        if (i == 0) {
            auto n = read_integer<std::int64_t>(c);
            if (!n) return base::fail(n.error());
            record.time = *n;
        } else if (i == 1) {
            auto n = read_integer<std::uint64_t>(c);
            if (!n) return base::fail(n.error());
            record.level = *n;
        } else {
            auto s = read_string(c);
            if (!s) return base::fail(s.error());
            record.args = std::move(*s);
        }
        return {};
    });
    if (!ok) return base::fail(ok.error());
    return record;
}

}  // namespace quenda::log

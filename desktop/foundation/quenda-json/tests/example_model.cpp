/*
 * Converts a colour to "#rrggbb" text and back, for the custom descriptor of HexColor.
 */
#include "example_model.hpp"

#include <charconv>
#include <cstdio>

namespace example {

std::string hex_to_proxy(const HexColor& c) {
    // Room for '#', six digits and the terminating zero; the mask below keeps it to six.
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%06x", static_cast<unsigned>(c.rgb & 0xFFFFFF));
    return buf;
}

std::expected<HexColor, std::string> hex_from_proxy(std::string&& text) {
    HexColor c;
    // The size is checked first, so the fixed offsets stay in range. Parsing must reach the end:
    // "#12g456" stops at 'g' and is refused.
    if (text.size() != 7 || text[0] != '#' ||
        std::from_chars(text.data() + 1, text.data() + 7, c.rgb, 16).ptr != text.data() + 7)
        return std::unexpected("invalid colour " + text);
    return c;
}

}  // namespace example

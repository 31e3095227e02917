#include "util/network_error.hpp"

#include <array>
#include <string>
#include <string_view>

namespace quenda::util {
namespace {

constexpr std::array<std::string_view, 8> kNetworkWords = {
    "connection", "timeout",          "network",     "forcibly closed",
    "connection reset", "os error 10054", "broken pipe", "unreachable",
};

// ASCII lower-casing, plus the Kelvin sign (U+212A), the one character outside ASCII whose
// lower case is a letter of the words above: for these words the result matches full
// Unicode lower-casing.
std::string fold(std::string_view text) {
    constexpr std::string_view kKelvin = "\xE2\x84\xAA";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, kKelvin.size()) == kKelvin) {
            out += 'k';
            i += kKelvin.size() - 1;
            continue;
        }
        const char c = text[i];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

bool is_network_error(const base::Error& error) {
    const std::string text = fold(error.message());
    for (std::string_view word : kNetworkWords) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace quenda::util

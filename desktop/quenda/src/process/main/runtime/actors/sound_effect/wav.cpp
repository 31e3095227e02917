#include "process/main/runtime/actors/sound_effect/wav.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string_view>

namespace quenda::process::main::runtime::actors::sound_effect {
namespace {

constexpr std::uint16_t kFloatFormat = 3;

std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::string_view id(std::span<const std::uint8_t> bytes, std::size_t at) {
    return {reinterpret_cast<const char*>(bytes.data() + at), 4};
}

}  // namespace

base::Result<DecodedSound> decode_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || id(bytes, 0) != "RIFF" || id(bytes, 8) != "WAVE") return base::fail("not a RIFF WAVE file");
    std::optional<std::uint32_t> rate;
    std::optional<DecodedSound> decoded;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string_view chunk = id(bytes, at);
        const std::size_t size = u32(bytes, at + 4);
        const std::size_t body = at + 8;
        if (size > bytes.size() - body) return base::fail(fmt::format("chunk \"{}\" runs past the end of the file", chunk));
        if (chunk == "fmt ") {
            if (size < 16) return base::fail("chunk \"fmt \" is too short");
            const std::uint16_t format = u16(bytes, body);
            const std::uint16_t channels = u16(bytes, body + 2);
            const std::uint16_t bits = u16(bytes, body + 14);
            if (format != kFloatFormat || bits != 32)
                return base::fail(fmt::format("unsupported sample format: format tag {}, {} bits", format, bits));
            if (channels != 1) return base::fail(fmt::format("unsupported channel count: {}", channels));
            rate = u32(bytes, body + 4);
        } else if (chunk == "data") {
            if (!rate) return base::fail("chunk \"data\" comes before chunk \"fmt \"");
            DecodedSound sound{*rate, std::vector<float>(size / sizeof(float))};
            std::memcpy(sound.samples.data(), bytes.data() + body, sound.samples.size() * sizeof(float));
            decoded = std::move(sound);
        }
        // Chunks are padded to an even length.
        at = body + size + (size % 2);
    }
    if (!decoded) return base::fail("no \"data\" chunk");
    return std::move(*decoded);
}

}  // namespace quenda::process::main::runtime::actors::sound_effect

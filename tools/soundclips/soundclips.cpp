// Writes the two countdown sounds as 32-bit float mono WAV files at 44,100 Hz and a header
// that holds their bytes, so the program plays them from memory.
//
//   soundclips <header> [<wav folder>]
//
// Beep: a 1 kHz tone with a short attack and a longer decay. Sticks: two short clicks of
// low-passed noise. Both are generated from fixed numbers, so every build makes the same bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 44100;

struct Clip {
    std::vector<float> samples;
    float peak = 0;
    std::uint32_t peak_frame = 0;
};

// Scales the clip so that its largest magnitude is `peak`, which it reaches at `frame` only.
Clip finish(std::vector<float> samples, float peak, std::uint32_t frame) {
    float largest = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (i != frame) largest = std::max(largest, std::fabs(samples[i]));
    // When the chosen sample already leads, the whole clip is scaled to bring it to peak; a
    // negative one turns the clip upside down, so that it ends positive. Otherwise the rest is
    // scaled to 0.9 of peak and the assignment below raises the chosen sample: for a peak of 0.598
    // the others stay within 0.5382. The clip must not be all zeros, as that second way divides by
    // the largest magnitude.
    if (std::fabs(samples[frame]) > largest) {
        const float scale = peak / samples[frame];
        for (float& value : samples) value *= scale;
    } else {
        const float scale = 0.9F * peak / largest;
        for (float& value : samples) value *= scale;
    }
    samples[frame] = peak;
    return Clip{std::move(samples), peak, frame};
}

Clip beep() {
    constexpr std::size_t kFrames = 4872;
    constexpr std::uint32_t kTop = 322;
    std::vector<float> samples(kFrames);
    for (std::size_t n = 0; n < kFrames; ++n) {
        const double position = static_cast<double>(n);
        const double envelope =
            n <= kTop ? position / kTop : std::exp(-(position - kTop) / 900.0);
        // Counting the phase from kTop puts a crest of the cosine where the envelope is 1 too, so
        // that frame is already the largest and finish only scales. It lies about 7.3 ms in; by
        // the last frame the envelope has fallen to about 0.6 percent.
        const double phase = 2 * std::numbers::pi * 1000.0 * (position - kTop) / kRate;
        samples[n] = static_cast<float>(envelope * std::cos(phase));
    }
    return finish(std::move(samples), 0.312F, kTop);
}

Clip sticks() {
    constexpr std::size_t kFrames = 7574;
    constexpr std::uint32_t kTop = 393;
    constexpr std::size_t kSecond = 3700;
    std::vector<float> samples(kFrames);
    std::uint32_t seed = 0x51ed270bU;
    double low = 0;
    for (std::size_t n = 0; n < kFrames; ++n) {
        // The unsigned product wraps at 32 bits, which C++ defines, so the sequence repeats
        // exactly in every run.
        seed = seed * 1664525U + 1013904223U;
        const double noise = static_cast<double>(seed >> 8) / static_cast<double>(1U << 24) * 2.0 - 1.0;
        // Moves 35 percent of the way to the new noise value each frame, which damps fast changes.
        // The filter also runs through the silence before the first click.
        low += 0.35 * (noise - low);
        // Each click rises in about 2 ms and dies away in about 15 ms.
        auto click = [&](std::size_t start, double level) {
            if (n < start) return 0.0;
            const double t = static_cast<double>(n - start);
            return level * (1 - std::exp(-t / 80.0)) * std::exp(-t / 650.0);
        };
        // The clicks start at frames 93 and 3700, about 82 ms apart. Noise does not peak at a
        // chosen frame by itself, so finish makes frame 393 the loudest.
        samples[n] = static_cast<float>(low * (click(kTop - 300, 1.0) + click(kSecond, 0.8)));
    }
    return finish(std::move(samples), 0.598F, kTop);
}

// Shifting gives little-endian order on any machine: 44100 is 0xAC44 and comes out as 44 AC 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put_f32(std::vector<std::uint8_t>& out, float value) {
    std::uint32_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    put_u32(out, bits);
}
void put_id(std::vector<std::uint8_t>& out, std::string_view id) { out.insert(out.end(), id.begin(), id.end()); }

// The size counts the body alone, without the eight bytes before it. No padding is added, so a
// body must have an even length, as RIFF aligns chunks to two bytes; the ones made here do.
void put_chunk(std::vector<std::uint8_t>& out, std::string_view id, const std::vector<std::uint8_t>& body) {
    put_id(out, id);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// The metadata chunks: a LIST of INFO with the software's name, and an ID3 tag with the
// title; 114 bytes each.
std::vector<std::uint8_t> info_list() {
    std::vector<std::uint8_t> body;
    put_id(body, "INFO");
    std::string text = "Quenda countdown sound";
    // Padding the text to 102 makes the body 4 + 4 + 4 + 102 = 114 bytes.
    text.resize(102, '\0');
    put_id(body, "ISFT");
    put_u32(body, static_cast<std::uint32_t>(text.size()));
    put_id(body, text);
    return body;
}
std::vector<std::uint8_t> id3_tag(std::string_view title) {
    // The last four bytes give the tag's size without this 10-byte header: 114 - 10 = 104. ID3
    // stores it with seven bits to a byte, which below 128 is the plain number.
    std::vector<std::uint8_t> body{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 104};
    put_id(body, "TIT2");
    const auto size = static_cast<std::uint32_t>(title.size() + 1);
    // Big-endian, unlike the RIFF fields. The size includes the text's encoding byte, so "Beep"
    // gives 5.
    for (int i = 3; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    body.insert(body.end(), {0, 0, 0});
    put_id(body, title);
    // Zeros fill the tag up to its stated size; a title over 93 bytes would be cut.
    body.resize(114, 0);
    return body;
}

std::vector<std::uint8_t> wav(const Clip& clip, bool metadata, std::string_view title) {
    const auto frames = static_cast<std::uint32_t>(clip.samples.size());
    std::vector<std::uint8_t> chunks;
    put_id(chunks, "WAVE");
    std::vector<std::uint8_t> fmt;
    put_u16(fmt, 3);
    put_u16(fmt, 1);
    put_u32(fmt, kRate);
    put_u32(fmt, kRate * 4);
    put_u16(fmt, 4);
    put_u16(fmt, 32);
    put_chunk(chunks, "fmt ", fmt);
    std::vector<std::uint8_t> fact;
    put_u32(fact, frames);
    put_chunk(chunks, "fact", fact);
    std::vector<std::uint8_t> peak;
    put_u32(peak, 1);
    // This field is a time stamp; zero keeps the output the same from build to build.
    put_u32(peak, 0);
    put_f32(peak, clip.peak);
    put_u32(peak, clip.peak_frame);
    put_chunk(chunks, "PEAK", peak);
    std::vector<std::uint8_t> data;
    for (const float value : clip.samples) put_f32(data, value);
    put_chunk(chunks, "data", data);
    if (metadata) {
        put_chunk(chunks, "LIST", info_list());
        put_chunk(chunks, "id3 ", id3_tag(title));
    }
    std::vector<std::uint8_t> file;
    put_id(file, "RIFF");
    // Counts WAVE and the chunks but not RIFF and this field: the beep's file of 19812 bytes says
    // 19804.
    put_u32(file, static_cast<std::uint32_t>(chunks.size()));
    file.insert(file.end(), chunks.begin(), chunks.end());
    return file;
}

std::string array_text(std::string_view name, const std::vector<std::uint8_t>& bytes) {
    std::string text = "inline constexpr std::uint8_t " + std::string(name) + "[] = {";
    char number[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) text += "\n    ";
        std::snprintf(number, sizeof number, "%u,", static_cast<unsigned>(bytes[i]));
        text += number;
    }
    return text + "\n};\n";
}

// A file that cannot be opened gives false as well, since writing to a failed stream leaves it
// failed. No folder is created.
bool write(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: soundclips <header> [<wav folder>]\n");
        return 2;
    }
    const auto beep_wav = wav(beep(), true, "Beep");
    const auto sticks_wav = wav(sticks(), false, "Sticks");
    std::string header =
        "#pragma once\n\n// Generated at build time by tools/soundclips.\n\n#include <cstdint>\n\n"
        "namespace quenda::sound_clips {\n\n";
    header += array_text("kBeepWav", beep_wav) + "\n" + array_text("kSticksWav", sticks_wav);
    header += "\n}  // namespace quenda::sound_clips\n";
    // The header is written first, so it can be in place even when a WAV file then fails and the
    // program returns 1.
    if (!write(argv[1], header)) return 1;
    if (argc > 2) {
        const std::string folder = argv[2];
        auto text = [](const std::vector<std::uint8_t>& bytes) {
            return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
        if (!write(folder + "/beep.wav", text(beep_wav)) || !write(folder + "/sticks.wav", text(sticks_wav))) return 1;
    }
    return 0;
}

/*
 * Makes speech samples for the tests: speak() has espeak-ng write a WAV file and sox convert it to
 * 16 kHz mono, then loads the result as floats through read_wav(). audible_extent() finds where in
 * such samples the sound begins and ends.
 */
#include "speech_fixture.hpp"

#include <quenda/testing/child_process.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quenda::vad::testing {

namespace {

// Built byte by byte, so the result depends on neither the host's byte order nor the alignment of
// p.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Walks the RIFF chunks up to the data chunk and converts that by what an earlier fmt chunk said;
// other chunks are skipped.
base::Result<Wav> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail("cannot open " + path.string());
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return base::fail(path.string() + " is no WAV file");
    }
    int format = 0, channels = 0, bits = 0, rate = 0;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint32_t size = le32(&bytes[pos + 4]);
        const std::size_t body = pos + 8;
        // sox and espeak-ng may write an unknown length for a streamed data chunk.
        const std::size_t available = bytes.size() - body;
        const std::size_t len = size > available ? available : size;
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && len >= 16) {
            format = le16(&bytes[body]);
            channels = le16(&bytes[body + 2]);
            rate = static_cast<int>(le32(&bytes[body + 4]));
            bits = le16(&bytes[body + 14]);
            // An extensible header keeps the real format code in the first two bytes of its
            // sub-format field, at offset 24.
            if (format == 0xFFFE && len >= 26) format = le16(&bytes[body + 24]);  // extensible
        } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            // channels is still 0 when no fmt chunk came first, so such a file is refused here
            // too.
            if (channels != 1) return base::fail(path.string() + ": only mono is read here");
            Wav wav;
            wav.sample_rate = rate;
            if (format == 1 && bits == 16) {
                for (std::size_t i = 0; i + 1 < len; i += 2) {
                    // Maps -32768 to -1.0 and 16384 to 0.5; an odd last byte is dropped.
                    wav.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(&bytes[body + i]))) / 32768.0f);
                }
            } else if (format == 3 && bits == 32) {
                for (std::size_t i = 0; i + 3 < len; i += 4) {
                    float v = 0;
                    std::memcpy(&v, &bytes[body + i], 4);
                    wav.samples.push_back(v);
                }
            } else {
                return base::fail(path.string() + ": unsupported sample format");
            }
            return wav;
        }
        // Chunks are padded to an even length: a body of 5 bytes at 20 puts the next header at 26.
        pos = body + len + (len & 1);
    }
    return base::fail(path.string() + " has no data chunk");
}

// The file names in work_dir are fixed, so a second call there replaces the first one's files; the
// samples returned earlier are already in memory.
base::Result<std::vector<float>> speak(const std::string& text, const std::filesystem::path& work_dir) {
    const auto raw = work_dir / "espeak.wav";
    const auto converted = work_dir / "speech16k.wav";
    const auto spoken = quenda::testing::run_child({"/usr/bin/espeak-ng", "-w", raw.string(), text});
    if (spoken.status != 0) return base::fail("espeak-ng failed: " + spoken.err);
    const auto resampled = quenda::testing::run_child({"/usr/bin/sox", raw.string(), "-r", "16000", "-c", "1", "-b",
                                                       "16", "-e", "signed-integer", converted.string()});
    if (resampled.status != 0) return base::fail("sox failed: " + resampled.err);
    auto wav = read_wav(converted);
    if (!wav) return std::unexpected(wav.error());
    if (wav->sample_rate != 16000) return base::fail("sox wrote the wrong rate");
    return std::move(wav->samples);
}

// Both ends are inclusive and the comparison is strict: {0, 0.5, 0, -0.3, 0} with 0.02 gives first
// 1 and last 3. Without a louder sample the result is empty.
std::optional<Extent> audible_extent(std::span<const float> samples, float threshold) {
    std::optional<Extent> extent;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) {
            if (!extent) extent = Extent{i, i};
            extent->last = i;
        }
    }
    return extent;
}

}  // namespace quenda::vad::testing

/*
 * Turns a recorded take into numbers by running ffprobe and ffmpeg on the video and parsing the
 * WAV file by hand. The video becomes a list of small gray images paired with timestamps, and each
 * image yields a stamp and a white flag; the audio becomes a list of onset times. The figures
 * functions then work on those lists and the drawing client's log alone, without touching the
 * files again. The stamp links the two sides: it is used directly as an index into the log's frame
 * times, so a stamp outside the log is refused or skipped.
 */
#include "take_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "../run_program.hpp"

namespace quenda::bench::local_capture {
namespace {

// The frames are read at an eighth of their size: a stamp block is then 12×12 pixels.
constexpr int kScale = 8;
// These sizes set both the scale filter given to ffmpeg and the indexing of its raw output, so the
// two must change together.
constexpr int kSmallWidth = static_cast<int>(kWidth) / kScale;
constexpr int kSmallHeight = static_cast<int>(kHeight) / kScale;
constexpr int kSmallBlock = static_cast<int>(kStampBlock) / kScale;
constexpr double kPeriod = 1.0 / kFramesPerSecond;

// The rectangle must be non-empty and lie inside the frame, as nothing here checks it. Rows are
// kSmallWidth bytes apart, one byte per pixel.
double mean_luma(const std::uint8_t* frame, int x0, int y0, int w, int h) {
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) sum += frame[y * kSmallWidth + x];
    return sum / (w * h);
}

// 1 or 0 for a clearly white or black block, -1 otherwise.
int block_bit(const std::uint8_t* frame, int bit, int row) {
    // Samples only the middle 6×6 of a 12×12 block, so that edges blurred by scaling or encoding
    // do not count. For bit 2 that is columns 27 to 32.
    const double luma = mean_luma(frame, bit * kSmallBlock + 3, row * kSmallBlock + 3, kSmallBlock - 6, kSmallBlock - 6);
    if (luma > 160) return 1;
    if (luma < 96) return 0;
    return -1;
}

// Row 0 holds the number, lowest bit leftmost, and row 1 its complement. White blocks at bits 0
// and 2 alone, with row 1 reversed, give 5. A plain black or white picture has equal rows, and so
// reads as -1 rather than as a number.
RecordedFrame read_frame(const std::uint8_t* frame, double time) {
    RecordedFrame out;
    out.time = time;
    std::int64_t number = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
        const int value = block_bit(frame, bit, 0);
        const int complement = block_bit(frame, bit, 1);
        if (value < 0 || complement < 0 || value == complement) {
            number = -1;
            break;
        }
        number |= std::int64_t{value} << bit;
    }
    out.number = number;
    // Starts four pixels under the two stamp rows (row 28), so the stamp's own black blocks do not
    // darken a flash. The flag is set even when the number is unreadable.
    const int below = 2 * kSmallBlock + 4;
    out.white = mean_luma(frame, 0, below, kSmallWidth, kSmallHeight - below) > 220;
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank: of 10 values at p = 0.99, ceil(9.9) - 1 = 9 picks the largest.
    const auto at = static_cast<std::size_t>(std::ceil(p * double(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// Copies with memcpy because a chunk's fields may be unaligned for T. The caller must have checked
// that sizeof(T) bytes remain, and the host must be little-endian.
template <typename T>
T read_le(const std::string& bytes, std::size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

}  // namespace

std::vector<RecordedFrame> read_video(const std::filesystem::path& file) {
    const auto times = program_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=best_effort_timestamp_time", "-of", "csv=p=0", file.string()});
    // Passthrough stops ffmpeg from duplicating or dropping frames to even out the rate; otherwise
    // the nth image would no longer belong to the nth timestamp.
    const auto pixels = program_output({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0",
                                        "-fps_mode", "passthrough", "-vf",
                                        "scale=" + std::to_string(kSmallWidth) + ":" + std::to_string(kSmallHeight) +
                                            ":flags=area",
                                        "-pix_fmt", "gray", "-f", "rawvideo", "-"});
    if (!times || !pixels) return {};
    std::vector<double> pts;
    std::istringstream lines(*times);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) pts.push_back(std::stod(line));
    }
    const std::size_t size = std::size_t{kSmallWidth} * kSmallHeight;
    // A timestamp without an image, or a partial image at the end, is dropped.
    const std::size_t count = std::min(pts.size(), pixels->size() / size);
    std::vector<RecordedFrame> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        frames.push_back(read_frame(reinterpret_cast<const std::uint8_t*>(pixels->data()) + i * size, pts[i]));
    return frames;
}

std::vector<double> read_click_onsets(const std::filesystem::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::size_t data = 0, data_size = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const auto size = read_le<std::uint32_t>(bytes, at + 4);
        // The 24 bytes are the chunk's 8-byte header and the 16 bytes of its basic fields.
        if (id == "fmt " && at + 24 <= bytes.size()) {
            format = read_le<std::uint16_t>(bytes, at + 8);
            channels = read_le<std::uint16_t>(bytes, at + 10);
            rate = read_le<std::uint32_t>(bytes, at + 12);
            bits = read_le<std::uint16_t>(bytes, at + 22);
            // 0xFFFE marks the extensible layout, where the actual format code is the first two
            // bytes of the subformat, 24 bytes into the chunk's body.
            if (format == 0xFFFE && at + 34 <= bytes.size()) format = read_le<std::uint16_t>(bytes, at + 32);
        } else if (id == "data") {
            data = at + 8;
            // A file whose header was never completed runs to its end.
            data_size = (size == 0 || size == 0xFFFFFFFF || data + size > bytes.size()) ? bytes.size() - data : size;
            break;
        }
        // RIFF pads chunks to an even length: a body of 5 bytes moves on by 14.
        at += 8 + size + (size % 2);
    }
    if (data == 0 || channels == 0 || rate == 0 || !((format == 3 && bits == 32) || (format == 1 && bits == 16)))
        return {};
    const std::size_t frame_bytes = std::size_t{channels} * bits / 8;
    const std::size_t frames = data_size / frame_bytes;
    std::vector<double> onsets;
    // Far enough back that a click on the very first sample still counts as an onset.
    std::int64_t last_loud = -1'000'000'000;
    // Twice a click's 10 ms: a click that came out late, a little before the next one, keeps
    // an onset of its own.
    const auto quiet_gap = static_cast<std::int64_t>(rate / 50);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = data + i * frame_bytes;
        // Reads the first channel only, with 16-bit samples scaled to the same ±1 range as float
        // ones.
        const double value = format == 3 ? read_le<float>(bytes, at) : read_le<std::int16_t>(bytes, at) / 32768.0;
        if (std::abs(value) < 0.1) continue;
        // The gap is measured from the last loud sample, not from the last onset, so a click's own
        // swings through zero do not split it. At 48 kHz the gap is 960 samples: after a loud
        // sample 1000, sample 1960 continues the click and 1961 begins another.
        if (static_cast<std::int64_t>(i) - last_loud > quiet_gap) onsets.push_back(double(i) / rate);
        last_loud = static_cast<std::int64_t>(i);
    }
    return onsets;
}

FrameFigures frame_figures(const std::vector<RecordedFrame>& frames) {
    FrameFigures f;
    std::set<std::int64_t> seen;
    const RecordedFrame* previous = nullptr;
    std::vector<double> deviations;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        // Intervals cover unreadable frames too, since their timestamps still hold.
        if (i > 0) {
            const double interval = frame.time - frames[i - 1].time;
            deviations.push_back(std::abs(interval - kPeriod));
            f.longest_gap_ms = std::max(f.longest_gap_ms, interval * 1000);
        }
        if (frame.number < 0) {
            ++f.unreadable;
            continue;
        }
        if (f.first < 0) f.first = frame.number;
        f.last = std::max(f.last, frame.number);
        seen.insert(frame.number);
        if (previous != nullptr) {
            // Stamps 10 then 13 give 2 lost; the same stamp twice gives -1, a repeat. An
            // unreadable frame leaves `previous` alone, so its number counts as lost here.
            const std::int64_t lost = frame.number - previous->number - 1;
            if (lost < 0) ++f.repeated;
            if (lost > 0) (frame.time - previous->time > 1.5 * kPeriod ? f.missing_late : f.missing_paced) += lost;
        }
        previous = &frame;
    }
    // The set holds distinct stamps, so repeats cannot hide a loss: 5, 6, 6, 9 give 5 drawn, 3
    // seen and 2 missing.
    if (f.first >= 0) {
        f.drawn = f.last - f.first + 1;
        f.missing = f.drawn - static_cast<std::int64_t>(seen.size());
    }
    f.jitter_p99_ms = percentile(deviations, 0.99) * 1000;
    f.jitter_max_ms = deviations.empty() ? 0 : *std::max_element(deviations.begin(), deviations.end()) * 1000;
    return f;
}

DrawingFigures drawing_figures(const DrawingLog& log, std::int64_t first, std::int64_t last) {
    DrawingFigures d;
    // Also covers a take without a readable stamp, whose `first` is -1: the figures stay zero.
    if (first < 0 || last >= static_cast<std::int64_t>(log.frame_ns.size())) return d;
    std::vector<double> deviations;
    const double period_ns = 1e9 / kFramesPerSecond;
    const auto start = log.frame_ns[std::size_t(first)];
    for (auto n = first; n <= last; ++n) {
        const auto at = log.frame_ns[std::size_t(n)];
        if (n > first) deviations.push_back(std::abs(double(at - log.frame_ns[std::size_t(n - 1)]) - period_ns) / 1e9);
        // Against the first frame's time: the drawing runs on a fixed schedule from there.
        if (double(at - start) - double(n - first) * period_ns > period_ns / 2) ++d.late;
        ++d.frames;
    }
    d.deviation_p99_ms = percentile(deviations, 0.99) * 1000;
    return d;
}

SyncFigures sync_figures(const std::vector<RecordedFrame>& frames, double video_offset,
                         const std::vector<double>& click_onsets, double audio_offset, const DrawingLog& log) {
    SyncFigures s;
    if (frames.empty()) return s;
    std::int64_t first = -1, last = -1;
    for (const auto& frame : frames) {
        if (frame.number < 0) continue;
        if (first < 0) first = frame.number;
        last = std::max(last, frame.number);
    }
    double sum = 0;
    for (std::size_t k = 1; k < log.click_ns.size(); ++k) {
        // Click k belongs to frame k × kFramesPerSecond: at 60 per second, click 3 goes with frame
        // 180.
        const auto number = static_cast<std::int64_t>(k) * kFramesPerSecond;
        // Only the flashes drawn while the take ran, and whose click went out.
        if (number < first || number > last || !log.click_ns[k] || std::size_t(number) >= log.frame_ns.size()) continue;
        // If the frame was recorded more than once, its earliest white copy gives the flash's
        // time.
        const auto flash = std::find_if(frames.begin(), frames.end(),
                                        [&](const RecordedFrame& f) { return f.number == number && f.white; });
        if (flash == frames.end()) {
            ++s.flashes_lost;
            continue;
        }
        const double flash_take = flash->time - video_offset;
        const double logged = double(*log.click_ns[k] - log.frame_ns[std::size_t(number)]) / 1e9;
        // A flash at 5.000 s with offset 0.200 and a click logged 10 ms after it want an onset at
        // 4.810. One found at 5.130 with offset 0.300 lies at 4.830, an error of +20 ms.
        const double wanted = flash_take + logged;
        // Stays this large when there are no onsets, so the flash then counts as a lost click.
        double best = 1e9;
        for (const double onset : click_onsets) {
            const double error = (onset - audio_offset) - wanted;
            if (std::abs(error) < std::abs(best)) best = error;
        }
        if (std::abs(best) > 0.25) {
            ++s.clicks_lost;
            continue;
        }
        ++s.pairs;
        sum += best;
        s.largest_ms = std::max(s.largest_ms, std::abs(best) * 1000);
    }
    if (s.pairs > 0) s.mean_ms = sum / s.pairs * 1000;
    return s;
}

}  // namespace quenda::bench::local_capture

/*
 * Makes test media with the ffmpeg command line tool and measures files with ffprobe. The
 * `MediaFixtures` format methods turn a spec into a file name and an argument list, then hand both
 * to `make`, which runs ffmpeg once per name and remembers the result in `made_`. The probe
 * functions pass their queries to `run_probe` and turn the printed text into numbers or a trimmed
 * string. `fragment_sample_durations` instead walks the MP4 boxes itself, using the small box
 * reader beside it. A program that exits with a non-zero status becomes an exception carrying its
 * error output.
 */
#include <quenda/media_testing/fixtures.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <quenda/testing/child_process.hpp>

namespace quenda::media_testing {
namespace {

std::string num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// With the default spec the source reads `testsrc2=size=320x240:rate=30:duration=2`, which is 60
// frames.
std::vector<std::string> video_source(const VideoSpec& v) {
    return {"-f", "lavfi", "-i",
            "testsrc2=size=" + std::to_string(v.width) + "x" + std::to_string(v.height) +
                ":rate=" + std::to_string(v.fps) + ":duration=" + num(v.seconds)};
}

// The channel count is not used here: the callers set it with `-ac` on the output side.
std::vector<std::string> audio_source(const AudioSpec& a) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=" + std::to_string(a.rate) + ":duration=" + num(a.seconds)};
}

// Order matters to the callers: ffmpeg applies options to the file named after them, so the inputs
// are joined first and the codec options follow.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string run_probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{find_program("ffprobe"), "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = quenda::testing::run_child(argv);
    if (r.status != 0) throw std::runtime_error("ffprobe failed: " + r.err);
    return r.out;
}

// Reads one number per line, after trailing commas and carriage returns are dropped: "0.000000,",
// "0.033333" and "N/A" on three lines give {0, 0.033333}.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
        // Entries without a time are left out, so the result can be shorter than the number of
        // lines. Other text that does not start with a number makes `stod` throw.
        if (line.empty() || line == "N/A") continue;
        out.push_back(std::stod(line));
    }
    return out;
}

}  // namespace

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        // On the last entry `colon` is `npos`, and `substr` then takes all that is left. An empty
        // entry yields the bare name, which is looked up in the current directory.
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    throw std::runtime_error("program not found: " + name);
}

// The name alone is the cache key; the arguments are not compared. A second call with the same
// name returns the first file without running ffmpeg, which is why the format methods spell their
// settings out in the name.
std::filesystem::path MediaFixtures::make(const std::string& name, const std::vector<std::string>& args) {
    if (const auto it = made_.find(name); it != made_.end()) return it->second;
    const auto out = dir_ / name;
    // `-nostdin` keeps ffmpeg from reading the test's own input, and `-y` lets it replace a
    // leftover output instead of asking.
    std::vector<std::string> argv{find_program("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    const auto r = quenda::testing::run_child(argv);
    if (r.status != 0) throw std::runtime_error("ffmpeg failed for " + name + ": " + r.err);
    // Recorded only after success, so a failed run leaves no entry and a later call tries again.
    made_.emplace(name, out);
    return out;
}

// The defaults with "mp4" give `h264_320x240_30_2_g30_aac48000c1.mp4`; without audio the `_aac`
// part is dropped, so the silent and the sounding variant are separate files.
std::filesystem::path MediaFixtures::h264(const std::string& ext, const VideoSpec& v, bool audio, const AudioSpec& a) {
    const std::string name = "h264_" + std::to_string(v.width) + "x" + std::to_string(v.height) + "_" +
                             std::to_string(v.fps) + "_" + num(v.seconds) + "_g" + std::to_string(v.gop) +
                             (audio ? "_aac" + std::to_string(a.rate) + "c" + std::to_string(a.channels) : "") + "." +
                             ext;
    auto args = video_source(v);
    // The audio lasts as long as the video.
    if (audio) args = join(args, audio_source({a.rate, a.channels, v.seconds}));
    // Equal maximum and minimum key frame distances, with scene cut detection off, put the key
    // frames at fixed places. The default 60 frames at 30 fps with a `gop` of 30 have them at
    // frames 0 and 30, that is at 0 s and 1 s.
    args = join(args, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", std::to_string(v.gop),
                       "-keyint_min", std::to_string(v.gop), "-sc_threshold", "0"});
    if (audio) args = join(args, {"-c:a", "aac", "-ac", std::to_string(a.channels), "-b:a", "96k", "-shortest"});
    return make(name, args);
}

std::filesystem::path MediaFixtures::vp9_opus(const std::string& ext, const VideoSpec& v, const AudioSpec& a) {
    const std::string name = "vp9_" + std::to_string(v.width) + "x" + std::to_string(v.height) + "_" +
                             std::to_string(v.fps) + "_" + num(v.seconds) + "_g" + std::to_string(v.gop) + "_opus" +
                             std::to_string(a.channels) + "." + ext;
    // The audio length comes from the video spec; `a.seconds` has no effect here.
    auto args = join(video_source(v), audio_source({a.rate, a.channels, v.seconds}));
    args = join(args, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k", "-g",
                       std::to_string(v.gop), "-c:a", "libopus", "-ac", std::to_string(a.channels), "-b:a", "64k",
                       "-shortest"});
    return make(name, args);
}

std::filesystem::path MediaFixtures::wav(const AudioSpec& a) {
    const std::string name =
        "tone_" + std::to_string(a.rate) + "_" + std::to_string(a.channels) + "_" + num(a.seconds) + ".wav";
    return make(name, join(audio_source(a), {"-ac", std::to_string(a.channels), "-c:a", "pcm_s16le"}));
}

// Shares its stem with `wav`, for example `tone_48000_1_2`; the extension keeps the two apart in
// the cache and in the folder.
std::filesystem::path MediaFixtures::mp3(const AudioSpec& a) {
    const std::string name =
        "tone_" + std::to_string(a.rate) + "_" + std::to_string(a.channels) + "_" + num(a.seconds) + ".mp3";
    return make(name, join(audio_source(a), {"-ac", std::to_string(a.channels), "-c:a", "libmp3lame", "-b:a", "128k"}));
}

std::filesystem::path MediaFixtures::image(const std::string& ext, std::uint32_t width, std::uint32_t height) {
    const std::string name = "still_" + std::to_string(width) + "x" + std::to_string(height) + "." + ext;
    // testsrc makes RGB pictures of any size, odd ones too.
    auto args = std::vector<std::string>{"-f", "lavfi", "-i",
                                         "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                             ":rate=1:duration=1",
                                         "-frames:v", "1"};
    // JPEG gets full-range 4:2:0 pixels and a fixed quality; other extensions keep the format
    // ffmpeg picks for them.
    if (ext == "jpg" || ext == "jpeg") args = join(args, {"-pix_fmt", "yuvj420p", "-q:v", "3"});
    return make(name, args);
}

std::filesystem::path MediaFixtures::float_wav(const std::string& name, const std::vector<float>& values,
                                               std::uint32_t rate) {
    const auto raw = dir_ / (name + ".f32");
    // The stream is a temporary that closes at the end of this statement, so the data is flushed
    // before ffmpeg opens the file. The floats are written in the machine's byte order and read
    // back as `f32le`, which relies on a little-endian host.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    // Raw samples have no header, so format, rate and channel count must stand before `-i`. Float
    // in and float out at the same rate leaves the values unchanged.
    return make(name, {"-f", "f32le", "-ar", std::to_string(rate), "-ac", "1", "-i", raw.string(), "-c:a", "pcm_f32le"});
}

std::filesystem::path MediaFixtures::truncated(const std::filesystem::path& source, double fraction) {
    const auto out = dir_ / ("truncated_" + num(fraction) + "_" + source.filename().string());
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is rounded down: half of 1001 bytes is 500. `fraction` is expected to lie between
    // 0 and 1.
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out;
}

std::filesystem::path MediaFixtures::garbage(const std::string& name, std::size_t size) {
    const auto out = dir_ / name;
    // The fixed seed gives the same bytes for the same size on each run, so a test that fails on
    // them can be repeated.
    std::mt19937 rng(12345);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out;
}

// Asks for decoded frames, which come in presentation order, whereas `probe_packet_times` lists
// packets as they are stored.
std::vector<double> probe_video_frame_times(const std::filesystem::path& file) {
    return numbers(run_probe({"-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0",
                              file.string()}));
}

std::string ffprobe(const std::vector<std::string>& args) { return run_probe(args); }

std::vector<double> probe_packet_times(const std::filesystem::path& file, const std::string& type) {
    return numbers(run_probe({"-select_streams", type + ":0", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                              file.string()}));
}

std::vector<std::pair<std::int64_t, std::int64_t>> probe_packet_spans(const std::filesystem::path& file,
                                                                    const std::string& type) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::istringstream lines(run_probe(
        {"-select_streams", type + ":0", "-show_entries", "packet=pts,duration", "-of", "csv=p=0", file.string()}));
    std::string line;
    while (std::getline(lines, line)) {
        // A line such as "512,1024" becomes the pair (512, 1024). Lines without a comma are
        // skipped, but a field that is not a number, such as "N/A", makes `stoll` throw.
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        spans.emplace_back(std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1)));
    }
    return spans;
}

namespace {

// An ISO box within a file's bytes: its type and its body.
struct Box {
    std::string type;
    // A view into the bytes of the whole file, so that buffer must outlive the box and any child
    // taken from it.
    std::string_view body;
};

std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t size) {
    if (at + size > bytes.size()) throw std::runtime_error("a box is cut short");
    std::uint64_t v = 0;
    // Without the cast to `unsigned char`, a byte of 0x80 or more could be negative and would set
    // all the higher bits. The bytes 00 00 01 00 give 256.
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Lists the boxes lying side by side in `bytes` without descending into them; callers pass a box's
// body to go one level deeper. Fewer than 8 bytes at the end cannot hold a header and are ignored.
std::vector<Box> boxes_in(std::string_view bytes) {
    std::vector<Box> out;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = big_endian(bytes, at, 4);
        std::size_t header = 8;
        // A size of 1 means the real size follows the type in 64 bits, making the header 16 bytes
        // long. A size of 0 means the box runs to the end of its parent.
        if (size == 1) {
            size = big_endian(bytes, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        // A size below the header length would make the body length wrap round, and a zero one
        // would keep the loop in the same place.
        if (size < header || at + size > bytes.size()) throw std::runtime_error("a box runs past its parent");
        out.push_back({std::string(bytes.substr(at + 4, 4)), bytes.substr(at + header, size - header)});
        at += size;
    }
    return out;
}

// Gives the first box of that type, or nothing when there is none.
std::optional<Box> child(std::string_view bytes, const std::string& type) {
    for (const Box& box : boxes_in(bytes))
        if (box.type == type) return box;
    return std::nullopt;
}

}  // namespace

// Needs `moov` before the first fragment that has a `traf`, since the timescale and the movie's
// default duration are collected on the way. A file that cannot be opened reads as empty and ends
// in the "no fragment" exception.
std::vector<double> fragment_sample_durations(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::optional<std::uint64_t> timescale;
    std::uint64_t movie_default = 0;
    std::vector<double> durations;
    bool fragmented = false;
    for (const Box& top : boxes_in(bytes)) {
        if (top.type == "moov") {
            const auto trak = child(top.body, "trak");
            const auto mdia = trak ? child(trak->body, "mdia") : std::nullopt;
            const auto mdhd = mdia ? child(mdia->body, "mdhd") : std::nullopt;
            // Version 1 states its times in 64 bits.
            if (mdhd) timescale = big_endian(mdhd->body, big_endian(mdhd->body, 0, 1) == 1 ? 20 : 12, 4);
            const auto mvex = child(top.body, "mvex");
            const auto trex = mvex ? child(mvex->body, "trex") : std::nullopt;
            // The default duration follows version and flags, track id and default sample
            // description index, 4 bytes each, hence offset 12.
            if (trex) movie_default = big_endian(trex->body, 12, 4);
        }
        if (top.type != "moof") continue;
        fragmented = true;
        const auto traf = child(top.body, "traf");
        if (!traf) continue;
        // The most specific value wins: the movie's default, then the fragment's from `tfhd`, then
        // the sample's own in `trun`.
        std::uint64_t fragment_default = movie_default;
        if (const auto tfhd = child(traf->body, "tfhd")) {
            const std::uint64_t flags = big_endian(tfhd->body, 0, 4) & 0xFFFFFF;
            std::size_t at = 8;  // version and flags, track id
            // The optional fields before the default duration are present only when flagged, so
            // its place varies: with flags 0xB it is at 8 + 8 + 4 = 20.
            if (flags & 0x1) at += 8;
            if (flags & 0x2) at += 4;
            if (flags & 0x8) fragment_default = big_endian(tfhd->body, at, 4);
        }
        if (!timescale) throw std::runtime_error("no media timescale before the fragments of " + file.string());
        for (const Box& trun : boxes_in(traf->body)) {
            if (trun.type != "trun") continue;
            const std::uint64_t flags = big_endian(trun.body, 0, 4) & 0xFFFFFF;
            const std::uint64_t count = big_endian(trun.body, 4, 4);
            std::size_t at = 8;
            // Steps over the optional data offset and first-sample flags to reach the first
            // sample's record.
            if (flags & 0x1) at += 4;
            if (flags & 0x4) at += 4;
            for (std::uint64_t i = 0; i < count; ++i) {
                std::uint64_t duration = fragment_default;
                if (flags & 0x100) {
                    duration = big_endian(trun.body, at, 4);
                    at += 4;
                }
                // A sample's size, flags and composition offset are not needed, but they must be
                // stepped over or the next duration would be read from the wrong place. With flags
                // 0x301 the records start at 12 and take 8 bytes each.
                for (const std::uint64_t field : {0x200, 0x400, 0x800})
                    if (flags & field) at += 4;
                // Ticks become seconds here: 1024 ticks at a timescale of 48000 are about 0.0213
                // s.
                durations.push_back(static_cast<double>(duration) / static_cast<double>(*timescale));
            }
        }
    }
    if (!fragmented) throw std::runtime_error("no fragment in " + file.string());
    return durations;
}

double probe_frame_luma(const std::filesystem::path& file, int index) {
    // The movie source reads the file by name; its filter-graph syntax needs the quoting.
    const auto out = run_probe({"-f", "lavfi", "-i", "movie='" + file.string() + "',signalstats", "-read_intervals",
                                "%+#" + std::to_string(index + 1), "-show_entries", "frame_tags=lavfi.signalstats.YAVG",
                                "-of", "csv=p=0"});
    const auto values = numbers(out);
    // `index + 1` frames were asked for, so index 4 needs five values; a shorter video gives fewer
    // and ends here.
    if (values.size() <= static_cast<std::size_t>(index))
        throw std::runtime_error("no frame " + std::to_string(index) + " in " + file.string());
    return values[static_cast<std::size_t>(index)];
}

std::string probe_format_entry(const std::filesystem::path& file, const std::string& entry) {
    // The output format drops the section wrapper and the key, leaving just the value and a line
    // end to trim.
    auto out = run_probe({"-show_entries", "format=" + entry, "-of", "default=nw=1:nk=1", file.string()});
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

std::vector<double> probe_key_frame_times(const std::filesystem::path& file) {
    // `-skip_frame nokey` makes the decoder drop all but the key frames, so the times left are
    // theirs.
    return numbers(run_probe({"-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries", "frame=pts_time",
                              "-of", "csv=p=0", file.string()}));
}

std::string probe_stream_entry(const std::filesystem::path& file, const std::string& type, const std::string& entry) {
    auto out = run_probe(
        {"-select_streams", type + ":0", "-show_entries", "stream=" + entry, "-of", "csv=p=0", file.string()});
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

}  // namespace quenda::media_testing

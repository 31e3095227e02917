#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <quenda/testing/temp_dir.hpp>

namespace quenda::media_testing {

struct VideoSpec {
    std::uint32_t width = 320;
    std::uint32_t height = 240;
    int fps = 30;
    double seconds = 2.0;
    // Frames between key frames.
    int gop = 30;
};

struct AudioSpec {
    std::uint32_t rate = 48000;
    int channels = 1;
    double seconds = 2.0;
};

// Media files generated on demand with the ffmpeg CLI into a temporary folder that lives as
// long as this object; each file is made once per object. Failures throw, ending the test.
class MediaFixtures {
public:
    const std::filesystem::path& dir() const { return dir_.path(); }

    // H.264 (yuv420p) video, with AAC audio as long as the video unless `audio` is false;
    // ext "mp4", "mov", "mkv".
    std::filesystem::path h264(const std::string& ext, const VideoSpec& video = {}, bool audio = true,
                               const AudioSpec& audio_spec = {});
    // VP9 video with Opus audio; ext "webm" or "mkv".
    std::filesystem::path vp9_opus(const std::string& ext, const VideoSpec& video = {},
                                   const AudioSpec& audio_spec = {});
    // A 440 Hz tone as 16-bit PCM WAV.
    std::filesystem::path wav(const AudioSpec& audio = {});
    // A 440 Hz tone as MP3.
    std::filesystem::path mp3(const AudioSpec& audio = {});
    // A still test picture; ext "png" or "jpg".
    std::filesystem::path image(const std::string& ext, std::uint32_t width, std::uint32_t height);
    // A mono 32-bit float WAV holding exactly these values.
    std::filesystem::path float_wav(const std::string& name, const std::vector<float>& values, std::uint32_t rate);
    // A file of the given name made by ffmpeg with the given arguments (before the output).
    std::filesystem::path make(const std::string& name, const std::vector<std::string>& args);
    // A copy of a file cut to the first `fraction` of its bytes.
    std::filesystem::path truncated(const std::filesystem::path& source, double fraction);
    // Bytes that are no media at all.
    std::filesystem::path garbage(const std::string& name, std::size_t size = 64 * 1024);

private:
    quenda::testing::TempDir dir_;
    std::map<std::string, std::filesystem::path> made_;
};

// The presentation times in seconds of every frame of the first video stream, as ffprobe
// reads them.
std::vector<double> probe_video_frame_times(const std::filesystem::path& file);
// The presentation times of the key frames of the first video stream.
std::vector<double> probe_key_frame_times(const std::filesystem::path& file);
// One ffprobe entry of the first stream of a type ("v" or "a"), e.g. ("a", "time_base").
std::string probe_stream_entry(const std::filesystem::path& file, const std::string& type, const std::string& entry);

// Presentation times of every packet of the first stream of a type ("v" or "a"), in file
// order.
std::vector<double> probe_packet_times(const std::filesystem::path& file, const std::string& type);
// Presentation time and duration, in the stream's own ticks, of every packet of the first
// stream of a type, in file order.
std::vector<std::pair<std::int64_t, std::int64_t>> probe_packet_spans(const std::filesystem::path& file,
                                                                    const std::string& type);
// The length in seconds of every sample of a fragmented MP4's first track, in file order, as
// its fragments state them (each fragment's `trun`, with the defaults of its `tfhd` and of the
// movie's `trex`); throws when the file holds no fragment. (ffprobe reports every packet of a
// fragment as long as its time base's tick, so it cannot show these.)
std::vector<double> fragment_sample_durations(const std::filesystem::path& file);
// The mean luma (0 to 255) of frame `index` (from 0) of the first video stream.
double probe_frame_luma(const std::filesystem::path& file, int index);
// One ffprobe entry of the container, e.g. "format_name" or "duration".
std::string probe_format_entry(const std::filesystem::path& file, const std::string& entry);
// ffprobe's standard output for the arguments (after "-v error"); throws when it fails.
std::string ffprobe(const std::vector<std::string>& args);

// The full path of a program found on PATH (throws when missing).
std::string find_program(const std::string& name);

}  // namespace quenda::media_testing

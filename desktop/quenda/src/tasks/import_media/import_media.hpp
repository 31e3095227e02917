#pragma once

// The "import_media" task body: checks a chosen video, audio recording or picture, reads
// what it holds, and copies it byte for byte to its target in the project's media folder,
// reporting progress from 0 to 100 while it copies. The source's name is looked up once,
// without opening what it leads to (O_PATH): only a regular file found there is opened, through
// that descriptor's /proc/self/fd name rather than its own name again, and the file opened so is
// checked to be the one looked at. It is then probed, measured and copied through that
// descriptor: whatever takes its name meanwhile is not looked at. The copy is written under a
// hidden name beside the target and takes the target's name only once whole, in place of a file
// that has it (a folder there is kept, and the run fails): a cancelled or failed run (a source
// that ends short of its size at the open among them), or one its worker's end cuts short,
// leaves nothing of it, and one its process's end kills leaves the hidden copy for the next
// open of the project to remove. The measure runs on the blocking pool and tells its progress
// (above 10, below 20) at most once a kMeasureInterval, and only when its reads have moved on
// since: a measure whose drive holds its read tells nothing, as a held copy does. Cancellation
// stops the measure's reads, is noticed in the copy loop, and once more just before the copy
// takes its name.

#include <quenda/base/error.hpp>
#include <quenda/decode/decoder.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/model/tasks_describe.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quenda::tasks::import_media {

inline constexpr std::string_view kLogTarget = "quenda::tasks::import_media";
// A step of the copy is one trip to the blocking pool: cancellation and the progress ticks are
// looked at between steps.
inline constexpr std::size_t kCopyStepSize = std::size_t{4} << 20;
// Where the kernel cannot copy between the two files itself, each step goes through a buffer
// of this size.
inline constexpr std::size_t kCopyBufferSize = 65536;
inline constexpr rt::Duration kProgressInterval = std::chrono::milliseconds(500);
// How often the measure tells that its reads moved on, at most.
inline constexpr rt::Duration kMeasureInterval = std::chrono::seconds(1);
inline constexpr std::uint32_t kAudioStatsRate = 48000;
inline constexpr std::array<std::string_view, 5> kAcceptedExtensions{"jpeg", "mp4", "mov", "jpg", "png"};
// The copy while it is written: ".<target's name>.<16 hex digits>.part".
inline constexpr std::string_view kPartialSuffix = ".part";
inline constexpr int kPartialDigits = 16;

// What a file holds, read before it is copied.
struct MediaMetadata {
    std::vector<store::MediaTrack> tracks;
    std::optional<double> duration;  // seconds; none for a picture
    std::optional<store::MediaAudioStats> audio_stats;
};

// What the regular file open as `source` holds; `path` is the name it was opened by, whose
// extension tells a picture (is_picture). A picture is decoded whole (the pixels thrown away);
// anything else is probed as a container, and its audio measured when it has any, each decoder
// given `watch` (decode::ReadWatch; the picture's decoder takes none). Fails with the decoder's,
// probe's or measurement's message. The descriptor's own offset is left as it was.
base::Result<MediaMetadata> extract_media_metadata(const std::filesystem::path& path, int source,
                                                   const decode::ReadWatch& watch = {});

// Whether a source of this name is measured as a picture: by its extension, in any case.
bool is_picture(const std::filesystem::path& path);

// 10 + 10 x (1 - 0.9^told) for the `told`th time (from 1) the measure tells it moved on: up from
// 10 toward 20, never back, and never 20 itself (the measure's end), in 32-bit floats.
float measure_progress(std::uint32_t told);

// 20 + 80 x copied / size, in 32-bit floats; the ratio is 1 for an empty file.
float copy_progress(std::uint64_t copied, std::uint64_t size);

// A test's stand-in for a slow drive: called on the blocking pool before each step of the copy
// reads the source. None in the program.
void set_copy_read_hold(void (*hold)());

// The same for the measure: called on its thread each time its decoder is about to read the
// source or goes on between steps (decode::ReadWatch), before that counts as moving on. None in
// the program.
void set_measure_read_hold(void (*hold)());

// Removes from the media folder `folder` the copies that no import holds: those of runs that
// their process's end cut short. Only a name of the copies' making for a media of the import's
// naming ("<UUID>.<accepted extension>") is looked at, and only this user's regular file under
// it, opened without following a link, is removed, while the name still holds it; anything
// else stays. The copies of that naming left because something holds them (a live run, or
// what still shares an ended run's file), in the folder's order. Blocks on file input and output.
std::vector<std::filesystem::path> remove_abandoned_copies(const std::filesystem::path& folder);
// The same while the calling task waits, in steps that each go through the folder calls: the
// folder's listing in parts (folder_calls::list_in_parts), then each copy's check and removal a
// call about the folder of its own, so that no step grows with the folder's size: the copies
// left because something holds them. Fails only when the drive does not answer (a folder that
// cannot be listed holds none).
rt::Task<base::Result<std::vector<std::filesystem::path>>> remove_abandoned_copies_in_steps(std::filesystem::path folder);

// Whether `name` is a name of the copy while it is written that a run gives `target`.
bool is_copy_of(std::string_view name, const std::filesystem::path& target);

// While one lives, every run calls `hook` on its own thread once its copy is whole, just before
// it looks at its cancellation a last time and names the copy: a test's seam for what comes
// there. Set only while no run is going.
class ScopedBeforeNaming {
public:
    explicit ScopedBeforeNaming(std::function<void()> hook);
    ~ScopedBeforeNaming();
    ScopedBeforeNaming(const ScopedBeforeNaming&) = delete;
    ScopedBeforeNaming& operator=(const ScopedBeforeNaming&) = delete;

private:
    std::function<void()> previous_;
};

// While one lives, every run calls `hook` on its own thread with its source once that is checked
// and probed, before anything of its copy is made: a test's seam for what comes there. Set only
// while no run is going.
class ScopedBeforeCopying {
public:
    explicit ScopedBeforeCopying(std::function<void(const std::filesystem::path& source)> hook);
    ~ScopedBeforeCopying();
    ScopedBeforeCopying(const ScopedBeforeCopying&) = delete;
    ScopedBeforeCopying& operator=(const ScopedBeforeCopying&) = delete;

private:
    std::function<void(const std::filesystem::path& source)> previous_;
};

// While one lives, every run calls `hook` on its own thread with its source's name once it has
// looked at what the name leads to and found a regular file, just before it opens that file for
// reading: a test's seam for what comes there. Set only while no run is going.
class ScopedBeforeReopening {
public:
    explicit ScopedBeforeReopening(std::function<void(const std::filesystem::path& source)> hook);
    ~ScopedBeforeReopening();
    ScopedBeforeReopening(const ScopedBeforeReopening&) = delete;
    ScopedBeforeReopening& operator=(const ScopedBeforeReopening&) = delete;

private:
    std::function<void(const std::filesystem::path& source)> previous_;
};

rt::Task<std::expected<store::ImportMediaTaskResult, task::TaskError>> run(store::ImportMediaTaskArgs args,
                                                                            task::SharedTaskContext context);

}  // namespace quenda::tasks::import_media

template <>
struct quenda::json::Describe<quenda::tasks::import_media::MediaMetadata> {
    using T = quenda::tasks::import_media::MediaMetadata;
    static constexpr auto desc = record<T>("MediaMetadata", field<&T::tracks>("tracks"), field<&T::duration>("duration"),
                                           field<&T::audio_stats>("audio_stats"));
};

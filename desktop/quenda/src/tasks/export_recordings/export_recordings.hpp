#pragma once

// The "export_recordings" task body: the raw recordings of the takes that scene timelines
// use, one file per recorded source of a take into a new folder named after the project,
// or, when asked, a camera (or other video) recording paired with a microphone (or other
// audio) recording of the same take in one new MP4 file. A recording on its own is copied
// byte for byte and keeps its extension; a pair is muxed. The folder is built under a hidden
// name beside its own and takes that name once every file is complete: a cancelled or failed
// run leaves nothing, neither the file it was writing nor those finished before it.

#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks_state.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::tasks::export_recordings {

inline constexpr std::string_view kLogTarget = "quenda::tasks::export_recordings";
inline constexpr std::size_t kProgressCapacity = 16;
inline constexpr std::size_t kCopyChunkSize = 65536;

struct GroupInput {
    std::filesystem::path path;
    double start_offset = 0.0;  // seconds into the file; only a pair applies it
    // The media's duration from the file's start, where the project has one: a pair's picture
    // ends there.
    std::optional<double> duration;
};

// One output file of a run.
struct ExportGroup {
    std::vector<const store::ProjectSource*> sources;  // one or two; their names make the file name
    std::optional<GroupInput> audio;
    std::optional<GroupInput> video;
    std::size_t scene_index = 0;  // among all sorted scenes, from 0
    std::size_t take_index = 0;   // among all takes of the scene by start time, from 0
    bool merged = false;
};

// The groups of a project, scene by scene, take by take, the pair of a take first.
[[nodiscard]] std::vector<ExportGroup> export_groups(const store::Project& project, bool merge_audio_and_video);

// "S<scene>_T<take>_<source names>" and the extension: "mp4" for a pair, the recording's own
// for a single file ("mp4" for a video without one, "wav" for audio without one).
[[nodiscard]] std::string group_file_name(const ExportGroup& group);

rt::Task<std::expected<store::ExportRecordingsTaskResult, task::TaskError>> run(store::ExportRecordingsTaskArgs args,
                                                                                task::SharedTaskContext context);

}  // namespace quenda::tasks::export_recordings

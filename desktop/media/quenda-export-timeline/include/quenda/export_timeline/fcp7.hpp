#pragma once

// The export timeline written as an XMEML (version 5) document: one sequence, its video and
// audio tracks of clip items, each with its own file element and file URL, and the links
// between the clips of one group. The same document serves every editor the user can pick.

#include <quenda/base/error.hpp>
#include <quenda/export_timeline_adapter/export_timeline.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quenda::export_timeline::fcp7 {

// Seconds to frames: rounded half away from zero, clamped to the unsigned 32-bit range.
std::uint32_t to_frames(double seconds, std::uint32_t frame_rate);

// The ids given out in one document; file and clip item ids share it, so no two elements
// share an id. A taken base gets "_" and a random number below 100000 from the calling
// thread's generator.
class IdRegistry {
public:
    explicit IdRegistry(std::uint32_t frame_rate) : frame_rate_(frame_rate) {}

    base::Result<std::string> unique_id(std::string_view base);
    [[nodiscard]] std::uint32_t frame_rate() const { return frame_rate_; }

private:
    std::unordered_set<std::string> ids_;
    std::uint32_t frame_rate_;
};

// Reseeds the calling thread's id generator, so that a document's random ids repeat.
void seed_id_generator(std::uint64_t seed);

// Creates or empties the file at `path`, builds the document from the timeline and writes
// it. A failure while building leaves the file empty; a failed write leaves what was written.
base::Status write_xmeml(export_timeline_adapter::ExportTimeline timeline, const std::filesystem::path& path);
// The same into the open file `fd` (left open), from where it stands.
base::Status write_xmeml(export_timeline_adapter::ExportTimeline timeline, int fd);

}  // namespace quenda::export_timeline::fcp7

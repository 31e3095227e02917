#pragma once

// Ties the media records of one project to the files of its media folder. Runs in parts, each a
// call about that folder: it only probes the file system and builds the store commands the media
// actor sends.

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/store/model/model.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::media {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::media";

// Probed in this order; the first regular file wins.
inline constexpr std::array<std::string_view, 8> kMediaExtensions{".mp4", ".mov", ".wav", ".m4a",
                                                                  ".mp3", ".jpg", ".jpeg", ".png"};
inline constexpr std::string_view kCursorExtension = ".cursor";

// A part of the lookup looks at this many medias at most, and ends early once it has looked for
// this long, one media at least: the bound is on the lookup's progress, not on the project's size.
inline constexpr std::size_t kLookupPart = 256;
inline constexpr std::chrono::seconds kLookupPartLooking{2};

struct MediaLocations {
    // One per media, in input order.
    std::vector<store::GenericCommand> commands;
    // Medias whose file was found while still Recording or Recovering.
    std::vector<std::string> corrupted_media_ids;
};

// "No media file found for media: <id>" when no candidate is a regular file.
[[nodiscard]] base::Result<std::filesystem::path> find_media_file(const std::filesystem::path& medias_path,
                                                                  std::string_view media_id);

// A media without a file becomes an Error status, never a failure of the whole.
[[nodiscard]] MediaLocations map_media_locations(std::vector<store::Media> medias,
                                                 std::filesystem::path medias_path, std::string project_id);

// The same, a part at a time: looks at the medias from `next` on, adding to `out`, until it has
// looked at kLookupPart of them or for kLookupPartLooking by `clock`, one at least. The index of
// the next media to look at (medias.size() once all are).
[[nodiscard]] std::size_t map_media_locations_part(const std::vector<store::Media>& medias, std::size_t next,
                                                   const std::filesystem::path& medias_path,
                                                   const std::string& project_id, const rt::Clock& clock,
                                                   MediaLocations& out);

}  // namespace quenda::process::main::runtime::actors::media

/*
 * Looks in a media folder for the file of each media record, by id and known extension, and turns
 * each outcome into one store command: a location when a file is found, an Error status when not.
 * The whole lookup and the lookup in parts share the same step for one media, which appends to a
 * MediaLocations the caller sends on later. The lookup in parts keeps its position only in the
 * index it returns, so the caller must pass that back with the same list and output.
 */
#include "process/main/runtime/actors/media/media_lookup.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/log/log.hpp>

#include <optional>
#include <system_error>
#include <utility>

namespace quenda::process::main::runtime::actors::media {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;

// Unreadable metadata counts as "not a file".
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The extension is appended, not replaced, so an id with a dot stays whole: "a.b" with ".mp4"
// gives "a.b.mp4".
fs::path named(const fs::path& folder, std::string_view media_id, std::string_view extension) {
    std::string name(media_id);
    name.append(extension);
    return folder / name;
}

std::string lossy_text(const fs::path& path) { return base::to_utf8_lossy(path.native()); }

bool is_unfinished(const store::MediaStatus& status) {
    return status.get_if<store::MediaStatus::Recording>() != nullptr ||
           status.get_if<store::MediaStatus::Recovering>() != nullptr;
}

}  // namespace

base::Result<fs::path> find_media_file(const fs::path& medias_path, std::string_view media_id) {
    for (std::string_view extension : kMediaExtensions) {
        fs::path candidate = named(medias_path, media_id, extension);
        if (is_file(candidate)) return candidate;
    }
    return base::fail("No media file found for media: " + std::string(media_id));
}

namespace {

void map_media_location(const store::Media& media, const fs::path& medias_path, const std::string& project_id,
                        MediaLocations& out) {
    // Moved into exactly one command: the branch without a file returns before the second move.
    store::Scope scope(store::MediaScope{project_id, media.id});
    auto found = find_media_file(medias_path, media.id);
    if (!found) {
        QLOG_ERROR(kLogTarget, "Error finding media file for media: {}, error: {}", media.id, found.error().detailed());
        out.commands.push_back(store::GenericCommand{
            .kind = K::MediaStatusUpdate{store::MediaStatus::Error{found.error().message()}}, .scope = std::move(scope)});
        return;
    }
    QLOG_INFO(kLogTarget, "Found media file for media: {}, path: {}", media.id, found->string());
    const fs::path cursor = named(medias_path, media.id, kCursorExtension);
    std::optional<std::string> cursor_location;
    // A missing cursor file is no error; the location is then sent without one.
    if (is_file(cursor)) cursor_location = lossy_text(cursor);
    out.commands.push_back(store::GenericCommand{
        .kind = K::MediaLocationUpdate{lossy_text(*found), std::move(cursor_location)}, .scope = std::move(scope)});
    // Reached only with a file found, so an unfinished media without one gets the Error status and
    // is not listed for recovery.
    if (is_unfinished(media.status)) out.corrupted_media_ids.push_back(media.id);
}

}  // namespace

MediaLocations map_media_locations(std::vector<store::Media> medias, fs::path medias_path, std::string project_id) {
    MediaLocations out;
    for (const store::Media& media : medias) map_media_location(media, medias_path, project_id, out);
    return out;
}

std::size_t map_media_locations_part(const std::vector<store::Media>& medias, std::size_t next,
                                     const fs::path& medias_path, const std::string& project_id,
                                     const rt::Clock& clock, MediaLocations& out) {
    const rt::Instant until = clock.now() + kLookupPartLooking;
    for (std::size_t looked = 0; looked < kLookupPart && next < medias.size(); ++looked) {
        map_media_location(medias[next++], medias_path, project_id, out);
        // Checked after the index has moved on, so even a slow part advances by one media and the
        // caller's loop ends. With quick probes, 600 medias return 256, 512, then 600.
        if (clock.now() >= until) break;
    }
    return next;
}

}  // namespace quenda::process::main::runtime::actors::media

#include "tasks/export_timeline.hpp"

#include "util/directory.hpp"

#include <quenda/base/fd.hpp>
#include <quenda/base/id_map.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/export_timeline/fcp7.hpp>
#include <quenda/export_timeline_adapter/export_timeline.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/lookup.hpp>

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quenda::tasks::export_timeline {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<store::ExportTimelineTaskResult, task::TaskError>;
using store::SceneTimelineSegmentKind;

// The whole chain: an outer message alone would not say what went wrong.
std::unexpected<task::TaskError> failed(const base::Error& error) {
    return std::unexpected(task::TaskError::other(error.joined()));
}

// A media and the positions (among the sorted scenes, from 0) of the scenes that use it.
struct MediaUse {
    const store::Media* media = nullptr;
    std::vector<std::size_t> scenes;
};

template <class Clip>
const store::Media* used_media(const store::Project& project, const Clip& segment_clip) {
    const store::Clip* clip =
        store::get_clip(project, segment_clip.scene_id, segment_clip.take_id, segment_clip.clip_id);
    if (clip == nullptr) {
        QLOG_WARN(kLogTarget, "clip not found: {}", segment_clip.clip_id);
        return nullptr;
    }
    const store::Media* media = store::get_media(project, clip->media);
    if (media == nullptr) QLOG_WARN(kLogTarget, "media not found: {}", clip->media);
    return media;
}

// The media of every video and audio clip segment, in the order the scenes first use them.
base::IdMap<std::string, MediaUse> media_uses(const store::Project& project) {
    base::IdMap<std::string, MediaUse> uses;
    const std::vector<const store::Scene*> scenes = project.sorted_scenes();
    for (std::size_t position = 0; position < scenes.size(); ++position) {
        for (const auto& [id, segment] : scenes[position]->timeline.segments) {
            const store::Media* media = nullptr;
            if (const auto* video = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) {
                media = used_media(project, *video);
            } else if (const auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>()) {
                media = used_media(project, *audio);
            } else {
                continue;
            }
            if (media == nullptr) continue;
            auto it = uses.find(media->id);
            if (it == uses.end()) {
                uses.insert_or_assign(media->id, MediaUse{media, {}});
                it = uses.find(media->id);
            }
            std::vector<std::size_t>& used_in = it->second.scenes;
            if (std::find(used_in.begin(), used_in.end(), position) == used_in.end()) used_in.push_back(position);
        }
    }
    return uses;
}

std::string scene_numbers(std::vector<std::size_t> positions) {
    std::sort(positions.begin(), positions.end());
    std::string out;
    for (const std::size_t position : positions) {
        if (!out.empty()) out += '-';
        out += std::to_string(position + 1);
    }
    return out;
}

std::string source_name(const store::Project& project, const store::Media& media) {
    const store::ProjectSource* source =
        media.project_source ? store::find_in(project.sources, *media.project_source) : nullptr;
    if (source != nullptr) return source->name;
    QLOG_WARN(kLogTarget, "project source not found: {}", json::debug_text(media.project_source));
    return "Source";
}

// Two media can earn one name (two takes of a scene by one camera): a name this run has
// already given becomes the first free of name_2, name_3, ... so each media keeps its own copy.
std::string free_copy_name(std::set<std::string>& given, const std::string& stem, const std::string& extension) {
    std::string name = stem + "." + extension;
    for (int n = 2; !given.insert(name).second; ++n) name = stem + "_" + std::to_string(n) + "." + extension;
    return name;
}

constexpr std::size_t kMediaCopyStep = std::size_t{8} << 20;

// What a copy stopped by its run's cancellation fails with.
constexpr std::string_view kCopyCancelled = "the export was cancelled";

// The media copied into a new file `name` of the folder open as `medias`, the run's cancellation
// looked at between its steps: a cancelled copy stops within a step, so that its run ends at its
// Cancel (within the half second its worker is given, on a drive that answers) and removes what
// it built itself.
base::Status copy_media(const fs::path& from, int medias, const std::string& name, const rt::CancellationToken& token) {
    const base::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return base::fail(base::last_os_error());
    auto created = util::directory::create_file_at(medias, name, 0644);
    if (!created) return base::fail(std::move(created.error()));
    const base::UniqueFd target(*created);
    return util::directory::copy_between(source.get(), target.get(), kMediaCopyStep, [&token](std::uint64_t) {
        return token.is_cancelled() ? base::fail(std::string(kCopyCancelled)) : base::Status{};
    });
}

rt::Task<base::Status> send_progress(task::SharedTaskContext context, double percentage) {
    auto sent = context->send_update(
        task::TaskUpdate(store::ExportTimelineTaskUpdate{store::ExportTimelineTaskUpdate::Progress{percentage}}));
    co_return co_await std::move(sent);
}

}  // namespace

rt::Task<Outcome> run(store::ExportTimelineTaskArgs args, task::SharedTaskContext context) {
    const store::Project& project = args.project;
    auto export_dir = util::directory::unique_directory(args.output_dir, project.name);
    if (!export_dir) co_return failed(export_dir.error());
    // Built under a hidden name and given its own once the document is written.
    util::directory::TemporaryFolder building(*export_dir);
    if (auto made = building.create(); !made) co_return failed(made.error());
    const fs::path medias_dir = *export_dir / "medias";
    auto building_medias = building.make_folder(building.fd(), "medias");
    if (!building_medias) co_return failed(building_medias.error());

    const rt::CancellationToken token = context->cancellation_token();
    const base::IdMap<std::string, MediaUse> uses = media_uses(project);
    export_timeline_adapter::ConversionOptions conversion;
    std::set<std::string> given_names;
    const double n = static_cast<double>(uses.size());
    double i = 0.0;
    for (const auto& [media_id, use] : uses) {
        const double position = i++;
        const store::Media& media = *use.media;
        const std::string numbers = scene_numbers(use.scenes);
        if (!media.location) {
            QLOG_WARN(kLogTarget, "media has no location: {}", media_id);
            continue;
        }
        const fs::path location(*media.location);
        const std::string dotted = location.extension().native();
        if (dotted.empty()) {
            QLOG_WARN(kLogTarget, "media has no extension: {}", media_id);
            continue;
        }
        if (token.is_cancelled()) co_return std::unexpected(task::TaskError::cancelled());
        const std::string stem =
            "S" + numbers + "_" + util::directory::sanitize_directory_name(source_name(project, media));
        const std::string name = free_copy_name(given_names, stem, base::to_utf8_lossy(dotted.substr(1)));
        const fs::path copy = medias_dir / name;
        QLOG_INFO(kLogTarget, "copying media {} to {}", location.native(), copy.native());
        // Named first: the co_await rule (CONTRIBUTING.md).
        // The job holds a copy of the folder's descriptor: should the run be dropped while it
        // copies, its number is never one that has since been closed and given to another file.
        base::UniqueFd medias(::fcntl(*building_medias, F_DUPFD_CLOEXEC, 0));
        if (medias.get() < 0) co_return failed(base::last_os_error());
        auto job = [from = location, medias = std::move(medias), name, token] {
            return copy_media(from, medias.get(), name, token);
        };
        auto copying = rt::spawn_blocking(std::move(job));
        auto copied = co_await std::move(copying);
        if (!copied) co_return std::unexpected(task::TaskError::other("background task failed"));
        if (!*copied && token.is_cancelled()) co_return std::unexpected(task::TaskError::cancelled());
        if (!*copied) co_return failed(copied->error());
        conversion.remapped_medias.insert_or_assign(media_id, copy);
        auto sending = send_progress(context, (position + 1.0) / n * 0.5);
        auto sent = co_await std::move(sending);
        if (!sent) co_return failed(sent.error());
    }
    if (token.is_cancelled()) co_return std::unexpected(task::TaskError::cancelled());

    QLOG_INFO(kLogTarget, "Converting timeline to export timeline with options: {}", json::debug_text(conversion));
    auto timeline = export_timeline_adapter::to_export_timeline(project, std::move(conversion));
    if (!timeline) co_return failed(timeline.error());
    auto sending = send_progress(context, 0.8);
    if (auto sent = co_await std::move(sending); !sent) co_return failed(sent.error());

    const ExportOptions options{*export_dir / "project.xml", ExportFormat::Fcp7};
    QLOG_INFO(kLogTarget, "Exporting timeline with options: {}", json::debug_text(options));
    auto document = util::directory::create_file_at(building.fd(), "project.xml", 0644);
    if (!document) co_return failed(document.error());
    const base::UniqueFd document_file(*document);
    if (auto written = quenda::export_timeline::fcp7::write_xmeml(std::move(*timeline), document_file.get()); !written)
        co_return failed(written.error());
    // A cancellation that came while the document was written: the folder never takes its name.
    if (token.is_cancelled()) co_return std::unexpected(task::TaskError::cancelled());
    if (auto moved = building.keep_as(*export_dir); !moved) co_return failed(moved.error());
    co_return store::ExportTimelineTaskResult{*export_dir};
}

}  // namespace quenda::tasks::export_timeline

#include "tasks/export_recordings/export_recordings.hpp"

#include "util/directory.hpp"

#include <quenda/base/fd.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/log/log.hpp>
#include <quenda/muxer/muxer.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/lookup.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace quenda::tasks::export_recordings {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<store::ExportRecordingsTaskResult, task::TaskError>;
using store::SceneTimelineSegmentKind;

std::unexpected<task::TaskError> other(std::string message) {
    return std::unexpected(task::TaskError::other(std::move(message)));
}

// A clip whose media and project source both exist.
struct Qualified {
    const store::Clip* clip = nullptr;
    const store::Media* media = nullptr;
    const store::ProjectSource* source = nullptr;
};

std::optional<Qualified> qualify(const store::Project& project, const store::Clip& clip) {
    const store::Media* media = store::find_in(project.medias, clip.media);
    if (media == nullptr || !media->project_source) return std::nullopt;
    const store::ProjectSource* source = store::find_in(project.sources, *media->project_source);
    if (source == nullptr) return std::nullopt;
    return Qualified{&clip, media, source};
}

bool has_track(const store::Media& media, store::MediaTrack track) {
    return std::find(media.tracks.begin(), media.tracks.end(), track) != media.tracks.end();
}

GroupInput input_of(const Qualified& q) {
    return GroupInput{fs::path(*q.media->location), q.clip->start_offset, q.media->duration};
}

// The first qualifying clip of the take whose source is of kind `Kind`, else the first whose
// media has `track`.
template <class Kind>
std::optional<Qualified> pick(const std::vector<Qualified>& clips, store::MediaTrack track) {
    for (const Qualified& q : clips)
        if (q.source->kind.template is<Kind>()) return q;
    for (const Qualified& q : clips)
        if (has_track(*q.media, track)) return q;
    return std::nullopt;
}

std::set<std::string> used_takes(const store::Scene& scene) {
    std::set<std::string> takes;
    for (const auto& [id, segment] : scene.timeline.segments) {
        if (const auto* video = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) takes.insert(video->take_id);
        if (const auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>()) takes.insert(audio->take_id);
    }
    return takes;
}

void take_groups(const store::Project& project, const store::Take& take, bool merge, std::size_t scene_index,
                 std::size_t take_index, std::vector<ExportGroup>& out) {
    std::vector<Qualified> qualifying;
    for (const auto& [id, clip] : take.clips)
        if (auto q = qualify(project, clip)) qualifying.push_back(*q);
    std::set<std::string> used_clips;
    if (merge) {
        const auto video = pick<store::SourceKind::Camera>(qualifying, store::MediaTrack::Video);
        const auto audio = pick<store::SourceKind::Microphone>(qualifying, store::MediaTrack::Audio);
        if (video && audio && video->media->location && audio->media->location) {
            out.push_back(ExportGroup{{video->source, audio->source}, input_of(*audio), input_of(*video), scene_index,
                                      take_index, true});
            used_clips.insert(video->clip->id);
            used_clips.insert(audio->clip->id);
        }
    }
    for (const Qualified& q : qualifying) {
        if (used_clips.contains(q.clip->id) || !q.media->location) continue;
        ExportGroup group{{q.source}, std::nullopt, std::nullopt, scene_index, take_index, false};
        if (has_track(*q.media, store::MediaTrack::Audio)) group.audio = input_of(q);
        if (has_track(*q.media, store::MediaTrack::Video)) group.video = input_of(q);
        out.push_back(std::move(group));
    }
}

// A name this run has already given gets "_2", "_3", ... before its extension, so no file of
// the run replaces another.
std::string free_name(std::set<std::string>& given, const std::string& name) {
    const fs::path as_path(name);
    const std::string stem = as_path.stem().string();
    const std::string extension = as_path.extension().string();
    std::string candidate = name;
    for (int n = 2; !given.insert(candidate).second; ++n) candidate = stem + "_" + std::to_string(n) + extension;
    return candidate;
}

// A byte-for-byte copy into the open file `target` in chunks, telling `progress` the fraction
// copied after each one; a refusal stops the copy with the refusal's error.
base::Status copy_recording(const fs::path& from, int target, muxer::ProgressSender progress) {
    const base::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return base::fail(base::last_os_error());
    struct stat st{};
    if (::fstat(source.get(), &st) != 0) return base::fail(base::last_os_error());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto copied = util::directory::copy_between(source.get(), target, kCopyChunkSize, [&](std::uint64_t done) {
        const float fraction = size == 0 ? 1.0F : static_cast<float>(std::min(1.0, double(done) / double(size)));
        return progress(fraction);
    });
    if (!copied) return copied;
    if (::fsync(target) != 0 && errno != EINVAL) return base::fail(base::last_os_error());
    return {};
}

// The job's progress: refused once the run is cancelled, which stops the copy or the
// muxing in flight; otherwise each new whole percent goes to the forwarder.
muxer::ProgressSender progress_sender(rt::broadcast::Sender<float> sender, rt::CancellationToken token) {
    auto last = std::make_shared<int>(-1);
    return [sender = std::move(sender), token = std::move(token), last](float fraction) -> base::Status {
        if (token.is_cancelled()) return base::fail("cancelled");
        const int percent = static_cast<int>(fraction * 100.0F);
        if (percent == *last) return {};
        *last = percent;
        // Never waits; nobody listening (the forwarder ended on a failed update) stops nothing.
        [[maybe_unused]] auto sent = sender.send(fraction);
        return {};
    };
}

// The newest fraction sent so far, once the receiver has caught up with the ring (where it
// fell behind, it skips to the oldest fraction kept, which is older still).
float newest_fraction(rt::broadcast::Receiver<float>& fractions, float newest) {
    for (;;) {
        auto later = fractions.try_recv();
        if (later) {
            newest = *later;
        } else if (!later.error().is_lagged()) {
            return newest;
        }
    }
}

// Hands the job's progress to the task's owner. The job never waits for it: fractions sent
// while an update is on its way are coalesced into the newest, so however fast the copy goes
// the ring never overruns and the last fraction always arrives.
rt::Task<void> forward_progress(rt::broadcast::Receiver<float> fractions, double i, double n,
                                task::SharedTaskContext context) {
    for (;;) {
        auto next = co_await fractions.recv();
        if (!next && next.error().is_lagged()) continue;
        if (!next) co_return;
        const float fraction = newest_fraction(fractions, *next);
        const double percentage = i / n + static_cast<double>(fraction) / n;
        auto sending = context->send_update(task::TaskUpdate(
            store::ExportRecordingsTaskUpdate{store::ExportRecordingsTaskUpdate::Progress{percentage}}));
        if (auto sent = co_await std::move(sending); !sent) co_return;
    }
}

// The group's file `target`, created under its name in the folder open as `folder` (the
// folder `target` lies in) and written through its descriptor; `target` only names it.
base::Status write_group(ExportGroup group, int folder, fs::path target_path, muxer::ProgressSender progress,
                         bool hardware) {
    auto created = util::directory::create_file_at(folder, target_path.filename().string(), 0644);
    if (!created) return base::fail(std::move(created.error()));
    const base::UniqueFd target(*created);
    if (group.merged || (!group.audio && !group.video)) {
        muxer::MuxOptions options;
        options.output_path = std::move(target_path);
        options.output_fd = target.get();
        if (group.audio) options.audio = muxer::MuxInput{group.audio->path, group.audio->start_offset};
        if (group.video)
            options.video = muxer::MuxInput{group.video->path, group.video->start_offset, group.video->duration};
        options.progress = std::move(progress);
        options.prefers_hardware_encoder = hardware && group.video.has_value();
        return muxer::mux(std::move(options));
    }
    const GroupInput& input = group.video ? *group.video : *group.audio;
    return copy_recording(input.path, target.get(), std::move(progress));
}

}  // namespace

std::vector<ExportGroup> export_groups(const store::Project& project, bool merge_audio_and_video) {
    std::vector<ExportGroup> groups;
    const std::vector<const store::Scene*> scenes = project.sorted_scenes();
    for (std::size_t scene_index = 0; scene_index < scenes.size(); ++scene_index) {
        const store::Scene& scene = *scenes[scene_index];
        const std::set<std::string> used = used_takes(scene);
        std::vector<const store::Take*> takes;
        for (const auto& [id, take] : scene.takes) takes.push_back(&take);
        std::stable_sort(takes.begin(), takes.end(), [](const store::Take* a, const store::Take* b) {
            return std::strong_order(a->started_at, b->started_at) < 0;
        });
        for (std::size_t take_index = 0; take_index < takes.size(); ++take_index) {
            if (!used.contains(takes[take_index]->id)) continue;
            take_groups(project, *takes[take_index], merge_audio_and_video, scene_index, take_index, groups);
        }
    }
    return groups;
}

std::string group_file_name(const ExportGroup& group) {
    std::string name = "S" + std::to_string(group.scene_index + 1) + "_T" + std::to_string(group.take_index + 1);
    for (const store::ProjectSource* source : group.sources)
        name += "_" + util::directory::sanitize_directory_name(source->name);
    std::string extension = group.video ? "mp4" : "wav";
    if (!group.merged) {
        const GroupInput* input = group.video ? &*group.video : group.audio ? &*group.audio : nullptr;
        const std::string own = input != nullptr ? input->path.extension().string() : std::string();
        if (own.size() > 1 && base::is_valid_utf8(own)) extension = own.substr(1);
    }
    return name + "." + extension;
}

rt::Task<Outcome> run(store::ExportRecordingsTaskArgs args, task::SharedTaskContext context) {
    const store::Project& project = args.project;
    QLOG_INFO(kLogTarget, "Exporting recordings for project {}", project.name);
    auto export_dir = util::directory::unique_directory(args.output_dir, project.name);
    if (!export_dir) co_return other(export_dir.error().message());
    // Built under a hidden name and given its own once every file is in it: a cancelled or
    // failed run leaves nothing, not even the files it finished.
    util::directory::TemporaryFolder building(*export_dir);
    if (auto made = building.create(); !made) co_return other(made.error().message());
    QLOG_INFO(kLogTarget, "Exporting recordings to {}", export_dir->string());

    const std::vector<ExportGroup> groups =
        export_groups(project, args.options.merge_audio_and_video.value_or(false));
    const bool hardware = args.preferred_video_encoder == store::VideoEncoderKind::Hardware;
    const rt::CancellationToken token = context->cancellation_token();
    std::set<std::string> given;
    const std::size_t n = groups.size();
    // A cancel that came before a group starts, or after the last one (however few there
    // are, none at all included), ends the run before the next file or the folder's name.
    const auto end_cancelled = [] {
        QLOG_INFO(kLogTarget, "Received cancel signal, terminating export recordings task...");
        return std::unexpected(task::TaskError::cancelled());
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (token.is_cancelled()) co_return end_cancelled();
        QLOG_INFO(kLogTarget, "Exporting group {} of {}", i + 1, n);
        const fs::path target = building.path / free_name(given, group_file_name(groups[i]));
        // The job holds a copy of the folder's descriptor: should the run be dropped while it
        // writes, its number is never one that has since been closed and given to another file.
        base::UniqueFd folder(::fcntl(building.fd(), F_DUPFD_CLOEXEC, 0));
        if (folder.get() < 0) co_return other(base::last_os_error().message());

        auto channel = rt::broadcast::channel<float>(kProgressCapacity);
        auto forwarding = rt::spawn(forward_progress(std::move(channel.second), static_cast<double>(i),
                                                     static_cast<double>(n), context));
        auto job = [group = groups[i], folder = std::move(folder), target,
                    progress = progress_sender(std::move(channel.first), token), hardware]() mutable {
            return write_group(std::move(group), folder.get(), std::move(target), std::move(progress), hardware);
        };
        auto writing = rt::spawn_blocking(std::move(job));
        std::optional<rt::JoinResult<base::Status>> written;
        {
            auto cancelled = token.cancelled();
            auto waiting = rt::select(cancelled, writing);
            auto woken = co_await std::move(waiting);
            if (woken.index() == 1) written.emplace(std::move(std::get<1>(woken)));
        }
        const bool cancel_first = !written;
        if (cancel_first) {
            // A cancelled job stops at its next progress step; the folder goes once it has.
            auto ending = co_await std::move(writing);
            written.emplace(std::move(ending));
        }
        auto forwarded = co_await std::move(forwarding);
        (void)forwarded;
        if (cancel_first || token.is_cancelled()) co_return end_cancelled();
        // The whole chain: the outer message alone ("unable to process filter frames") would
        // not say what went wrong.
        if (!*written) co_return other(written->error().message());
        if (!**written) co_return other((*written)->error().joined());
    }
    // The task worker's loop shares this thread and hands on a cancel only between the run's
    // steps; a run with nothing to write has none, so it lets the loop read one before the
    // folder takes its name.
    {
        auto yielding = rt::yield_now();
        co_await yielding;
    }
    if (token.is_cancelled()) co_return end_cancelled();
    if (auto moved = building.keep_as(*export_dir); !moved) co_return other(moved.error().message());
    co_return store::ExportRecordingsTaskResult{*export_dir};
}

}  // namespace quenda::tasks::export_recordings

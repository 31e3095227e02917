// Applying patches: routing one patch to its node, and the sequence rule every holder of
// the state applies records with.

#include <quenda/store/store.hpp>

#include "internal.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/lookup.hpp>

#include <algorithm>

namespace quenda::store {

namespace {

constexpr const char* kTarget = "quenda_store::store";

// The node a patch of type P changes, found through the scope's ids; null when the scope
// does not name one or the node is not there.
template <class P>
struct NodeOf;

template <class Node>
Node* self(Node& node) {
    return &node;
}

Project* project_of(Root& root, const Scope* scope) {
    const std::string* id = scope ? scope->project_id() : nullptr;
    return id ? find_in(root.projects, *id) : nullptr;
}

Scene* scene_of(Root& root, const Scope* scope) {
    Project* project = project_of(root, scope);
    const std::string* id = project ? scope->scene_id() : nullptr;
    return id ? find_in(project->scenes, *id) : nullptr;
}

Take* take_of(Root& root, const Scope* scope) {
    Scene* scene = scene_of(root, scope);
    const std::string* id = scene ? take_id(*scope) : nullptr;
    return id ? find_in(scene->takes, *id) : nullptr;
}

#define QUENDA_NODE_OF(Patch, expr)                                           \
    template <>                                                               \
    struct NodeOf<Patch> {                                                    \
        static auto* find(Root& root, [[maybe_unused]] const Scope* scope) { \
            return expr;                                                      \
        }                                                                     \
    }

QUENDA_NODE_OF(RootPatch, self(root));
QUENDA_NODE_OF(AppPatch, self(root.app));
QUENDA_NODE_OF(PermissionsPatch, self(root.app.permissions));
QUENDA_NODE_OF(RecentProjectsPatch, self(root.app.recent_projects));
QUENDA_NODE_OF(ActivityPatch, self(root.app.activity));
QUENDA_NODE_OF(SourcePatch, [&]() -> Source* {
    const auto* s = scope ? scope->get_if<SourceScope>() : nullptr;
    return s ? find_in(root.app.sources, s->source_id) : nullptr;
}());
QUENDA_NODE_OF(NotificationPatch, [&]() -> Notification* {
    const auto* s = scope ? scope->get_if<NotificationScope>() : nullptr;
    return s ? find_in(root.app.notifications, s->notification_id) : nullptr;
}());
QUENDA_NODE_OF(CapturePatch, self(root.capture));
QUENDA_NODE_OF(RecorderPatch, self(root.recorder));
QUENDA_NODE_OF(TeleprompterPatch, self(root.teleprompter));
QUENDA_NODE_OF(PlayerPatch, self(root.player));
QUENDA_NODE_OF(SettingsPatch, self(root.settings));
QUENDA_NODE_OF(WindowsPatch, self(root.windows));
QUENDA_NODE_OF(AccountPatch, self(root.account));
QUENDA_NODE_OF(FeedbackReportingPatch, self(root.feedback_reporting));
QUENDA_NODE_OF(ProjectLoadingSessionPatch, [&]() -> ProjectLoadingSession* {
    const auto* s = scope ? scope->get_if<ProjectLoadingSessionScope>() : nullptr;
    return s ? find_in(root.project_loading_sessions, s->project_loading_session_id) : nullptr;
}());
QUENDA_NODE_OF(ProjectPatch, project_of(root, scope));
QUENDA_NODE_OF(ProjectTimelinePatch, [&]() -> ProjectTimeline* {
    Project* p = project_of(root, scope);
    return p ? &p->timeline : nullptr;
}());
QUENDA_NODE_OF(ProjectBackgroundPatch, [&]() -> ProjectBackground* {
    Project* p = project_of(root, scope);
    return p ? &p->timeline.background : nullptr;
}());
QUENDA_NODE_OF(PlaybackPatch, [&]() -> Playback* {
    Project* p = project_of(root, scope);
    return p ? &p->playback : nullptr;
}());
QUENDA_NODE_OF(RenderTargetPatch, [&]() -> RenderTarget* {
    Project* p = project_of(root, scope);
    return p ? &p->render_target : nullptr;
}());
QUENDA_NODE_OF(MediaPatch, [&]() -> Media* {
    Project* p = project_of(root, scope);
    const auto* s = p ? scope->get_if<MediaScope>() : nullptr;
    return s ? find_in(p->medias, s->media_id) : nullptr;
}());
QUENDA_NODE_OF(ScenePatch, scene_of(root, scope));
QUENDA_NODE_OF(SceneTimelinePatch, [&]() -> SceneTimeline* {
    Scene* s = scene_of(root, scope);
    return s ? &s->timeline : nullptr;
}());
QUENDA_NODE_OF(SceneTimelineSegmentPatch, [&]() -> SceneTimelineSegment* {
    Scene* scene = scene_of(root, scope);
    const auto* s = scene ? scope->get_if<SceneTimelineSegmentScope>() : nullptr;
    return s ? find_in(scene->timeline.segments, s->scene_timeline_segment_id) : nullptr;
}());
QUENDA_NODE_OF(TakePatch, take_of(root, scope));
QUENDA_NODE_OF(ClipPatch, [&]() -> Clip* {
    Take* take = take_of(root, scope);
    const auto* s = take ? scope->get_if<ClipScope>() : nullptr;
    return s ? find_in(take->clips, s->clip_id) : nullptr;
}());
QUENDA_NODE_OF(WallpaperPatch, [&]() -> Wallpaper* {
    Project* p = project_of(root, scope);
    const auto* s = p ? scope->get_if<WallpaperScope>() : nullptr;
    return s ? find_in(p->wallpapers, s->wallpaper_id) : nullptr;
}());
QUENDA_NODE_OF(ProjectSourcePatch, [&]() -> ProjectSource* {
    Project* p = project_of(root, scope);
    const auto* s = p ? scope->get_if<ProjectSourceScope>() : nullptr;
    return s ? find_in(p->sources, s->project_source_id) : nullptr;
}());

#undef QUENDA_NODE_OF

template <class P>
base::Result<std::optional<PatchKind>> route(Root& root, const P& patch, const Scope* scope) {
    auto* node = NodeOf<P>::find(root, scope);
    if (!node) return std::optional<PatchKind>();
    auto inverse = node->apply_patch(patch);
    if (!inverse) return std::unexpected(std::move(inverse.error()));
    return std::optional<PatchKind>(PatchKind(std::move(*inverse)));
}

}  // namespace

PatchSequenceError PatchSequenceError::non_contiguous() {
    return PatchSequenceError(Kind::NonContiguous, base::Error("Patch sequence is not contiguous"));
}

PatchSequenceError PatchSequenceError::wrap(base::Error error) { return PatchSequenceError(Kind::Error, std::move(error)); }

Store initial_store() { return Store{default_root(), 0}; }

base::Result<std::optional<GenericPatch>> apply_patch(Store& store, const GenericPatch& patch) {
    const Scope* scope = &patch.scope;
    auto inverse = std::visit([&](const auto& boxed) { return route(store.root, *boxed, scope); }, patch.kind.value);
    if (!inverse) return std::unexpected(std::move(inverse.error()));
    if (!*inverse) return std::optional<GenericPatch>();
    return std::optional<GenericPatch>(GenericPatch{std::move(**inverse), patch.scope});
}

namespace detail {

Applied apply_records(Store& store, std::span<const GenericPatchRecord> records) {
    Applied out;
    out.inverses.reserve(records.size());
    for (const auto& record : records) {
        const std::uint32_t current = store.patch_sequence;
        if (record.sequence <= current) {
            QLOG_WARN(kTarget,
                      "Received patch with sequence number less than or equal to the current patch sequence number, "
                      "ignoring it. Current: {}, received: {}",
                      current, record.sequence);
            continue;
        }
        if (record.sequence != static_cast<std::uint32_t>(current + 1)) {
            out.error = PatchSequenceError::non_contiguous();
            return out;
        }
        auto inverse = apply_patch(store, *record.patch);
        if (!inverse) {
            out.error = PatchSequenceError::wrap(std::move(inverse.error()));
            return out;
        }
        if (*inverse) out.inverses.push_back(std::make_shared<const GenericPatch>(std::move(**inverse)));
        store.patch_sequence = current + 1;
    }
    return out;
}

}  // namespace detail

std::expected<std::vector<PatchPtr>, PatchSequenceError> apply_sequenced_patches(
    Store& store, std::span<const GenericPatchRecord> records) {
    auto applied = detail::apply_records(store, records);
    if (applied.error) return std::unexpected(std::move(*applied.error));
    std::reverse(applied.inverses.begin(), applied.inverses.end());
    return std::move(applied.inverses);
}

std::vector<GenericPatchRecord> number_patches(const Store& store, std::vector<PatchPtr> patches) {
    std::vector<GenericPatchRecord> records;
    records.reserve(patches.size());
    std::uint32_t sequence = store.patch_sequence;
    for (auto& patch : patches) records.push_back(make_record(++sequence, std::move(patch)));
    return records;
}

GenericPatchRecord make_record(std::uint32_t sequence, PatchPtr patch) {
    return GenericPatchRecord{sequence, json::Shared<GenericPatch>(std::move(patch))};
}

const std::string* take_id(const Scope& scope) {
    if (const auto* t = scope.get_if<TakeScope>()) return &t->take_id;
    if (const auto* c = scope.get_if<ClipScope>()) return &c->take_id;
    return nullptr;
}

ClipScope clip_scope(const TakeScope& take, std::string clip_id) {
    return ClipScope{take.scene_id, take.take_id, take.project_id, std::move(clip_id)};
}

}  // namespace quenda::store

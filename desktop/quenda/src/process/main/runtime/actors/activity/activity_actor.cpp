/*
 * Ties the store's activity node to the shared follower code: ActivityNode supplies, at compile
 * time, the names, types and functions that follower::spawn is instantiated with, and the two
 * public functions just forward to the follower templates.
 */
#include "process/main/runtime/actors/activity/activity_actor.hpp"

#include "util/paths.hpp"

#include <quenda/store_persistence/activity.hpp>

namespace quenda::process::main::runtime::actors::activity {
namespace {

struct ActivityNode {
    static constexpr std::string_view kName = "activity";
    static constexpr std::string_view kTitle = "Activity";
    // The qualifier is needed: an unqualified name would refer to the member being declared.
    static constexpr std::string_view kLogTarget = activity::kLogTarget;
    static constexpr std::string_view kPathError = "Failed to obtain the path for the activity storage database file.";
    using Storage = store_persistence::ActivityStorage;
    using Node = store::Activity;

    static base::Result<std::filesystem::path> database_path() { return util::paths::activity_database_path(); }
    // Returns a copy, so the result stays valid and unchanged when the store is updated later.
    static Node node_of(const store::Store& store) { return store.root.app.activity; }
    static store::GenericCommand command(Node node) {
        return store::GenericCommand{.kind = store::variants::CommandKind::AppActivityUpdate{std::move(node)}};
    }
    static bool touches(const store::StoreUpdate& update) { return touches_activity(update); }
};

}  // namespace

void spawn_activity_actor(follower::FollowerContext context) { follower::spawn<ActivityNode>(std::move(context)); }

bool touches_activity(const store::StoreUpdate& update) { return follower::touches<store::ActivityPatch>(update); }

}  // namespace quenda::process::main::runtime::actors::activity

/*
 * Supplies the settings-specific parts of the generic node follower: the database path, the node
 * to read, the command that replaces it and the test for relevant updates.
 */
#include "process/main/runtime/actors/settings/settings_actor.hpp"

#include "util/paths.hpp"

#include <quenda/store_persistence/settings.hpp>

namespace quenda::process::main::runtime::actors::settings {
namespace {

// Passed to follower::spawn as a template argument and never instantiated here; its members are
// all static.
struct SettingsNode {
    static constexpr std::string_view kName = "settings";
    static constexpr std::string_view kTitle = "Settings";
    // The namespace is spelled out because the bare name would mean this member itself.
    static constexpr std::string_view kLogTarget = settings::kLogTarget;
    static constexpr std::string_view kPathError = "Failed to obtain the path for the settings storage database file.";
    using Storage = store_persistence::SettingsStorage;
    using Node = store::Settings;

    static base::Result<std::filesystem::path> database_path() { return util::paths::settings_database_path(); }
    // Returns a copy, so the caller keeps no reference into the store.
    static Node node_of(const store::Store& store) { return store.root.settings; }
    static store::GenericCommand command(Node node) {
        return store::GenericCommand{.kind = store::variants::CommandKind::SettingsUpdate{std::move(node)}};
    }
    static bool touches(const store::StoreUpdate& update) { return touches_settings(update); }
};

}  // namespace

void spawn_settings_actor(follower::FollowerContext context) { follower::spawn<SettingsNode>(std::move(context)); }

bool touches_settings(const store::StoreUpdate& update) { return follower::touches<store::SettingsPatch>(update); }

}  // namespace quenda::process::main::runtime::actors::settings

/*
 * Stores the activity record as one JSON text per field in a key/value table. A table of fields
 * pairs each key with a reader and a writer, and the shared record functions walk it for loads and
 * saves. Plain fields use the generic pair, while the source configurations and the backgrounds
 * pass through their persisted forms, so that the stored JSON does not depend on the state types.
 * A load starts from the default activity and lays the stored values over it.
 */
#include <quenda/store_persistence/activity.hpp>

#include <array>

#include <quenda/store/defaults.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store_persistence/key_value.hpp>
#include <quenda/store_persistence/mappings.hpp>
#include <quenda/store_persistence/migrations.hpp>

namespace quenda::store_persistence {

using namespace quenda::store;

namespace {

// Parses the whole text before touching the activity, so a text that fails to parse leaves the
// list it had.
base::Status read_source_configs(std::string_view json, Activity& a) {
    auto stored = json::from_text<std::vector<PersistedLatestProjectSourceConfig>>(json);
    if (!stored) return std::unexpected(base::Error(stored.error()));
    // The activity arrives with its defaults filled in; the stored list must replace them, not be
    // added to them.
    a.latest_project_sources_configs.clear();
    for (auto& c : *stored) {
        a.latest_project_sources_configs.push_back(
            {source_kind_from_persisted(std::move(c.project_source_kind)), std::move(c.preferred_source_affinities)});
    }
    return {};
}

// An empty list takes the same path as a full one and is not turned into a missing row, unlike an
// unset background.
std::optional<std::string> write_source_configs(const Activity& a) {
    std::vector<PersistedLatestProjectSourceConfig> stored;
    for (const auto& c : a.latest_project_sources_configs) {
        stored.push_back({source_kind_to_persisted(c.project_source_kind), c.preferred_source_affinities});
    }
    return json::to_text(stored);
}

// A background field: one stored background, no row while the field is none.
template <std::optional<BackgroundKind> Activity::*Member>
struct Background {
    // The member is assigned only after a successful parse. A missing background is expressed by a
    // missing row, so this reader has no case for none.
    static base::Status read(std::string_view json, Activity& a) {
        auto stored = json::from_text<PersistedBackgroundKind>(json);
        if (!stored) return std::unexpected(base::Error(stored.error()));
        a.*Member = background_kind_from_persisted(std::move(*stored));
        return {};
    }
    static std::optional<std::string> write(const Activity& a) {
        if (!(a.*Member)) return std::nullopt;
        return json::to_text(background_kind_to_persisted(*(a.*Member)));
    }
};

// The member pointer is a template argument, so each background field gets its own pair of plain
// functions that need no captured state, which is what a StoredField entry holds.
template <std::optional<BackgroundKind> Activity::*Member>
constexpr StoredField<Activity> background_field(std::string_view key) {
    return {key, &Background<Member>::read, &Background<Member>::write};
}

// Keys are matched against the rows of existing databases, so renaming one makes a load miss the
// value stored under the old name. The three backgrounds are separate rows, and each can be absent
// on its own.
const std::array<StoredField<Activity>, 9> kActivityFields = {{
    plain_field<&Activity::has_clicked_get_started>("has_clicked_get_started"),
    plain_field<&Activity::has_skipped_screen_recording_permissions>("has_skipped_screen_recording_permissions"),
    plain_field<&Activity::has_skipped_camera_permissions>("has_skipped_camera_permissions"),
    plain_field<&Activity::has_skipped_microphone_permissions>("has_skipped_microphone_permissions"),
    plain_field<&Activity::has_skipped_accessibility_permissions>("has_skipped_accessibility_permissions"),
    {"latest_project_sources_configs", read_source_configs, write_source_configs},
    background_field<&Activity::latest_background_kind>("latest_background_kind"),
    background_field<&Activity::latest_gradient_background_kind>("latest_gradient_background_kind"),
    background_field<&Activity::latest_solid_background_kind>("latest_solid_background_kind"),
}};

// Naming recent_projects here makes write_stored_texts empty that table in the same transaction in
// which it replaces the activity rows; nothing is inserted into it again.
KeyValueTable activity_table(sqlite_manager::SqliteManager db) { return {std::move(db), "activity", {"recent_projects"}}; }

}  // namespace

rt::Task<base::Result<ActivityStorage>> ActivityStorage::open(std::filesystem::path path) {
    // One of the data folder's databases: the user's alone.
    sqlite_manager::PoolSettings pool;
    pool.owner_only = true;
    auto opening = sqlite_manager::run_migrations(std::move(path), activity_migrations(), std::move(pool));
    // The storage object is made only after the migrations succeeded, so whoever holds one has the
    // tables its queries name.
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(std::move(db.error()));
    co_return ActivityStorage(std::move(*db));
}

rt::Task<base::Result<Activity>> ActivityStorage::load() const {
    return load_record<Activity>(activity_table(db_), kActivityFields, default_activity());
}

// The activity is taken by value and moved on, so later changes to the caller's object do not
// reach the save.
rt::Task<base::Status> ActivityStorage::save(Activity activity) const {
    return save_record<Activity>(activity_table(db_), kActivityFields, std::move(activity));
}

}  // namespace quenda::store_persistence

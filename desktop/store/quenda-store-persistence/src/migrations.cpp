/*
 * Supplies the SQL statements that build the schemas for projects, settings, activity and
 * accounts, one list per schema. The project list is a history: later entries alter tables that
 * earlier ones create, so the statements have to run from first to last. The lists hold no state;
 * a caller passes one to the migration runner, as the opening of a project database does.
 */
#include <quenda/store_persistence/migrations.hpp>

namespace quenda::store_persistence {

// The load and save queries rely on the columns as they stand after the last entry: for example,
// project_sources starts with preferred_source, loses it, then gains two preferred_source_
// columns. A column added by ALTER TABLE is NULL in rows that already exist, so readers of it must
// accept NULL. Parent ids are plain TEXT with no foreign keys, so deleting a project row leaves
// its scenes and medias behind unless they are deleted too.
std::vector<std::string> project_migrations() {
    return {
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)",
        "CREATE TABLE scenes (id TEXT PRIMARY KEY, project_id TEXT, seq TEXT, name TEXT, script TEXT)",
        "CREATE TABLE takes (id TEXT PRIMARY KEY, scene_id TEXT, name TEXT, started_at REAL, ended_at REAL)",
        "CREATE TABLE clips (id TEXT PRIMARY KEY, take_id TEXT, media TEXT, source TEXT, start_offset REAL, duration "
        "REAL)",
        "CREATE TABLE medias (id TEXT PRIMARY KEY, project_id TEXT, kind TEXT, status TEXT, source TEXT, project_source "
        "TEXT, duration REAL)",
        "CREATE TABLE project_sources (id TEXT PRIMARY KEY, project_id TEXT, name TEXT, kind TEXT, seq TEXT, "
        "preferred_source TEXT, enabled INTEGER)",
        "CREATE TABLE scene_timeline_segments (id TEXT PRIMARY KEY, scene_id TEXT, start REAL, duration REAL, edited "
        "INTEGER, segment_group TEXT, kind TEXT, segment_order INTEGER, created_at REAL)",
        "ALTER TABLE medias ADD COLUMN transcription_status TEXT",
        "ALTER TABLE project_sources DROP COLUMN preferred_source",
        "ALTER TABLE project_sources ADD COLUMN preferred_source_affinities TEXT",
        "ALTER TABLE project_sources ADD COLUMN preferred_source_configuration TEXT",
        "ALTER TABLE medias ADD COLUMN hidden_cursor INTEGER",
        "CREATE TABLE project_timeline (project_id TEXT PRIMARY KEY, background TEXT)",
        "ALTER TABLE medias ADD COLUMN prefers_mirrored INTEGER",
        "ALTER TABLE projects ADD COLUMN render_target TEXT",
        "ALTER TABLE medias ADD COLUMN tracks TEXT",
        "ALTER TABLE clips ADD COLUMN media_track TEXT",
        "ALTER TABLE medias ADD COLUMN audio_stats TEXT",
    };
}

// The primary key on key keeps one row per setting, so storing a value again means replacing the
// row.
std::vector<std::string> settings_migrations() { return {"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"}; }

std::vector<std::string> activity_migrations() {
    return {
        "CREATE TABLE activity (key TEXT PRIMARY KEY, value TEXT)",
        "CREATE TABLE recent_projects (project_id TEXT PRIMARY KEY, name TEXT, path TEXT, last_opened_at REAL)",
    };
}

std::vector<std::string> account_migrations() {
    return {"CREATE TABLE account_values (key TEXT PRIMARY KEY, value TEXT)"};
}

}  // namespace quenda::store_persistence

/*
 * Keeps the Settings record as key and value rows of a SQLite table. `open` brings the database up
 * to the current schema before a SettingsStorage exists, and `load` and `save` then both walk the
 * same field table, so a key has one spelling for reading and writing. Members whose stored form
 * is their own go through `plain_field`; the others have a read and write pair that converts
 * between the Settings type and its Persisted counterpart. The readers touch Settings only once
 * the JSON has parsed.
 */
#include <quenda/store_persistence/settings.hpp>

#include <array>

#include <quenda/store/defaults.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store_persistence/key_value.hpp>
#include <quenda/store_persistence/mappings.hpp>
#include <quenda/store_persistence/migrations.hpp>

namespace quenda::store_persistence {

using namespace quenda::store;

namespace {

// Parses the stored text as `T` and hands the value to `apply`.
template <class T, class F>
base::Status parse(std::string_view json, F apply) {
    // On a parse error `apply` is not called, so the member keeps what it held and the error goes
    // back to the caller as a base::Error.
    auto value = json::from_text<T>(json);
    if (!value) return std::unexpected(base::Error(value.error()));
    apply(std::move(*value));
    return {};
}

base::Status read_playback_quality(std::string_view json, Settings& s) {
    // The two enumerations list the same variants in the same order.
    return parse<PersistedPlaybackQuality>(json, [&](PersistedPlaybackQuality q) { s.playback_quality = static_cast<PlaybackQuality>(q); });
}
std::optional<std::string> write_playback_quality(const Settings& s) {
    // Both casts go by position. A variant added in the middle of just one enumeration would still
    // compile, but would pair the later variants with the wrong neighbours.
    return json::to_text(static_cast<PersistedPlaybackQuality>(s.playback_quality));
}

// The encoders of older versions are read as Hardware; null keeps the default.
base::Status read_video_encoder(std::string_view json, Settings& s) {
    return parse<std::optional<PersistedVideoEncoderKind>>(json, [&](auto kind) {
        if (!kind) return;
        // HardwareLegacy is the one variant kept apart. Any other stored encoder ends up as
        // Hardware, and the next save writes it back as Hardware, so the older name does not
        // survive a load and save.
        s.preferred_video_encoder = *kind == PersistedVideoEncoderKind::HardwareLegacy
                                        ? VideoEncoderKind::HardwareLegacy
                                        : VideoEncoderKind::Hardware;
    });
}
std::optional<std::string> write_video_encoder(const Settings& s) {
    return json::to_text(s.preferred_video_encoder == VideoEncoderKind::HardwareLegacy
                             ? PersistedVideoEncoderKind::HardwareLegacy
                             : PersistedVideoEncoderKind::Hardware);
}

// Null means no countdown sound, unlike a missing key.
base::Status read_countdown_sound(std::string_view json, Settings& s) {
    return parse<std::optional<PersistedCountdownSound>>(json, [&](auto sound) {
        // Cleared before the test of `sound`, so a stored null removes a sound that the defaults
        // may have put there. Returning early, as the video encoder reader does, would bring the
        // default back.
        s.countdown_sound.reset();
        if (sound) s.countdown_sound = static_cast<CountdownSound>(*sound);
    });
}
std::optional<std::string> write_countdown_sound(const Settings& s) {
    std::optional<PersistedCountdownSound> sound;
    if (s.countdown_sound) sound = static_cast<PersistedCountdownSound>(*s.countdown_sound);
    // An empty optional is turned into JSON too, instead of returning no text, because the reader
    // takes null as a deliberate choice of silence.
    return json::to_text(sound);
}

base::Status read_layout_presets(std::string_view json, Settings& s) {
    return parse<std::vector<PersistedLayoutKind>>(json, [&](std::vector<PersistedLayoutKind> stored) {
        // The stored list replaces the one already in the record. Without the clear, stored
        // presets would be appended to the defaults, and a user who removed every favorite would
        // get them back on the next load.
        s.favorite_layout_presets.clear();
        for (auto& kind : stored) s.favorite_layout_presets.push_back(layout_kind_from_persisted(std::move(kind)));
    });
}
std::optional<std::string> write_layout_presets(const Settings& s) {
    std::vector<PersistedLayoutKind> stored;
    for (const auto& kind : s.favorite_layout_presets) stored.push_back(layout_kind_to_persisted(kind));
    return json::to_text(stored);
}

base::Status read_sync_adjustments(std::string_view json, Settings& s) {
    return parse<std::vector<PersistedSourceSyncAdjustment>>(json, [&](std::vector<PersistedSourceSyncAdjustment> stored) {
            s.source_sync_adjustments.clear();
            for (auto& a : stored) {
                // The members are filled by position here and in the writer below. `source_id` and
                // `source_name` are both passed as text, so a swapped order could go unnoticed by
                // the compiler.
                s.source_sync_adjustments.push_back({std::move(a.source_id), std::move(a.source_name), a.adjustment_ms});
            }
        });
}
std::optional<std::string> write_sync_adjustments(const Settings& s) {
    std::vector<PersistedSourceSyncAdjustment> stored;
    for (const auto& a : s.source_sync_adjustments) stored.push_back({a.source_id, a.source_name, a.adjustment_ms});
    return json::to_text(stored);
}

// The key strings identify the rows already on disk: a Settings member can be renamed freely, but
// a changed key no longer finds its old value. The array size is spelled out, so a new entry needs
// the count raised with it.
const std::array<StoredField<Settings>, 22> kSettingsFields = {{
    plain_field<&Settings::show_timeline_diagnostics>("show_timeline_diagnostics"),
    plain_field<&Settings::use_source_timestamps_synchronization>("use_source_timestamps_synchronization"),
    {"playback_quality", read_playback_quality, write_playback_quality},
    plain_field<&Settings::teleprompter_transparency>("teleprompter_transparency"),
    {"preferred_video_encoder", read_video_encoder, write_video_encoder},
    plain_field<&Settings::preserve_original_cursor>("preserve_original_cursor"),
    plain_field<&Settings::show_screen_capture_overlay>("show_screen_capture_overlay"),
    plain_field<&Settings::export_video_resolution_multiplier>("export_video_resolution_multiplier"),
    plain_field<&Settings::export_video_fps>("export_video_fps"),
    plain_field<&Settings::mirror_camera_recording>("mirror_camera_recording"),
    plain_field<&Settings::audio_output_device_override>("audio_output_device_override"),
    plain_field<&Settings::enable_retained_native_video_samples>("enable_retained_native_video_samples"),
    plain_field<&Settings::show_recorder_source_chips>("show_recorder_source_chips"),
    plain_field<&Settings::enable_screen_capture_refresh>("enable_screen_capture_refresh"),
    {"countdown_sound", read_countdown_sound, write_countdown_sound},
    plain_field<&Settings::win32_use_hardware_decoding>("win32_use_hardware_decoding"),
    {"favorite_layout_presets", read_layout_presets, write_layout_presets},
    plain_field<&Settings::transcribe_clips_automatically>("transcribe_clips_automatically"),
    plain_field<&Settings::override_projects_dir>("override_projects_dir"),
    plain_field<&Settings::enable_enhance_voice_by_default>("enable_enhance_voice_by_default"),
    plain_field<&Settings::enable_bluetooth_microphone_sync_adjustment>("enable_bluetooth_microphone_sync_adjustment"),
    {"source_sync_adjustments", read_sync_adjustments, write_sync_adjustments},
}};

KeyValueTable settings_table(sqlite_manager::SqliteManager db) { return {std::move(db), "settings", {}}; }

}  // namespace

rt::Task<base::Result<SettingsStorage>> SettingsStorage::open(std::filesystem::path path) {
    // One of the data folder's databases: the user's alone.
    sqlite_manager::PoolSettings pool;
    pool.owner_only = true;
    // The migrations run as part of opening, so a storage object is handed out only for a database
    // whose migrations succeeded. On failure the error is passed on and nothing is constructed.
    auto opening = sqlite_manager::run_migrations(std::move(path), settings_migrations(), std::move(pool));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(std::move(db.error()));
    co_return SettingsStorage(std::move(*db));
}

rt::Task<base::Result<Settings>> SettingsStorage::load() const {
    // The defaults are the record that the stored values are laid over. That is why a reader can
    // leave a member alone, as the encoder reader does on null, and still end with a usable value.
    return load_record<Settings>(settings_table(db_), kSettingsFields, default_settings());
}

// The settings come in by value and are moved on, so the caller may change its own copy while the
// save is still running.
rt::Task<base::Status> SettingsStorage::save(Settings settings) const {
    return save_record<Settings>(settings_table(db_), kSettingsFields, std::move(settings));
}

}  // namespace quenda::store_persistence

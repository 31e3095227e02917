// The settings node. Replacing the whole settings is the root reducer's.

#include <quenda/store/reducers.hpp>

#include <quenda/store/layout.hpp>

#include "case_table.hpp"

#include <algorithm>

namespace quenda::store {

namespace {

using K = CommandKind;

using SettingsCommand = NodeCommand<Settings, SettingsPatchBuilder>;

using SettingsCase = void (*)(const SettingsCommand&);

// The plain cases copy one payload value into the builder without checking its range or comparing
// it with the current value. The toggle and the list cases also read the node, which is the state
// before the command.
CaseTable<SettingsCase> make_settings_table() {
    CaseTable<SettingsCase> t;
    t.on<K::SettingsUseSourceTimestampsSynchronizationUpdate>([](const SettingsCommand& c) {
        c.builder.set_use_source_timestamps_synchronization(c.payload<K::SettingsUseSourceTimestampsSynchronizationUpdate>().use_source_timestamps_synchronization);
    });
    t.on<K::SettingsPlaybackQualityUpdate>([](const SettingsCommand& c) {
        c.builder.set_playback_quality(c.payload<K::SettingsPlaybackQualityUpdate>().playback_quality);
    });
    t.on<K::SettingsTeleprompterTransparencyUpdate>([](const SettingsCommand& c) {
        c.builder.set_teleprompter_transparency(c.payload<K::SettingsTeleprompterTransparencyUpdate>().teleprompter_transparency);
    });
    t.on<K::SettingsPreferredVideoEncoderUpdate>([](const SettingsCommand& c) {
        c.builder.set_preferred_video_encoder(c.payload<K::SettingsPreferredVideoEncoderUpdate>().preferred_video_encoder);
    });
    t.on<K::SettingsPreserveOriginalCursorUpdate>([](const SettingsCommand& c) {
        c.builder.set_preserve_original_cursor(c.payload<K::SettingsPreserveOriginalCursorUpdate>().preserve_original_cursor);
    });
    t.on<K::SettingsShowScreenCaptureOverlayUpdate>([](const SettingsCommand& c) {
        c.builder.set_show_screen_capture_overlay(c.payload<K::SettingsShowScreenCaptureOverlayUpdate>().show_screen_capture_overlay);
    });
    t.on<K::SettingsExportVideoResolutionMultiplierUpdate>([](const SettingsCommand& c) {
        c.builder.set_export_video_resolution_multiplier(c.payload<K::SettingsExportVideoResolutionMultiplierUpdate>().export_video_resolution_multiplier);
    });
    t.on<K::SettingsExportVideoFpsUpdate>([](const SettingsCommand& c) {
        c.builder.set_export_video_fps(c.payload<K::SettingsExportVideoFpsUpdate>().export_video_fps);
    });
    t.on<K::SettingsMirrorCameraRecordingUpdate>([](const SettingsCommand& c) {
        c.builder.set_mirror_camera_recording(c.payload<K::SettingsMirrorCameraRecordingUpdate>().mirror_camera_recording);
    });
    t.on<K::SettingsAudioOutputDeviceOverrideUpdate>([](const SettingsCommand& c) {
        c.builder.set_audio_output_device_override(c.payload<K::SettingsAudioOutputDeviceOverrideUpdate>().audio_output_device_override);
    });
    t.on<K::SettingsEnableRetainedNativeVideoSamplesUpdate>([](const SettingsCommand& c) {
        c.builder.set_enable_retained_native_video_samples(c.payload<K::SettingsEnableRetainedNativeVideoSamplesUpdate>().enable_retained_native_video_samples);
    });
    t.on<K::SettingsShowRecorderSourceChipsUpdate>([](const SettingsCommand& c) {
        c.builder.set_show_recorder_source_chips(c.payload<K::SettingsShowRecorderSourceChipsUpdate>().show_recorder_source_chips);
    });
    t.on<K::SettingsEnableScreenCaptureRefreshUpdate>([](const SettingsCommand& c) {
        c.builder.set_enable_screen_capture_refresh(c.payload<K::SettingsEnableScreenCaptureRefreshUpdate>().enable_screen_capture_refresh);
    });
    t.on<K::SettingsCountdownSoundUpdate>([](const SettingsCommand& c) {
        c.builder.set_countdown_sound(c.payload<K::SettingsCountdownSoundUpdate>().countdown_sound);
    });
    t.on<K::SettingsWin32UseHardwareDecodingUpdate>([](const SettingsCommand& c) {
        c.builder.set_win32_use_hardware_decoding(c.payload<K::SettingsWin32UseHardwareDecodingUpdate>().win32_use_hardware_decoding);
    });
    t.on<K::SettingsTranscribeClipsAutomaticallyUpdate>([](const SettingsCommand& c) {
        c.builder.set_transcribe_clips_automatically(c.payload<K::SettingsTranscribeClipsAutomaticallyUpdate>().transcribe_clips_automatically);
    });
    t.on<K::SettingsOverrideProjectsDirUpdate>([](const SettingsCommand& c) {
        c.builder.set_override_projects_dir(c.payload<K::SettingsOverrideProjectsDirUpdate>().override_projects_dir);
    });
    t.on<K::SettingsEnableEnhanceVoiceByDefaultUpdate>([](const SettingsCommand& c) {
        c.builder.set_enable_enhance_voice_by_default(c.payload<K::SettingsEnableEnhanceVoiceByDefaultUpdate>().enable_enhance_voice_by_default);
    });
    t.on<K::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate>([](const SettingsCommand& c) {
        // The payload field is called enable here, while in the other plain cases it bears the
        // name of the setting.
        c.builder.set_enable_bluetooth_microphone_sync_adjustment(c.payload<K::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate>().enable);
    });
    t.on<K::SettingsShowTimelineDiagnosticsToggle>([](const SettingsCommand& c) {
        // The command carries no value, so the new one is derived from the node: true becomes
        // false and false becomes true. What is recorded is the result, not a request to flip, so
        // applying the same patch twice ends in the same state as applying it once.
        c.builder.set_show_timeline_diagnostics(!c.node.show_timeline_diagnostics);
    });
    t.on<K::SettingsFavoriteLayoutPresetsAdd>([](const SettingsCommand& c) {
        // Presets are the same favourite when their keys are equal.
        const LayoutKind& preset = c.payload<K::SettingsFavoriteLayoutPresetsAdd>().preset;
        // Computed once, outside the predicate, which then works out only the key of each stored
        // preset.
        const std::string key = layout_preset_key(preset);
        const auto& presets = c.node.favorite_layout_presets;
        // An empty list matches nothing, so the first preset goes in. If the key is already
        // present the builder stays untouched and the stored preset is kept.
        if (std::none_of(presets.begin(), presets.end(),
                         [&](const LayoutKind& p) { return layout_preset_key(p) == key; })) {
            // presets refers into the const node, so a copy is extended and set as a whole list.
            // New entries go to the end, which keeps favourites in the order they were added.
            auto list = presets;
            list.push_back(preset);
            c.builder.set_favorite_layout_presets(std::move(list));
        }
    });
    t.on<K::SettingsFavoriteLayoutPresetsRemove>([](const SettingsCommand& c) {
        const std::string key = layout_preset_key(c.payload<K::SettingsFavoriteLayoutPresetsRemove>().preset);
        // Copied because the node has to stay as it was before the command; the change exists only
        // in the patch.
        auto list = c.node.favorite_layout_presets;
        // Drops every entry with this key, not just the first. The list is set afterwards whether
        // or not anything matched; without a match it equals the current one.
        std::erase_if(list, [&](const LayoutKind& p) { return layout_preset_key(p) == key; });
        c.builder.set_favorite_layout_presets(std::move(list));
    });
    t.on<K::SettingsSourceSyncAdjustmentsAdd>([](const SettingsCommand& c) {
        // An existing adjustment of the source is kept as it is.
        const auto& list = c.node.source_sync_adjustments;
        // A reference into the command's payload; the adjustment is copied only if it is really
        // appended.
        const auto& added = c.payload<K::SettingsSourceSyncAdjustmentsAdd>().source_sync_adjustment;
        // Only source_id decides, so an adjustment for the same source with other values still
        // counts as present. To change one, it has to be removed first and then added: a second
        // add for a source that has an entry sets nothing.
        if (std::none_of(list.begin(), list.end(),
                         [&](const SettingsSourceSyncAdjustment& a) { return a.source_id == added.source_id; })) {
            auto next = list;
            next.push_back(added);
            c.builder.set_source_sync_adjustments(std::move(next));
        }
    });
    t.on<K::SettingsSourceSyncAdjustmentsRemove>([](const SettingsCommand& c) {
        const auto& list = c.node.source_sync_adjustments;
        const auto& removed = c.payload<K::SettingsSourceSyncAdjustmentsRemove>().source_id;
        // One predicate serves both the test and the erase, so the two cannot disagree on what
        // matches. It holds removed by reference, which refers into the command and is valid for
        // the whole call.
        auto same = [&](const SettingsSourceSyncAdjustment& a) { return a.source_id == removed; };
        // Checked before copying, so an id without an adjustment leaves the builder untouched.
        // With sources [a, b], removing b sets [a], while removing c sets nothing.
        if (std::any_of(list.begin(), list.end(), same)) {
            auto next = list;
            std::erase_if(next, same);
            c.builder.set_source_sync_adjustments(std::move(next));
        }
    });
    return t;
}

}  // namespace

// reduce_setters_and_settings sends every command through here, so finding no case is the normal
// outcome for commands of other nodes. The handler pointer is then null and the commit runs on a
// builder where nothing was set.
void apply_settings_command(const Settings& settings, const GenericCommand& command, PatchList& patches) {
    // The handlers keep no state between calls, so one table built on first use serves every
    // Settings value passed in.
    static const CaseTable<SettingsCase> table = make_settings_table();
    // Made anew for each call; a longer-lived builder could carry fields of one command into the
    // patch of the next.
    SettingsPatchBuilder builder;
    if (const SettingsCase handler = table.find(command)) handler(SettingsCommand{settings, command, builder});
    builder.commit(patches);
}

}  // namespace quenda::store

// The settings node. Replacing the whole settings is the root reducer's.

#include <quenda/store/reducers.hpp>

#include <quenda/store/layout.hpp>

#include <algorithm>

namespace quenda::store {

void apply_settings_command(const Settings& settings, const GenericCommand& command, PatchList& patches) {
    using K = CommandKind;
    SettingsPatchBuilder b;
    const auto& kind = command.kind;
    if (const auto* c = kind.get_if<K::SettingsUseSourceTimestampsSynchronizationUpdate>()) {
        b.set_use_source_timestamps_synchronization(c->use_source_timestamps_synchronization);
    } else if (const auto* c = kind.get_if<K::SettingsPlaybackQualityUpdate>()) {
        b.set_playback_quality(c->playback_quality);
    } else if (const auto* c = kind.get_if<K::SettingsTeleprompterTransparencyUpdate>()) {
        b.set_teleprompter_transparency(c->teleprompter_transparency);
    } else if (const auto* c = kind.get_if<K::SettingsPreferredVideoEncoderUpdate>()) {
        b.set_preferred_video_encoder(c->preferred_video_encoder);
    } else if (const auto* c = kind.get_if<K::SettingsPreserveOriginalCursorUpdate>()) {
        b.set_preserve_original_cursor(c->preserve_original_cursor);
    } else if (const auto* c = kind.get_if<K::SettingsShowScreenCaptureOverlayUpdate>()) {
        b.set_show_screen_capture_overlay(c->show_screen_capture_overlay);
    } else if (const auto* c = kind.get_if<K::SettingsExportVideoResolutionMultiplierUpdate>()) {
        b.set_export_video_resolution_multiplier(c->export_video_resolution_multiplier);
    } else if (const auto* c = kind.get_if<K::SettingsExportVideoFpsUpdate>()) {
        b.set_export_video_fps(c->export_video_fps);
    } else if (const auto* c = kind.get_if<K::SettingsMirrorCameraRecordingUpdate>()) {
        b.set_mirror_camera_recording(c->mirror_camera_recording);
    } else if (const auto* c = kind.get_if<K::SettingsAudioOutputDeviceOverrideUpdate>()) {
        b.set_audio_output_device_override(c->audio_output_device_override);
    } else if (const auto* c = kind.get_if<K::SettingsEnableRetainedNativeVideoSamplesUpdate>()) {
        b.set_enable_retained_native_video_samples(c->enable_retained_native_video_samples);
    } else if (const auto* c = kind.get_if<K::SettingsShowRecorderSourceChipsUpdate>()) {
        b.set_show_recorder_source_chips(c->show_recorder_source_chips);
    } else if (const auto* c = kind.get_if<K::SettingsEnableScreenCaptureRefreshUpdate>()) {
        b.set_enable_screen_capture_refresh(c->enable_screen_capture_refresh);
    } else if (const auto* c = kind.get_if<K::SettingsCountdownSoundUpdate>()) {
        b.set_countdown_sound(c->countdown_sound);
    } else if (const auto* c = kind.get_if<K::SettingsWin32UseHardwareDecodingUpdate>()) {
        b.set_win32_use_hardware_decoding(c->win32_use_hardware_decoding);
    } else if (const auto* c = kind.get_if<K::SettingsTranscribeClipsAutomaticallyUpdate>()) {
        b.set_transcribe_clips_automatically(c->transcribe_clips_automatically);
    } else if (const auto* c = kind.get_if<K::SettingsOverrideProjectsDirUpdate>()) {
        b.set_override_projects_dir(c->override_projects_dir);
    } else if (const auto* c = kind.get_if<K::SettingsEnableEnhanceVoiceByDefaultUpdate>()) {
        b.set_enable_enhance_voice_by_default(c->enable_enhance_voice_by_default);
    } else if (const auto* c = kind.get_if<K::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate>()) {
        b.set_enable_bluetooth_microphone_sync_adjustment(c->enable);
    } else if (kind.is<K::SettingsShowTimelineDiagnosticsToggle>()) {
        b.set_show_timeline_diagnostics(!settings.show_timeline_diagnostics);
    } else if (const auto* c = kind.get_if<K::SettingsFavoriteLayoutPresetsAdd>()) {
        // Presets are the same favourite when their keys are equal.
        const std::string key = layout_preset_key(c->preset);
        const auto& presets = settings.favorite_layout_presets;
        if (std::none_of(presets.begin(), presets.end(),
                         [&](const LayoutKind& p) { return layout_preset_key(p) == key; })) {
            auto list = presets;
            list.push_back(c->preset);
            b.set_favorite_layout_presets(std::move(list));
        }
    } else if (const auto* c = kind.get_if<K::SettingsFavoriteLayoutPresetsRemove>()) {
        const std::string key = layout_preset_key(c->preset);
        auto list = settings.favorite_layout_presets;
        std::erase_if(list, [&](const LayoutKind& p) { return layout_preset_key(p) == key; });
        b.set_favorite_layout_presets(std::move(list));
    } else if (const auto* c = kind.get_if<K::SettingsSourceSyncAdjustmentsAdd>()) {
        // An existing adjustment of the source is kept as it is.
        const auto& list = settings.source_sync_adjustments;
        const auto& added = c->source_sync_adjustment;
        if (std::none_of(list.begin(), list.end(),
                         [&](const SettingsSourceSyncAdjustment& a) { return a.source_id == added.source_id; })) {
            auto next = list;
            next.push_back(added);
            b.set_source_sync_adjustments(std::move(next));
        }
    } else if (const auto* c = kind.get_if<K::SettingsSourceSyncAdjustmentsRemove>()) {
        const auto& list = settings.source_sync_adjustments;
        auto same = [&](const SettingsSourceSyncAdjustment& a) { return a.source_id == c->source_id; };
        if (std::any_of(list.begin(), list.end(), same)) {
            auto next = list;
            std::erase_if(next, same);
            b.set_source_sync_adjustments(std::move(next));
        }
    }
    b.commit(patches);
}

}  // namespace quenda::store

#pragma once

// One sample of every message kind of every service, and of the documents, each as the
// Value its sender writes and with a check that a Value reads back as the same message.

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services_describe.hpp>
#include <quenda/store/model/services_state.hpp>

#include <functional>
#include <string>
#include <vector>

namespace service_samples {

namespace json = quenda::json;
namespace store = quenda::store;

struct Sample {
    std::string name;
    json::Value value;
    // Whether `got` reads as the message the sample was written from, equal to it.
    std::function<bool(const json::Value& got)> round_trips;
};

template <class T>
Sample sample(std::string name, T message) {
    json::Value value = json::to_value(message);
    return {std::move(name), std::move(value), [message = std::move(message)](const json::Value& got) {
                auto read = json::from_value<T>(got);
                return read.has_value() && *read == message;
            }};
}

inline store::LocalCaptureRecordingContext context() { return {"p1", "s1", "t1"}; }

inline store::GenericPatchRecord patch_record() {
    store::AppPatch patch;
    patch.override_projects_dir_validation_error.emplace(std::string("bad folder"));
    return store::GenericPatchRecord{
        7, json::Shared<store::GenericPatch>(store::GenericPatch{store::PatchKind{std::move(patch)},
                                                                 store::Scope{store::AppScope{}}})};
}

// A preview frame whose pixels stay in a pool buffer, and a small one carried whole.
inline store::VideoSamplePacket shared_packet() {
    namespace pool = quenda::shared_pool;
    return {1920, 1080, quenda::time::Time{3003, 90000},
            pool::VideoSamplePacketData{pool::SharedSampleData{
                pool::VideoSampleFormat::NV12, pool::SharedBufferRef{"playback", 3110400, 5000000000ULL, 7},
                {{0, 2073600, 1920}, {2073600, 1036800, 1920}}}}};
}
inline store::VideoSamplePacket owned_packet() {
    namespace pool = quenda::shared_pool;
    return {2, 1, quenda::time::Time{-1, 30},
            pool::VideoSamplePacketData{pool::OwnedSampleData{pool::VideoSampleFormat::BGRA, {{{1, 2, 3, 4, 5, 6, 7, 8}, 8}}}}};
}

inline std::vector<Sample> all() {
    using namespace quenda::store;
    std::vector<Sample> out;
    // Player.
    out.push_back(sample("PlayerArgs", PlayerArgs{{PlayerMedia{"m1", PlayerMediaKind::Audio, 0.5}}, "hdmi", false, true}));
    out.push_back(sample("PlayerMainMessage::MediaUpdate",
                         PlayerMainMessage{PlayerMainMessage::MediaUpdate{"m1", "/p/medias/m1.mp4", 1.25, 30.0,
                                                                          MediaAudioStats{-14.1, 0.9, -8.5}, true}}));
    out.push_back(sample("PlayerMainMessage::Play", PlayerMainMessage{PlayerMainMessage::Play{}}));
    out.push_back(sample("PlayerMainMessage::Pause", PlayerMainMessage{PlayerMainMessage::Pause{}}));
    out.push_back(sample("PlayerMainMessage::Seek", PlayerMainMessage{PlayerMainMessage::Seek{2.5}}));
    out.push_back(sample("PlayerMainMessage::SetPlaybackSpeed", PlayerMainMessage{PlayerMainMessage::SetPlaybackSpeed{1.5}}));
    out.push_back(sample("PlayerServiceMessage::VideoPacket",
                         PlayerServiceMessage{PlayerServiceMessage::VideoPacket{"m1", owned_packet()}}));
    out.push_back(sample("PlayerServiceMessage::UpdatePlayer",
                         PlayerServiceMessage{PlayerServiceMessage::UpdatePlayer{PlayerStatus::Playing, 3, 30, 1}}));
    // Playback.
    out.push_back(sample("PlaybackArgs", PlaybackArgs{"p1", {1920, 1080}, PlaybackQuality::Fast,
                                                      std::nullopt, true}));
    out.push_back(sample("PlaybackMainMessage::Play", PlaybackMainMessage{PlaybackMainMessage::Play{}}));
    out.push_back(sample("PlaybackMainMessage::Pause", PlaybackMainMessage{PlaybackMainMessage::Pause{}}));
    out.push_back(sample("PlaybackMainMessage::Seek", PlaybackMainMessage{PlaybackMainMessage::Seek{4.0}}));
    out.push_back(sample("PlaybackMainMessage::SetPlaybackSpeed",
                         PlaybackMainMessage{PlaybackMainMessage::SetPlaybackSpeed{0.5}}));
    out.push_back(sample("PlaybackMainMessage::SetParameter",
                         PlaybackMainMessage{PlaybackMainMessage::SetParameter{"cursor.scale", "2"}}));
    out.push_back(sample("PlaybackMainMessage::StoreSnapshot", PlaybackMainMessage{PlaybackMainMessage::StoreSnapshot{Store{}}}));
    out.push_back(sample("PlaybackMainMessage::StorePatch",
                         PlaybackMainMessage{PlaybackMainMessage::StorePatch{{patch_record()}}}));
    out.push_back(sample("PlaybackServiceMessage::VideoPacket",
                         PlaybackServiceMessage{PlaybackServiceMessage::VideoPacket{shared_packet()}}));
    out.push_back(sample("PlaybackServiceMessage::UpdatePlayback",
                         PlaybackServiceMessage{PlaybackServiceMessage::UpdatePlayback{
                             PlaybackStatus::Playing, 1, 10, 1,
                             SharedRenderVideoMetadata(RenderVideoMetadata{
                                 {LayerBoundingBox{"camera", 0.75F, 0.7F, 0.2F, 0.25F, 0.1F, true, true}}})}}));
    // Local capture.
    LocalCaptureSourceSpecRequest camera{"cam", LocalCaptureSourceConfiguration{LocalCaptureSourceConfiguration::Camera{{1280, 720}, 30.0F}}};
    LocalCaptureSourceSpecRequest screen{"scr", LocalCaptureSourceConfiguration{LocalCaptureSourceConfiguration::Screen{ScreenCaptureRegion{0, 0, 800, 600}}}};
    out.push_back(sample("LocalCaptureArgs", LocalCaptureArgs{{camera, screen, {"mic", std::nullopt}},
                                                              LocalCaptureQueueConfiguration::HighQuality, true, false, true,
                                                              false, true, {LocalCaptureSyncAdjustmentRequest{"mic", -40}}}));
    LocalCaptureRecordingOptions options{context(), {}, {}, {}, VideoEncoderKind::Hardware};
    options.destination_ids.insert_or_assign("cam", "m1");
    options.destination_paths.insert_or_assign("m1", "/p/medias/m1.mp4");
    options.destination_cursor_tracking_paths.insert_or_assign("m2", "/p/medias/m2.cursor");
    out.push_back(sample("LocalCaptureMainMessage::StartRecording",
                         LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{{"cam", "scr"}, options}}));
    out.push_back(sample("LocalCaptureMainMessage::StopRecording", LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}}));
    out.push_back(sample("LocalCaptureMainMessage::PauseRecording", LocalCaptureMainMessage{LocalCaptureMainMessage::PauseRecording{}}));
    out.push_back(sample("LocalCaptureMainMessage::ResumeRecording", LocalCaptureMainMessage{LocalCaptureMainMessage::ResumeRecording{}}));
    using LSM = LocalCaptureServiceMessage;
    out.push_back(sample("LocalCaptureServiceMessage::SourceReady", LSM{LSM::SourceReady{"cam"}}));
    out.push_back(sample("LocalCaptureServiceMessage::MediaUpdates",
                         LSM{LSM::MediaUpdates{context(), {MediaUpdate{"cam", "m1", 0.25, std::nullopt, std::nullopt},
                                                           MediaUpdate{"mic", "m3", std::nullopt, 12.5,
                                                                       CaptureMediaAudioStats{-16.0F, 0.5F, -10.25F}}}}}));
    out.push_back(sample("LocalCaptureServiceMessage::StatusUpdate", LSM{LSM::StatusUpdate{LocalCaptureStatus{LocalCaptureStatus::Paused{4.5}}}}));
    out.push_back(sample("LocalCaptureServiceMessage::PreviewVideoPacket",
                         LSM{LSM::PreviewVideoPacket{"cam", shared_packet()}}));
    out.push_back(sample("LocalCaptureServiceMessage::AudioLevelUpdate", LSM{LSM::AudioLevelUpdate{"mic", 0.5F, -23.5F}}));
    out.push_back(sample("LocalCaptureServiceMessage::ErrorPacket",
                         LSM{LSM::ErrorPacket{"cam", LocalCaptureError::make<LocalCaptureError::kMacAVSessionRuntimeError>(-11800)}}));
    out.push_back(sample("LocalCaptureServiceMessage::SyncAdjustmentUpdated",
                         LSM{LSM::SyncAdjustmentUpdated{{LocalCaptureSyncAdjustmentUpdate{"mic", 120, LocalCaptureSyncAdjustmentReason::Bluetooth}}}}));
    // Source detection.
    out.push_back(sample("SourceDetectArgs", SourceDetectArgs{}));
    out.push_back(sample("SourceDetectServiceMessage::SourcesUpdated",
                         SourceDetectServiceMessage{std::vector<SourceMetadata>{
                             {"cam", "Camera", DetectedSourceKind{DetectedSourceKind::Camera{}}, DetectedSourceStatus::Connected, true,
                              {DetectedSourceConfiguration{DetectedSourceConfiguration::Camera{{1920, 1080}, 29.97F}}}, true,
                              DetectedSourceTransport::USB},
                             {"win", "Editor", DetectedSourceKind{DetectedSourceKind::Screen{true}},
                              DetectedSourceStatus::Disconnected, false, {}, false, std::nullopt}}}));
    // Audio output detection.
    out.push_back(sample("AudioOutputDetectArgs", AudioOutputDetectArgs{}));
    out.push_back(sample("AudioOutputDetectMainMessage::RequestRescan", AudioOutputDetectMainMessage::RequestRescan));
    out.push_back(sample("AudioOutputDetectServiceMessage::OutputDevicesUpdated",
                         AudioOutputDetectServiceMessage{std::vector<AudioOutputDevice>{{"a", "Speakers", true}}}));
    // External clients.
    out.push_back(sample("IpcExternalMessage::RequestOpenProject",
                         IpcExternalMessage{IpcExternalMessage::RequestOpenProject{"/home/u/p.quenda"}}));
    // Documents.
    out.push_back(sample("ScreenPickerResult::Success", ScreenPickerResult{ScreenPickerSelection{ScreenPickerSelection::Window{}}}));
    out.push_back(sample("ScreenPickerResult::Canceled", ScreenPickerResult{ScreenPickerResult::Canceled{}}));
    out.push_back(sample("VersionInfo", VersionInfo{"3.0.0-a.1", "2.9.0-b.2", "2.8.1"}));
    return out;
}

}  // namespace service_samples

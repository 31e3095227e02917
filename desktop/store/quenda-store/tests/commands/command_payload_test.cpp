// Reading single commands (the value of an envelope's "kind"): the tag, the payload rules
// and their exact errors, on the top-level road (a parsed Value) and the nested road
// (buffered content), which differ only in the integer tag and in repeated keys.

#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;
namespace json = quenda::json;

json::Result<CommandKind> top(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return json::from_value<CommandKind>(std::move(*value));
}

json::Result<CommandKind> nested(std::string_view text) {
    auto content = json::parse_content(text);
    EXPECT_TRUE(content) << text;
    return json::from_content<CommandKind>(std::move(*content));
}

struct Case {
    std::string text;
    std::string error;  // empty: the command reads
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (auto read : {top(c.text), nested(c.text)}) {
            if (c.error.empty()) {
                EXPECT_TRUE(read) << read.error().message();
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().message(), c.error);
            }
        }
    }
}

const std::string kAllNames = [] {
    std::string out = "one of ";
    for (std::size_t i = 0; i < CommandKind::kNames.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(CommandKind::kNames[i]) + "`";
    }
    return out;
}();

TEST(CommandPayload, TheTag) {
    check({
        {R"({"kind":"request.undo"})", ""},
        {R"({"a":1,"kind":"request.undo","b":[{"kind":"x"}]})", ""},
        {R"(["request.undo"])", ""},
        {R"(["request.undo",null])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"screen":{"kind":"NewProject"},"kind":"app.active_screen.update"})", ""},
        {R"(null)", "invalid type: null, expected internally tagged enum CommandKind"},
        {R"(true)", "invalid type: boolean `true`, expected internally tagged enum CommandKind"},
        {R"("request.undo")", "invalid type: string \"request.undo\", expected internally tagged enum CommandKind"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum CommandKind"},
        {R"({})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"({"Kind":"request.undo"})", "missing field `kind`"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier"},
        {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
        {R"({"kind":["request.undo"]})", "invalid type: sequence, expected variant identifier"},
        {R"({"kind":{}})", "invalid type: map, expected variant identifier"},
    });
    for (const char* name : {"Request.undo", "request.undo ", " exit", "EXIT", "", "request.project",
                             "request.project.timeline.background.main_kind.import_from_mediaX", "Recording"}) {
        SCOPED_TRACE(name);
        const std::string text = std::string(R"({"kind":")") + name + R"(","screen":5,"time":"x"})";
        for (auto read : {top(text), nested(text)}) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), "unknown variant `" + std::string(name) + "`, expected " + kAllNames);
        }
    }
    EXPECT_EQ(kAllNames.substr(0, 59), "one of `app.active_screen.update`, `select.active_project_t");
    EXPECT_TRUE(top(R"({"kind":"request.project.timeline.background.main_kind.import_from_media"})"));
    EXPECT_EQ(command_name(*top(R"({"kind":"exit"})")), "exit");
    EXPECT_EQ(command_name(*top(R"({"kind":"request.exit"})")), "request.exit");
}

TEST(CommandPayload, IntegerTagsOnlyOnTheNestedRoad) {
    EXPECT_EQ(top(R"({"kind":0,"screen":{"kind":"NewProject"}})").error().message(),
              "invalid type: integer `0`, expected variant identifier");
    auto first = nested(R"({"kind":0,"screen":{"kind":"NewProject"}})");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(command_name(*first), "app.active_screen.update");
    auto last = nested(R"([261,"src"])");
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(*last, CommandKind{CommandKind::SettingsSourceSyncAdjustmentsRemove{"src"}});
    EXPECT_EQ(command_name(*nested(R"({"kind":3,"status":{"kind":"Saved"}})")), "project.storage_status.update");
    EXPECT_EQ(nested(R"({"kind":262})").error().message(),
              "invalid value: integer `262`, expected variant index 0 <= i < 262");
    EXPECT_EQ(nested(R"([262])").error().message(),
              "invalid value: integer `262`, expected variant index 0 <= i < 262");

    // Below the command's own tag every value is read from the entries kept aside, so a
    // payload's enumeration may be named by position on both roads.
    const char* move = R"({"kind":"project.timeline.move","earliest_position":{"kind":1,"project_time":12.5},)"
                       R"("selection":[]})";
    for (auto read : {top(move), nested(move)}) {
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, CommandKind{(CommandKind::ProjectTimelineMove{TimelinePosition::Absolute{12.5}, {}})});
    }
    // The envelope's scope sits beside the command, not inside it: by position only where
    // the envelope itself was kept aside.
    const char* scoped = R"({"kind":{"kind":"request.undo"},"scope":{"kind":1}})";
    EXPECT_EQ(command_from_value(*json::parse(scoped)).error().message(),
              "invalid type: integer `1`, expected variant identifier");
    auto kept = command_from_content(*json::parse_content(scoped));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->scope, Scope{AppScope{}});
}

TEST(CommandPayload, RepeatedTagOnEachRoad) {
    // A Value keeps the last of repeated keys; text and buffered content see both.
    auto last_wins = top(R"({"kind":"nothing","kind":"request.redo"})");
    ASSERT_TRUE(last_wins);
    EXPECT_EQ(command_name(*last_wins), "request.redo");
    EXPECT_EQ(nested(R"({"kind":"request.undo","kind":"request.redo"})").error().message(), "duplicate field `kind`");
    EXPECT_EQ(nested(R"({"kind":"nothing","kind":"request.redo"})").error().message(),
              "unknown variant `nothing`, expected " + kAllNames);
    auto text = json::from_text<CommandKind>(R"({"kind":"request.undo","kind":"request.redo"})");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().bare_message(), "duplicate field `kind`");
}

TEST(CommandPayload, PayloadRules) {
    check({
        // Required, optional and the array form.
        {R"({"kind":"app.active_screen.update"})", "missing field `screen`"},
        {R"({"kind":"app.active_screen.update","screen":{"kind":"NewProject"},"other":[1]})", ""},
        {R"(["project.timeline.split",{"kind":"Absolute","project_time":1}])",
         "invalid length 1, expected struct variant CommandKind::ProjectTimelineSplit with 2 elements"},
        {R"(["project.timeline.split",{"kind":"Absolute","project_time":1},null])", ""},
        {R"(["project.timeline.split",{"kind":"Absolute","project_time":1},null,null])",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"kind":"project.timeline.cut_range"})", ""},
        {R"({"kind":"project.timeline.clip_right_trim"})", "missing field `range`"},
        {R"(["project.scene.create",)" + json::to_text(Scene{}) + "]",
         "invalid length 1, expected struct variant CommandKind::ProjectSceneCreate with 4 elements"},
        {R"(["project.scene.create",)" + json::to_text(Scene{}) + ",null,null,null]", ""},
        {R"({"kind":"take.name.update"})", ""},
        {R"({"kind":"take.name.update","name":null})", ""},
        {R"({"kind":"project.storage_status.update"})", "missing field `status`"},
        {R"({"kind":"project.background_media_import_status.update"})", ""},
        {R"({"kind":"project.timeline.audio.volume.update","volume":2,"selection":[]})", ""},
        {R"({"kind":"project.timeline.audio.volume.update","volume":"2","selection":[]})",
         "invalid type: string \"2\", expected f64"},
        {R"({"kind":"project.contents.delete","delete_medias":1,"delete_takes":true})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"kind":"settings.export_video_fps.update","export_video_fps":30.5})",
         "invalid type: floating point `30.5`, expected i32"},
        {R"({"kind":"settings.export_video_fps.update","export_video_fps":4294967296})",
         "invalid value: integer `4294967296`, expected i32"},
        {R"({"kind":"settings.export_video_fps.update"})", ""},
        {R"({"kind":"settings.win32_use_hardware_decoding.update"})",
         "missing field `win32_use_hardware_decoding`"},
        {R"({"kind":"player.update","time":1,"duration":2,"playback_speed":1})", "missing field `status`"},
        {R"(["player.update",1,2,1,{"kind":"Playing"}])", ""},
        {R"(["recent_projects.update",{"kind":"Loaded"},[]])", ""},
        {R"({"kind":"feedback_reporting.dialog.open"})", ""},
        {R"({"kind":"feedback_reporting.draft.kind.update"})", "missing field `report_kind`"},
        {R"({"kind":"request.project.open","project_path":"/p"})", "missing field `create_if_not_exist`"},
        {R"({"kind":"request.project.open","project_path":"/p","template":null,"create_if_not_exist":false})", ""},
        {R"({"kind":"request.media.import"})", ""},
        {R"({"kind":"request.project.export_video.cancel","task_id":1.0})",
         "invalid type: floating point `1.0`, expected i32"},
        {R"({"kind":"request.media.import.cancel","task_id":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"request.event.track","name":"n","params":{"a":1}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"kind":"request.player.register","session_id":"s","medias":{}})",
         "invalid type: map, expected a sequence"},
        {R"({"kind":"request.player.register","session_id":"s","medias":[{"id":"m","kind":{"kind":"Video"}}]})", ""},
        {R"({"kind":"settings.mirror_camera_recording.update","mirror_camera_recording":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"kind":"settings.mirror_camera_recording.update","mirror_camera_recording":null})",
         "invalid type: null, expected a boolean"},
        {R"(["project.wallpaper.high_res_path.update"])",
         "invalid length 0, expected struct variant CommandKind::ProjectWallpaperHighResPathUpdate with 1 element"},
        {R"({"kind":"app.activity.latest_project_sources_configs.update","configs":[]})",
         "missing field `latest_project_id`"},
        {R"(["project.create",)" + json::to_text(Project{}) + ",1]", "invalid length 2, expected 1 element in sequence"},
        {R"({"kind":"request.context_menu.show","menu":{}})", "missing field `items`"},
        {R"({"kind":"settings.favorite_layout_presets.remove","preset":"Fullscreen"})",
         "invalid type: string \"Fullscreen\", expected internally tagged enum LayoutKind"},
        {R"({"kind":"settings.update","settings":[]})",
         "invalid length 0, expected struct Settings with 23 elements"},
        {R"({"kind":"take.create","take":{"id":"t","name":null,"started_at":1,"ended_at":null,"clips":{}}})",
         "missing field `medias`"},
        {R"({"kind":"take.create"})", "missing field `take`"},
        {R"(["take.create",)" + json::to_text(Take{}) + "]",
         "invalid length 1, expected struct variant CommandKind::TakeCreate with 2 elements"},
        {R"(["media.create"])", "invalid length 0, expected struct variant CommandKind::MediaCreate with 1 element"},
        {R"({"kind":"media.create","media":null})", "invalid type: null, expected struct Media"},
        {R"({"kind":"media.duration.update","duration":"12"})", "invalid type: string \"12\", expected f64"},
        {R"({"kind":"media.location.update","cursor_tracking_location":"c"})", "missing field `location`"},
        {R"({"kind":"media.location.update","location":null})", "invalid type: null, expected a string"},
        {R"({"kind":"media.transcription_status.update","status":{"kind":"Cancelled","x":1}})", ""},
        {R"(["sources.update",[],[]])",
         "invalid length 2, expected struct variant CommandKind::SourcesUpdate with 3 elements"},
        {R"({"kind":"sources.update","sources":[]})", "missing field `removals`"},
        {R"({"kind":"request.sources.preview.unregister","sources":"a","tag":"t"})",
         "invalid type: string \"a\", expected a sequence"},
        {R"({"kind":"project.source.preferred_source_configuration.update","configuration":"Camera"})",
         "invalid type: string \"Camera\", expected internally tagged enum SourceConfiguration"},
        {R"({"kind":"select.active_project_tool","tool":{"kind":"Edit","x":1}})", ""},
        {R"({"kind":"select.active_project_tool","tool":{"kind":"edit"}})",
         "unknown variant `edit`, expected one of `Script`, `Record`, `Edit`"},
        {R"({"kind":"project.timeline.take.add_to_scene","take_scene_id":"s","take_id":"t","replace_matching":null})",
         "invalid type: null, expected a boolean"},
        {R"({"kind":"project.timeline.take.add_to_scene","take_scene_id":"s","take_id":"t"})",
         "missing field `replace_matching`"},
        {R"({"kind":"project.timeline.screen_zoom.apply_hints","hints":[{}]})", "missing field `screen_zoom`"},
        {R"({"kind":"project.scenes.move","before":"a"})", "missing field `scenes`"},
        {R"(["project.scene.name.update",null,1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["request.project.export_video",null])",
         "invalid length 1, expected struct variant CommandKind::RequestProjectExportVideo with 2 elements"},
        {R"(["request.project.export_video",null,null])", ""},
        {R"({"kind":"feedback_reporting.draft.email.update","email":null})",
         "invalid type: null, expected a string"},
        {R"({"kind":"request.project.export_timeline","options":{"format":"OtherXML"}})",
         "invalid type: string \"OtherXML\", expected internally tagged enum ExportTimelineFormat"},
        {R"({"kind":"request.project.export_timeline","options":{"format":{"kind":"OtherXML"}}})", ""},
        {R"({"kind":"running_task.remove","Id":"x"})", "missing field `id`"},
        {R"(["request.export_diagnostics",[],"x"])", "invalid type: sequence, expected a string"},
        {R"({"kind":"project.timeline.move","earliest_position":{"kind":"Start"},"selection":[]})",
         "unknown variant `Start`, expected `Relative` or `Absolute`"},
        {R"({"kind":"project.timeline.move","earliest_position":5,"selection":[]})",
         "invalid type: integer `5`, expected internally tagged enum TimelinePosition"},
        {R"({"kind":"project.timeline.move"})", "missing field `earliest_position`"},
        {R"({"kind":"project.timeline.tool.update","tool":["Cut"]})", ""},
        {R"({"kind":"project.timeline.tool.update","tool":["Cut",1]})",
         "invalid length 1, expected 0 elements in sequence"},
        {R"({"kind":"project.timeline.audio.noise_cancelling.strength.update","strength":"0.5","selection":[]})",
         "invalid type: string \"0.5\", expected f64"},
        {R"({"kind":"project.scene.split","position":3.0})", "invalid type: floating point `3.0`, expected i32"},
        {R"({"kind":"project.source.binding.batch_update","bindings":[{"source":"s"}]})",
         "missing field `project_source`"},
        {R"({"kind":"project.source.binding.batch_update","bindings":null})",
         "invalid type: null, expected a sequence"},
        {R"({"kind":"project.source.binding.update","configuration":{"kind":"Camera","width":1,"height":2}})",
         "missing field `framerate`"},
        {R"({"kind":"project.take_preview_dialog.open","dialog":null})",
         "invalid type: null, expected struct TakePreviewDialog"},
        {R"(["request.take.delete"])",
         "invalid length 0, expected struct variant CommandKind::RequestTakeDelete with 1 element"},
        {R"({"kind":"project.scene.script.update","script":{}})", "missing field `content`"},
        {R"({"kind":"project_loading_session.status.update","status":{"kind":"Done"}})",
         "unknown variant `Done`, expected `Loading` or `Error`"},
        {R"({"kind":"project_loading_session.status.update","status":"Loading"})",
         "invalid type: string \"Loading\", expected internally tagged enum ProjectLoadingSessionStatus"},
        {R"({"kind":"project.is_transcript_panel_active.update","is_transcript_panel_active":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"(["project.is_transcript_panel_active.update",true])", ""},
        {R"({"kind":"teleprompter.font_size.update","font_size":true})",
         "invalid type: boolean `true`, expected f64"},
        {R"(["playback.update",0,1,1,{"kind":"Paused"}])",
         "invalid length 4, expected struct variant CommandKind::PlaybackUpdate with 5 elements"},
        {R"(["playback.update",0,1,1,{"kind":"Paused"},null,null])",
         "invalid length 6, expected 5 elements in sequence"},
        {R"({"kind":"playback.update","duration":1})", "missing field `time`"},
        {R"({"kind":"request.recorder.open","start_countdown":true})", "missing field `target`"},
        {R"(["request.recorder.open",null])",
         "invalid length 1, expected struct variant CommandKind::RequestRecorderOpen with 2 elements"},
        // The optional boolean comes first: a target in its place is no boolean.
        {R"(["request.recorder.open",{"project_id":"p","scene_id":"s","sources":[]}])",
         "invalid type: map, expected a boolean"},
        {R"(["request.recorder.close"])",
         "invalid length 0, expected struct variant CommandKind::RequestRecorderClose with 1 element"},
        {R"({"kind":"request.player.play","session_id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"app.wizard_dialog.open","dialog":[1]})", "invalid length 1, expected 0 elements in sequence"},
        {R"({"kind":"app.wizard_dialog.open","dialog":[]})", ""},
        {R"({"kind":"app.wizard_dialog.open","dialog":{"any":1}})", ""},
        {R"({"kind":"app.framebuffer.metadata.update","metadatas":{}})", "invalid type: map, expected a sequence"},
        {R"({"kind":"feedback_reporting.draft.update","draft":{"kind":null}})", "missing field `attachment_paths`"},
        {R"(["logs_dialog.open"])",
         "invalid length 0, expected struct variant CommandKind::LogsDialogOpen with 1 element"},
        {R"({"kind":"account.update","account":{"account_id":"a"}})", "missing field `status`"},
        {R"({"kind":"notification.update","update":{}})", ""},
        {R"({"kind":"notification.update","update":[]})",
         "invalid length 0, expected struct NotificationUpdate with 10 elements"},
        {R"({"kind":"settings.enable_bluetooth_microphone_sync_adjustment.update",
             "enable_bluetooth_microphone_sync_adjustment":true})",
         "missing field `enable`"},
        {R"(["settings.preserve_original_cursor.update",true,true])",
         "invalid length 2, expected 1 element in sequence"},
        {R"({"kind":"settings.playback_quality.update"})", "missing field `playback_quality`"},
        {R"({"kind":"request.project.rename","project_path":"a","project_id":"b"})", "missing field `new_name`"},
        {R"(["request.project.rename","a"])",
         "invalid length 1, expected struct variant CommandKind::RequestProjectRename with 3 elements"},
        {R"(["request.project.rename",null,null,"n"])", ""},
        {R"({"kind":"project.timeline.clip_left_untrim"})", "missing field `range`"},
        {R"({"kind":"project.closing.update","closing":null})", "invalid type: null, expected a boolean"},
        {R"(["request.open_folder","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"({"kind":"project.timeline_selection.add","selection":{}})", "invalid type: map, expected a sequence"},
        {R"({"kind":"project.wallpapers.update","wallpapers":[]})", "invalid type: sequence, expected a map"},
        {R"({"kind":"recorder.countdown.update","countdown":3.0})",
         "invalid type: floating point `3.0`, expected i32"},
        {R"(["disk_stats.update"])",
         "invalid length 0, expected struct variant CommandKind::DiskStatsUpdate with 1 element"},
        {R"({"kind":"settings.preferred_video_encoder.update","preferred_video_encoder":{"x":1}})",
         "missing field `kind`"},
        {R"({"kind":"settings.preferred_video_encoder.update","preferred_video_encoder":{"kind":"HardwareLegacy","x":1}})",
         ""},
        {R"({"kind":"settings.preferred_video_encoder.update","preferred_video_encoder":{"kind":"Software"}})",
         "unknown variant `Software`, expected `Hardware` or `HardwareLegacy`"},
        {R"({"kind":"media.status.update"})", "missing field `status`"},
        {R"({"kind":"feedback_reporting.status.update"})", ""},
        {R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"Separator","primary":true}]}})",
         "missing field `secondary`"},
        {R"({"kind":"request.context_menu.show","menu":{"items":[["Builtin","Copy",true,true,false]]}})",
         "invalid length 4, expected struct variant MenuItem::Builtin with 5 elements"},
        {R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"Builtin","label":"C","enabled":true,
             "primary":true,"secondary":false,"item":"Copy"}]}})",
         "invalid type: string \"Copy\", expected internally tagged enum BuiltinMenuItem"},
        {R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"Builtin","label":"C","enabled":true,
             "primary":true,"secondary":false,"item":{"kind":"SelectAll"}}]}})",
         "unknown variant `SelectAll`, expected one of `About`, `Services`, `Hide`, `HideOthers`, `ShowAll`, "
         "`Cut`, `Copy`, `Paste`"},
        {R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"x"}]}})",
         "unknown variant `x`, expected one of `Item`, `Submenu`, `Builtin`, `Checkbox`, `Separator`"},
        {R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"Checkbox","id":"i","label":"L",
             "enabled":true,"checked":false,"primary":false,"secondary":false,"command":null}]}})",
         "invalid type: null, expected struct GenericCommand"},
        {R"({"kind":"request.context_menu.show","menu":{"items":[["Checkbox","i","L",true,false,false,false,
             {"kind":{"kind":"request.undo"}}]]}})",
         "invalid length 7, expected struct variant MenuItem::Checkbox with 8 elements"},
        {R"({"kind":"request.context_menu.show","menu":{"items":[["Checkbox","i","L",true,false,false,false,
             {"kind":{"kind":"request.undo"}},null]]}})",
         ""},
    });
}

TEST(CommandPayload, ValuesRead) {
    EXPECT_EQ(*top(R"({"kind":"project.timeline.audio.volume.update","volume":2,"selection":[]})"),
              CommandKind{(CommandKind::ProjectTimelineAudioVolumeUpdate{2.0, {}})});
    EXPECT_EQ(*top(R"({"kind":"teleprompter.font_size.update","font_size":18})"),
              CommandKind{CommandKind::TeleprompterFontSizeUpdate{18.0}});
    EXPECT_EQ(*top(R"(["request.project.delete","id","/path"])"),
              CommandKind{(CommandKind::RequestProjectDelete{"id", "/path"})});
    EXPECT_EQ(*top(R"(["request.project.duplicate","/path","id"])"),
              CommandKind{(CommandKind::RequestProjectDuplicate{"/path", "id"})});
    EXPECT_EQ(*nested(R"({"kind":"project.timeline.move","earliest_position":{"kind":1,"project_time":12.5},
                          "selection":[{"scene_id":"s","segment_id":"g"}]})"),
              CommandKind{(CommandKind::ProjectTimelineMove{TimelinePosition::Absolute{12.5}, {{"s", "g"}}})});
    EXPECT_EQ(nested(R"({"kind":"project.timeline.move","earliest_position":{"kind":2},"selection":[]})")
                  .error()
                  .message(),
              "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(*nested(R"({"kind":"project_loading_session.status.update","status":["Error","broken"]})"),
              CommandKind{CommandKind::ProjectLoadingSessionStatusUpdate{
                  ProjectLoadingSessionStatus{ProjectLoadingSessionStatus::Error{"broken"}}}});
    // A map of parameters keeps the last of a repeated key.
    auto params = nested(R"({"kind":"request.event.track","name":"n","params":{"a":"1","a":"2"}})");
    ASSERT_TRUE(params) << params.error().message();
    const auto& track = *params->get_if<CommandKind::RequestEventTrack>();
    ASSERT_TRUE(track.params);
    EXPECT_EQ(track.params->at("a"), "2");
    // Repeated payload keys: refused where keys are seen one by one, also after null.
    EXPECT_EQ(nested(R"({"kind":"settings.audio_output_device_override.update",
                         "audio_output_device_override":null,"audio_output_device_override":"x"})")
                  .error()
                  .message(),
              "duplicate field `audio_output_device_override`");
    EXPECT_EQ(*top(R"({"kind":"settings.enable_bluetooth_microphone_sync_adjustment.update",
                      "enable":true,"enable":false})"),
              CommandKind{CommandKind::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate{false}});
    EXPECT_EQ(nested(R"({"kind":"settings.enable_bluetooth_microphone_sync_adjustment.update",
                         "enable":true,"enable":false})")
                  .error()
                  .message(),
              "duplicate field `enable`");
    // A required float given null reads as NaN: writers write NaN as null.
    auto nan = top(R"({"kind":"request.playback.seek","time":null})");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->get_if<CommandKind::RequestPlaybackSeek>()->time));
}

}  // namespace

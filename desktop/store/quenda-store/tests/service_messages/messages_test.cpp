// The messages of the child services as the receivers read them from a Payload's value:
// variant contents from objects only, nested records in either form, the exact errors.

#include "state_json/forms.hpp"

#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services_describe.hpp>
#include <quenda/store/model/services_state.hpp>

#include <cmath>
#include <limits>

namespace {

using namespace state_json;
using namespace quenda::store;

// `Play` and `Pause` carry no content, so null is the one content they accept; even an empty
// object or array is refused. `Seek` needs an object with its field, and neither the bare name nor
// `[2.5]` will do.
TEST(PlayerMessages, MainToService) {
    // Integers are accepted for floating point fields and come back with a decimal, so 2 becomes
    // 2.0. An absent `audio_stats` reads as null, but an absent `can_use_voice_enhancement` is an
    // error, and 1 does not count as true. A wrong type for `location` is reported as a path
    // string, unlike the plain string fields.
    check<PlayerMainMessage>({
        {V, R"("Play")", is(R"("Play")")},
        {V, R"({"Pause":null})", is(R"("Pause")")},
        {V, R"({"Play":0})", fails("invalid type: integer `0`, expected unit")},
        {V, R"({"Play":{}})", fails("invalid type: map, expected unit")},
        {V, R"({"Play":[]})", fails("invalid type: sequence, expected unit")},
        {V, R"("Seek")", fails("invalid type: unit variant, expected struct variant")},
        {V, R"({"Seek":{"time":2}})", is(R"({"Seek":{"time":2.0}})")},
        // A NaN time travels as null and reads back as NaN.
        {V, R"({"Seek":{"time":null}})", is(R"({"Seek":{"time":null}})")},
        {V, R"({"Seek":{"time":"2"}})", fails(R"(invalid type: string "2", expected f64)")},
        {V, R"({"Seek":[2.5]})", fails("invalid type: sequence, expected struct variant PlayerMainMessage::Seek")},
        {V, "{}", fails("invalid value: map, expected map with a single key")},
        {V, R"({"Play":null,"Pause":null})", fails("invalid value: map, expected map with a single key")},
        {V, "[]", fails("invalid type: sequence, expected string or map")},
        {V, "1", fails("invalid type: integer `1`, expected string or map")},
        {V, "null", fails("invalid type: null, expected string or map")},
        // A name with an escape reads as the plain name.
        {V, R"("Pla\u0079")", is(R"("Play")")},
        {V, R"("play")",
         fails("unknown variant `play`, expected one of `MediaUpdate`, `Play`, `Pause`, `Seek`, `SetPlaybackSpeed`")},
        {V, R"({"MediaUpdate":{"id":"m","location":"/nowhere/m.mp4","start_offset":0,"duration":3,"can_use_voice_enhancement":true}})",
         is(R"({"MediaUpdate":{"id":"m","location":"/nowhere/m.mp4","start_offset":0.0,"duration":3.0,"audio_stats":null,"can_use_voice_enhancement":true}})")},
        {V, R"({"MediaUpdate":{"id":"m","location":"m","start_offset":0,"duration":3}})",
         fails("missing field `can_use_voice_enhancement`")},
        {V, R"({"MediaUpdate":{"id":"m","location":"m","start_offset":0,"duration":3,"can_use_voice_enhancement":1}})",
         fails("invalid type: integer `1`, expected a boolean")},
        {V, R"({"MediaUpdate":{"id":"m","location":5,"start_offset":0,"duration":3,"can_use_voice_enhancement":true}})",
         fails("invalid type: integer `5`, expected path string")},
        // The state's 64-bit statistics, nested in either form.
        {V, R"({"MediaUpdate":{"id":"m","location":"m","start_offset":0,"duration":3,"can_use_voice_enhancement":false,"audio_stats":[-14.1,0.5,-9]}})",
         is(R"({"MediaUpdate":{"id":"m","location":"m","start_offset":0.0,"duration":3.0,"audio_stats":{"overall_lufs_db":-14.1,"max_peak":0.5,"max_lufs_db":-9.0},"can_use_voice_enhancement":false}})")},
        {V, R"({"SetPlaybackSpeed":{"playback_speed":1.5,"extra":{"x":[1]}}})", is(R"({"SetPlaybackSpeed":{"playback_speed":1.5}})")},
    });
}

// A picture of 2 by 1 pixels at four bytes per BGRA pixel: one row of 8 bytes, which agrees with
// `bytes_per_row` and with the length of `data`. Its numbers are integers that are written back
// unchanged, so the tests of three message types can use it on both sides of a row.
const std::string kPacket =
    R"({"width":2,"height":1,"time":{"value":-1,"timescale":30},"data":{"Owned":{"format":"BGRA","planes":[{"data":[1,2,3,4,5,6,7,8],"bytes_per_row":8}]}}})";

// The packet is a nested record and may come as an array: `[2,1,[-1,30],...]` gives width 2,
// height 1 and the time -1 over 30. Its `data` is a variant and keeps the object form with the
// variant's name.
TEST(PlayerMessages, ServiceToMain) {
    // When several fields are missing, the error names the first in the record's order: without
    // `status` and `time` it is `status`. The status is a tagged object, so the bare name
    // `Playing` is refused where a variant without content would accept it.
    check<PlayerServiceMessage>({
        {V, R"({"VideoPacket":{"media_id":"m","packet":)" + kPacket + "}}", is(R"({"VideoPacket":{"media_id":"m","packet":)" + kPacket + "}}")},
        {V, R"({"VideoPacket":{"packet":)" + kPacket + "}}", fails("missing field `media_id`")},
        {V, R"({"VideoPacket":{"media_id":"m","packet":[2,1,[-1,30],{"Owned":{"format":"BGRA","planes":[]}}]}})",
         is(R"({"VideoPacket":{"media_id":"m","packet":{"width":2,"height":1,"time":{"value":-1,"timescale":30},"data":{"Owned":{"format":"BGRA","planes":[]}}}}})")},
        {V, R"({"UpdatePlayer":{"status":{"kind":"Playing"},"time":1,"duration":2,"playback_speed":1}})",
         is(R"({"UpdatePlayer":{"status":{"kind":"Playing"},"time":1.0,"duration":2.0,"playback_speed":1.0}})")},
        {V, R"({"UpdatePlayer":{"duration":2,"playback_speed":1}})", fails("missing field `status`")},
        {V, R"({"UpdatePlayer":{"status":"Playing","time":1,"duration":2,"playback_speed":1}})",
         fails(R"(invalid type: string "Playing", expected internally tagged enum PlayerStatus)")},
    });
}

// A patch record reads from a pair whose first element is an unsigned 32-bit number: 4294967296 is
// one too large, and `[7]` lacks its second element.
TEST(PlaybackMessages, MainToService) {
    // An empty list of records is a valid patch, but an empty object does not stand for an empty
    // list. A parameter's value must be a string, so the number 1 is not converted.
    check<PlaybackMainMessage>({
        {V, R"({"SetParameter":{"key":"k"}})", fails("missing field `value`")},
        {V, R"({"SetParameter":{"key":"k","value":1}})", fails("invalid type: integer `1`, expected a string")},
        {V, R"({"StorePatch":{"records":[]}})", is(R"({"StorePatch":{"records":[]}})")},
        {V, R"({"StorePatch":{"records":{}}})", fails("invalid type: map, expected a sequence")},
        {V, R"({"StorePatch":{"records":[[7]]}})", fails("invalid length 1, expected struct GenericPatchRecord with 2 elements")},
        {V, R"({"StorePatch":{"records":[[4294967296,{}]]}})",
         fails("invalid value: integer `4294967296`, expected u32")},
        {V, R"({"StoreSnapshot":{}})", fails("missing field `snapshot`")},
        {V, R"("Seek")", fails("invalid type: unit variant, expected struct variant")},
    });
}

// A snapshot is too large to spell out as text, so the test writes a message, rearranges the
// snapshot inside the written value and expects to read the same message back.
TEST(PlaybackMessages, SnapshotReadsFromItsArrayForm) {
    const PlaybackMainMessage message{PlaybackMainMessage::StoreSnapshot{Store{}}};
    // Starting from the writer's own output keeps the test valid when the contents of a default
    // `Store` change.
    json::Value written = json::to_value(message);
    // The pointer leads into `written`, so assigning through it changes the message in place. The
    // root has to be copied into the pair first, because the assignment destroys the object that
    // holds it.
    json::Value* snapshot = written.as_object().find("StoreSnapshot")->as_object().find("snapshot");
    // The same snapshot as [root, patch_sequence].
    json::Value::Array pair{*snapshot->find("root"), json::Value(0U)};
    *snapshot = json::Value(std::move(pair));
    // Moving `written` ends the use of `snapshot`, which points into it; the rearranging must be
    // finished by now.
    auto read = json::from_value<PlaybackMainMessage>(std::move(written));
    // Stops the test on a failed read and prints the reader's message, so `*read` below is not
    // reached without a value.
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, message);
}

// The playback service has its own `VideoPacket` and `UpdatePlayback`, with fields that differ
// from the player's: the packet has no media id, and the update has an optional `metadata`.
TEST(PlaybackMessages, ServiceToMain) {
    // 0.25 and 0.5 have exact binary forms, so their text survives the round trip. The ratios
    // given as 0 and 1 come back as 0.0 and 1.0, which is why the expected text below is written
    // out instead of reusing `box`.
    const std::string box = R"({"layer":"l","x_ratio":0.25,"y_ratio":0,"width_ratio":0.5,"height_ratio":1,"border_radius_ratio":0,"hide_on_cursor_overlap":false,"lock_aspect_ratio":true})";
    // Null and absent differ by field: absent `metadata` becomes null, a null `time` is read as a
    // number, and an absent `duration` is an error. Metadata given as `{}` does not count as
    // absent and must have its `layers`. The seven-element layer lacks its last field,
    // `lock_aspect_ratio`.
    check<PlaybackServiceMessage>({
        // The player's media_id is no field here: skipped.
        {V, R"({"VideoPacket":{"media_id":"m","packet":)" + kPacket + "}}", is(R"({"VideoPacket":{"packet":)" + kPacket + "}}")},
        {V, R"({"VideoPacket":{}})", fails("missing field `packet`")},
        {V, R"({"UpdatePlayback":{"status":{"kind":"End"},"time":1.5,"duration":1.5,"playback_speed":1.0}})",
         is(R"({"UpdatePlayback":{"status":{"kind":"End"},"time":1.5,"duration":1.5,"playback_speed":1.0,"metadata":null}})")},
        {V, R"({"UpdatePlayback":{"status":{"kind":"End"},"time":1.5,"duration":1.5,"playback_speed":1.0,"metadata":null}})",
         is(R"({"UpdatePlayback":{"status":{"kind":"End"},"time":1.5,"duration":1.5,"playback_speed":1.0,"metadata":null}})")},
        {V, R"({"UpdatePlayback":{"status":{"kind":"End"},"time":1.5,"playback_speed":1.0}})", fails("missing field `duration`")},
        {V, R"({"UpdatePlayback":{"duration":1,"playback_speed":1.0}})", fails("missing field `status`")},
        // A NaN time travels as null and is read, not dropped.
        {V, R"({"UpdatePlayback":{"status":{"kind":"Paused"},"time":null,"duration":1,"playback_speed":1}})",
         is(R"({"UpdatePlayback":{"status":{"kind":"Paused"},"time":null,"duration":1.0,"playback_speed":1.0,"metadata":null}})")},
        {V, R"({"UpdatePlayback":{"status":{"kind":"Paused"},"time":0,"duration":1,"playback_speed":1,"metadata":{"layers":[)" + box + "]}}}",
         is(R"({"UpdatePlayback":{"status":{"kind":"Paused"},"time":0.0,"duration":1.0,"playback_speed":1.0,"metadata":{"layers":[{"layer":"l","x_ratio":0.25,"y_ratio":0.0,"width_ratio":0.5,"height_ratio":1.0,"border_radius_ratio":0.0,"hide_on_cursor_overlap":false,"lock_aspect_ratio":true}]}}})")},
        {V, R"({"UpdatePlayback":{"status":{"kind":"Paused"},"time":0,"duration":1,"playback_speed":1,"metadata":{}}})",
         fails("missing field `layers`")},
        {V, R"({"UpdatePlayback":{"status":{"kind":"Paused"},"time":0,"duration":1,"playback_speed":1,"metadata":{"layers":[["l",0,0,0,0,0,false]]}}})",
         fails("invalid length 7, expected struct LayerBoundingBox with 8 elements")},
    });
}

// Start arguments are records at the top level, so they read from an object or an array, unlike
// the contents of a message variant.
TEST(PlaybackMessages, Arguments) {
    // The resolution is a pair of unsigned integers, with one error for a pair that is too short
    // and another for one that is too long. In the last row the null fills the place of the
    // optional output device, so what is missing from the five elements is the final flag.
    check<PlaybackArgs>({
        {V, R"({"project_id":"p","resolution":[1920,1080],"quality":{"kind":"Best"},"win32_use_hardware_decoding":true})",
         is(R"({"project_id":"p","resolution":[1920,1080],"quality":{"kind":"Best"},"audio_output_device_override":null,"win32_use_hardware_decoding":true})")},
        {V, R"({"project_id":"p","resolution":[1920],"quality":{"kind":"Best"},"win32_use_hardware_decoding":true})",
         fails("invalid length 1, expected a tuple of size 2")},
        {V, R"({"project_id":"p","resolution":[1920,1080,1],"quality":{"kind":"Best"},"win32_use_hardware_decoding":true})",
         fails("invalid length 3, expected fewer elements in array")},
        {V, R"({"project_id":"p","resolution":[-1,1080],"quality":{"kind":"Best"},"win32_use_hardware_decoding":true})",
         fails("invalid value: integer `-1`, expected u32")},
        {V, R"({"project_id":"p","resolution":{"w":1},"quality":{"kind":"Best"},"win32_use_hardware_decoding":true})",
         fails("invalid type: map, expected a tuple of size 2")},
        {V, R"({"resolution":[1,1],"win32_use_hardware_decoding":true})", fails("missing field `project_id`")},
        {V, R"({"project_id":"p","resolution":[1,1],"win32_use_hardware_decoding":true})", fails("missing field `quality`")},
        {V, R"(["p",[1,1],{"kind":"Fast"},null])", fails("invalid length 4, expected struct PlaybackArgs with 5 elements")},
    });
    // An absent output device reads as null, but a null `medias` is not taken for an empty list.
    // The three-element array stops before `enable_voice_enhancement`, the fourth field.
    check<PlayerArgs>({
        {V, R"({"medias":[{"id":"m","kind":{"kind":"Audio"},"start_offset":null}],"win32_use_hardware_decoding":false,"enable_voice_enhancement":true})",
         is(R"({"medias":[{"id":"m","kind":{"kind":"Audio"},"start_offset":null}],"audio_output_device_override":null,"win32_use_hardware_decoding":false,"enable_voice_enhancement":true})")},
        {V, R"([[],null,false])", fails("invalid length 3, expected struct PlayerArgs with 4 elements")},
        {V, R"({"medias":null,"win32_use_hardware_decoding":false,"enable_voice_enhancement":true})",
         fails("invalid type: null, expected a sequence")},
        {V, R"({"medias":[],"audio_output_device_override":5,"win32_use_hardware_decoding":false,"enable_voice_enhancement":true})",
         fails("invalid type: integer `5`, expected a string")},
        {V, R"({"medias":[],"win32_use_hardware_decoding":1,"enable_voice_enhancement":true})",
         fails("invalid type: integer `1`, expected a boolean")},
    });
}

// `StartRecording` carries two unnamed parts, the source ids and the options, so its content is an
// array of exactly two elements; zero, one and three elements are refused.
TEST(LocalCaptureMessages, MainToService) {
    // The two maps are linked: `destination_ids` leads from the source `cam` to `m1`, and
    // `destination_paths` is keyed by that `m1`.
    const std::string options =
        R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{"cam":"m1"},"destination_paths":{"m1":"/p/m1.mp4"},"destination_cursor_tracking_paths":{},"preferred_video_encoder":{"kind":"Hardware"}})";
    // The one output expected for both forms of the options. It names the members even where the
    // input gave them by position.
    const std::string written =
        R"({"StartRecording":[["cam"],{"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{"cam":"m1"},"destination_paths":{"m1":"/p/m1.mp4"},"destination_cursor_tracking_paths":{},"preferred_video_encoder":{"kind":"Hardware"}}]})";
    // In the array form the context shrinks to `["p","s","t"]`, but the maps stay objects because
    // their keys are data. The encoder is required and null does not replace it, while the empty
    // maps in those failing rows are accepted.
    check<LocalCaptureMainMessage>({
        {V, R"({"StopRecording":null})", is(R"("StopRecording")")},
        {V, R"({"StopRecording":{}})", fails("invalid type: map, expected unit")},
        {V, R"("StartRecording")", fails("invalid type: unit variant, expected tuple variant")},
        {V, R"({"StartRecording":[]})",
         fails("invalid length 0, expected tuple variant LocalCaptureMainMessage::StartRecording with 2 elements")},
        {V, R"({"StartRecording":[["cam"]]})",
         fails("invalid length 1, expected tuple variant LocalCaptureMainMessage::StartRecording with 2 elements")},
        {V, R"({"StartRecording":[["cam"],)" + options + R"(,1]})", fails("invalid length 3, expected fewer elements in array")},
        {V, R"({"StartRecording":[["cam",1],)" + options + "]}", fails("invalid type: integer `1`, expected a string")},
        {V, R"({"StartRecording":[["cam"],)" + options + "]}", is(written)},
        // The options in their array form.
        {V, R"({"StartRecording":[["cam"],[["p","s","t"],{"cam":"m1"},{"m1":"/p/m1.mp4"},{},{"kind":"Hardware"}]]})", is(written)},
        {V, R"({"StartRecording":[["cam"],[["p","s","t"],{"cam":"m1"},{"m1":5},{},{"kind":"Hardware"}]]})",
         fails("invalid type: integer `5`, expected path string")},
        {V, R"({"StartRecording":[["cam"],[["p","s","t"],{},{},{},null]]})",
         fails("invalid type: null, expected internally tagged enum VideoEncoderKind")},
        {V, R"({"StartRecording":[["cam"],[["p","s","t"],{},{},{}]]})",
         fails("invalid length 4, expected struct LocalCaptureRecordingOptions with 5 elements")},
    });
}

// Of the two things that can be absent in an `ErrorPacket`, just the source is optional: an error
// without one is written with a null source, but a source without an error is refused.
TEST(LocalCaptureMessages, ServiceToMain) {
    // The status variants differ in content: `Ready` is a bare name, `Recording` and `Paused`
    // carry a time, and two names in one object are refused. Updates in one list may mix forms, as
    // in the row with an object followed by an array. The statistics here are 32-bit, yet 0.1 must
    // be written as 0.1 and not with the digits it gains when widened to 64 bits. An empty object
    // in their place is a record lacking its first field, not an absent one.
    check<LocalCaptureServiceMessage>({
        {V, R"({"StatusUpdate":{"status":"Ready"}})", is(R"({"StatusUpdate":{"status":"Ready"}})")},
        {V, R"({"StatusUpdate":{"status":{"Recording":{"time":12.5}}}})", is(R"({"StatusUpdate":{"status":{"Recording":{"time":12.5}}}})")},
        {V, R"({"StatusUpdate":{"status":{"Paused":{"time":3}}}})", is(R"({"StatusUpdate":{"status":{"Paused":{"time":3.0}}}})")},
        {V, R"({"StatusUpdate":{"status":{"Recording":{"time":"3"}}}})", fails(R"(invalid type: string "3", expected f64)")},
        {V, R"({"StatusUpdate":{"status":{"Ready":null,"Paused":{"time":1.0}}}})",
         fails("invalid value: map, expected map with a single key")},
        {V, R"({"AudioLevelUpdate":{"source":"mic","current_peak":1}})", fails("missing field `current_lufs_db`")},
        {V, R"({"PreviewVideoPacket":{"packet":)" + kPacket + "}}", fails("missing field `source`")},
        {V, R"({"PreviewVideoPacket":{"source":"cam","packet":)" + kPacket + "}}",
         is(R"({"PreviewVideoPacket":{"source":"cam","packet":)" + kPacket + "}}")},
        {V, R"({"AudioLevelUpdate":{"current_lufs_db":-20}})", fails("missing field `source`")},
        {V, R"({"AudioLevelUpdate":{"source":"mic","current_peak":1,"current_lufs_db":-20.5,"gain":{}}})",
         is(R"({"AudioLevelUpdate":{"source":"mic","current_peak":1.0,"current_lufs_db":-20.5}})")},
        // A silent source's loudness: null, read as NaN.
        {V, R"({"AudioLevelUpdate":{"source":"mic","current_peak":0,"current_lufs_db":null}})",
         is(R"({"AudioLevelUpdate":{"source":"mic","current_peak":0.0,"current_lufs_db":null}})")},
        {V, R"({"ErrorPacket":{"error":"Disconnected"}})", is(R"({"ErrorPacket":{"source":null,"error":"Disconnected"}})")},
        {V, R"({"ErrorPacket":{"source":null,"error":{"Other":"no device"}}})",
         is(R"({"ErrorPacket":{"source":null,"error":{"Other":"no device"}}})")},
        {V, R"({"ErrorPacket":{"source":"cam"}})", fails("missing field `error`")},
        {V, R"({"SourceReady":{}})", fails("missing field `source`")},
        {V, R"("SourceReady")", fails("invalid type: unit variant, expected struct variant")},
        {V, R"({"SourceReady":["cam"]})",
         fails("invalid type: sequence, expected struct variant LocalCaptureServiceMessage::SourceReady")},
        {V, R"({"SyncAdjustmentUpdated":{"adjustments":[]}})", is(R"({"SyncAdjustmentUpdated":{"adjustments":[]}})")},
        {V, R"({"SyncAdjustmentUpdated":{"adjustments":{}}})", fails("invalid type: map, expected a sequence")},
        {V, R"({"SyncAdjustmentUpdated":{"adjustments":[{"source":"mic","adjustment_ms":-40,"reason":"Manual"}]}})",
         fails("unknown variant `Manual`, expected `Explicit` or `Bluetooth`")},
        {V, R"({"MediaUpdates":{"context":["p","s","t"],"updates":[{"source_id":"a","media_id":"m"},["b","n",3,null,[0.1,1,-9]]]}})",
         is(R"({"MediaUpdates":{"context":{"project_id":"p","scene_id":"s","take_id":"t"},"updates":[{"source_id":"a","media_id":"m","offset":null,"duration":null,"audio_stats":null},{"source_id":"b","media_id":"n","offset":3.0,"duration":null,"audio_stats":{"overall_lufs_db":0.1,"max_peak":1.0,"max_lufs_db":-9.0}}]}})")},
        {V, R"({"MediaUpdates":{"context":["p","s","t"],"updates":[{"source_id":"a"}]}})", fails("missing field `media_id`")},
        {V, R"({"MediaUpdates":{"context":["p","s","t"],"updates":[["a","m",null,null]]}})",
         fails("invalid length 4, expected struct MediaUpdate with 5 elements")},
        {V, R"({"MediaUpdates":{"context":["p","s","t"],"updates":[["a","m",null,null,{}]]}})",
         fails("missing field `overall_lufs_db`")},
        {V, R"({"MediaUpdates":{"context":["p","s","t"],"updates":[["a","m",null,null,[1,"x",1]]]}})",
         fails(R"(invalid type: string "x", expected f32)")},
    });
}

TEST(LocalCaptureMessages, Errors) {
    check<LocalCaptureError>({
        {V, R"({"MacSCKStreamError":2147483648})", fails("invalid value: integer `2147483648`, expected i32")},
        {V, R"({"MacSCKStreamError":-1})", is(R"({"MacSCKStreamError":-1})")},
        {V, R"({"MacAVSessionInterrupted":1.5})", fails("invalid type: floating point `1.5`, expected i32")},
        {V, R"({"Other":5})", fails("invalid type: integer `5`, expected a string")},
        {V, R"("InitializationSourceTimeout")", is(R"("InitializationSourceTimeout")")},
        {V, R"("Other")", fails("invalid type: unit variant, expected newtype variant")},
    });
}

// The array form needs all eight places, including the list of adjustments at the end: seven
// elements are too few and nine too many, with a different error for each.
TEST(LocalCaptureMessages, Arguments) {
    // A run of members without braces or outer commas, so a row can place it between its own
    // members. One expected text below repeats these members literally, so a change here has to be
    // made there too.
    const std::string flags = R"("preserve_original_cursor":true,"show_screen_capture_overlay":false,"enable_retained_native_video_samples":false,"enable_screen_capture_refresh":true,"enable_bluetooth_microphone_sync_adjustment":true)";
    // The queue configuration is a name without content and also reads from `{"Balanced":null}`,
    // but comes back as the bare name. The adjustment is a signed 32-bit whole number: 3000000000
    // exceeds the limit of 2147483647, and 40.5 is not rounded.
    check<LocalCaptureArgs>({
        {V, "{}", fails("missing field `sources`")},
        {V, R"({"sources":[],"queue_configuration":"Balanced",)" + flags + "}", fails("missing field `sync_adjustments`")},
        {V, R"({"sources":[],"queue_configuration":{"Balanced":null},)" + flags + R"(,"sync_adjustments":[]})",
         is(R"({"sources":[],"queue_configuration":"Balanced","preserve_original_cursor":true,"show_screen_capture_overlay":false,"enable_retained_native_video_samples":false,"enable_screen_capture_refresh":true,"enable_bluetooth_microphone_sync_adjustment":true,"sync_adjustments":[]})")},
        {V, R"({"sources":[],"queue_configuration":{"Balanced":{}},)" + flags + R"(,"sync_adjustments":[]})",
         fails("invalid type: map, expected unit")},
        {V, R"({"sources":{},"queue_configuration":"Balanced",)" + flags + R"(,"sync_adjustments":[]})",
         fails("invalid type: map, expected a sequence")},
        {V, R"([[],"LowMemory",true,true,true,true,true])", fails("invalid length 7, expected struct LocalCaptureArgs with 8 elements")},
        {V, R"([[],"LowMemory",true,true,true,true,true,[],0])", fails("invalid length 9, expected fewer elements in array")},
        {V, R"([[],"LowMemory",true,true,true,true,true,[{"source":"mic","adjustment_ms":3000000000}]])",
         fails("invalid value: integer `3000000000`, expected i32")},
        {V, R"([[],"LowMemory",true,true,true,true,true,[{"source":"mic","adjustment_ms":40.5}]])",
         fails("invalid type: floating point `40.5`, expected i32")},
    });
    // The camera resolution is a pair of signed integers, so 1280.0 is refused, while the frame
    // rate is a 32-bit float and takes 30. A region may be absent or null, which both read as
    // null, but the `Screen` content itself must be an object. The region is a nested record, so
    // `[-1,2,3,4]` gives x, y, width and height in that order.
    check<LocalCaptureSourceSpecRequest>({
        {V, R"({"source":"cam"})", is(R"({"source":"cam","configuration":null})")},
        {V, R"(["cam"])", fails("invalid length 1, expected struct LocalCaptureSourceSpecRequest with 2 elements")},
        {V, R"(["cam",null])", is(R"({"source":"cam","configuration":null})")},
        {V, R"({"source":"cam","configuration":{"Camera":{"resolution":[1280,720],"framerate":30,"format":"nv12"}}})",
         is(R"({"source":"cam","configuration":{"Camera":{"resolution":[1280,720],"framerate":30.0}}})")},
        {V, R"({"source":"cam","configuration":{"Camera":{"resolution":[1280,720]}}})", fails("missing field `framerate`")},
        {V, R"({"source":"cam","configuration":{"Camera":{"framerate":30}}})", fails("missing field `resolution`")},
        {V, R"({"source":"cam","configuration":{"Camera":{"resolution":[1280,720,1],"framerate":30}}})",
         fails("invalid length 3, expected fewer elements in array")},
        {V, R"({"source":"cam","configuration":{"Camera":{"resolution":[1280.0,720],"framerate":30}}})",
         fails("invalid type: floating point `1280.0`, expected i32")},
        {V, R"({"source":"cam","configuration":{"Camera":{"resolution":[1280,720],"framerate":"30"}}})",
         fails(R"(invalid type: string "30", expected f32)")},
        {V, R"({"source":"cam","configuration":{"Camera":[[1280,720],30]}})",
         fails("invalid type: sequence, expected struct variant LocalCaptureSourceConfiguration::Camera")},
        {V, R"({"source":"s","configuration":{"Screen":{}}})", is(R"({"source":"s","configuration":{"Screen":{"region":null}}})")},
        {V, R"({"source":"s","configuration":{"Screen":{"region":null}}})", is(R"({"source":"s","configuration":{"Screen":{"region":null}}})")},
        {V, R"({"source":"s","configuration":{"Screen":{"region":[-1,2,3,4]}}})",
         is(R"({"source":"s","configuration":{"Screen":{"region":{"x":-1,"y":2,"width":3,"height":4}}}})")},
        {V, R"({"source":"s","configuration":{"Screen":{"region":{"x":2147483648,"y":0,"width":1,"height":1}}}})",
         fails("invalid value: integer `2147483648`, expected i32")},
        {V, R"({"source":"s","configuration":{"Screen":{"region":"all"}}})",
         fails(R"(invalid type: string "all", expected struct ScreenCaptureRegion)")},
        {V, R"({"source":"s","configuration":{"Screen":null}})",
         fails("invalid type: null, expected struct variant LocalCaptureSourceConfiguration::Screen")},
    });
}

// `SourcesUpdated` wraps the list directly, so its content is the array itself and an empty list
// is a normal update.
TEST(SourceDetection, Messages) {
    // Leaves out `transport` and gives the frame rate as 30, so the expected output differs from
    // it: it has a null transport and 30.0.
    const std::string camera =
        R"({"id":"c","name":"Cam","kind":"Camera","status":"Connected","authorized":true,"supported_configurations":[{"Camera":{"resolution":[1920,1080],"framerate":30}}],"is_default":true})";
    // By position a source is id, name, kind, status, authorization, configurations, default flag
    // and transport. The last may be absent from an object, but the seven-element array without it
    // is refused.
    check<SourceDetectServiceMessage>({
        {V, R"({"SourcesUpdated":[]})", is(R"({"SourcesUpdated":[]})")},
        {V, R"("SourcesUpdated")", fails("invalid type: unit variant, expected newtype variant")},
        {V, R"({"SourcesUpdated":[)" + camera + "]}",
         is(R"({"SourcesUpdated":[{"id":"c","name":"Cam","kind":"Camera","status":"Connected","authorized":true,"supported_configurations":[{"Camera":{"resolution":[1920,1080],"framerate":30.0}}],"is_default":true,"transport":null}]})")},
        {V, R"({"SourcesUpdated":[["s","Screen 1",{"Screen":{"is_window":false}},"Disconnected",false,[],false,"HDMI"]]})",
         is(R"({"SourcesUpdated":[{"id":"s","name":"Screen 1","kind":{"Screen":{"is_window":false}},"status":"Disconnected","authorized":false,"supported_configurations":[],"is_default":false,"transport":"HDMI"}]})")},
        {V, R"({"SourcesUpdated":[["s","S",{"Screen":{"is_window":false}},"Connected",false,[],false]]})",
         fails("invalid length 7, expected struct SourceMetadata with 8 elements")},
    });
    // Names are compared exactly, so `Camera` with a trailing space is unknown. The resolution is
    // checked for shape and integer type but not for sense: `[-1,-1]` reads and is written back,
    // and code that uses it cannot rely on positive sizes. With both `authorized` and `is_default`
    // missing, the error names the first.
    check<SourceMetadata>({
        // The state's "kind" encoding is not the service's.
        {V, R"({"id":"c","name":"C","kind":{"kind":"Camera"},"status":"Connected","authorized":true,"supported_configurations":[],"is_default":true})",
         fails("unknown variant `kind`, expected one of `Camera`, `Microphone`, `Screen`")},
        {V, R"({"id":"c","name":"C","kind":"Screen","status":"Connected","authorized":true,"supported_configurations":[],"is_default":true})",
         fails("invalid type: unit variant, expected struct variant")},
        {V, R"({"id":"c","name":"C","kind":{"Screen":{"is_window":0}},"status":"Connected","authorized":true,"supported_configurations":[],"is_default":true})",
         fails("invalid type: integer `0`, expected a boolean")},
        {V, R"({"id":"c","name":"C","kind":{"Microphone":null},"status":"Connected","authorized":true,"supported_configurations":[],"is_default":true,"transport":"Bluetooth"})",
         is(R"({"id":"c","name":"C","kind":"Microphone","status":"Connected","authorized":true,"supported_configurations":[],"is_default":true,"transport":"Bluetooth"})")},
        {V, R"({"id":"c","name":"C","kind":"Camera","status":"Connected","supported_configurations":[]})", fails("missing field `authorized`")},
        {V, R"({"id":"c","name":"C","kind":"Camera ","status":"Connected","authorized":true,"supported_configurations":[],"is_default":true})",
         fails("unknown variant `Camera `, expected one of `Camera`, `Microphone`, `Screen`")},
        {V, R"({"id":"c","name":"C","kind":"Camera","status":"Connected","authorized":true,"supported_configurations":[{"Camera":{"resolution":{"width":1920,"height":1080},"framerate":30}}],"is_default":true})",
         fails("invalid type: map, expected a tuple of size 2")},
        {V, R"({"id":"c","name":"C","kind":"Camera","status":"Connected","authorized":true,"supported_configurations":[{"Camera":{"resolution":[1920],"framerate":30}}],"is_default":true})",
         fails("invalid length 1, expected a tuple of size 2")},
        {V, R"({"id":"c","name":"C","kind":"Camera","status":"Connected","authorized":true,"supported_configurations":[{"Camera":{"resolution":[-1,-1],"framerate":30}}],"is_default":true})",
         is(R"({"id":"c","name":"C","kind":"Camera","status":"Connected","authorized":true,"supported_configurations":[{"Camera":{"resolution":[-1,-1],"framerate":30.0}}],"is_default":true,"transport":null})")},
    });
}

// The main message of source detection has no variants, so reading must fail whatever the input.
// The request that audio output detection does have is among the inputs, in both of its spellings.
TEST(SourceDetection, NothingReadsAsAMainMessage) {
    for (const char* input : {R"("RequestRescan")", R"({"RequestRescan":null})", "null", "{}", "[]", "0"}) {
        auto value = json::parse(input);
        // The input has to be valid JSON; otherwise a parse failure would pass for the refusal
        // that is being tested.
        ASSERT_TRUE(value);
        EXPECT_FALSE(json::from_value<SourceDetectMainMessage>(std::move(*value))) << input;
    }
    // With no names to list, the error says so instead of ending in an empty list of expected
    // variants.
    check<SourceDetectMainMessage>({
        {V, R"("RequestRescan")", fails("unknown variant `RequestRescan`, there are no variants")},
    });
}

// Most checks here concern writing: the messages are turned into a value first and then into text,
// and compared exactly.
TEST(AudioOutputDetection, Messages) {
    // No devices is still a message with an empty array, so a receiver can tell that the list was
    // emptied.
    EXPECT_EQ(json::to_text(json::to_value(AudioOutputDetectServiceMessage{std::vector<AudioOutputDevice>{}})),
              R"({"OutputDevicesUpdated":[]})");
    // The initializers run id, name, default flag, which is the order the array form uses as well.
    const AudioOutputDetectServiceMessage two{std::vector<AudioOutputDevice>{{"a", "Speakers", false}, {"b", "Headphones", true}}};
    // Written through a value, the members come out sorted by name: `is_default` stands before
    // `name`, although the record holds them the other way round.
    EXPECT_EQ(json::to_text(json::to_value(two)),
              R"({"OutputDevicesUpdated":[{"id":"a","is_default":false,"name":"Speakers"},{"id":"b","is_default":true,"name":"Headphones"}]})");
    // Arguments without fields are still a record and are written as an empty object, not as null.
    EXPECT_EQ(json::to_text(json::to_value(AudioOutputDetectArgs{})), "{}");
    EXPECT_EQ(json::to_text(json::to_value(AudioOutputDetectMainMessage::RequestRescan)), R"("RequestRescan")");
    // The default flag must be a real boolean, and a device given by position needs its flag too.
    check<AudioOutputDetectServiceMessage>({
        {V, R"({"OutputDevicesUpdated":[{"id":"a","name":"A","is_default":"yes"}]})",
         fails(R"(invalid type: string "yes", expected a boolean)")},
        {V, R"({"OutputDevicesUpdated":[["a","A"]]})", fails("invalid length 2, expected struct AudioOutputDevice with 3 elements")},
    });
    // A record without fields accepts an object with unknown members and skips them, but null is
    // not an object and is refused.
    check<SourceDetectArgs>({
        {V, R"({"any":[1]})", is("{}")},
        {V, "null", fails("invalid type: null, expected struct SourceDetectArgs")},
    });
}

// The twins of the state's types carry the state's names in every error text.
TEST(TwinTypes, ErrorsNameTheWrittenNames) {
    // The text stops right after the `metadata` key. Each row adds a value and the two closing
    // braces, one for the content of `UpdatePlayback` and one for the message.
    const std::string update = R"({"UpdatePlayback":{"status":{"kind":"End"},"time":0,"duration":0,"playback_speed":1,"metadata":)";
    // The C++ type is `RenderVideoMetadata`, but the errors must say `VideoMetadata`. An empty
    // array is a record that lacks its single field, not metadata without layers.
    check<PlaybackServiceMessage>({
        {V, update + "5}}", fails("invalid type: integer `5`, expected struct VideoMetadata")},
        {V, update + "[]}}", fails("invalid length 0, expected struct VideoMetadata with 1 element")},
        {V, update + R"({"layers":[5]}}})", fails("invalid type: integer `5`, expected struct LayerBoundingBox")},
    });
    // The fifth place of an update holds the statistics, which need three numbers by position; the
    // error names the inner record, not `MediaUpdate`.
    check<MediaUpdate>({
        {V, R"(["a","m",null,null,[1,2]])", fails("invalid length 2, expected struct MediaAudioStats with 3 elements")},
        {V, R"(["a","m",null,null,"loud"])", fails(R"(invalid type: string "loud", expected struct MediaAudioStats)")},
    });
    // Ends in a comma so that rows can add the kind, the configurations and, where needed, the
    // transport before closing the object.
    const std::string source = R"({"id":"c","name":"C","status":"Connected","authorized":true,"is_default":true,)";
    // One row gives `status` a second time, after the `Connected` in `source`. The error about its
    // map shows that the parsed value keeps the later member, where reading straight from text
    // reports a duplicate field. Variant names are case-sensitive, so `Usb` does not match `USB`.
    check<SourceMetadata>({
        {V, source + R"("kind":{"Screen":[true]},"supported_configurations":[]})",
         fails("invalid type: sequence, expected struct variant SourceKind::Screen")},
        {V, source + R"("kind":"Camera","supported_configurations":[{"Camera":[[1,2],3]}]})",
         fails("invalid type: sequence, expected struct variant SupportedSourceConfiguration::Camera")},
        {V, source + R"("kind":"Camera","supported_configurations":[{"Camera":{"resolution":[1920,1080,60],"framerate":30}}]})",
         fails("invalid length 3, expected fewer elements in array")},
        {V, source + R"("kind":"Camera","supported_configurations":[],"status":{"Connected":{}}})",
         fails("invalid type: map, expected unit")},
        {V, source + R"("kind":"Camera","supported_configurations":[],"transport":"Usb"})",
         fails("unknown variant `Usb`, expected one of `BuiltIn`, `USB`, `HDMI`, `Bluetooth`, `ContinuityCaptureWired`, "
               "`ContinuityCaptureWireless`, `Other`")},
        {V, "5", fails("invalid type: integer `5`, expected struct SourceMetadata")},
    });
    // The debug text follows the same naming rule: it begins with `VideoMetadata`, quotes strings
    // and shows whole floats with a decimal, such as 1.0.
    EXPECT_EQ(json::debug_text(RenderVideoMetadata{{LayerBoundingBox{"l", 0.5F, 0.0F, 1.0F, 1.0F, 0.0F, false, true}}}),
              R"(VideoMetadata { layers: [LayerBoundingBox { layer: "l", x_ratio: 0.5, y_ratio: 0.0, width_ratio: 1.0, )"
              R"(height_ratio: 1.0, border_radius_ratio: 0.0, hide_on_cursor_overlap: false, lock_aspect_ratio: true }] })");
    // A variant is printed with its own name alone; the name of its enum appears in read errors
    // but not here.
    EXPECT_EQ(json::debug_text(DetectedSourceKind{DetectedSourceKind::Screen{true}}), "Screen { is_window: true }");
}

// The project path is a plain string in this message, so the error for 5 says "a string" and not
// "path string" as for a media location. Unknown members are skipped, but the content must be an
// object: `["/p"]` is refused even though there is a single field.
TEST(ExternalClients, OpenRequests) {
    check<IpcExternalMessage>({
        {V, R"({"RequestOpenProject":{}})", fails("missing field `project_path`")},
        {V, R"({"RequestOpenProject":{"project_path":5}})", fails("invalid type: integer `5`, expected a string")},
        {V, R"({"RequestOpenProject":{"project_path":"/p","x":1}})", is(R"({"RequestOpenProject":{"project_path":"/p"}})")},
        {V, R"({"RequestOpenProject":["/p"]})",
         fails("invalid type: sequence, expected struct variant IpcExternalMessage::RequestOpenProject")},
    });
}

}  // namespace

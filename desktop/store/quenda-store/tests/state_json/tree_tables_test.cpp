// The state tree as a snapshot brings it: records read from parsed Values (keys in byte
// order, the first failing entry wins over a missing key), and the rich-text script in
// every form it travels in.

#include "forms.hpp"

#include <quenda/store/model/model.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace state_json;
using namespace quenda::store;

// `base` (an object's text) with some keys replaced (a JSON text) or removed (nullopt).
std::string edit(const std::string& base, std::vector<std::pair<std::string, std::optional<std::string>>> changes) {
    // Works on the parsed tree rather than on the text, so a change replaces a whole top-level
    // value. A nested key can be changed only by giving new text for the top-level entry that
    // holds it.
    auto value = json::parse(base);
    EXPECT_TRUE(value.has_value());
    auto& object = value->as_object();
    // Changes apply in the order given, after the whole base has been parsed. A key the base does
    // not have is added, which is how the tables slip in unknown keys such as "Windows" or
    // "title".
    for (auto& [key, replacement] : changes) {
        // In the tables `{}` means "remove the key", while the text "null" stores a JSON null. The
        // two lead to different outcomes: without "windows" the root reports a missing field,
        // whereas "app" set to null reports an invalid type.
        if (!replacement) {
            object.erase(key);
            continue;
        }
        // The replacement is JSON text, so a string value needs its own quotes: `1` becomes a
        // number, while `"0.5"` inside a raw literal becomes a string that a float field refuses.
        auto parsed = json::parse(*replacement);
        EXPECT_TRUE(parsed.has_value()) << *replacement;
        // Inserting under an existing key replaces its value, so the edited object never holds a
        // key twice. Rows about duplicate fields therefore spell out their input by hand.
        object.insert(key, std::move(*parsed));
    }
    // The text is rebuilt from a Value, so its keys follow the Value's byte order and no longer
    // the order in which the struct declares them.
    return json::to_text(*value);
}

// An array form made from an object's values in declaration order, with `extra` elements
// added (or removed when negative).
template <class T>
std::string as_array(const T& value, int extra) {
    json::Value::Array elements;
    // Buffered content keeps the declaration order in which the text writer wrote the keys.
    auto content = json::parse_content(json::to_text(value));
    EXPECT_TRUE(content.has_value());
    // Only the position tells the fields apart once the keys are dropped, so the order of this
    // loop matters. Optional fields that were written as null keep their slot; without them every
    // later element would shift onto the wrong field.
    for (auto& [key, v] : content->as_map()) elements.push_back(json::to_value(std::move(v)));
    // Padding is null: with `extra` 1 the 23 fields of Settings become 24 elements, and the read
    // has to fail on the length.
    for (int i = 0; i < extra; ++i) elements.emplace_back(nullptr);
    // Elements leave from the end, so -1 drops the field declared last and Settings shrinks to 22.
    // `extra` must not ask for more removals than there are fields.
    for (int i = 0; i > extra; --i) elements.pop_back();
    return json::to_text(json::Value(std::move(elements)));
}

// Takes the text of a default value as a complete baseline and changes one or two entries per row,
// so an outcome can be traced to that change. The other tests in this file follow the same pattern
// for larger records.
TEST(Tree, Settings) {
    const std::string all = json::to_text(Settings{});
    // These six keys may be absent. The row that reads `required` expects the same value as the
    // full text, which shows that a left-out key reads like the default. The other 17 keys stay.
    const std::string required = edit(all, {{"teleprompter_transparency", {}},
                                            {"export_video_resolution_multiplier", {}},
                                            {"export_video_fps", {}},
                                            {"audio_output_device_override", {}},
                                            {"countdown_sound", {}},
                                            {"override_projects_dir", {}}});
    // Numbers convert one way only: `1` is accepted for a float and comes back as `1.0`, but
    // `30.0` is refused for an i32 even though it is whole. 2147483647 is the largest i32, so one
    // more must fail. Key names are case-sensitive, so "Loaded" is an unknown key and its wrong
    // type goes unnoticed. The two equal sync adjustments, one written as an array and one as an
    // object, both stay in the list: nothing merges duplicates.
    check<Settings>({
        {TVC, "{}", fails("missing field `loaded`")},
        {TVC, required, is_value(all)},
        {TVC, edit(all, {{"playback_quality", {}}}), fails("missing field `playback_quality`")},
        {TVC, edit(all, {{"playback_quality", {}}, {"source_sync_adjustments", {}}}), fails("missing field `playback_quality`")},
        {TVC, edit(all, {{"source_sync_adjustments", {}}}), fails("missing field `source_sync_adjustments`")},
        {TVC, edit(all, {{"favorite_layout_presets", {}}}), fails("missing field `favorite_layout_presets`")},
        {TVC, edit(all, {{"loaded", "null"}}), fails("invalid type: null, expected a boolean")},
        {TVC, edit(all, {{"export_video_fps", "2147483647"}}), is_value(edit(all, {{"export_video_fps", "2147483647"}}))},
        {TVC, edit(all, {{"export_video_fps", "2147483648"}}), fails("invalid value: integer `2147483648`, expected i32")},
        {TVC, edit(all, {{"export_video_fps", "-1"}}), is_value(edit(all, {{"export_video_fps", "-1"}}))},
        {TVC, edit(all, {{"export_video_fps", "30.0"}}), fails("invalid type: floating point `30.0`, expected i32")},
        {TVC, edit(all, {{"teleprompter_transparency", "1"}}), is_value(edit(all, {{"teleprompter_transparency", "1.0"}}))},
        {TVC, edit(all, {{"teleprompter_transparency", R"("0.5")"}}), fails(R"(invalid type: string "0.5", expected f64)")},
        {TVC, edit(all, {{"countdown_sound", "null"}}), is_value(all)},
        {TVC, edit(all, {{"source_sync_adjustments", "{}"}}), fails("invalid type: map, expected a sequence")},
        {TVC, edit(all, {{"favorite_layout_presets", "null"}}), fails("invalid type: null, expected a sequence")},
        {TVC, edit(all, {{"source_sync_adjustments", R"([["a","b",1],{"source_id":"a","source_name":"b","adjustment_ms":1}])"}}),
         is_value(edit(all, {{"source_sync_adjustments",
                        R"([{"source_id":"a","source_name":"b","adjustment_ms":1},{"source_id":"a","source_name":"b","adjustment_ms":1}])"}}))},
        {TVC, edit(all, {{"playback_quality", R"({"kind":"Fastest"})"}}), is_value(edit(all, {{"playback_quality", R"({"kind":"Fastest"})"}}))},
        {TVC, edit(all, {{"playback_quality", R"("Fastest")"}}),
         fails(R"(invalid type: string "Fastest", expected internally tagged enum PlaybackQuality)")},
        {TVC, edit(all, {{"preferred_video_encoder", "null"}}), fails("invalid type: null, expected internally tagged enum VideoEncoderKind")},
        {TVC, edit(all, {{"Loaded", "1"}, {"show_timeline_diagnostic", "[]"}}), is_value(all)},
        {TVC, as_array(Settings{}, 0), is_value(all)},
        {TVC, as_array(Settings{}, -1), fails("invalid length 22, expected struct Settings with 23 elements")},
        {V, as_array(Settings{}, 1), fails("invalid length 24, expected fewer elements in array")},
        {C, as_array(Settings{}, 1), fails("invalid length 24, expected 23 elements in sequence")},
        {TVC, "[]", fails("invalid length 0, expected struct Settings with 23 elements")},
    });
}

// Goes from the outermost record inwards: the store, its root, then the app and smaller records.
TEST(Tree, StoreRootAndApp) {
    // The default root is spliced into the rows below as plain text, so those rows vary the
    // sequence number or leave out a field while the root itself stays valid.
    const std::string root = json::to_text(Root{});
    // The sequence number is a u32: 4294967295 is the largest value that fits, and both 4294967296
    // and -1 are reported as an invalid value. `7.0` and `"7"` are instead an invalid type,
    // because they are not integers at all.
    check<Store>({
        {TVC, "[" + root + ",7]", is_value(R"({"root":)" + root + R"(,"patch_sequence":7})")},
        {TVC, R"({"root":)" + root + R"(,"patch_sequence":4294967295})", is_value(R"({"root":)" + root + R"(,"patch_sequence":4294967295})")},
        {TVC, "[" + root + ",-1]", fails("invalid value: integer `-1`, expected u32")},
        {TVC, "[" + root + ",4294967296]", fails("invalid value: integer `4294967296`, expected u32")},
        {TVC, "[" + root + ",7.0]", fails("invalid type: floating point `7.0`, expected u32")},
        {TVC, "[" + root + R"(,"7"])", fails(R"(invalid type: string "7", expected u32)")},
        {TVC, "{}", fails("missing field `root`")},
        {TVC, R"({"root":)" + root + "}", fails("missing field `patch_sequence`")},
    });
    // These four entries may be missing. Two of them are also given as null further down, with the
    // same result, so absent and null are equivalent here.
    const std::string optional_four = edit(root, {{"logs_dialog", {}}, {"rename_project_dialog", {}}, {"disk_stats", {}}, {"changelog_dialog", {}}});
    // Projects and running tasks are maps, so an empty array does not pass for an empty map. A key
    // with the wrong case cannot stand in for the right one: with "windows" removed and "Windows"
    // added, the field still counts as missing.
    check<Root>({
        {TVC, optional_four, is_value(root)},
        {TVC, edit(root, {{"logs_dialog", "null"}, {"disk_stats", "null"}}), is_value(root)},
        {TVC, edit(root, {{"windows", {}}}), fails("missing field `windows`")},
        {TVC, edit(root, {{"projects", "[]"}}), fails("invalid type: sequence, expected a map")},
        {TVC, edit(root, {{"running_tasks", "[]"}}), fails("invalid type: sequence, expected a map")},
        {TVC, edit(root, {{"app", "null"}}), fails("invalid type: null, expected struct App")},
        {TVC, edit(root, {{"app", {}}, {"settings", {}}}), fails("missing field `app`")},
        // A Value hands its keys over in byte order: "app" fails before "settings".
        {V, edit(root, {{"settings", "1"}, {"app", "2"}}), fails("invalid type: integer `2`, expected struct App")},
        {TVC, edit(root, {{"Windows", "1"}}), is_value(root)},
        {TVC, edit(root, {{"windows", {}}, {"Windows", "1"}}), fails("missing field `windows`")},
        {TVC, edit(root, {{"projects", "{}"}, {"running_tasks", "{}"}}), is_value(root)},
    });
    const std::string app = json::to_text(App{});
    // The wizard dialog is a record without fields, so its array form is `[]`, which reads as
    // `{}`, and `[1]` is already one element too long. That differs from the framebuffers, where
    // `[]` fails because a map has no array form. Framebuffer sizes are floats, so width 1 is
    // written back as `1.0`. An unknown preset kind makes the whole app fail, and the message
    // lists the accepted names.
    check<App>({
        {TVC, edit(app, {{"wizard_dialog", {}}, {"override_projects_dir_validation_error", {}}}), is_value(app)},
        {TVC, edit(app, {{"advices", {}}}), fails("missing field `advices`")},
        {TVC, edit(app, {{"sources", {}}, {"notifications", {}}}), fails("missing field `sources`")},
        {TVC, edit(app, {{"permissions", "null"}}), fails("invalid type: null, expected struct Permissions")},
        {TVC, as_array(App{}, -1), fails("invalid length 11, expected struct App with 12 elements")},
        {TVC, edit(app, {{"wizard_dialog", "{}"}}), is_value(edit(app, {{"wizard_dialog", "{}"}}))},
        {TVC, edit(app, {{"wizard_dialog", "[]"}}), is_value(edit(app, {{"wizard_dialog", "{}"}}))},
        {V, edit(app, {{"wizard_dialog", "[1]"}}), fails("invalid length 1, expected fewer elements in array")},
        {TVC, edit(app, {{"builtin_layout_presets", R"([{"kind":"Sideways"}])"}}),
         fails("unknown variant `Sideways`, expected one of `Custom`, `Fullscreen`, `Corner`, `Side`")},
        {TVC, edit(app, {{"audio_output_devices", "{}"}}), fails("invalid type: map, expected a sequence")},
        {TVC, edit(app, {{"framebuffers", "[]"}}), fails("invalid type: sequence, expected a map")},
        {TVC, edit(app, {{"framebuffers", R"({"f":{"id":"f","width":1,"height":2}})"}}),
         is_value(edit(app, {{"framebuffers", R"({"f":{"id":"f","width":1.0,"height":2.0}})"}}))},
    });
    // The one field is optional, so an empty object is enough. The array form has no such
    // leniency: an optional field still needs its slot, so `[null]` reads and `[]` fails.
    check<Windows>({
        {TVC, "{}", is_value(R"({"teleprompter_window":null})")},
        {TVC, "[null]", is_value(R"({"teleprompter_window":null})")},
        {TVC, "[]", fails("invalid length 0, expected struct Windows with 1 element")},
    });
    check<Teleprompter>({
        {TVC, R"({"font_size":32})", is_value(R"({"font_size":32.0})")},
        {TVC, "[]", fails("invalid length 0, expected struct Teleprompter with 1 element")},
        {TC, R"({"font_size":1,"font_size":2})", fails("duplicate field `font_size`")},
    });
    // A flag set to null is an error and not false; null is accepted only where a field is
    // optional.
    check<Activity>({
        {TVC, edit(json::to_text(Activity{}), {{"latest_project_sources_configs", {}}}), fails("missing field `latest_project_sources_configs`")},
        {TVC, edit(json::to_text(Activity{}), {{"has_clicked_get_started", "null"}}), fails("invalid type: null, expected a boolean")},
        {TVC, as_array(Activity{}, 0), is_value(json::to_text(Activity{}))},
    });
}

TEST(Tree, ProjectsScenesAndMedia) {
    const std::string project = json::to_text(Project{});
    // Ten of the 26 fields may be absent, which leaves 16 keys in this text. Adding a required
    // field to Project does not affect this list, but a new optional one belongs in it.
    const std::string required = edit(project, {{"active_scene", {}},
                                                {"active_edit_panel", {}},
                                                {"active_layout_preset_category", {}},
                                                {"take_preview_dialog", {}},
                                                {"timeline_range", {}},
                                                {"recovery_dialog", {}},
                                                {"export_video_dialog", {}},
                                                {"export_timeline_dialog", {}},
                                                {"export_recordings_dialog", {}},
                                                {"background_media_import_status", {}}});
    // Entries that are present are read before missing ones are looked for, so with "id" removed
    // and "closing" set to 1 the error is about "closing". Missing fields are then reported in
    // declaration order: without "name" and "closing" the message names "name", although "closing"
    // sorts first. An optional field is still type-checked when it has a value, as "active_scene"
    // set to 2 shows. Unknown keys are skipped with everything nested in them, also inside a
    // dialog: `{"a":1}` comes back as `{}`.
    check<Project>({
        {TVC, "{}", fails("missing field `id`")},
        {TVC, required, is_value(project)},
        {TVC, edit(project, {{"name", {}}, {"closing", {}}}), fails("missing field `name`")},
        {TVC, edit(project, {{"playback", {}}, {"closing", {}}}), fails("missing field `playback`")},
        {TVC, edit(project, {{"storage_status", {}}}), fails("missing field `storage_status`")},
        {TVC, edit(project, {{"closing", "null"}}), fails("invalid type: null, expected a boolean")},
        {TVC, edit(project, {{"closing", R"("true")"}}), fails(R"(invalid type: string "true", expected a boolean)")},
        {TVC, edit(project, {{"is_transcript_panel_active", R"("no")"}}), fails(R"(invalid type: string "no", expected a boolean)")},
        {TVC, edit(project, {{"advices", "null"}}), fails("invalid type: null, expected a map")},
        {TVC, edit(project, {{"sources", "[]"}}), fails("invalid type: sequence, expected a map")},
        {TVC, edit(project, {{"timeline_selection", "{}"}}), fails("invalid type: map, expected a sequence")},
        {TVC, edit(project, {{"timeline", "null"}}), fails("invalid type: null, expected struct ProjectTimeline")},
        {TVC, edit(project, {{"teleprompter_window", R"({"a":[1,{}]})"}, {"title", "1"}}), is_value(project)},
        {TVC, edit(project, {{"export_video_dialog", R"({"a":1})"}}), is_value(edit(project, {{"export_video_dialog", "{}"}}))},
        {V, edit(project, {{"closing", "1"}, {"active_scene", "2"}}), fails("invalid type: integer `2`, expected a string")},
        {V, edit(project, {{"id", {}}, {"closing", "1"}}), fails("invalid type: integer `1`, expected a boolean")},
        {TVC, as_array(Project{}, 0), is_value(project)},
        {TVC, as_array(Project{}, -1), fails("invalid length 25, expected struct Project with 26 elements")},
        {V, as_array(Project{}, 1), fails("invalid length 27, expected fewer elements in array")},
        {C, as_array(Project{}, 1), fails("invalid length 27, expected 26 elements in sequence")},
        {TVC, "null", fails("invalid type: null, expected struct Project")},
        {TVC, edit(project, {{"background_media_import_status", R"({"kind":"Success"})"}}),
         is_value(edit(project, {{"background_media_import_status", R"({"kind":"Success"})"}}))},
        // A map keeps each record under its own key, whatever the record's id says.
        {TVC, edit(project, {{"wallpapers", R"({"w1":{"id":"other"}})"}}),
         is_value(edit(project, {{"wallpapers", R"({"w1":{"id":"other","thumbnail_path":null,"high_res_path":null}})"}}))},
    });
    // The smallest scene that reads: four of the seven fields.
    const std::string scene = R"({"id":"s","seq":"O","takes":{},"timeline":{"segments":{}}})";
    // The same scene as it is written back, with the three optional fields filled in as null. Rows
    // that add a value edit this text too, to get their expectation.
    const std::string scene_full =
        R"({"id":"s","seq":"O","name":null,"script":null,"last_script_update":null,"takes":{},"timeline":{"segments":{}}})";
    // The timeline given as `[{}]` is a record in array form whose single element is the empty
    // segments map. The row with six elements lacks the last field, the timeline, so it fails on
    // length and not with a missing-field message. An empty id and a non-ASCII "seq" are accepted
    // as they are: the reader checks the type of a string, not its content.
    check<Scene>({
        {TVC, scene, is_value(scene_full)},
        {TVC, edit(scene, {{"name", "null"}, {"script", "null"}, {"last_script_update", "null"}}), is_value(scene_full)},
        {TVC, edit(scene, {{"timeline", {}}}), fails("missing field `timeline`")},
        {TVC, edit(scene, {{"seq", {}}, {"takes", {}}}), fails("missing field `seq`")},
        {TVC, edit(scene, {{"takes", "null"}}), fails("invalid type: null, expected a map")},
        {TVC, edit(scene, {{"takes", "[]"}}), fails("invalid type: sequence, expected a map")},
        {TVC, edit(scene, {{"timeline", "null"}}), fails("invalid type: null, expected struct SceneTimeline")},
        {TVC, edit(scene, {{"timeline", "[{}]"}}), is_value(scene_full)},
        {TVC, edit(scene, {{"last_script_update", "5"}}), is_value(edit(scene_full, {{"last_script_update", "5.0"}}))},
        {TVC, edit(scene, {{"script", R"("x")"}}), fails(R"(invalid type: string "x", expected struct RichText)")},
        {TVC, R"(["s","O",null,null,null,{},{"segments":{}}])", is_value(scene_full)},
        {TVC, R"(["s","O",null,null,null,{}])", fails("invalid length 6, expected struct Scene with 7 elements")},
        {TVC, edit(scene, {{"id", "null"}}), fails("invalid type: null, expected a string")},
        {TVC, edit(scene, {{"Name", R"("n")"}}), is_value(scene_full)},
        {TVC, edit(scene, {{"id", R"("")"}, {"seq", R"("é")"}}), is_value(edit(scene_full, {{"id", R"("")"}, {"seq", R"("é")"}}))},
    });
    const std::string media = R"({"id":"m","tracks":[],"status":{"kind":"Ready"}})";
    // Nine optional fields join the three required ones, which gives the 12 elements that the
    // array rows count against.
    const std::string media_full =
        R"({"id":"m","tracks":[],"status":{"kind":"Ready"},"source":null,"project_source":null,"duration":null,"transcription_status":null,"hidden_cursor":null,"prefers_mirrored":null,"location":null,"cursor_tracking_location":null,"audio_stats":null})";
    // A track may be an object with "kind" or an array that starts with the kind, so `["Video"]`
    // reads, but the bare string "Audio" does not. An empty array for the audio stats is not taken
    // as absent: it is the array form of a record that needs three elements. A first "source" of
    // null still counts as seen, so the second one is a duplicate. "kind" on the media itself is
    // just an unknown key.
    check<Media>({
        {TVC, media, is_value(media_full)},
        {TVC, edit(media, {{"tracks", {}}}), fails("missing field `tracks`")},
        {TVC, edit(media, {{"tracks", {}}, {"id", {}}}), fails("missing field `id`")},
        {TVC, edit(media, {{"duration", "null"}}), is_value(media_full)},
        {TVC, edit(media, {{"duration", "3"}}), is_value(edit(media_full, {{"duration", "3.0"}}))},
        {TVC, edit(media, {{"duration", R"("3")"}}), fails(R"(invalid type: string "3", expected f64)")},
        {TVC, edit(media, {{"hidden_cursor", "0"}}), fails("invalid type: integer `0`, expected a boolean")},
        {TVC, edit(media, {{"audio_stats", "[]"}}), fails("invalid length 0, expected struct MediaAudioStats with 3 elements")},
        {TVC, edit(media, {{"tracks", "null"}}), fails("invalid type: null, expected a sequence")},
        {TVC, edit(media, {{"tracks", R"(["Audio"])"}}), fails(R"(invalid type: string "Audio", expected internally tagged enum MediaTrack)")},
        {TVC, edit(media, {{"tracks", R"([{"kind":"Audio"},["Video"]])"}}), is_value(edit(media_full, {{"tracks", R"([{"kind":"Audio"},{"kind":"Video"}])"}}))},
        {TVC, edit(media, {{"status", "null"}}), fails("invalid type: null, expected internally tagged enum MediaStatus")},
        {V, edit(media, {{"id", "1"}, {"status", R"({"kind":"Nope"})"}}), fails("invalid type: integer `1`, expected a string")},
        {TC, R"({"id":"m","source":null,"source":"s","tracks":[],"status":{"kind":"Ready"}})", fails("duplicate field `source`")},
        {TVC, R"(["m",[],{"kind":"Ready"},null,null,null,null,null,null,null,null])", fails("invalid length 11, expected struct Media with 12 elements")},
        {C, R"(["m",[],{"kind":"Ready"},null,null,null,null,null,null,null,null,null,null])", fails("invalid length 13, expected 12 elements in sequence")},
        {TVC, edit(media, {{"kind", R"({"x":1})"}}), is_value(media_full)},
    });
    // Declaration order shows clearly here: `{}` reports "overall_lufs_db", which would come last
    // of the three in byte order, and the array form fills overall, peak, then max loudness.
    check<MediaAudioStats>({
        {TVC, "{}", fails("missing field `overall_lufs_db`")},
        {TVC, "[-23.0,-1.5,-20.0]", is_value(R"({"overall_lufs_db":-23.0,"max_peak":-1.5,"max_lufs_db":-20.0})")},
        {TVC, R"({"overall_lufs_db":0.1,"max_peak":3,"max_lufs_db":-1})", is_value(R"({"overall_lufs_db":0.1,"max_peak":3.0,"max_lufs_db":-1.0})")},
        {TVC, R"({"overall_lufs_db":0.1,"max_lufs_db":-1})", fails("missing field `max_peak`")},
    });
    // Video metadata can be left out of an object, yet four elements are too few for the array
    // form, because the optional field comes last and still needs its place. With both "time" and
    // "status" missing, the earlier declared "time" is named.
    check<Playback>({
        {TVC, R"({"time":0,"duration":1,"playback_speed":2,"status":{"kind":"Paused"}})",
         is_value(R"({"time":0.0,"duration":1.0,"playback_speed":2.0,"status":{"kind":"Paused"},"video_metadata":null})")},
        {TVC, R"({"duration":1,"playback_speed":2})", fails("missing field `time`")},
        {TVC, R"({"time":0,"duration":1,"playback_speed":2})", fails("missing field `status`")},
        {TVC, R"([0,1,2,{"kind":"End"}])", fails("invalid length 4, expected struct Playback with 5 elements")},
        {TVC, R"({"time":"0","duration":1,"playback_speed":2,"status":{"kind":"Paused"}})", fails(R"(invalid type: string "0", expected f64)")},
        {TVC, R"({"time":0,"duration":1,"playback_speed":2,"status":"Paused"})",
         fails(R"(invalid type: string "Paused", expected internally tagged enum PlaybackStatus)")},
    });
    // An error inside a nested record surfaces with the inner field's name and no path: an empty
    // background reports "main_kind", not "background".
    check<ProjectTimeline>({
        {TVC, R"({"background":{"main_kind":{"kind":"Wallpaper","wallpaper_id":"w"}}})", is_value(R"({"background":{"main_kind":{"kind":"Wallpaper","wallpaper_id":"w"}}})")},
        {TVC, R"({"background":{}})", fails("missing field `main_kind`")},
        {TVC, "{}", fails("missing field `background`")},
        {TVC, R"({"background":null})", fails("invalid type: null, expected struct ProjectBackground")},
    });
}

TEST(Tree, RichTextScripts) {
    // A selection may run backwards: start 3 with end 1 is kept unchanged. Text inside a paragraph
    // needs its "type", while text inside a code block does not, and a "type" given there is
    // ignored and not written back. List items behave the same way. An ordered list without
    // "start" and "content" names "start". In array form the tag comes first and the fields
    // follow, so `["paragraph",[]]` is an empty paragraph.
    check<RichText>({
        {TVC, R"({"content":[]})", is_value(R"({"selection":null,"content":[]})")},
        {TVC, R"({"selection":null,"content":[]})", is_value(R"({"selection":null,"content":[]})")},
        {TVC, R"({"selection":{"start":3},"content":[]})", fails("missing field `end`")},
        {TVC, R"({"selection":{"start":3,"end":1},"content":[]})", is_value(R"({"selection":{"start":3,"end":1},"content":[]})")},
        {TVC, R"({"selection":null})", fails("missing field `content`")},
        {TVC, R"({"content":null})", fails("invalid type: null, expected a sequence")},
        {TVC, R"({"content":{}})", fails("invalid type: map, expected a sequence")},
        {TVC, "[null]", fails("invalid length 1, expected struct RichText with 2 elements")},
        {TVC, "[null,[]]", is_value(R"({"selection":null,"content":[]})")},
        {TVC, R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"Hi"}]}]})",
         is_value(R"({"selection":null,"content":[{"type":"paragraph","content":[{"type":"text","text":"Hi","bold":null,"italic":null,"code":null,"strike":null}]}]})")},
        {TVC, R"({"content":[{"type":"paragraph"}]})", fails("missing field `content`")},
        {TVC, R"({"content":[{"type":"paragraph","content":[{"text":"Hi"}]}]})", fails("missing field `type`")},
        {TVC, R"({"content":[{"type":"code-block","content":[{"text":"x = 1"},{"type":"text","text":"y"}]}]})",
         is_value(R"({"selection":null,"content":[{"type":"code-block","content":[{"text":"x = 1","bold":null,"italic":null,"code":null,"strike":null},{"text":"y","bold":null,"italic":null,"code":null,"strike":null}]}]})")},
        {TVC, R"({"content":[{"type":"ordered-list","start":3,"content":[{"content":[{"type":"quote","content":[]}]}]}]})",
         is_value(R"({"selection":null,"content":[{"type":"ordered-list","start":3,"content":[{"content":[{"type":"quote","content":[]}]}]}]})")},
        {TVC, R"({"content":[{"type":"ordered-list","content":[]}]})", fails("missing field `start`")},
        {TVC, R"({"content":[{"type":"ordered-list"}]})", fails("missing field `start`")},
        {TVC, R"({"content":[{"type":"ordered-list","start":-1,"content":[]}]})", fails("invalid value: integer `-1`, expected u32")},
        {TVC, R"({"content":[{"type":"quote","content":[{"type":"ordered-list","start":1,"content":[{"content":[{"type":"quote","content":[]}]}]}]}]})",
         is_value(R"({"selection":null,"content":[{"type":"quote","content":[{"type":"ordered-list","start":1,"content":[{"content":[{"type":"quote","content":[]}]}]}]}]})")},
        {TVC, R"({"content":[{"content":[]}]})", fails("missing field `type`")},
        {TVC, R"({"content":[{"type":"bullet-list","content":[{"type":"list-item","content":[]}]}]})",
         is_value(R"({"selection":null,"content":[{"type":"bullet-list","content":[{"content":[]}]}]})")},
        {TVC, R"({"content":[{"type":"heading","level":2.0,"content":[]}]})", fails("invalid type: floating point `2.0`, expected u32")},
        {TVC, R"({"content":[{"type":"heading","content":[]}]})", fails("missing field `level`")},
        {TVC, R"({"content":[{"type":"Paragraph","content":[]}]})",
         fails("unknown variant `Paragraph`, expected one of `paragraph`, `heading`, `bullet-list`, `ordered-list`, `code-block`, `quote`")},
        {TVC, R"({"content":[["paragraph",[]]]})", is_value(R"({"selection":null,"content":[{"type":"paragraph","content":[]}]})")},
        {TVC, R"({"content":["paragraph"]})", fails(R"(invalid type: string "paragraph", expected internally tagged enum BlockNode)")},
        {TVC, R"({"content":[{"type":"bullet-list","content":null}]})", fails("invalid type: null, expected a sequence")},
    });
    // Every field is optional, and null stays distinct from a value that merely looks empty: false
    // and "" are written back as given. Read on its own the node has no "type", since that tag
    // belongs to the enum around it.
    check<TextNode>({
        {TVC, "{}", is_value(R"({"text":null,"bold":null,"italic":null,"code":null,"strike":null})")},
        {TVC, R"({"bold":false})", is_value(R"({"text":null,"bold":false,"italic":null,"code":null,"strike":null})")},
        {TVC, R"({"level":1,"text":""})", is_value(R"({"text":"","bold":null,"italic":null,"code":null,"strike":null})")},
        {TC, R"({"bold":true,"bold":true})", fails("duplicate field `bold`")},
        {TVC, "[null,null,null,null]", fails("invalid length 4, expected struct TextNode with 5 elements")},
        {TVC, "[null,null,null,null,null]", is_value(R"({"text":null,"bold":null,"italic":null,"code":null,"strike":null})")},
        {TVC, R"({"text":1})", fails("invalid type: integer `1`, expected a string")},
        {TVC, R"({"italic":"true"})", fails(R"(invalid type: string "true", expected a boolean)")},
    });
    // The level is bounded only by u32, so 7 is accepted.
    check<HeadingNode>({
        {TVC, R"({"level":7,"content":[]})", is_value(R"({"level":7,"content":[]})")},
        {TVC, R"({"level":-1,"content":[]})", fails("invalid value: integer `-1`, expected u32")},
        {TVC, "{}", fails("missing field `level`")},
        {TVC, "[2]", fails("invalid length 1, expected struct HeadingNode with 2 elements")},
    });
    // The repeat alone is the error, even when both values are equal.
    check<QuoteNode>({{TC, R"({"content":[],"content":[]})", fails("duplicate field `content`")}});
    // A "type" naming another node kind changes nothing, because a list item does not look at it.
    check<ListItemNode>({
        {TC, R"({"content":[],"content":[]})", fails("duplicate field `content`")},
        {TVC, R"({"type":"paragraph","content":[]})", is_value(R"({"content":[]})")},
        {TVC, "[]", fails("invalid length 0, expected struct ListItemNode with 1 element")},
    });
    // Scripts nest no deeper than the readers' limit.
    std::string deep = R"({"type":"paragraph","content":[]})";
    // Wraps from the inside out; each turn adds one object and one array. Starting from the
    // paragraph's two levels, 70 turns give 142, and the script around them makes 144.
    for (int i = 0; i < 70; ++i) deep = R"({"type":"quote","content":[)" + deep + "]}";
    // Every node here is valid on its own and the brackets balance, so depth is the sole reason
    // for the failure.
    check<RichText>({{TVC, R"({"content":[)" + deep + "]}", fails("recursion limit exceeded")}});
}

}  // namespace

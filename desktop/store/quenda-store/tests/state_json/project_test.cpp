// A project with something in every place: it round-trips on every route, its written
// text is the reviewed golden file, and the writers, the debug text and the equality of
// the model's values behave as the web page, the replicas and the task hashes need.

#include "forms.hpp"

#include <quenda/store/model/model.hpp>
#include <quenda/store/source_spec.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace {

using namespace state_json;
using namespace quenda::store;

LayoutSource layer(std::optional<VideoContentKind> kind, std::int32_t index) { return LayoutSource{kind, index}; }

// Several members are derived from the order argument, so changing it alters the golden file in
// more than one place. Order 1 gives edited true, group g1 and created_at 1700000001.125; order 4
// gives edited false, no group and 1700000004.125. The fraction .125 is exact in binary, which
// keeps the sum exact and its text short.
SceneTimelineSegment segment(std::string id, double start, SceneTimelineSegmentKind kind, std::int32_t order) {
    SceneTimelineSegment s;
    s.id = std::move(id);
    s.start = start;
    s.duration = 2.5;
    s.kind = std::move(kind);
    s.edited = order % 2 == 1;
    // One segment alone gets a group, so the golden text holds the member both set and null.
    if (order == 1) s.group = "g1";
    s.order = order;
    s.created_at = 1700000000.125 + order;
    return s;
}

// Holds the awkward shapes of a script: a text node without text, an empty list item, a quote
// inside a quote, and text that needs escaping.
RichText script() {
    // Leaving out the second argument keeps bold absent, which is a different value from false.
    // The heading passes true, the code block false, and the other runs leave it absent.
    auto run = [](std::string text, std::optional<bool> bold = std::nullopt) {
        TextNode t;
        t.text = std::move(text);
        t.bold = bold;
        return t;
    };
    // One item serves in both the bullet list and the ordered list, so an edit here changes two
    // places in the golden text.
    ListItemNode item;
    item.content.push_back(BlockNode{ParagraphNode{{InlineNode{run("first point")}}}});
    RichText r;
    r.selection = Selection{3, 7};
    r.content = {
        BlockNode{HeadingNode{1, {InlineNode{run("Intro", true)}}}},
        BlockNode{ParagraphNode{{InlineNode{run("Say \"hello\"\n")}, InlineNode{TextNode{}}}}},
        BlockNode{BulletListNode{{item}}},
        BlockNode{OrderedListNode{4, {item, ListItemNode{}}}},
        BlockNode{CodeBlockNode{{run("x = 1", false)}}},
        BlockNode{QuoteNode{{BlockNode{QuoteNode{{BlockNode{ParagraphNode{}}}}}}}},
    };
    return r;
}

// Every call has to build an equal project: the golden test compares two separate calls, and the
// map test starts from two more. Keep clocks, random values and NaN out of it; a single NaN would
// make the project unequal to itself and fail the round trips.
Project full_project() {
    Project p;
    p.id = "p1";
    p.name = "Launch video";

    // The scene is completed as a local and inserted into the project at the end, after its takes
    // and segments. Anything added to it belongs above that insertion.
    Scene s1;
    s1.id = "s1";
    s1.seq = LSeq{"O"};
    s1.name = "Opening";
    s1.script = script();
    s1.last_script_update = 1700000100.5;
    Take t1;
    t1.id = "t1";
    t1.name = "First try";
    t1.started_at = 1700000000.25;
    t1.ended_at = 1700000060.75;
    // The clips differ in what they leave out: c-mic starts below zero and has no last value, and
    // c-cam has no track. Their second members are the ids of the medias added further down.
    t1.clips.insert("c-screen", Clip{"c-screen", "m-screen", MediaTrack::Video, 0.0, 60.5});
    t1.clips.insert("c-mic", Clip{"c-mic", "m-mic", MediaTrack::Audio, -0.125, std::nullopt});
    t1.clips.insert("c-cam", Clip{"c-cam", "m-cam", std::nullopt, 0.04, 59.96});
    s1.takes.insert("t1", t1);
    // The counterpart of the first take: no name, no end and no clips, so the unset side of those
    // members is written as well.
    Take t2;
    t2.id = "t2";
    t2.started_at = 1700000200;
    s1.takes.insert("t2", t2);

    using K = SceneTimelineSegmentKind;
    // Only one of the two optional flags is set, so a writer that mixed up hide_on_cursor_overlap
    // and lock_aspect_ratio would be noticed.
    CustomLayoutSource placed;
    placed.source = layer(VideoContentKind::Camera, 0);
    placed.x_ratio = 0.7;
    placed.y_ratio = 0.05;
    placed.width_ratio = 0.25;
    placed.height_ratio = 0.25;
    placed.border_radius_ratio = 0.5;
    placed.lock_aspect_ratio = true;
    // A reference into the local scene, not a copy: the insertions below fill s1 itself and have
    // to happen before s1 goes into the project.
    auto& segments = s1.timeline.segments;
    // The id is given twice, as the map key and inside the segment, and the two have to be kept
    // the same by hand. The last argument runs from 0 to 11 without repeats.
    segments.insert("g-video", segment("g-video", 0, K{K::VideoClip{"s1", "t1", "c-screen", 0.0, "cg1", VideoContentKind::Screen, false}}, 0));
    segments.insert("g-cam", segment("g-cam", 0, K{K::VideoClip{"s1", "t1", "c-cam", 1.5, std::nullopt, VideoContentKind::Camera, true}}, 1));
    segments.insert("g-audio", segment("g-audio", 0, K{K::AudioClip{"s1", "t1", "c-mic", 0.0, "cg1", 0.8, 0.5, NoiseCancellingMode::Quality,
                                                                      AudioContentKind::Microphone, true}}, 2));
    // Stops after the first four members, so the rest keep their defaults, while the audio clip
    // above sets all of them.
    segments.insert("g-audio-plain", segment("g-audio-plain", 2.5, K{K::AudioClip{"s1", "t1", "c-mic", 2.5}}, 3));
    segments.insert("g-custom", segment("g-custom", 0, K{K::Layout{LayoutKind{LayoutKind::Custom{{placed}}}}}, 4));
    segments.insert("g-full", segment("g-full", 2.5, K{K::Layout{LayoutKind{LayoutKind::Fullscreen{layer(std::nullopt, 1)}}}}, 5));
    segments.insert("g-corner", segment("g-corner", 5,
                                        K{K::Layout{LayoutKind{LayoutKind::Corner{layer(VideoContentKind::Screen, 0), layer(VideoContentKind::Camera, 0)}}}}, 6));
    segments.insert("g-side", segment("g-side", 7.5,
                                      K{K::Layout{LayoutKind{LayoutKind::Side{layer(VideoContentKind::Screen, 0), layer(VideoContentKind::Camera, 0)}}}}, 7));
    segments.insert("g-no-layout", segment("g-no-layout", 10, K{K::Layout{}}, 8));
    // The three zoom segments step down in content: a factor with a fixed position, no factor with
    // the default focus point, and no zoom at all. Each writes a null at a different depth.
    segments.insert("g-zoom", segment("g-zoom", 1, K{K::ScreenZoom{ScreenZoom{2.0, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Position{0.25, 0.75}}}}}, 9));
    segments.insert("g-zoom-cursor", segment("g-zoom-cursor", 4, K{K::ScreenZoom{ScreenZoom{std::nullopt, ScreenZoomFocusPoint{}}}}, 10));
    segments.insert("g-zoom-none", segment("g-zoom-none", 6, K{K::ScreenZoom{}}, 11));
    p.scenes.insert("s1", s1);

    // Just an id and a sequence, so the golden file also shows what an otherwise untouched scene
    // looks like.
    Scene s2;
    s2.id = "s2";
    s2.seq = LSeq{"U~"};
    p.scenes.insert("s2", s2);

    // The three sources go from full to sparse: the screen has affinities, a configuration and a
    // bound source, the camera only a configuration, and the microphone none of these.
    ProjectSource screen;
    screen.id = "ps-screen";
    screen.seq = LSeq{"O"};
    screen.name = "Screen";
    screen.kind = SourceKind{SourceKind::Screen{false}};
    screen.enabled = true;
    screen.preferred_source_affinities = {"display-1", "display-2"};
    screen.preferred_source_configuration = SourceConfiguration{SourceConfiguration::Screen{ScreenRegion{0, 0, 1920, 1080}}};
    screen.binded_source = "display-1";
    p.sources.insert(screen.id, screen);
    ProjectSource camera;
    camera.id = "ps-cam";
    camera.seq = LSeq{"U"};
    camera.name = "Camera";
    camera.kind = SourceKind{SourceKind::Camera{}};
    camera.enabled = false;
    camera.preferred_source_configuration = SourceConfiguration{SourceConfiguration::Camera{1280, 720, 29.97}};
    p.sources.insert(camera.id, camera);
    ProjectSource mic;
    mic.id = "ps-mic";
    mic.seq = LSeq{"a"};
    mic.name = "Microphone";
    mic.kind = SourceKind{SourceKind::Microphone{}};
    mic.enabled = true;
    p.sources.insert(mic.id, mic);

    // The medias share out the variants between them: the statuses Ready, Recovering, Error and
    // Recording, and a transcription that is absent, successful, pending, failed or cancelled.
    // Removing one media takes its variant out of the golden text.
    Media screen_media;
    screen_media.id = "m-screen";
    screen_media.tracks = {MediaTrack::Video};
    screen_media.status = MediaStatus{MediaStatus::Ready{}};
    screen_media.source = "display-1";
    screen_media.project_source = "ps-screen";
    screen_media.duration = 60.5;
    screen_media.hidden_cursor = true;
    screen_media.location = "medias/m-screen.mp4";
    screen_media.cursor_tracking_location = "medias/m-screen.cursor";
    p.medias.insert(screen_media.id, screen_media);
    Media mic_media;
    mic_media.id = "m-mic";
    mic_media.tracks = {MediaTrack::Audio};
    mic_media.status = MediaStatus{MediaStatus::Recovering{0.5}};
    mic_media.project_source = "ps-mic";
    // The second segment has no tokens, so an empty list is written inside a list that is not
    // empty.
    mic_media.transcription_status = TranscriptionStatus{TranscriptionStatus::Success{Transcription{{
        TranscriptionSegment{{TranscriptionToken{"Hello", 0.5, 0.75}, TranscriptionToken{" world", 0.75, 1.25}}},
        TranscriptionSegment{},
    }}}};
    mic_media.audio_stats = MediaAudioStats{-23.5, -1.25, -18.0};
    p.medias.insert(mic_media.id, mic_media);
    Media cam_media;
    cam_media.id = "m-cam";
    cam_media.tracks = {MediaTrack::Video, MediaTrack::Audio};
    cam_media.status = MediaStatus{MediaStatus::Error{"Stuck in legacy importing status"}};
    cam_media.transcription_status = TranscriptionStatus{TranscriptionStatus::Pending{0.25}};
    cam_media.prefers_mirrored = false;
    p.medias.insert(cam_media.id, cam_media);
    Media image;
    image.id = "m-image";
    image.tracks = {MediaTrack::Image};
    image.status = MediaStatus{MediaStatus::Recording{}};
    image.transcription_status = TranscriptionStatus{TranscriptionStatus::Failed{"no speech"}};
    p.medias.insert(image.id, image);
    Media cancelled;
    cancelled.id = "m-cancelled";
    cancelled.status = MediaStatus{MediaStatus::Ready{}};
    cancelled.transcription_status = TranscriptionStatus{TranscriptionStatus::Cancelled{}};
    p.medias.insert(cancelled.id, cancelled);

    p.timeline.background.main_kind = BackgroundKind{BackgroundKind::Gradient{RgbColor{255, 0, 128}, RgbColor{0, 32, 64}}};
    p.render_target = RenderTarget{"youtube", 1920, 1080};
    p.playback.time = 12.5;
    p.playback.duration = 60;
    p.playback.playback_speed = 1;
    p.playback.status = PlaybackStatus::Paused;
    // The first layer leaves both trailing optionals absent and the second sets them to false and
    // true, so null and false appear side by side.
    p.playback.video_metadata = VideoMetadata{{VideoLayerMetadata{"Screen:0", 0, 0, 1, 1, 0, std::nullopt, std::nullopt},
                                               VideoLayerMetadata{"Camera:0", 0.7, 0.05, 0.25, 0.25, 0.5, false, true}}};
    p.active_tool = ActiveProjectTool::Edit;
    p.active_scene = "s1";
    p.active_edit_panel = ActiveEditPanel::Zoom;
    p.active_layout_preset_category = LayoutPresetCategory::Favorites;
    p.is_transcript_panel_active = true;
    p.take_preview_dialog = TakePreviewDialog{"s1", "t1", std::nullopt};
    p.storage_status = ProjectStorageStatus::Dirty;
    p.timeline_selection = {TimelineSelection{"s1", "g-video"}, TimelineSelection{"s1", "g-audio"}};
    // One end is relative to a scene and the other absolute, so both kinds of position are written
    // in a single range.
    p.timeline_range = TimelineRange{TimelinePosition{TimelinePosition::Relative{"s1", 1.5}},
                                     TimelinePosition{TimelinePosition::Absolute{9.25}}, "ps-screen"};
    p.timeline_tool = TimelineTool::Cut;
    p.recovery_dialog = RecoveryDialog{{"m-mic"}};
    p.advices.insert("a1", Advice{"a1", "Try the zoom", std::nullopt});
    p.export_video_dialog = ExportVideoDialog{};
    p.export_timeline_dialog = ExportTimelineDialog{ExportTimelineFormat::FinalCutProXML, true};
    p.export_recordings_dialog = ExportRecordingsDialog{ExportRecordingsOptions{std::nullopt}};
    p.closing = false;
    // The two wallpapers differ in their last member, high_res_path, which is absent in one and
    // set in the other.
    p.wallpapers.insert("w1", Wallpaper{"w1", "/cache/w1-thumb.jpg", std::nullopt});
    p.wallpapers.insert("w2", Wallpaper{"w2", "/cache/w2-thumb.jpg", "/modules/wallpaper-tevn-wp001-02.jpg"});
    p.background_media_import_status = BackgroundMediaImportStatus{BackgroundMediaImportStatus::Error{"unsupported file"}};
    return p;
}

// The compact text laid out one member or element a line, in the order written, so a
// reviewer can read the golden file; nothing is reordered or reformatted inside values.
std::string lay_out(const std::string& compact) {
    // Works in one pass over the text. For example {"a":[1,2],"b":{}} becomes the lines {, "a": [,
    // 1, and 2, ], "b": {} and }, with two spaces of indent for each level.
    std::string out;
    int depth = 0;
    bool in_string = false;
    // The indent comes from the depth at the moment of the call, so callers have to change the
    // depth first: raise it after an opening bracket, lower it before a closing one.
    auto newline = [&] { out += '\n' + std::string(static_cast<std::size_t>(depth) * 2, ' '); };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        // Inside a string, brackets, commas and colons are plain characters. Without this state a
        // text such as "a,b" would be broken over two lines and the result would no longer be the
        // same JSON.
        if (in_string) {
            out += c;
            // The escaped character is copied together with its backslash, so the \" in the
            // script's text does not end the string. The step forward has no bounds check and
            // relies on well-formed JSON, where a backslash inside a string is always followed by
            // something.
            if (c == '\\') out += compact[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
        } else if ((c == '{' || c == '[') && i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
            // An empty object or array stays on its line. Both brackets are consumed at once, so
            // the depth is not touched and no blank line appears between them.
            out += c;
            out += compact[++i];
        } else if (c == '{' || c == '[') {
            out += c;
            ++depth;
            newline();
        } else if (c == '}' || c == ']') {
            // Lowered before the line break, so the closing bracket lines up with the line that
            // opened it.
            --depth;
            newline();
            out += c;
        } else if (c == ',') {
            out += c;
            newline();
        } else if (c == ':') {
            out += ": ";
        } else {
            out += c;
        }
    }
    return out + '\n';
}

TEST(Project, AFullProjectRoundTripsOnEveryRoute) {
    const Project project = full_project();
    ASSERT_TRUE(round_trips(project));
    // The same project again, now nested below the store's root, with a patch sequence other than
    // the default so that losing it would be seen.
    Store store;
    store.root.projects.insert(project.id, project);
    store.patch_sequence = 42;
    ASSERT_TRUE(round_trips(store));
}

// lay_out adds whitespace outside strings only, which is why the golden file can be compared as
// text and also parsed back as the project.
TEST(Project, WrittenTextMatchesTheGoldenFile) {
    const std::string path = std::string(STATE_JSON_DATA_DIR) + "/project.golden.json";
    const std::string written = lay_out(json::to_text(full_project()));
    // Only the exact value 1 rewrites the file; another value leaves it alone. The writing comes
    // before the comparison, so a run that updates compares the file with what it has just
    // written, and the change has to be judged from the file's diff.
    if (const char* update = std::getenv("QUENDA_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
        // The stream is a temporary, destroyed at the end of the statement. That flushes and
        // closes the file before it is opened again for reading. Binary mode on both sides keeps
        // line ends as they are on platforms that would translate them.
        std::ofstream(path, std::ios::binary) << written;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing (QUENDA_UPDATE_GOLDEN=1 writes it)";
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(written, golden.str());
    // The golden text is JSON that reads back as the same project.
    auto read = json::from_text<Project>(golden.str());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, full_project());
}

// Goes through a json value first, where an object's members come out sorted by key, while
// json::to_text on the model itself keeps declaration order. The same error status is
// {"error":"e","kind":"Error"} by this path and {"kind":"Error","error":"e"} directly.
std::string value_text(const auto& v) { return json::to_text(json::to_value(v)); }

TEST(Writers, StoreSnapshotAndValueKeyOrder) {
    // A fresh store writes its empty maps as {} and its absent dialog as null; none of these
    // members is left out.
    const std::string fresh = value_text(Store{});
    EXPECT_TRUE(fresh.starts_with(R"({"patch_sequence":0,"root":{"account":)")) << fresh;
    EXPECT_NE(fresh.find(R"("project_loading_sessions":{})"), std::string::npos);
    EXPECT_NE(fresh.find(R"("projects":{})"), std::string::npos);
    EXPECT_NE(fresh.find(R"("running_tasks":{})"), std::string::npos);
    EXPECT_NE(fresh.find(R"("logs_dialog":null)"), std::string::npos);
    auto root = json::parse(value_text(Root{}));
    ASSERT_TRUE(root);
    // Checking the first and the last member pins both ends of the sorted order without listing
    // every member of the root.
    EXPECT_EQ(root->as_object().begin()->first, "account");
    EXPECT_EQ((root->as_object().end() - 1)->first, "windows");

    struct Case {
        std::string written;
        const char* expected;
    };
    Notification n;
    n.id = "n";
    n.title = "T";
    // Written by both paths in the table below, which shows that a non-finite number becomes null
    // either way and that only the order of the members differs.
    SceneTimelineSegment nan_segment;
    nan_segment.id = "g";
    nan_segment.created_at = std::numeric_limits<double>::quiet_NaN();
    nan_segment.start = std::numeric_limits<double>::infinity();
    // A patch member has three states: untouched is left out, cleared is written as null, set is
    // written as its value. emplace(std::nullopt) is needed for the middle one, because assigning
    // std::nullopt to a nested optional empties the outer level and the patch would come out as
    // {}.
    MediaPatch untouched, cleared, set;
    cleared.hidden_cursor.emplace(std::nullopt);
    set.hidden_cursor.emplace(true);
    // An insertion pairs a position with a value and is written as a two-element array, here
    // [2,{...}].
    AppPatch insert_preset;
    insert_preset.builtin_layout_presets_linsert = {{2, LayoutKind{LayoutKind::Fullscreen{layer(std::nullopt, 0)}}}};
    // The pair separates a dialog that is absent, written null, from one that is open but has no
    // members, written {}.
    App app;
    App with_wizard;
    with_wizard.wizard_dialog = WizardDialog{};
    MenuItemAccellerator key_only;
    key_only.key = "K";
    // 4294967295 is the largest unsigned 32-bit number. It has to come back unchanged, not
    // negative and not as a float.
    auto command = json::from_text<GenericCommand>(R"({"kind":{"kind":"request.undo"},"transaction":4294967295})");
    ASSERT_TRUE(command) << command.error().message();
    TextNode hello;
    hello.text = "Hello";
    RichText paragraph;
    paragraph.content = {BlockNode{ParagraphNode{{InlineNode{hello}}}}};
    // The two substr rows check only which member comes first: 20 characters cover
    // {"audio_stats":null, and 15 cover {"actions":null. FramebufferView mixes member names such
    // as xRatio and sizing_mode and writes its sizing mode as a bare lower-case string, unlike the
    // enumerations here that are written as an object with a kind.
    const std::vector<Case> cases = {
        {value_text(n),
         R"({"actions":[],"closeable":null,"closed":false,"created_at":0.0,"description":null,"foreground":null,"id":"n","kind":{"kind":"Info"},"progress":null,"title":"T"})"},
        {value_text(nan_segment),
         R"({"created_at":null,"duration":0.0,"edited":false,"group":null,"id":"g","kind":{"clip_id":"","clip_start":0.0,"collapse_group_id":null,"content_kind":null,"kind":"VideoClip","mirrored":null,"scene_id":"","take_id":""},"order":0,"start":null})"},
        {json::to_text(nan_segment),
         R"({"id":"g","start":null,"duration":0.0,"kind":{"kind":"VideoClip","scene_id":"","take_id":"","clip_id":"","clip_start":0.0,"collapse_group_id":null,"content_kind":null,"mirrored":null},"edited":false,"group":null,"order":0,"created_at":null})"},
        {value_text(Media{}).substr(0, 20), R"({"audio_stats":null,)"},
        {value_text(untouched), "{}"},
        {value_text(cleared), R"({"hidden_cursor":null})"},
        {value_text(set), R"({"hidden_cursor":true})"},
        {value_text(*command), R"({"interaction":null,"kind":{"kind":"request.undo"},"scope":null,"source_window":null,"transaction":4294967295})"},
        {value_text(PatchKind{insert_preset}),
         R"({"__patch_kind":"App","builtin_layout_presets_linsert":[[2,{"kind":"Fullscreen","source":{"content_kind":null,"layer_index":0}}]]})"},
        {value_text(SourceStatus::Connected), R"({"kind":"Connected"})"},
        {value_text(app.wizard_dialog), "null"},
        {value_text(with_wizard.wizard_dialog), "{}"},
        {value_text(Menu{}), R"({"items":[]})"},
        {value_text(NotificationUpdate{}).substr(0, 15), R"({"actions":null)"},
        {value_text(key_only), R"({"alt":null,"cmd_or_control":null,"control":null,"key":"K","meta":null,"shift":null})"},
        {value_text(ExportRecordingsDialog{}), R"({"options":{"merge_audio_and_video":null}})"},
        {value_text(ExportTimelineOptions{}), R"({"export_layouts":null,"format":{"kind":"DaVinciXML"}})"},
        {value_text(ExportTimelineDialog{}), R"({"export_layouts":false,"format":{"kind":"DaVinciXML"}})"},
        {json::to_text(MediaStatus{MediaStatus::Error{"e"}}), R"({"kind":"Error","error":"e"})"},
        {value_text(MediaStatus{MediaStatus::Error{"e"}}), R"({"error":"e","kind":"Error"})"},
        {value_text(MediaStatus{MediaStatus::Recovering{0.4}}), R"({"kind":"Recovering","progress":0.4})"},
        {value_text(SourceConfiguration{SourceConfiguration::Camera{1920, 1080, 30}}),
         R"({"framerate":30.0,"height":1080,"kind":"Camera","width":1920})"},
        {json::to_text(SourceConfiguration{SourceConfiguration::Camera{1920, 1080, 30}}),
         R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})"},
        {value_text(SourceUpdate{}),
         R"({"authorized":false,"id":"","is_default":false,"kind":{"kind":"Camera"},"name":"","status":{"kind":"Connected"},"supported_configurations":[],"transport":null})"},
        {value_text(paragraph),
         R"({"content":[{"content":[{"bold":null,"code":null,"italic":null,"strike":null,"text":"Hello","type":"text"}],"type":"paragraph"}],"selection":null})"},
        {value_text(ActiveScreen{ActiveScreen::Settings{SettingsTab::General, std::nullopt}}),
         R"({"focused_setting_id":null,"kind":"Settings","tab":{"kind":"General"}})"},
        {json::to_text(Teleprompter{32}), R"({"font_size":32.0})"},
        {json::to_text(RecoveryDialog{{"m1", "m2"}}), R"({"medias":["m1","m2"]})"},
        {json::to_text(TimelinePosition{TimelinePosition::Absolute{2}}), R"({"kind":"Absolute","project_time":2.0})"},
        {json::to_text(TimelineSelection{"a", "b"}), R"({"scene_id":"a","segment_id":"b"})"},
        {json::to_text(TranscriptionToken{"hi", 0.5, 0.75}), R"({"text":"hi","start":0.5,"end":0.75})"},
        {json::to_text(Wallpaper{"w", std::nullopt, std::nullopt}), R"({"id":"w","thumbnail_path":null,"high_res_path":null})"},
        {json::to_text(ScreenRegion{0, 0, 1920, 1080}), R"({"x":0,"y":0,"width":1920,"height":1080})"},
        {json::to_text(LayoutUpdate{}), R"({"layout_kind":null,"reset_layout_kind":null})"},
        {json::to_text(ScreenZoomUpdate{}), R"({"zoom_factor":null,"reset_zoom_factor":null,"focus_point":null,"reset_focus_point":null})"},
        {value_text(ScreenZoom{}), R"({"focus_point":null,"zoom_factor":null})"},
        {json::to_text(SourceSpec{"s", std::nullopt}), R"({"source":"s","configuration":null})"},
        {json::to_text(PlayerMedia{"m", PlayerMediaKind::Audio, std::nullopt}), R"({"id":"m","kind":{"kind":"Audio"},"start_offset":null})"},
        {json::to_text(FramebufferView{"c", 0, 0, 1, 1, false, SizingMode::Fill}),
         R"({"channel":"c","xRatio":0.0,"yRatio":0.0,"widthRatio":1.0,"heightRatio":1.0,"mirrored":false,"sizing_mode":"fill"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);

    // Equal maps give equal text whatever their order of insertion.
    Project a = full_project();
    Project b = full_project();
    b.scenes = {};
    // Walks backwards by stepping down before each use, so the end iterator is never read and the
    // first scene is still copied. With the two scenes here, s2 goes in before s1.
    for (auto it = a.scenes.end(); it != a.scenes.begin();) {
        --it;
        b.scenes.insert(it->first, it->second);
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(json::to_text(a), json::to_text(b));
}

TEST(DebugText, ValueRecordsAndNodes) {
    struct Case {
        std::string text;
        const char* expected;
    };
    TextNode a;
    a.text = "a";
    // The debug text follows declaration order and has rules of its own: optionals print as Some
    // or None, and a variant without members prints as its bare name. A variant with its own
    // members prints them directly, while a node variant wraps its struct, as in Text(TextNode {
    // ... }). The constant kind that PersistedScreenZoom writes to JSON does not appear.
    const std::vector<Case> cases = {
        {json::debug_text(MediaStatus{MediaStatus::Recovering{0.5}}), "Recovering { progress: 0.5 }"},
        {json::debug_text(MediaStatus{MediaStatus::Error{"disk full"}}), R"(Error { error: "disk full" })"},
        {json::debug_text(RecorderStatus{RecorderStatus::Recording{12.5}}), "Recording { time: 12.5 }"},
        {json::debug_text(MenuItem{MenuItem::Separator{false, false}}), "Separator { primary: false, secondary: false }"},
        {json::debug_text(BackgroundKind{BackgroundKind::Solid{RgbColor{255, 0, 0}}}), "Solid { color: RgbColor { r: 255, g: 0, b: 0 } }"},
        {json::debug_text(SourceKind{SourceKind::Screen{true}}), "Screen { is_window: true }"},
        {json::debug_text(SourceKind{SourceKind::Camera{}}), "Camera"},
        {json::debug_text(WizardDialog{}), "WizardDialog"},
        {json::debug_text(ActiveScreen{}), "NewProject"},
        {json::debug_text(TimelineRange{TimelinePosition{TimelinePosition::Relative{"s", 1}}, TimelinePosition{TimelinePosition::Absolute{2}}, std::nullopt}),
         R"(TimelineRange { start: Relative { scene_id: "s", scene_time: 1.0 }, end: Absolute { project_time: 2.0 }, source: None })"},
        {json::debug_text(HeadingNode{2, {}}), "HeadingNode { level: 2, content: [] }"},
        {json::debug_text(a), R"(TextNode { text: Some("a"), bold: None, italic: None, code: None, strike: None })"},
        {json::debug_text(InlineNode{a}), R"(Text(TextNode { text: Some("a"), bold: None, italic: None, code: None, strike: None }))"},
        {json::debug_text(BlockNode{CodeBlockNode{}}), "CodeBlock(CodeBlockNode { content: [] })"},
        {json::debug_text(SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{}}), "Layout { layout_kind: None }"},
        {json::debug_text(SceneTimelineSegmentKind{}),
         R"(VideoClip { scene_id: "", take_id: "", clip_id: "", clip_start: 0.0, collapse_group_id: None, content_kind: None, mirrored: None })"},
        {json::debug_text(MenuItemAccellerator{}), R"(MenuItemAccellerator { shift: None, meta: None, alt: None, control: None, cmd_or_control: None, key: "" })"},
        {json::debug_text(SizingMode::Contain), "Contain"},
        {json::debug_text(PersistedScreenZoom{}), "PersistedScreenZoom { zoom_factor: None, focus_point: None }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Equality, OfModelValues) {
    // Uses EXPECT because an ASSERT returns without a value, which does not compile in a lambda
    // that returns a command. After a failed read the default command stands in, so the test can
    // carry on.
    auto read_command = [](const char* text) {
        auto c = json::from_text<GenericCommand>(text);
        EXPECT_TRUE(c) << c.error().message();
        return c.value_or(GenericCommand{});
    };
    const GenericCommand undo = read_command(R"({"kind":{"kind":"request.undo"}})");
    // A member given as null and a member left out read as the same command, while a transaction
    // that is present makes a different one.
    EXPECT_EQ(undo, read_command(R"({"kind":{"kind":"request.undo"},"scope":null})"));
    EXPECT_NE(undo, read_command(R"({"kind":{"kind":"request.undo"},"transaction":1})"));

    Notification n;
    n.progress = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(n, n);  // NaN equals nothing, not even itself
    // Numbers compare by floating-point equality and not by their bits, so 0.0 and -0.0 are equal
    // although their representations differ.
    Playback zero, negative_zero;
    negative_zero.time = -0.0;
    EXPECT_EQ(zero, negative_zero);
    // An absent name and an empty one are different values; likewise, further down, an absent bold
    // and bold set to false.
    Scene unnamed, empty_name;
    empty_name.name = "";
    EXPECT_NE(unnamed, empty_name);
    EXPECT_EQ(WizardDialog{}, WizardDialog{});
    TextNode absent, off;
    off.bold = false;
    EXPECT_NE(absent, off);
    Take lower, upper;
    lower.id = "take";
    upper.id = "Take";
    EXPECT_NE(lower, upper);

    MenuItem::Item item;
    item.command = undo;
    // The five absent members are shift, meta, alt, control and cmd_or_control. The copy below
    // changes shift from absent to false and nothing else, so the menus built from the two differ
    // in that one nested member.
    MenuItemAccellerator shift_absent{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "K"};
    MenuItemAccellerator shift_off = shift_absent;
    shift_off.shift = false;
    MenuItem::Item with_absent = item;
    with_absent.accelerator = shift_absent;
    MenuItem::Item with_off = item;
    with_off.accelerator = shift_off;
    const Menu held{{MenuItem{item}, MenuItem{with_absent}}};
    EXPECT_EQ(held, (Menu{{MenuItem{item}, MenuItem{with_absent}}}));
    EXPECT_NE(held, (Menu{{MenuItem{with_absent}, MenuItem{item}}}));  // order counts
    EXPECT_NE(held, (Menu{{MenuItem{item}, MenuItem{with_off}}}));
    // A command in a box compares by value: a copy holds its own command.
    Menu copy = held;
    EXPECT_EQ(copy, held);
    // Replaces the command in the copy's first item; std::get would throw if that item were a
    // separator. If the copy shared its command with the original, the original would change too:
    // the two menus would still be equal and the last check would fail.
    std::get<MenuItem::Item>(copy.items[0].value).command = read_command(R"({"kind":{"kind":"request.undo"},"interaction":3})");
    EXPECT_NE(copy, held);
    EXPECT_EQ(held.items[0], MenuItem{item});
}

// A spec is found only when both its source and its configuration equal those of a held one. An
// absent configuration matches just another absent one and is no wildcard: cam without a
// configuration is not found although cam is held with two.
TEST(SourceSpecs, Membership) {
    auto camera = [](double framerate) {
        return SourceSpec{"cam", SourceConfiguration{SourceConfiguration::Camera{1280, 720, framerate}}};
    };
    auto screen = [](std::optional<ScreenRegion> region) {
        return SourceSpec{"screen", SourceConfiguration{SourceConfiguration::Screen{region}}};
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN framerate is put in the list on purpose: looking for the very same spec must still
    // fail, because NaN equals nothing.
    const std::vector<SourceSpec> held = {SourceSpec{"mic", std::nullopt}, camera(30), screen(std::nullopt), camera(nan)};
    struct Case {
        SourceSpec spec;
        bool found;
    };
    const std::vector<Case> cases = {
        {SourceSpec{"mic", std::nullopt}, true},
        {SourceSpec{"Mic", std::nullopt}, false},
        {SourceSpec{"cam", std::nullopt}, false},
        {camera(30), true},
        {camera(29.97), false},
        {camera(nan), false},
        {screen(std::nullopt), true},
        {screen(ScreenRegion{0, 0, 1, 1}), false},
        {SourceSpec{"mic", SourceConfiguration{SourceConfiguration::Screen{}}}, false},
    };
    for (const auto& c : cases) {
        // Names the spec in a failure. The NaN camera shows up with a framerate of null, which
        // tells it apart from the other two cameras.
        SCOPED_TRACE(json::to_text(c.spec));
        EXPECT_EQ(contains(held, c.spec), c.found);
    }
    EXPECT_FALSE(contains({}, SourceSpec{"mic", std::nullopt}));
    // The regions are two separate objects with the same numbers, so a match shows that they are
    // compared by value.
    EXPECT_TRUE(contains(std::vector<SourceSpec>{screen(ScreenRegion{0, 0, 1, 1})}, screen(ScreenRegion{0, 0, 1, 1})));
}

}  // namespace

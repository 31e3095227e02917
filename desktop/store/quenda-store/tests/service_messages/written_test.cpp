// What the senders write: the members of a Value in byte order, non-finite numbers as
// null, every message back equal through a Value and through an envelope's frame text; and
// the debug texts that log lines embed.

#include "service_samples.hpp"
#include "state_json/forms.hpp"

#include <quenda/store/model/model.hpp>

#include <cmath>
#include <limits>

namespace {

using namespace state_json;
using namespace quenda::store;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string value_text(const auto& message) { return json::to_text(json::to_value(message)); }

TEST(WrittenForms, KeysStandInByteOrderInAValue) {
    EXPECT_EQ(value_text(MediaUpdate{"cam", "m1", 0.5, std::nullopt, std::nullopt}),
              R"({"audio_stats":null,"duration":null,"media_id":"m1","offset":0.5,"source_id":"cam"})");
    PlayerArgs args{{PlayerMedia{"m", PlayerMediaKind::Video, 1.0}}, std::nullopt, true, false};
    EXPECT_EQ(value_text(args),
              R"({"audio_output_device_override":null,"enable_voice_enhancement":false,)"
              R"("medias":[{"id":"m","kind":{"kind":"Video"},"start_offset":1.0}],"win32_use_hardware_decoding":true})");
    PlayerMainMessage media{PlayerMainMessage::MediaUpdate{"m", "/p/m.mp4", 0.0, std::numeric_limits<double>::infinity(),
                                                           std::nullopt, true}};
    EXPECT_EQ(value_text(media),
              R"({"MediaUpdate":{"audio_stats":null,"can_use_voice_enhancement":true,"duration":null,"id":"m",)"
              R"("location":"/p/m.mp4","start_offset":0.0}})");
    EXPECT_EQ(value_text(PlayerServiceMessage{PlayerServiceMessage::UpdatePlayer{PlayerStatus::Idle, 1, 2, 1}}),
              R"({"UpdatePlayer":{"duration":2.0,"playback_speed":1.0,"status":{"kind":"Idle"},"time":1.0}})");
    LayerBoundingBox box{"l", 0.25F, 0.5F, 0.1F, 1.0F, 0.0F, true, false};
    EXPECT_EQ(value_text(box),
              R"({"border_radius_ratio":0.0,"height_ratio":1.0,"hide_on_cursor_overlap":true,"layer":"l",)"
              R"("lock_aspect_ratio":false,"width_ratio":0.1,"x_ratio":0.25,"y_ratio":0.5})");
}

TEST(WrittenForms, LayerBoxesKeepShortestDigitsAndNullNonFiniteRatios) {
    const RenderVideoMetadata metadata{
        {LayerBoundingBox{"l", 0.7F, std::numeric_limits<float>::infinity(), 0.5F, 1.0F, 0.0F, false, true}}};
    const auto text = json::to_text(metadata);
    EXPECT_NE(text.find(R"("x_ratio":0.7)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("y_ratio":null)"), std::string::npos) << text;
}

TEST(WrittenForms, APacketsKeysStandInByteOrderToo) {
    EXPECT_EQ(value_text(PlayerServiceMessage{PlayerServiceMessage::VideoPacket{"m1", service_samples::owned_packet()}}),
              R"({"VideoPacket":{"media_id":"m1","packet":{"data":{"Owned":{"format":"BGRA","planes":[{"bytes_per_row":8,)"
              R"("data":[1,2,3,4,5,6,7,8]}]}},"height":1,"time":{"timescale":30,"value":-1},"width":2}}})");
    EXPECT_EQ(value_text(PlaybackServiceMessage{PlaybackServiceMessage::VideoPacket{service_samples::shared_packet()}}),
              R"({"VideoPacket":{"packet":{"data":{"Shared":{"format":"NV12","planes":[{"bytes_per_row":1920,"offset":0,)"
              R"("size":2073600},{"bytes_per_row":1920,"offset":2073600,"size":1036800}],"shared_ref":{"index":5000000000,)"
              R"("scope":"playback","size":3110400,"version":7}}},"height":1080,"time":{"timescale":90000,"value":3003},)"
              R"("width":1920}}})");
}

TEST(WrittenForms, NonFiniteNumbersAreNull) {
    EXPECT_EQ(value_text(PlaybackMainMessage{PlaybackMainMessage::Seek{2.5}}), R"({"Seek":{"time":2.5}})");
    EXPECT_EQ(value_text(PlaybackMainMessage{PlaybackMainMessage::Seek{kNaN}}), R"({"Seek":{"time":null}})");
    EXPECT_EQ(value_text(PlayerMainMessage{PlayerMainMessage::Seek{kNaN}}), R"({"Seek":{"time":null}})");
    // A 32-bit float keeps its own shortest digits.
    const DetectedSourceConfiguration camera{DetectedSourceConfiguration::Camera{{1920, 1080}, 29.97F}};
    EXPECT_EQ(value_text(camera), R"({"Camera":{"framerate":29.97,"resolution":[1920,1080]}})");
    EXPECT_EQ(value_text(LocalCaptureServiceMessage{LocalCaptureServiceMessage::AudioLevelUpdate{"mic", 0.1F, -INFINITY}}),
              R"({"AudioLevelUpdate":{"current_lufs_db":null,"current_peak":0.1,"source":"mic"}})");
    // Read back: null is NaN again.
    auto read = json::from_value<LocalCaptureServiceMessage>(
        *json::parse(R"({"AudioLevelUpdate":{"current_lufs_db":null,"current_peak":0.1,"source":"mic"}})"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::isnan(read->get_if<LocalCaptureServiceMessage::AudioLevelUpdate>()->current_lufs_db));
}

TEST(WrittenForms, APathThatIsNotUtf8FailsTheWholeMessage) {
    const PlayerMainMessage media{PlayerMainMessage::MediaUpdate{"m", std::filesystem::path("/p/\xff.mp4"), 0, 1,
                                                                 std::nullopt, false}};
    auto written = json::try_to_value(media);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
    LocalCaptureRecordingOptions options{{"p", "s", "t"}, {}, {}, {}, VideoEncoderKind::Hardware};
    options.destination_paths.insert_or_assign("m1", std::filesystem::path("/p/\xfe"));
    EXPECT_FALSE(json::try_to_value(LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{{"cam"}, options}}));
}

TEST(WrittenForms, AnInfiniteOffsetReadsBackAbsent) {
    const MediaUpdate update{"cam", "m1", std::numeric_limits<double>::infinity(), 2.0, std::nullopt};
    auto read = json::from_value<MediaUpdate>(json::to_value(update));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (MediaUpdate{"cam", "m1", std::nullopt, 2.0, std::nullopt}));
}

TEST(WrittenForms, UnitVariantsAreTheirNames) {
    EXPECT_EQ(value_text(PlayerMainMessage{PlayerMainMessage::Play{}}), R"("Play")");
    EXPECT_EQ(json::to_text(MainToServiceEnvelope::make<MainToServiceEnvelope::kPayload>(
                  json::to_value(AudioOutputDetectMainMessage::RequestRescan))),
              R"({"Payload":"RequestRescan"})");
    EXPECT_EQ(value_text(SourceDetectServiceMessage{std::vector<SourceMetadata>{}}), R"({"SourcesUpdated":[]})");
    SourceMetadata window{"w", "Editor", DetectedSourceKind{DetectedSourceKind::Screen{true}},
                          DetectedSourceStatus::Connected, true, {}, false, std::nullopt};
    EXPECT_EQ(value_text(window),
              R"({"authorized":true,"id":"w","is_default":false,"kind":{"Screen":{"is_window":true}},"name":"Editor",)"
              R"("status":"Connected","supported_configurations":[],"transport":null})");
    SourceMetadata camera{"c", "Cam", DetectedSourceKind{DetectedSourceKind::Camera{}}, DetectedSourceStatus::Connected,
                          true, {}, true, DetectedSourceTransport::USB};
    EXPECT_EQ(value_text(camera.kind), R"("Camera")");
    EXPECT_EQ(value_text(LocalCaptureSourceConfiguration{LocalCaptureSourceConfiguration::Screen{}}),
              R"({"Screen":{"region":null}})");
}

TEST(WrittenForms, MessagesRoundTripThroughAValueAndAFrame) {
    const auto samples = service_samples::all();
    ASSERT_FALSE(samples.empty());
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.name);
        EXPECT_TRUE(sample.round_trips(sample.value)) << json::to_text(sample.value);
        // Inside an envelope, through the frame's text.
        const std::string frame = json::to_text(MainToServiceEnvelope::make<MainToServiceEnvelope::kPayload>(sample.value));
        auto envelope = json::from_text<MainToServiceEnvelope>(frame);
        ASSERT_TRUE(envelope) << envelope.error().message();
        const auto* payload = std::get_if<MainToServiceEnvelope::kPayload>(&envelope->value);
        ASSERT_NE(payload, nullptr);
        EXPECT_TRUE(sample.round_trips(*payload)) << frame;
    }
}

TEST(DebugTexts, ErrorsAndEnumerations) {
    EXPECT_EQ(json::debug_text(LocalCaptureError{LocalCaptureError::InitializationSourceTimeout{}}),
              "InitializationSourceTimeout");
    EXPECT_EQ(json::debug_text(LocalCaptureError::make<LocalCaptureError::kOther>("no device")), R"(Other("no device"))");
    EXPECT_EQ(json::debug_text(LocalCaptureError::make<LocalCaptureError::kOther>(R"(a "b" \c)")), R"(Other("a \"b\" \\c"))");
    EXPECT_EQ(json::debug_text(LocalCaptureError::make<LocalCaptureError::kMacSCKStreamError>(-3)), "MacSCKStreamError(-3)");
    EXPECT_EQ(json::debug_text(PlayerMediaKind::Video), "Video");
    EXPECT_EQ(json::debug_text(PlayerMediaKind::Audio), "Audio");
    EXPECT_EQ(json::debug_text(VideoEncoderKind::HardwareLegacy), "HardwareLegacy");
    EXPECT_EQ(json::debug_text(LocalCaptureStatus{LocalCaptureStatus::Recording{12.0}}), "Recording { time: 12.0 }");
    EXPECT_EQ(json::debug_text(CaptureMediaAudioStats{-14.5F, 1.0F, -9.0F}),
              "MediaAudioStats { overall_lufs_db: -14.5, max_peak: 1.0, max_lufs_db: -9.0 }");
    LocalCaptureSourceSpecRequest camera{"cam", LocalCaptureSourceConfiguration{LocalCaptureSourceConfiguration::Camera{{1280, 720}, 30.0F}}};
    EXPECT_EQ(json::debug_text(camera),
              R"(LocalCaptureSourceSpecRequest { source: "cam", configuration: Some(Camera { resolution: (1280, 720), framerate: 30.0 }) })");
    EXPECT_EQ(json::debug_text(LocalCaptureSourceSpecRequest{"mic", std::nullopt}),
              R"(LocalCaptureSourceSpecRequest { source: "mic", configuration: None })");
}

TEST(DebugTexts, ReleaseAndSecrets) {
    EXPECT_EQ(json::debug_text(VersionInfo{"2.1.0-a.1", "2.0.0", "1.9.2"}),
              R"(VersionInfo { alpha: "2.1.0-a.1", beta: "2.0.0", stable: "1.9.2" })");
    EXPECT_EQ(json::debug_text(TokenLoginRequest{MaskedText{"secret-token"}}), "TokenLoginRequest { token: *** }");
    const FeedbackReportResponse answer{"r1", MaskedText{"https://up/x?sig=1"}};
    EXPECT_EQ(json::debug_text(answer), R"(FeedbackReportResponse { reportId: "r1", attachmentUploadUrl: Some(***) })");
}

}  // namespace

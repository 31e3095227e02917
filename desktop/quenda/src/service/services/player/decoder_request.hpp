#pragma once

// The requests a player decoder worker reads from its queue, and the handle through which a
// playback session addresses the worker.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <quenda/playback/session.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/store/model/services.hpp>

namespace quenda::service::player {

inline constexpr const char* kPlayerSessionTarget = "quenda::service::services::player::session";
inline constexpr std::size_t kDecoderRequestCapacity = 8;

enum class PlayerMediaKind { Video, Audio };

namespace request {
struct NewMedia {
    std::optional<store::MediaAudioStats> audio_stats;
    std::filesystem::path location;
    bool can_use_voice_enhancement = false;
};
struct RegisterVideoSource {
    ::quenda::playback::channel::Sender<::quenda::playback::VideoFrameMessage> sender;
    std::optional<::quenda::playback::channel::Sender<::quenda::playback::VideoFrameMessage>> urgent_sender;
};
struct RegisterAudioSource {
    ::quenda::playback::channel::Sender<::quenda::playback::AudioSampleMessage> sender;
};
struct Seek {
    double time = 0.0;
    std::uint32_t generation = 0;
};
struct Decode {
    double time = 0.0;
};
struct Terminate {};
}  // namespace request

using DecoderRequest = std::variant<request::NewMedia, request::RegisterVideoSource, request::RegisterAudioSource,
                                    request::Seek, request::Decode, request::Terminate>;

// What a worker thread is given for its whole life.
struct PlayerDecoderContext {
    PlayerMediaKind kind = PlayerMediaKind::Video;
    std::string media_id;
    double start_offset = 0.0;
    std::shared_ptr<shared_pool::ProducerPool> pool;
    bool hardware_decoding = false;
    rt::mpsc::Receiver<DecoderRequest> requests;
    // Audio media only: the player's voice enhancement setting.
    bool voice_enhancement = false;
};

// The worker bodies; they block on their request queue and end on Terminate, when the queue
// closes, or when the session's channel is gone. The context stays with the caller, so the
// queue closes only once the caller has reported the outcome.
base::Status run_video_decoder(PlayerDecoderContext& context);
base::Status run_audio_decoder(PlayerDecoderContext& context);

// Seconds as a duration with nanosecond resolution; none when negative, not a number or at
// least 2^64 s.
std::optional<time::Duration> start_offset_duration(double offset);

inline constexpr const char* kAudioDecoderTarget = "quenda::service::services::player::audio_decoder";

// The thread body: a failed worker ends its own thread only.
void run_player_decoder_thread(PlayerDecoderContext& context);

// One media's worker as a playback session's source: every operation queues a request.
class PlayerDecoderSource : public ::quenda::playback::SessionVideoSource, public ::quenda::playback::SessionAudioSource {
public:
    // Starts the thread "decoder-" + media id + "-Video" (or "-Audio").
    static base::Result<std::shared_ptr<PlayerDecoderSource>> start(PlayerMediaKind kind, std::string media_id,
                                                                    double start_offset,
                                                                    std::shared_ptr<shared_pool::ProducerPool> pool,
                                                                    bool hardware_decoding, bool voice_enhancement = false);
    ~PlayerDecoderSource() override;

    [[nodiscard]] std::string name() const override;
    rt::Task<base::Status> seek(::quenda::playback::SessionSourceKind kind, double time, std::uint32_t request_id) override;
    rt::Task<base::Status> request_buffer(::quenda::playback::SessionSourceKind kind, double time) override;
    rt::Task<base::Status> start(::quenda::playback::channel::Sender<::quenda::playback::VideoFrameMessage> frames,
                                 ::quenda::playback::channel::Sender<::quenda::playback::VideoFrameMessage> urgent) override;
    rt::Task<base::Status> start(::quenda::playback::channel::Sender<::quenda::playback::AudioSampleMessage> samples) override;
    // Queues NewMedia.
    rt::Task<base::Status> update_media(request::NewMedia media);

    [[nodiscard]] const std::string& thread_name() const { return thread_.name(); }

    PlayerDecoderSource(PlayerMediaKind kind, std::string media_id, rt::mpsc::Sender<DecoderRequest> requests,
                        rt::ThreadJoinHandle<void> thread)
        : kind_(kind), media_id_(std::move(media_id)), requests_(std::move(requests)), thread_(std::move(thread)) {}

private:
    rt::Task<base::Status> queue(DecoderRequest request);

    PlayerMediaKind kind_;
    std::string media_id_;
    rt::mpsc::Sender<DecoderRequest> requests_;
    rt::ThreadJoinHandle<void> thread_;
};

}  // namespace quenda::service::player

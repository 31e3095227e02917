#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <quenda/base/error.hpp>
#include <quenda/sample/audio.hpp>

namespace quenda::audio_sink {

// Where the sink pulls the playback audio from, on the output's render thread.
class PlaybackAudioSource {
public:
    virtual ~PlaybackAudioSource() = default;
    // The next sample, none when there is nothing to give at this moment. `ahead` is the audio
    // the output already holds in front of whatever this read returns, in the output's own
    // time: the returned audio starts playing that much after the output's current position.
    virtual base::Result<std::optional<sample::AudioSampleRef>> read(std::chrono::nanoseconds ahead) = 0;
};

using PlaybackAudioSourceRef = std::shared_ptr<PlaybackAudioSource>;

}  // namespace quenda::audio_sink

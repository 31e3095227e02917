#pragma once

// Voice-activity detection with the Silero model on ONNX Runtime: 30 ms frames of 16 kHz
// mono audio, each one model run whose recurrent state carries over to the next frame.

#include <quenda/base/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace quenda::vad {

// One stretch of speech, in ticks of 1/10000 s from the first sample given to detect().
struct VadSegment {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

inline constexpr std::int64_t kSampleRate = 16000;
inline constexpr std::size_t kFrameLength = 480;
inline constexpr double kFrameSeconds = 0.03;
inline constexpr float kSpeechThreshold = 0.2f;
inline constexpr std::size_t kStateSize = 2 * 1 * 64;

using RecurrentState = std::array<float, kStateSize>;

// Turns per-frame speech probabilities into segments: a frame is speech when its
// probability is strictly above the threshold (NaN is not), and each run of speech frames
// becomes one segment from its first frame's start to its last frame's end.
class SegmentBuilder {
public:
    void add_frame(std::size_t frame_index, float probability);
    // Closes a run that lasts to the last frame and hands over the segments.
    std::vector<VadSegment> finish();

private:
    std::vector<VadSegment> segments_;
    VadSegment open_;
    bool in_speech_ = false;
};

class SileroVad {
public:
    // Fails with "Model path does not exist: <path>" when the file cannot be reached, and
    // with ONNX Runtime's own error when it is no usable model.
    static base::Result<SileroVad> create(const std::filesystem::path& model_path);

    SileroVad(SileroVad&&) noexcept;
    SileroVad& operator=(SileroVad&&) noexcept;
    ~SileroVad();

    // The speech in 16 kHz mono samples. The recurrent state is never reset: a second call
    // starts from where the first left it, while its times start again at 0. A failed call
    // returns no segments.
    base::Result<std::vector<VadSegment>> detect(std::span<const float> samples);

    // The model's recurrent state (zeros for a new detector).
    [[nodiscard]] const RecurrentState& h() const;
    [[nodiscard]] const RecurrentState& c() const;

    struct Impl;

private:
    explicit SileroVad(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quenda::vad

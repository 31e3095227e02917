#pragma once

// Microphone capture sessions: one thread per microphone that opens a float stream on its
// PulseAudio source, waits for its start signal, then polls the stream and publishes every
// packet copied once into a pool buffer.

#include <quenda/base/error.hpp>
#include <quenda/capture/capture_handle.hpp>

namespace quenda::capture::pulse {

base::Result<SessionList<MicrophoneSession>> create_microphone_sessions(const CaptureConfiguration& configuration,
                                                                        SampleSender samples, ErrorSender errors,
                                                                        PoolShare pool);

}  // namespace quenda::capture::pulse

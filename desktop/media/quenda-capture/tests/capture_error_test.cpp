/*
 * Pins how each kind of capture error reads as plain text, as debug text and after conversion to
 * the general error type. One table drives the checks, so a new kind needs a row with both of its
 * texts.
 */
#include <quenda/capture/capture_error.hpp>

#include <gtest/gtest.h>

namespace {

using quenda::capture::CaptureSessionError;

TEST(CaptureSessionError, TextAndDebugForms) {
    // `context` puts a new message on top and keeps "device lost" as a cause. The plain text of
    // the wrapping error shows the top message alone, while the debug text joins both with a
    // colon.
    const auto wrapped = quenda::base::Error("device lost").context("Failed to read sample");
    struct Case {
        CaptureSessionError error;
        std::string text;
        std::string debug;
    };
    const std::vector<Case> cases{
        {CaptureSessionError::disconnected(), "disconnected", "Disconnected"},
        {CaptureSessionError::sck_timeout(), "sck timeout", "SCKTimeout"},
        {CaptureSessionError::sck_stream_error(5), "sck stream error: 5", "SCKStreamError(5)"},
        {CaptureSessionError::sck_stream_error(-3), "sck stream error: -3", "SCKStreamError(-3)"},
        {CaptureSessionError::av_session_runtime_error(-11800), "av session runtime error: -11800",
         "AVSessionRuntimeError(-11800)"},
        {CaptureSessionError::av_session_interrupted(2), "av session interrupted: 2", "AVSessionInterrupted(2)"},
        {CaptureSessionError::other(wrapped), "Failed to read sample", "Other(Failed to read sample: device lost)"},
    };
    for (const auto& c : cases) {
        // Names the failing row by its debug text, which differs for each case.
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.debug_text(), c.debug);
        EXPECT_EQ(c.error.to_error().message(), c.text);
        // Only Other carries causes: the wrapped error's own.
        EXPECT_EQ(c.error.to_error().causes(), c.error.wrapped() ? wrapped.causes() : std::vector<std::string>{});
    }
}

}  // namespace

// The debug texts that log lines embed, of the hand-written errors and enumerations that
// cross the services: each follows the one grammar of the model's debug texts.

#include <gtest/gtest.h>

#include <quenda/base/error.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/store/store.hpp>
#include <quenda/webrtc_audio_processing/audio_processor.hpp>

namespace {

TEST(ServiceDebugTexts, PatchSequenceError) {
    EXPECT_EQ(quenda::store::PatchSequenceError::non_contiguous().debug_text(), "NonContiguous");
    const auto wrapped = quenda::store::PatchSequenceError::wrap(
        quenda::base::Error("list index 5 out of range").context("Failed to apply patch"));
    EXPECT_EQ(wrapped.debug_text(), "Error(Failed to apply patch: list index 5 out of range)");
}

TEST(ServiceDebugTexts, AudioProcessorError) {
    using quenda::webrtc_audio_processing::AudioProcessorError;
    EXPECT_EQ((AudioProcessorError{AudioProcessorError::Kind::CreationFailed}).debug_text(), "CreationFailed");
    EXPECT_EQ((AudioProcessorError{AudioProcessorError::Kind::ProcessingFailed, -6}).debug_text(), "ProcessingFailed(-6)");
}

TEST(ServiceDebugTexts, AudioChannelLayout) {
    using quenda::sample::ChannelLayout;
    EXPECT_EQ(debug_text(ChannelLayout::mono()), "Mono");
    EXPECT_EQ(debug_text(ChannelLayout::stereo()), "Stereo");
    EXPECT_EQ(debug_text(ChannelLayout::other(6)), "Custom(6)");
}

}  // namespace

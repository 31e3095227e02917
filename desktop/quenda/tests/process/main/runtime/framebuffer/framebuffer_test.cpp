// The framebuffer handle over a real headless window manager and a real command queue:
// frames reach the loop, and only new or changed sizes become commands; and the window
// manager's frames of samples, which are the samples' own pixels.

#include "process/main/runtime/framebuffer/framebuffer.hpp"

#include <quenda/rt/mpsc.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime {
namespace {

namespace wm = quenda::window;
using quenda::sample::testing::MemoryPlanes;
using quenda::sample::testing::MemorySample;
using sample::VideoSampleFormat;
using store::FramebufferMetadata;
using store::GenericCommand;
using Metadatas = std::vector<FramebufferMetadata>;

SamplePacket packet(std::string id, std::uint32_t width, std::uint32_t height) {
    return {std::move(id), std::make_shared<MemorySample>(width, height, time::Time{}, VideoSampleFormat::NV12, MemoryPlanes{})};
}

TEST(WindowFrames, AreTheSamplesOwnPixelsAndKeepTheSampleAliveAfterTheCallerLetsGo) {
    // A 4 x 2 NV12 sample with padded rows: luma rows of 6 bytes, one chroma row of 8.
    const std::vector<std::uint8_t> luma{1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0};
    const std::vector<std::uint8_t> chroma{100, 101, 102, 103, 0, 0, 0, 0};
    auto made = std::make_shared<MemorySample>(4, 2, time::Time{}, VideoSampleFormat::NV12, MemoryPlanes{{luma, 6}, {chroma, 8}});
    std::vector<const std::uint8_t*> own;
    {
        const auto data = made->data();
        for (const auto& plane : data->planes().planes) own.push_back(plane.data.data());
    }
    const std::weak_ptr<const sample::NativeVideoSample> alive = made;
    const sample::NativeVideoSample* const raw = made.get();
    wm::VideoFrame frame = window_frame(std::move(made));
    ASSERT_TRUE(frame);
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(&shown_sample(*frame), raw);
    EXPECT_EQ(frame->format, wm::PixelFormat::Nv12);
    EXPECT_EQ(frame->width, 4u);
    EXPECT_EQ(frame->height, 2u);
    ASSERT_EQ(frame->planes.size(), 2u);
    EXPECT_EQ(frame->planes[0].data.data(), own[0]);
    EXPECT_EQ(frame->planes[1].data.data(), own[1]);
    EXPECT_EQ(frame->planes[0].bytes_per_row, 6u);
    EXPECT_EQ(frame->planes[1].bytes_per_row, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(frame->planes[0].data.begin(), frame->planes[0].data.end()), luma);
    EXPECT_EQ(std::vector<std::uint8_t>(frame->planes[1].data.begin(), frame->planes[1].data.end()), chroma);
    // The last holder of the frame lets go of the sample.
    frame.reset();
    EXPECT_TRUE(alive.expired());
}

TEST(WindowFrames, KeepTheSamplesFormatAndNoSampleIsNoFrame) {
    const std::vector<std::pair<VideoSampleFormat, wm::PixelFormat>> cases = {
        {VideoSampleFormat::BGRA, wm::PixelFormat::Bgra},
        {VideoSampleFormat::RGBA, wm::PixelFormat::Rgba},
        {VideoSampleFormat::NV12, wm::PixelFormat::Nv12},
    };
    for (const auto& [format, expected] : cases) {
        const auto frame = window_frame(
            std::make_shared<MemorySample>(2, 2, time::Time{}, format, MemoryPlanes{{std::vector<std::uint8_t>(16), 8}}));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->format, expected);
        EXPECT_EQ(frame->planes.size(), 1u);
    }
    EXPECT_EQ(window_frame(nullptr), nullptr);
}

class FramebufferTest : public ::testing::Test {
protected:
    static wm::WindowManager make_manager() {
        // No window is drawn, whichever window system the machine has.
        const quenda::testing::ScopedEnv headless{"QUENDA_WINDOW_BACKEND", "headless"};
        auto manager = wm::WindowManager::create(false, "0.16.0");
        EXPECT_TRUE(manager) << manager.error().message();
        return std::move(*manager);
    }

    // The metadata of each command queued so far.
    std::vector<Metadatas> commands() {
        std::vector<Metadatas> out;
        while (auto command = queue.second.try_recv())
            out.push_back(command->kind.get_if<store::CommandKind::AppFramebufferMetadataUpdate>()->metadatas);
        return out;
    }

    // Runs the loop over what has been posted so far.
    void run_loop() {
        manager.handle().exit();
        EXPECT_EQ(manager.run(), 0);
    }

    quenda::testing::LogCapture logs;
    wm::WindowManager manager = make_manager();
    std::pair<rt::mpsc::Sender<GenericCommand>, rt::mpsc::Receiver<GenericCommand>> queue =
        rt::mpsc::channel<GenericCommand>(16);
    FramebufferHandle handle{store::StoreManager{}, manager.handle(), queue.first};
};

TEST_F(FramebufferTest, OnlyNewAndChangedSizesBecomeCommands) {
    const auto clone = handle;  // clones share the table
    handle.push_packet({packet("preview", 640, 360)});
    EXPECT_EQ(commands(), (std::vector<Metadatas>{{{"preview", 640, 360}}}));

    for (int i = 0; i < 3; ++i) clone.push_packet({packet("preview", 640, 360)});
    EXPECT_TRUE(commands().empty());

    handle.push_packet({packet("preview", 640, 360), packet("camera", 320, 240)});
    handle.push_packet({packet("preview", 1280, 720), packet("camera", 320, 240)});
    EXPECT_EQ(commands(), (std::vector<Metadatas>{{{"camera", 320, 240}}, {{"preview", 1280, 720}}}));

    // Only the last size is kept: going back to an earlier one is a change again.
    clone.push_packet({packet("preview", 640, 360)});
    EXPECT_EQ(commands(), (std::vector<Metadatas>{{{"preview", 640, 360}}}));

    run_loop();
    const auto frames = manager.records().frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.at("preview")->width, 640u);
    EXPECT_EQ(frames.at("camera")->height, 240u);
    EXPECT_TRUE(logs.matching("Failed to update framebuffer metadata").empty());
}

// A loop that has ended is the program's end: the frames have no window to go to, and the
// capture that sends them until it is stopped is no fault.
TEST_F(FramebufferTest, AnEndedLoopGetsNoFramesAndTheSizesAreStillKept) {
    run_loop();
    handle.push_packet({packet("preview", 640, 360)});
    EXPECT_TRUE(logs.matching("failed to send packet to window manager event loop: ").empty());
    EXPECT_EQ(commands(), (std::vector<Metadatas>{{{"preview", 640, 360}}}));
    EXPECT_EQ(handle.framebuffers().at("preview"), (FramebufferMetadata{"preview", 640, 360}));
}

TEST_F(FramebufferTest, AFullQueueIsLoggedAndTheSameSizesAreNotSentAgain) {
    auto [sender, receiver] = rt::mpsc::channel<GenericCommand>(1);
    ASSERT_TRUE(sender.try_send(GenericCommand{}));
    const FramebufferHandle full{store::StoreManager{}, manager.handle(), sender};

    full.push_packet({packet("preview", 640, 360)});
    EXPECT_EQ(logs.matching("Failed to update framebuffer metadata: no available capacity").size(), 1u);
    ASSERT_TRUE(receiver.try_recv());
    full.push_packet({packet("preview", 640, 360)});
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_EQ(full.framebuffers().size(), 1u);
}

}  // namespace
}  // namespace quenda::process::main::runtime

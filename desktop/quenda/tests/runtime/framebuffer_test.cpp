// The framebuffer handle over a real headless window manager and a real command queue:
// frames reach the loop, and only new or changed sizes become commands.

#include "process/main/runtime/framebuffer/framebuffer.hpp"

#include <quenda/rt/mpsc.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime {
namespace {

namespace wm = quenda::window;
using quenda::sample::testing::MemorySample;
using store::FramebufferMetadata;
using store::GenericCommand;
using Metadatas = std::vector<FramebufferMetadata>;

// The planes stay empty because the tests compare only ids and sizes, never pixels.
wm::FramePacket packet(std::string id, std::uint32_t width, std::uint32_t height) {
    return {std::move(id), std::make_shared<MemorySample>(width, height, time::Time{}, sample::VideoSampleFormat::NV12,
                                                          sample::testing::MemoryPlanes{})};
}

// Members are built in declaration order: the log capture comes first so that it covers the
// others, and the handle last because it takes the manager's handle and the queue's sender.
class FramebufferTest : public ::testing::Test {
protected:
    // The variable is set only while this function runs, so the backend has to be chosen inside
    // create.
    static wm::WindowManager make_manager() {
        // No window is drawn, whichever window system the machine has.
        const quenda::testing::ScopedEnv headless{"QUENDA_WINDOW_BACKEND", "headless"};
        auto manager = wm::WindowManager::create(false, "0.16.0");
        EXPECT_TRUE(manager) << manager.error().message();
        return std::move(*manager);
    }

    // The metadata of each command queued so far.
    std::vector<Metadatas> commands() {
        // Draining empties the queue, so each call returns only what was queued since the previous
        // one. The queue must hold nothing but metadata updates, as the result of get_if is used
        // directly; the test that needs a filler command has its own channel.
        std::vector<Metadatas> out;
        while (auto command = queue.second.try_recv())
            out.push_back(command->kind.get_if<store::CommandKind::AppFramebufferMetadataUpdate>()->metadatas);
        return out;
    }

    // Runs the loop over what has been posted so far.
    void run_loop() {
        // The exit request is posted behind the frames already sent, so run handles those first
        // and then returns instead of waiting for more. Later pushes find the loop closed.
        manager.handle().exit();
        EXPECT_EQ(manager.run(), 0);
    }

    quenda::testing::LogCapture logs;
    wm::WindowManager manager = make_manager();
    // At most two commands wait here at once, so sixteen places keep a full queue out of the tests
    // that use this channel.
    std::pair<rt::mpsc::Sender<GenericCommand>, rt::mpsc::Receiver<GenericCommand>> queue =
        rt::mpsc::channel<GenericCommand>(16);
    FramebufferHandle handle{store::StoreManager{}, manager.handle(), queue.first};
};

TEST_F(FramebufferTest, OnlyNewAndChangedSizesBecomeCommands) {
    const auto clone = handle;  // clones share the table
    handle.push_packet({packet("preview", 640, 360)});
    EXPECT_EQ(commands(), (std::vector<Metadatas>{{{"preview", 640, 360}}}));

    // Pushed through the clone: with a table of its own it would report 640x360 as new.
    for (int i = 0; i < 3; ++i) clone.push_packet({packet("preview", 640, 360)});
    EXPECT_TRUE(commands().empty());

    handle.push_packet({packet("preview", 640, 360), packet("camera", 320, 240)});
    handle.push_packet({packet("preview", 1280, 720), packet("camera", 320, 240)});
    // One command per push, listing only what changed: the first push adds camera while preview is
    // unchanged, the second resizes preview while camera is unchanged.
    EXPECT_EQ(commands(), (std::vector<Metadatas>{{{"camera", 320, 240}}, {{"preview", 1280, 720}}}));

    // Only the last size is kept: going back to an earlier one is a change again.
    clone.push_packet({packet("preview", 640, 360)});
    EXPECT_EQ(commands(), (std::vector<Metadatas>{{{"preview", 640, 360}}}));

    run_loop();
    const auto frames = manager.records().frames();
    // Seven preview frames and two camera frames leave one per id, the newest: preview ends 640
    // wide, not 1280.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.at("preview")->width(), 640u);
    EXPECT_EQ(frames.at("camera")->height(), 240u);
    EXPECT_TRUE(logs.matching("Failed to update framebuffer metadata").empty());
}

TEST_F(FramebufferTest, AClosedLoopIsLoggedAndTheSizesAreStillKept) {
    run_loop();
    handle.push_packet({packet("preview", 640, 360)});
    EXPECT_EQ(logs.matching("failed to send packet to window manager event loop: ").size(), 1u);
    // The command queue does not depend on the loop, so the size is still reported although the
    // frame could not be delivered.
    EXPECT_EQ(commands(), (std::vector<Metadatas>{{{"preview", 640, 360}}}));
    EXPECT_EQ(handle.framebuffers().at("preview"), (FramebufferMetadata{"preview", 640, 360}));
}

TEST_F(FramebufferTest, AFullQueueIsLoggedAndTheSameSizesAreNotSentAgain) {
    auto [sender, receiver] = rt::mpsc::channel<GenericCommand>(1);
    // The filler takes the only place, so the next send finds no capacity.
    ASSERT_TRUE(sender.try_send(GenericCommand{}));
    const FramebufferHandle full{store::StoreManager{}, manager.handle(), sender};

    full.push_packet({packet("preview", 640, 360)});
    EXPECT_EQ(logs.matching("Failed to update framebuffer metadata: no available capacity").size(), 1u);
    // Taking the filler out makes room again. The second push could therefore queue a command, and
    // its absence shows that the size was recorded although its first send failed.
    ASSERT_TRUE(receiver.try_recv());
    full.push_packet({packet("preview", 640, 360)});
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_EQ(full.framebuffers().size(), 1u);
}

}  // namespace
}  // namespace quenda::process::main::runtime

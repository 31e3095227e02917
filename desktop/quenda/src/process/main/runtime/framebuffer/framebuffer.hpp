#pragma once

// How the actors that receive video (playback, players, source previews) feed the window
// manager's framebuffer views: each batch of samples goes to the event loop as the window
// manager's frames, their pixels not copied, and the sizes of the framebuffers are kept in the
// store for the pages to lay the views out. Steady video causes no store traffic: a command is
// sent only when a size changes.

#include <quenda/base/fx_hash.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/window/handle.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime {

inline constexpr std::string_view kFramebufferLogTarget = "quenda::process::main::runtime::framebuffer";

// A sample for the framebuffer it names.
using SamplePacket = std::pair<std::string, sample::VideoSampleRef>;

// The sample as the window manager draws it: the frame's planes are the sample's own memory,
// and the frame keeps the sample alive. No sample, no frame.
quenda::window::VideoFrame window_frame(sample::VideoSampleRef sample);
// The sample a frame made by window_frame shows.
const sample::NativeVideoSample& shown_sample(const quenda::window::VideoFrameView& frame);

// Cloneable; every clone shares one table of sizes.
class FramebufferHandle {
public:
    FramebufferHandle(store::StoreManager store_manager, quenda::window::WindowManagerHandle window_manager,
                      rt::mpsc::Sender<store::GenericCommand> commands)
        : window_manager_(std::move(window_manager)),
          store_manager_(std::move(store_manager)),
          commands_(std::move(commands)),
          table_(std::make_shared<Table>()) {}

    // Never waits and never fails: the frames go to the event loop, then the sizes that
    // changed are offered to the command queue; failures are logged.
    void push_packet(std::vector<SamplePacket> packets) const;

    // The last size seen on each framebuffer (a copy, taken under the table's lock).
    using Sizes = std::unordered_map<std::string, store::FramebufferMetadata, base::FxHash, std::equal_to<>>;
    [[nodiscard]] Sizes framebuffers() const;

private:
    struct Table {
        std::mutex mutex;
        Sizes entries;
    };

    quenda::window::WindowManagerHandle window_manager_;
    store::StoreManager store_manager_;
    rt::mpsc::Sender<store::GenericCommand> commands_;
    std::shared_ptr<Table> table_;
};

}  // namespace quenda::process::main::runtime

#pragma once

// The source preview actor: windows register the sources they show under a tag; the actor
// keeps the union of every registration, keeps the local capture actor previewing exactly
// that union, puts each preview frame into the framebuffer named by its source's id, passes
// each source's level to every window that registered the source (once per tag), and forgets
// a closed window's registrations.

#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"
#include "process/main/runtime/framebuffer/framebuffer.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/store/model/model.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::source_preview {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::source_preview";
inline constexpr std::size_t kRequestCapacity = 100;

// One registration: the page's tag in the window that made it.
struct SourcePreviewKey {
    std::string tag;
    std::uint32_t window_id = 0;
    friend bool operator==(const SourcePreviewKey&, const SourcePreviewKey&) = default;
};

namespace requests {
struct Register {
    std::vector<store::SourceSpec> sources;
    SourcePreviewKey key;
};
struct Unregister {
    SourcePreviewKey key;
    std::vector<std::string> source_ids;
};
}  // namespace requests

using SourcePreviewActorRequest = std::variant<requests::Register, requests::Unregister>;

// Cloneable. Neither operation waits: a full queue or an ended actor fails the caller and the
// request is lost.
struct SourcePreviewActorHandle {
    rt::mpsc::Sender<SourcePreviewActorRequest> requests;

    // "Failed to register source preview actor, channel is full" / "... is closed".
    [[nodiscard]] base::Status register_sources(std::vector<store::SourceSpec> sources, SourcePreviewKey key) const;
    // "Failed to unregister source preview actor, channel is full" / "... is closed".
    [[nodiscard]] base::Status unregister_sources(std::vector<std::string> source_ids, SourcePreviewKey key) const;
};

// Subscribes to both actors' broadcasts before the loop exists (no later event is missed),
// then starts the loop on the calling runtime; cannot fail.
[[nodiscard]] SourcePreviewActorHandle init_source_preview_actor(FramebufferHandle framebuffer,
                                                                 local_capture::LocalCaptureActorHandle local_capture,
                                                                 window::WindowActorHandle window);

}  // namespace quenda::process::main::runtime::actors::source_preview

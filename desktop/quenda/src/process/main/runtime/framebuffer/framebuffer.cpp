#include "process/main/runtime/framebuffer/framebuffer.hpp"

#include <quenda/log/log.hpp>
#include <quenda/sample/video.hpp>

#include <utility>

namespace quenda::process::main::runtime {

void FramebufferHandle::push_packet(std::vector<quenda::window::FramePacket> packets) const {
    // The loop gets its frames first; a closed loop is logged by the handle itself.
    window_manager_.update_framebuffers(packets);

    std::vector<store::FramebufferMetadata> changed;
    {
        // Only ever tried: a frame batch never waits for another actor's update.
        std::unique_lock lock(table_->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            QLOG_ERROR(kFramebufferLogTarget, "Failed to update framebuffer metadata: {}",
                       "Failed to lock framebuffers to update metadata");
            return;
        }
        for (const auto& [id, frame] : packets) {
            if (!frame) continue;
            const auto width = static_cast<double>(frame->width());
            const auto height = static_cast<double>(frame->height());
            const auto entry = table_->entries.find(id);
            if (entry != table_->entries.end() && entry->second.width == width && entry->second.height == height)
                continue;
            store::FramebufferMetadata metadata{id, width, height};
            if (entry == table_->entries.end())
                table_->entries.emplace(id, metadata);
            else
                entry->second = metadata;
            changed.push_back(std::move(metadata));
        }
    }
    if (changed.empty()) return;

    store::GenericCommand command{.kind = store::CommandKind::AppFramebufferMetadataUpdate{std::move(changed)}};
    if (auto sent = commands_.try_send(std::move(command)); !sent)
        QLOG_ERROR(kFramebufferLogTarget, "Failed to update framebuffer metadata: {}", sent.error().to_error().message());
}

FramebufferHandle::Sizes FramebufferHandle::framebuffers() const {
    std::lock_guard lock(table_->mutex);
    return table_->entries;
}

}  // namespace quenda::process::main::runtime

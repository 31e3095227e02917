#include "process/main/runtime/framebuffer/framebuffer.hpp"

#include <quenda/log/log.hpp>

#include <memory>
#include <utility>

namespace quenda::process::main::runtime {
namespace {

quenda::window::PixelFormat pixel_format(sample::VideoSampleFormat format) {
    switch (format) {
        case sample::VideoSampleFormat::BGRA: return quenda::window::PixelFormat::Bgra;
        case sample::VideoSampleFormat::RGBA: return quenda::window::PixelFormat::Rgba;
        case sample::VideoSampleFormat::NV12: return quenda::window::PixelFormat::Nv12;
    }
    // The window manager draws anything that is neither BGRA nor RGBA as NV12.
    return quenda::window::PixelFormat::Nv12;
}

// What a frame of a sample holds: the sample, and the data view that lends its planes.
struct SamplePixels {
    sample::VideoSampleRef sample;
    // Declared after the sample, so destroyed before it: the view borrows the sample.
    std::unique_ptr<sample::VideoSampleData> data;
};

}  // namespace

quenda::window::VideoFrame window_frame(sample::VideoSampleRef sample) {
    if (!sample) return nullptr;
    auto pixels = std::make_shared<SamplePixels>();
    quenda::window::VideoFrameView frame;
    frame.width = sample->width();
    frame.height = sample->height();
    pixels->data = sample->data();
    if (pixels->data) {
        const sample::VideoSamplePlanes planes = pixels->data->planes();
        frame.format = pixel_format(planes.format);
        frame.planes.reserve(planes.planes.size());
        for (const sample::VideoSamplePlane& plane : planes.planes) frame.planes.push_back({plane.data, plane.bytes_per_row});
    }
    pixels->sample = std::move(sample);
    // The owner points at the sample and holds its data view too.
    const sample::NativeVideoSample* shown = pixels->sample.get();
    frame.owner = std::shared_ptr<const void>(std::move(pixels), shown);
    return std::make_shared<const quenda::window::VideoFrameView>(std::move(frame));
}

const sample::NativeVideoSample& shown_sample(const quenda::window::VideoFrameView& frame) {
    return *static_cast<const sample::NativeVideoSample*>(frame.owner.get());
}

void FramebufferHandle::push_packet(std::vector<SamplePacket> packets) const {
    std::vector<quenda::window::FramePacket> frames;
    frames.reserve(packets.size());
    for (auto& [id, sample] : packets) frames.emplace_back(std::move(id), window_frame(std::move(sample)));
    // The loop gets its frames first; a loop refusing them is logged by the handle itself. Once the
    // loop has ended the program is ending and no window is left to show them: they are not
    // handed over, and the capture that still sends them until it is stopped is no fault.
    if (!window_manager_.loop_ended()) window_manager_.update_framebuffers(frames);

    std::vector<store::FramebufferMetadata> changed;
    {
        // Only ever tried: a frame batch never waits for another actor's update.
        std::unique_lock lock(table_->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            QLOG_ERROR(kFramebufferLogTarget, "Failed to update framebuffer metadata: {}",
                       "Failed to lock framebuffers to update metadata");
            return;
        }
        for (const auto& [id, frame] : frames) {
            if (!frame) continue;
            const auto width = static_cast<double>(frame->width);
            const auto height = static_cast<double>(frame->height);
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

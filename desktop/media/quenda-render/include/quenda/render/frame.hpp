#pragma once

// Frame storage: pixels (or audio samples) in ordinary memory or in a buffer of the
// shared-memory pool, and the two CPU video frames the pipeline hands out.

#include <quenda/base/error.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/base/spare_buffers.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/render/uninitialized.hpp>
#include <quenda/shared_pool/producer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

namespace quenda::render {

template <class T>
class FrameBuffer {
public:
    struct Heap {
        std::vector<T, UninitializedAllocator<T>> elements;
    };
    struct Arc {
        std::shared_ptr<const std::vector<T>> elements;
    };
    struct Pool {
        std::unique_ptr<shared_pool::SharedBuffer> buffer;
    };

    explicit FrameBuffer(Heap heap) : storage_(std::move(heap)) {}
    explicit FrameBuffer(Arc arc) : storage_(std::move(arc)) {}
    explicit FrameBuffer(Pool pool) : storage_(std::move(pool)) {}

    // `count` elements: a zero-filled heap vector without a pool, else a pool buffer of
    // exactly count × sizeof(T) bytes, its old contents left in place.
    static base::Result<FrameBuffer> allocate(std::size_t count, shared_pool::ProducerPool* pool) {
        if (pool == nullptr) return FrameBuffer(Heap{decltype(Heap::elements)(count, T{})});
        return from_pool(count, *pool);
    }

    // The same, with the heap vector's elements left unset too: for a caller that writes
    // every one of them.
    static base::Result<FrameBuffer> allocate_unset(std::size_t count, shared_pool::ProducerPool* pool) {
        if (pool == nullptr) return FrameBuffer(Heap{decltype(Heap::elements)(count)});
        return from_pool(count, *pool);
    }

    [[nodiscard]] std::span<const T> as_slice() const {
        if (const auto* h = std::get_if<Heap>(&storage_)) return h->elements;
        if (const auto* a = std::get_if<Arc>(&storage_)) return *a->elements;
        const auto bytes = std::get<Pool>(storage_).buffer->bytes();
        return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
    }

    [[nodiscard]] std::span<T> as_mut_slice() {
        if (auto* h = std::get_if<Heap>(&storage_)) return h->elements;
        if (std::holds_alternative<Arc>(storage_)) base::fatal("Cannot get mutable slice from Arc");
        const auto bytes = std::get<Pool>(storage_).buffer->bytes_mut();
        return {reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)};
    }

    // The pool buffer, for Pool buffers only.
    [[nodiscard]] const shared_pool::SharedBuffer* shared_buffer() const {
        const auto* p = std::get_if<Pool>(&storage_);
        return p ? p->buffer.get() : nullptr;
    }

    // The pool buffer's name, for Pool buffers only.
    [[nodiscard]] const shared_pool::SharedBufferRef* shared_ref() const {
        const auto* p = std::get_if<Pool>(&storage_);
        return p ? &p->buffer->shared_ref() : nullptr;
    }

private:
    static base::Result<FrameBuffer> from_pool(std::size_t count, shared_pool::ProducerPool& pool) {
        auto buffer = shared_pool::producer_pool_allocate(pool, std::uint64_t{count} * sizeof(T));
        if (!buffer) return std::unexpected(std::move(buffer.error()));
        return FrameBuffer(Pool{std::move(*buffer)});
    }

    std::variant<Heap, Arc, Pool> storage_;
};

// Byte buffers for frames of one renderer, handed out again once every holder of a frame has
// let it go: a renderer drawing frame after frame then asks the system for no fresh pages (and
// no page clearing) for each one. At most `kept` spare buffers wait here; buffers still held
// when the recycler goes are freed by their last holder.
class FrameRecycler {
public:
    explicit FrameRecycler(std::size_t kept);
    FrameRecycler(const FrameRecycler&) = delete;
    FrameRecycler& operator=(const FrameRecycler&) = delete;

    // A buffer of `size` bytes, contents unset: a spare one when there is one of that size.
    [[nodiscard]] std::vector<std::uint8_t> take(std::size_t size);
    // The written bytes as a frame's buffer, which comes back here with its last reference.
    [[nodiscard]] FrameBuffer<std::uint8_t> share(std::vector<std::uint8_t> bytes);
    [[nodiscard]] std::size_t spare_count() const;

private:
    std::shared_ptr<base::SpareBuffers> spares_;
};

// Frames leave the pipeline without a presentation time: the renderer gives them theirs.
inline constexpr time::Time kUntimedFrame{0, 1000000000};

// The fields both CPU frames share; each frame is immutable once made.
class CpuVideoFrame : public sample::NativeVideoSample {
public:
    [[nodiscard]] std::uint32_t width() const override { return width_; }
    [[nodiscard]] std::uint32_t height() const override { return height_; }
    [[nodiscard]] time::Time time() const override { return kUntimedFrame; }

protected:
    CpuVideoFrame(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_row,
                  sample::VideoSampleFormat format)
        : width_(width), height_(height), bytes_per_row_(bytes_per_row), format_(format) {}

    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t bytes_per_row_;
    sample::VideoSampleFormat format_;
};

// A frame read back from a drawn surface.
// BGRA or RGBA: one plane; NV12: the luma plane of height rows, then the interleaved chroma
// plane of half as many, both rows `bytes_per_row` apart.
class RenderedVideoFrame : public CpuVideoFrame {
public:
    RenderedVideoFrame(FrameBuffer<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height,
                       std::uint32_t bytes_per_row, sample::VideoSampleFormat format)
        : CpuVideoFrame(width, height, bytes_per_row, format), buffer_(std::move(buffer)) {}

    [[nodiscard]] std::unique_ptr<sample::VideoSampleData> data() const override;

private:
    FrameBuffer<std::uint8_t> buffer_;
};

// A picture the video sources already hold in memory (a black frame, a decoded image).
class ImageVideoFrame : public CpuVideoFrame {
public:
    ImageVideoFrame(std::shared_ptr<const std::vector<std::uint8_t>> pixels, std::uint32_t width,
                    std::uint32_t height, std::uint32_t bytes_per_row, sample::VideoSampleFormat format)
        : CpuVideoFrame(width, height, bytes_per_row, format), pixels_(std::move(pixels)) {}

    [[nodiscard]] std::unique_ptr<sample::VideoSampleData> data() const override;

private:
    std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
};

}  // namespace quenda::render

#pragma once

// The consumer side of the shared-memory pool: the main process opens the buffers its
// children name, holds each buffer's consumer lock while it reads, and keeps recently used
// sections mapped so that the next frame in the same buffer costs no system call.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include <quenda/base/error.hpp>
#include <quenda/named_lock/named_lock.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/shared_pool/packet.hpp>
#include <quenda/shared_pool/shared_memory.hpp>

namespace quenda::shared_pool {

class ConsumerPool;

// One open buffer, read only. While it lives the buffer's consumer lock is held, so its
// producer cannot lend the buffer again; destroying it gives the mapping back to the pool.
class SharedBufferView {
public:
    SharedBufferView(const SharedBufferView&) = delete;
    SharedBufferView& operator=(const SharedBufferView&) = delete;
    ~SharedBufferView();

    [[nodiscard]] const SharedBufferRef& shared_ref() const { return ref_; }
    // The reference's `size` bytes after the header.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return mapping_->bytes(); }

private:
    friend class ConsumerPool;
    SharedBufferView(SharedBufferRef ref, SharedMemoryMapping mapping, named_lock::NamedLockGuard guard,
                     std::shared_ptr<ConsumerPool> pool)
        : ref_(std::move(ref)), mapping_(std::move(mapping)), guard_(std::move(guard)), pool_(std::move(pool)) {}

    SharedBufferRef ref_;
    std::optional<SharedMemoryMapping> mapping_;
    std::optional<named_lock::NamedLockGuard> guard_;
    std::shared_ptr<ConsumerPool> pool_;
};

class ConsumerPool : public std::enable_shared_from_this<ConsumerPool> {
public:
    // The idle rule reads `clock`.
    static std::shared_ptr<ConsumerPool> create(rt::Clock clock = rt::Clock::real());

    // A view of the buffer; none (nullptr) when the buffer cannot be opened or holds another
    // version (its producer lent it again); an error when this process already has it open
    // or its consumer lock cannot be taken.
    base::Result<std::unique_ptr<SharedBufferView>> open(const SharedBufferRef& ref);

    // Unmaps and forgets the buffers idle for more than a second, and those whose section
    // its producer removed.
    base::Status collect_garbage();

    // Sections opened from the system so far (kept mappings are not counted again).
    [[nodiscard]] std::uint64_t sections_opened() const;
    // The buffers the pool knows now: open, or kept mapped.
    [[nodiscard]] std::size_t entry_count() const;
    // Whether the pool keeps a mapping of that buffer now.
    [[nodiscard]] bool keeps_mapping(const SharedBufferRef& ref) const;

private:
    using Key = std::tuple<std::string, std::uint64_t, std::uint64_t>;
    struct ConsumerEntry {
        std::optional<SharedMemoryMapping> mapping;
        std::optional<rt::Instant> released_at;
        bool in_use = false;
    };
    friend class SharedBufferView;

    explicit ConsumerPool(rt::Clock clock) : clock_(std::move(clock)) {}
    void release(const SharedBufferRef& ref, SharedMemoryMapping mapping);

    mutable std::mutex mutex_;
    rt::Clock clock_;
    std::map<Key, ConsumerEntry> entries_;
    std::uint64_t sections_opened_ = 0;
};

}  // namespace quenda::shared_pool

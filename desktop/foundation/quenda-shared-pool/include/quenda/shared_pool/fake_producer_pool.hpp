/*
 * Hands out pool buffers backed by plain vectors, so no shared section is needed. allocate counts
 * each success and gives the buffer a shared pointer to the pool, which the buffer's destructor
 * uses to lower the live count. One mutex guards the counters, the indices and the failure
 * message.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <quenda/shared_pool/producer.hpp>

namespace quenda::shared_pool {

// A pool in ordinary memory for tests: every allocation makes a new buffer with the next
// index of its size; it counts allocations and live buffers and can be told to fail.
class FakeProducerPool : public ProducerPool, public std::enable_shared_from_this<FakeProducerPool> {
public:
    explicit FakeProducerPool(std::string scope = "fake") : scope_(std::move(scope)) {}

    base::Result<std::unique_ptr<SharedBuffer>> allocate(std::uint64_t size) override {
        std::lock_guard lock(mutex_);
        // Once fail_with has set a message, every later call fails with it, before the size check
        // and without touching the counters.
        if (failure_) return base::fail(*failure_);
        if (size == 0) return base::fail("Size must be greater than 0");
        ++allocations_;
        ++live_;
        // Indices start at 0 for each size and are not reused: sizes 64, 64, 128 give 0, 1, 0.
        const std::uint64_t index = next_index_[size]++;
        // shared_from_this needs the pool to be owned by a shared_ptr already.
        return std::unique_ptr<SharedBuffer>(
            new Buffer(shared_from_this(), SharedBufferRef{scope_, size, index, 0}));
    }

    void fail_with(std::string message) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(message);
    }
    int allocations() const {
        std::lock_guard lock(mutex_);
        return allocations_;
    }
    int live_buffers() const {
        std::lock_guard lock(mutex_);
        return live_;
    }

private:
    class Buffer : public SharedBuffer {
    public:
        Buffer(std::shared_ptr<FakeProducerPool> pool, SharedBufferRef ref)
            : pool_(std::move(pool)), ref_(std::move(ref)), bytes_(static_cast<std::size_t>(ref_.size)) {}
        ~Buffer() override {
            // The lock is released at the end of this body, before pool_ is destroyed, so the last
            // buffer may take the pool and its mutex with it.
            std::lock_guard lock(pool_->mutex_);
            --pool_->live_;
        }
        const SharedBufferRef& shared_ref() const override { return ref_; }
        std::span<const std::uint8_t> bytes() const override { return bytes_; }
        std::span<std::uint8_t> bytes_mut() override { return bytes_; }

    private:
        std::shared_ptr<FakeProducerPool> pool_;
        SharedBufferRef ref_;
        std::vector<std::uint8_t> bytes_;
    };

    mutable std::mutex mutex_;
    std::string scope_;
    std::optional<std::string> failure_;
    std::map<std::uint64_t, std::uint64_t> next_index_;
    int allocations_ = 0;
    int live_ = 0;
};

}  // namespace quenda::shared_pool

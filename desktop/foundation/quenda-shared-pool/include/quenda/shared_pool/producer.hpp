#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <quenda/base/error.hpp>

namespace quenda::shared_pool {

// Names one buffer of a pool: its scope, its usable size, its slot within the pool's list
// for that size and the version the producer wrote into it when lending it.
struct SharedBufferRef {
    std::string scope;
    std::uint64_t size = 0;
    std::uint64_t index = 0;
    std::uint32_t version = 0;

    friend bool operator==(const SharedBufferRef&, const SharedBufferRef&) = default;
};

// A buffer lent by a pool to one holder; destroying it gives it back to its pool.
class SharedBuffer {
public:
    virtual ~SharedBuffer() = default;
    [[nodiscard]] virtual const SharedBufferRef& shared_ref() const = 0;
    // The buffer's bytes (after its header), `shared_ref().size` of them.
    [[nodiscard]] virtual std::span<const std::uint8_t> bytes() const = 0;
    [[nodiscard]] virtual std::span<std::uint8_t> bytes_mut() = 0;
};

// The producer side of the pool; shared by every producer of a process and safe to use
// from several threads at once.
class ProducerPool {
public:
    virtual ~ProducerPool() = default;
    // A writable buffer of exactly `size` bytes, or the pool's error ("Size must be greater
    // than 0" for size 0).
    virtual base::Result<std::unique_ptr<SharedBuffer>> allocate(std::uint64_t size) = 0;
};

inline base::Result<std::unique_ptr<SharedBuffer>> producer_pool_allocate(ProducerPool& pool, std::uint64_t size) {
    return pool.allocate(size);
}

}  // namespace quenda::shared_pool

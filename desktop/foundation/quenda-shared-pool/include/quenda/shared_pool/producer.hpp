#pragma once

// The producer side of the shared-memory pool: a child process copies a frame once into a
// pool buffer and sends only the buffer's reference; the buffer is lent again only when its
// reuse delay has passed, no consumer holds its consumer lock, and its version is raised.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/named_lock/named_lock.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/shared_pool/packet.hpp>
#include <quenda/shared_pool/shared_memory.hpp>

namespace quenda::shared_pool {

// A buffer lent by a pool to one holder; destroying it gives it back to its pool.
class SharedBuffer {
public:
    virtual ~SharedBuffer() = default;
    [[nodiscard]] virtual const SharedBufferRef& shared_ref() const = 0;
    // The buffer's bytes (after its header), `shared_ref().size` of them.
    [[nodiscard]] virtual std::span<const std::uint8_t> bytes() const = 0;
    [[nodiscard]] virtual std::span<std::uint8_t> bytes_mut() = 0;

    // The shared-memory object the bytes lie in, by an open descriptor of it that stays the
    // buffer's, and where in it they start: for a process that is to write into the buffer
    // itself. None for a buffer of no such object.
    struct Section {
        int fd = -1;
        std::uint64_t offset = 0;
    };
    [[nodiscard]] virtual std::optional<Section> section() const { return std::nullopt; }
};

// What the producers of a process allocate from; shared by every producer of a process and
// safe to use from several threads at once.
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

struct ProducerPoolConfig {
    // A slot is not lent again, nor its size freed, until this long after it was last lent or
    // given back; also what teardown waits for with `delay_drop`.
    std::uint64_t reuse_delay_ms = 1000;
    // First part of every buffer name; neither "_" nor ":". Producers of one scope share
    // their sections: give each producer its own (see `own_scope`).
    std::string scope = "default";
    bool delay_drop = false;
    // The reuse delay and the teardown wait read this clock.
    rt::Clock clock = rt::Clock::real();
};

// A scope of one producer's own within `family`: the family, ".", this process's id, "-" and
// a number no other call of this process gets. A pool of it starts by removing what killed
// producers of the whole family left.
std::string own_scope(std::string_view family);

// The pool over named shared-memory sections, kept by size. The sections of a size go, with
// their consumer lock files, once another size is asked for and every buffer of theirs has
// been back and unread for the reuse delay since its return; the rest go when the last
// reference to the pool (its owner's or a lent buffer's) goes.
class SharedMemoryProducerPool final : public ProducerPool,
                                       public std::enable_shared_from_this<SharedMemoryProducerPool> {
public:
    // Removes first what a killed producer of the same scope left behind.
    static std::shared_ptr<SharedMemoryProducerPool> create(ProducerPoolConfig config = {});
    ~SharedMemoryProducerPool() override;

    base::Result<std::unique_ptr<SharedBuffer>> allocate(std::uint64_t size) override;

    [[nodiscard]] const std::string& scope() const { return config_.scope; }
    // Successful allocations so far, and buffers lent out now.
    [[nodiscard]] std::uint64_t allocations() const;
    [[nodiscard]] std::size_t lent_buffers() const;
    // The slots made for a size.
    [[nodiscard]] std::size_t slot_count(std::uint64_t size) const;

private:
    class Buffer;
    struct ProducerSlot {
        std::optional<SharedMemoryMapping> mapping;  // absent while lent
        // When it was last lent or given back. A producer gives a buffer back as it sends it,
        // so its consumer has yet to open it then: counting the delay from the lending alone
        // would let a buffer held longer than the delay (a frame that waited to be shown) go
        // to the next frame, or its section be freed, before it is read.
        rt::Instant last_use;
        std::shared_ptr<named_lock::NamedLock> consumer_lock;
        std::uint32_t version = 0;
        bool in_use = false;
    };

    explicit SharedMemoryProducerPool(ProducerPoolConfig config) : config_(std::move(config)) {}
    base::Result<std::unique_ptr<SharedBuffer>> allocate_locked(std::uint64_t size);
    void free_idle_sizes(std::uint64_t asked, rt::Instant now);
    bool free_slots(std::vector<ProducerSlot>& list);
    base::Status free(const SharedBufferRef& ref, SharedMemoryMapping mapping);
    void delay_shared_memory_drop();

    mutable std::mutex mutex_;
    ProducerPoolConfig config_;
    std::map<std::uint64_t, std::vector<ProducerSlot>> slots_;
    std::uint64_t allocations_ = 0;
    // New slots start at this version: past every version a freed slot reached, so that a
    // reference to a freed buffer never matches the buffer made later under its name.
    std::uint32_t first_version_ = 0;
};

}  // namespace quenda::shared_pool

/*
 * Lends shared-memory buffers by size and takes them back, reusing a slot before it makes a new
 * section. An allocation first frees other sizes that have gone idle, then looks for a slot that
 * is back, rested and unread, and last appends a slot. The mapping moves from the slot into the
 * lent buffer and returns when that buffer is destroyed. One mutex guards the slots and counters;
 * the private helpers expect it to be held already, except during teardown, when no lent buffer
 * can refer to the pool.
 */
#include <quenda/shared_pool/producer.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <quenda/log/log.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::shared_pool {
namespace {

constexpr const char* kProducerPoolTarget = "quenda_shared_pool::producer::pool";
constexpr const char* kBufferTarget = "quenda_shared_pool::producer::buffer";

// Whole milliseconds, rounded down. A `since` at or after `now` gives 0, as a negative difference
// would turn into a huge unsigned number and make a slot look long rested.
std::uint64_t elapsed_ms(rt::Instant since, rt::Instant now) {
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace

// Holds the mapping while the buffer is lent, and a reference to the pool, so the pool outlives
// each buffer it lent.
class SharedMemoryProducerPool::Buffer final : public SharedBuffer {
public:
    Buffer(SharedBufferRef ref, SharedMemoryMapping mapping, std::shared_ptr<SharedMemoryProducerPool> pool)
        : ref_(std::move(ref)), mapping_(std::move(mapping)), pool_(std::move(pool)) {}

    ~Buffer() override {
        auto mapping = std::move(*mapping_);
        mapping_.reset();
        // The guard goes at the end of this body, before the member `pool_` does. If this was the
        // last reference, the pool is thus destroyed with its mutex already released.
        std::lock_guard lock(pool_->mutex_);
        if (auto freed = pool_->free(ref_, std::move(mapping)); !freed) {
            QLOG_ERROR(kBufferTarget, "Failed to free shared buffer: {}", freed.error().message());
        }
    }

    const SharedBufferRef& shared_ref() const override { return ref_; }
    std::span<const std::uint8_t> bytes() const override { return mapping_->bytes(); }
    std::span<std::uint8_t> bytes_mut() override { return mapping_->bytes_mut(); }
    std::optional<Section> section() const override { return Section{mapping_->fd(), kHeaderSize}; }

private:
    SharedBufferRef ref_;
    std::optional<SharedMemoryMapping> mapping_;
    std::shared_ptr<SharedMemoryProducerPool> pool_;
};

std::string own_scope(std::string_view family) {
    // Atomic, so that threads asking at once get different numbers. In process 4711 the first call
    // for "cam" gives "cam.4711-0" and the second "cam.4711-1".
    static std::atomic<std::uint64_t> next{0};
    return std::string(family) + kOwnScopeSeparator + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

std::shared_ptr<SharedMemoryProducerPool> SharedMemoryProducerPool::create(ProducerPoolConfig config) {
    // A bad scope names no section; its allocations fail with the scope's error.
    if (check_scope(config.scope)) {
        // The sweep takes the whole family, since a restarted producer has another process id and
        // would not find its predecessor's sections under its own scope.
        const auto family = scope_family(config.scope);
        if (const auto removed = remove_abandoned_sections(family); removed > 0) {
            QLOG_DEBUG(kProducerPoolTarget, "removed {} abandoned shared memory sections of scope {}", removed, family);
        }
    }
    return std::shared_ptr<SharedMemoryProducerPool>(new SharedMemoryProducerPool(std::move(config)));
}

SharedMemoryProducerPool::~SharedMemoryProducerPool() {
    // The wait comes before any unlinking, so that consumers sent a reference shortly before can
    // still open the section by name.
    delay_shared_memory_drop();
    for (auto& [size, list] : slots_) {
        for (auto& slot : list) {
            // A section another producer still holds keeps its lock file for it.
            if (slot.mapping && slot.mapping->unlink_unless_shared()) {
                named_lock::NamedLock::remove_file(slot.consumer_lock->name());
            }
        }
    }
}

// Counts successes only; the lock is held across the whole search, so two threads cannot pick the
// same slot.
base::Result<std::unique_ptr<SharedBuffer>> SharedMemoryProducerPool::allocate(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    auto buffer = allocate_locked(size);
    if (buffer) ++allocations_;
    return buffer;
}

base::Result<std::unique_ptr<SharedBuffer>> SharedMemoryProducerPool::allocate_locked(std::uint64_t size) {
    const auto now = config_.clock.now();
    free_idle_sizes(size, now);
    auto& list = slots_[size];
    for (std::size_t i = 0; i < list.size(); ++i) {
        ProducerSlot& slot = list[i];
        // With a delay of 1000 ms, a slot given back 999 ms ago is passed over and one given back
        // 1000 ms ago may be lent.
        if (slot.in_use || elapsed_ms(slot.last_use, now) < config_.reuse_delay_ms) continue;
        const std::uint32_t version = slot.version + 1;  // wraps
        {
            // The attempt does not wait: a slot whose consumer is still reading is skipped, and
            // the search goes on to the next slot or ends in a new one. Any other lock error ends
            // the allocation.
            auto probe = named_lock::NamedLock::try_lock(slot.consumer_lock);
            if (!probe) {
                if (probe.error().kind() == named_lock::NamedLockError::Kind::WouldBlock) continue;  // being read
                return base::fail("Failed to check consumer lock status: " + probe.error().message());
            }
            if (!slot.mapping) return base::fail("Shared memory not found for buffer index " + std::to_string(i));
            // The new version is written while the probe holds the consumer lock: a reader that
            // gets the lock afterwards sees it and lets the buffer go (see ConsumerPool::open).
            slot.mapping->write_header(version);
        }  // the probe's guard lets go here
        // From here the slot has no mapping until `free` brings it back.
        SharedMemoryMapping mapping = std::move(*slot.mapping);
        slot.mapping.reset();
        auto ref = SharedBufferRef::create(config_.scope, size, i, version);
        if (!ref) return base::fail(std::move(ref.error()));
        slot.in_use = true;
        slot.last_use = now;
        slot.version = version;
        return std::unique_ptr<SharedBuffer>(new Buffer(std::move(*ref), std::move(mapping), shared_from_this()));
    }

    // A size whose first slot cannot be made leaves no entry behind.
    const auto drop_empty_list = [&] {
        if (list.empty()) slots_.erase(size);
    };
    // The index in the buffer's name is the slot's position in the list, which `free` relies on to
    // find it again. Slots are therefore only appended, and a size is removed as a whole.
    const std::size_t index = list.size();
    auto ref = SharedBufferRef::create(config_.scope, size, index, first_version_);
    if (!ref) {
        drop_empty_list();
        return base::fail(std::move(ref.error()));
    }
    auto mapping = create_or_open_shared_memory(buffer_name(*ref), size);
    if (!mapping) {
        drop_empty_list();
        return base::fail(std::move(mapping.error()));
    }
    // The header is written before the reference leaves this function, so a consumer can match its
    // version at once.
    mapping->write_header(first_version_);
    auto consumer_lock = create_consumer_lock(*ref, false);
    if (!consumer_lock) {
        // Nobody else knows the section yet; unless another producer shares it, it goes.
        mapping->unlink_unless_shared();
        drop_empty_list();
        return base::fail(std::move(consumer_lock.error()));
    }
    // The slot joins the list only after section and lock both exist, so a failure above leaves no
    // half-made slot.
    list.push_back(ProducerSlot{std::nullopt, now, std::move(*consumer_lock), first_version_, true});
    return std::unique_ptr<SharedBuffer>(new Buffer(std::move(*ref), std::move(*mapping), shared_from_this()));
}

// Drops each size other than `asked` whose slots are all back and rested. One lent or recent slot
// keeps its whole size.
void SharedMemoryProducerPool::free_idle_sizes(std::uint64_t asked, rt::Instant now) {
    for (auto it = slots_.begin(); it != slots_.end();) {
        const bool idle = it->first != asked && std::ranges::all_of(it->second, [&](const ProducerSlot& slot) {
            return !slot.in_use && elapsed_ms(slot.last_use, now) >= config_.reuse_delay_ms;
        });
        if (idle && free_slots(it->second)) {
            QLOG_TRACE(kProducerPoolTarget, "freed the {} shared memory sections of size {}", it->second.size(), it->first);
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns false with the slots unchanged if any consumer lock cannot be taken. On success the
// mappings are gone but the list keeps its length, and the caller erases it.
bool SharedMemoryProducerPool::free_slots(std::vector<ProducerSlot>& list) {
    // Every consumer lock is held while the sections go, so none goes while it is read: a
    // reader keeps the size for a later look.
    std::vector<named_lock::NamedLockGuard> probes;
    probes.reserve(list.size());
    for (const ProducerSlot& slot : list) {
        auto probe = named_lock::NamedLock::try_lock(slot.consumer_lock);
        if (!probe) return false;
        probes.push_back(std::move(*probe));
    }
    for (ProducerSlot& slot : list) {
        // The next version of this slot, were it kept; a slot made later starts past it.
        const std::uint32_t next = slot.version + 1;
        // The signed difference keeps the order across the wrap: with `first_version_` at
        // 4294967295 and `next` at 0 the difference is 1, so 0 counts as later.
        if (static_cast<std::int32_t>(next - first_version_) > 0) first_version_ = next;
        if (slot.mapping && slot.mapping->unlink_unless_shared()) {
            named_lock::NamedLock::remove_file(slot.consumer_lock->name());
        }
        // Dropped even when another producer keeps the section, because a refused unlink leaves
        // this mapping without its hold.
        slot.mapping.reset();
    }
    return true;
}

// Called by the buffer's destructor with the mutex held. The rest period starts anew here, however
// long the buffer was lent.
base::Status SharedMemoryProducerPool::free(const SharedBufferRef& ref, SharedMemoryMapping mapping) {
    const auto found = slots_.find(ref.size);
    if (found == slots_.end()) return base::fail("No entry for buffer size " + std::to_string(ref.size));
    auto& list = found->second;
    if (ref.index >= list.size()) {
        return base::fail("Buffer index out of bounds: " + std::to_string(ref.index) + " >= " +
                          std::to_string(list.size()));
    }
    ProducerSlot& slot = list[static_cast<std::size_t>(ref.index)];
    slot.in_use = false;
    slot.last_use = config_.clock.now();
    slot.mapping = std::move(mapping);
    QLOG_TRACE(kProducerPoolTarget, "freed up memory for buffer {}", buffer_name(ref));
    return {};
}

// Sleeps for the longest remaining rest of any slot: with a delay of 1000 ms and slots last used
// 300 and 900 ms ago, 700 and 100 ms remain, so it waits 700.
void SharedMemoryProducerPool::delay_shared_memory_drop() {
    if (!config_.delay_drop) return;
    const auto now = config_.clock.now();
    std::uint64_t longest = 0;
    for (const auto& [size, list] : slots_) {
        for (const auto& slot : list) {
            const auto elapsed = elapsed_ms(slot.last_use, now);
            if (elapsed < config_.reuse_delay_ms) longest = std::max(longest, config_.reuse_delay_ms - elapsed);
        }
    }
    if (longest == 0) return;
    QLOG_INFO(kProducerPoolTarget, "Delaying shared memory drop for {} ms", longest);
    rt::blocking_sleep(std::chrono::milliseconds(longest), config_.clock);
}

std::uint64_t SharedMemoryProducerPool::allocations() const {
    std::lock_guard lock(mutex_);
    return allocations_;
}

std::size_t SharedMemoryProducerPool::lent_buffers() const {
    std::lock_guard lock(mutex_);
    std::size_t lent = 0;
    for (const auto& [size, list] : slots_) {
        lent += static_cast<std::size_t>(std::ranges::count_if(list, [](const ProducerSlot& s) { return s.in_use; }));
    }
    return lent;
}

std::size_t SharedMemoryProducerPool::slot_count(std::uint64_t size) const {
    std::lock_guard lock(mutex_);
    const auto found = slots_.find(size);
    return found == slots_.end() ? 0 : found->second.size();
}

}  // namespace quenda::shared_pool

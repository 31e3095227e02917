#include <quenda/shared_pool/consumer.hpp>

#include <chrono>
#include <limits>

#include <quenda/log/log.hpp>

namespace quenda::shared_pool {
namespace {

constexpr const char* kPoolTarget = "quenda_shared_pool::consumer::pool";
constexpr std::int64_t kIdleMs = 1000;

}  // namespace

SharedBufferView::~SharedBufferView() {
    if (mapping_) {
        auto mapping = std::move(*mapping_);
        mapping_.reset();
        pool_->release(ref_, std::move(mapping));
    }
    // Only once the mapping is back may the producer find the lock free.
    guard_.reset();
    pool_.reset();
}

std::shared_ptr<ConsumerPool> ConsumerPool::create(rt::Clock clock) {
    return std::shared_ptr<ConsumerPool>(new ConsumerPool(std::move(clock)));
}

base::Result<std::unique_ptr<SharedBufferView>> ConsumerPool::open(const SharedBufferRef& ref) {
    std::lock_guard lock(mutex_);
    Key key{ref.scope, ref.size, ref.index};
    const auto found = entries_.find(key);
    if (found != entries_.end() && found->second.in_use) {
        return base::fail("Buffer " + buffer_name(ref) + " is already in use");
    }

    std::optional<SharedMemoryMapping> mapping;
    if (found != entries_.end() && found->second.mapping) {
        mapping = std::move(found->second.mapping);
        found->second.mapping.reset();
        // Its producers are gone and the name may be another object's by now.
        if (!mapping->is_linked()) mapping.reset();
    }
    if (!mapping) {
        std::optional<base::Error> failure;
        if (ref.size == 0) {
            failure = base::Error("Size must be greater than 0");
        } else if (ref.size > std::numeric_limits<std::size_t>::max() - kHeaderSize) {
            failure = SharedMemoryError::open_failed(EINVAL).to_error();
        } else {
            auto opened = open_shared_memory(section_name(buffer_name(ref)),
                                             static_cast<std::size_t>(ref.size) + kHeaderSize, SectionAccess::ReadOnly);
            if (opened) {
                ++sections_opened_;
                opened->set_size(ref.size);
                mapping = std::move(*opened);
            } else {
                failure = opened.error().to_error();
            }
        }
        if (failure) {
            QLOG_WARN(kPoolTarget, "Failed to open shared memory: {}", failure->message());
            return nullptr;
        }
    }

    // The producer lent the buffer again for a newer frame.
    if (mapping->header() != ref.version) return nullptr;

    auto consumer_lock = create_consumer_lock(ref, true);
    if (!consumer_lock) return base::fail(std::move(consumer_lock.error()));
    auto guard = named_lock::NamedLock::try_lock(*consumer_lock);
    if (!guard) {
        if (guard.error().kind() == named_lock::NamedLockError::Kind::WouldBlock)
            return base::fail("Consumer lock is already held by another process");
        return base::fail("Failed to acquire consumer lock: " + guard.error().message());
    }
    // The producer may have lent the buffer again between the first look and the lock: it
    // writes the new version before it lets its own hold of the lock go.
    if (mapping->header() != ref.version) return nullptr;

    if (found != entries_.end()) {
        found->second.in_use = true;
    } else {
        entries_.emplace(std::move(key), ConsumerEntry{std::nullopt, std::nullopt, true});
    }
    return std::unique_ptr<SharedBufferView>(
        new SharedBufferView(ref, std::move(*mapping), std::move(*guard), shared_from_this()));
}

void ConsumerPool::release(const SharedBufferRef& ref, SharedMemoryMapping mapping) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[Key{ref.scope, ref.size, ref.index}];
    entry.in_use = false;
    entry.mapping = std::move(mapping);
    entry.released_at = clock_.now();
}

base::Status ConsumerPool::collect_garbage() {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        const ConsumerEntry& entry = it->second;
        if (entry.in_use) {
            ++it;
            continue;
        }
        const bool idle =
            !entry.released_at ||
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *entry.released_at).count() > kIdleMs;
        // An entry without a mapping tells nothing, and producers remove the sections of sizes
        // they no longer use: only recent mappings of sections that still exist are kept.
        if (idle || !entry.mapping || !entry.mapping->is_linked()) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return {};
}

std::uint64_t ConsumerPool::sections_opened() const {
    std::lock_guard lock(mutex_);
    return sections_opened_;
}

std::size_t ConsumerPool::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool ConsumerPool::keeps_mapping(const SharedBufferRef& ref) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(Key{ref.scope, ref.size, ref.index});
    return found != entries_.end() && found->second.mapping.has_value();
}

}  // namespace quenda::shared_pool

#pragma once

// An intrusive FIFO of waiting futures. Nodes live inside the futures themselves and are
// linked and unlinked only under the lock of the source that owns the list.

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include <quenda/rt/future.hpp>

namespace quenda::rt::detail {

struct WaitNode {
    WaitNode* prev = nullptr;
    WaitNode* next = nullptr;
    // Set under the owner's lock; read without it by a future's destructor, which skips the
    // lock when the node is already out (nobody touches a node after unlinking it).
    std::atomic<bool> linked{false};
    Waker waker;

    [[nodiscard]] bool is_linked() const { return linked.load(std::memory_order_acquire); }
};

// Wakers taken out of a wait list under its owner's lock, woken once the lock is released: a
// wake may take locks of the runtime (and a thread wake-up), which the woken task's next poll
// would otherwise wait behind. The first few live inline, so taking them does not allocate.
class WakeBatch {
public:
    WakeBatch() = default;
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;
    ~WakeBatch() { wake(); }

    void push(Waker waker) {
        if (size_ < inline_.size()) {
            inline_[size_++] = std::move(waker);
        } else {
            more_.push_back(std::move(waker));
        }
    }
    // Wakes every waker taken, in the order taken, and forgets them.
    void wake() {
        for (std::size_t i = 0; i < size_; ++i) std::exchange(inline_[i], Waker()).wake();
        size_ = 0;
        for (Waker& waker : more_) waker.wake();
        more_.clear();
    }

private:
    std::array<Waker, 8> inline_;
    std::size_t size_ = 0;
    std::vector<Waker> more_;
};

class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    [[nodiscard]] bool empty() const { return head_ == nullptr; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] WaitNode* front() const { return head_; }

    void push_back(WaitNode& node) {
        node.prev = tail_;
        node.next = nullptr;
        if (tail_) {
            tail_->next = &node;
        } else {
            head_ = &node;
        }
        tail_ = &node;
        node.linked.store(true, std::memory_order_relaxed);
        ++size_;
    }

    void remove(WaitNode& node) {
        if (!node.linked.load(std::memory_order_relaxed)) return;
        if (node.prev) {
            node.prev->next = node.next;
        } else {
            head_ = node.next;
        }
        if (node.next) {
            node.next->prev = node.prev;
        } else {
            tail_ = node.prev;
        }
        node.prev = node.next = nullptr;
        --size_;
        node.linked.store(false, std::memory_order_release);  // last touch of the node
    }

    WaitNode* pop_front() {
        WaitNode* node = head_;
        if (node) remove(*node);
        return node;
    }

    // Unlinks every node and moves its waker into `batch`, to be woken after the lock.
    void take_all(WakeBatch& batch) {
        while (WaitNode* node = head_) {
            batch.push(std::move(node->waker));
            remove(*node);
        }
    }

    // Unlinks every node and wakes it. Called under the owner's lock: waking only schedules
    // a task or unparks a thread, and neither takes the lock of any source. The waker is
    // taken out of the node first: once unlinked, the node may be destroyed by its owner.
    void wake_all() {
        while (WaitNode* node = head_) {
            Waker waker = std::move(node->waker);
            remove(*node);
            waker.wake();
        }
    }

private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quenda::rt::detail

/*
 * Supplies a reference-counted wake target, so a test can poll a future directly and then ask how
 * often it was woken.
 */
#pragma once

// Polling futures by hand: a waker that counts its wakes.

#include <quenda/rt/future.hpp>

#include <atomic>
#include <cstddef>

namespace quenda::rt::testing {

class WakeCounter {
public:
    WakeCounter() : target_(new Target()) {}
    ~WakeCounter() { target_->release(); }
    WakeCounter(const WakeCounter&) = delete;
    WakeCounter& operator=(const WakeCounter&) = delete;

    [[nodiscard]] Waker waker() const {
        // Takes a reference for the Waker to adopt, separate from the one the destructor releases.
        target_->retain();
        return Waker::adopt(target_);
    }
    [[nodiscard]] std::size_t count() const { return target_->count.load(); }

private:
    struct Target final : detail::WakeTarget {
        std::atomic<std::size_t> count{0};
        void wake() noexcept override { ++count; }
    };
    Target* target_;
};

}  // namespace quenda::rt::testing

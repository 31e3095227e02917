#pragma once

// Byte buffers that their last user is done with, kept for the next ones of the same size: a
// producer of large frames, one after the other, then asks the system for no fresh pages (and
// no page clearing and faulting in) for each one. Shared between threads: any thread may take
// or give back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quenda::base {

class SpareBuffers {
public:
    // At most `kept` spare buffers wait here; more given back are freed.
    explicit SpareBuffers(std::size_t kept) : kept_(kept) {}
    SpareBuffers(const SpareBuffers&) = delete;
    SpareBuffers& operator=(const SpareBuffers&) = delete;

    // A buffer of `size` bytes: a spare one of that size, holding what it held when given back,
    // or a new one of zeros.
    [[nodiscard]] std::vector<std::uint8_t> take(std::size_t size) {
        {
            const std::lock_guard lock(mutex_);
            const auto same = std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.size() == size; });
            if (same != buffers_.end()) {
                std::vector<std::uint8_t> spare = std::move(*same);
                buffers_.erase(same);
                return spare;
            }
        }
        return std::vector<std::uint8_t>(size);
    }

    void give_back(std::vector<std::uint8_t> buffer) {
        const std::lock_guard lock(mutex_);
        if (buffers_.size() < kept_) buffers_.push_back(std::move(buffer));
    }

    [[nodiscard]] std::size_t count() const {
        const std::lock_guard lock(mutex_);
        return buffers_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::size_t kept_;
};

}  // namespace quenda::base

#pragma once

#include <quenda/base/error.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quenda::audio_filter_noise_cancelling {

namespace detail {
// The whole file; a file-system error is returned as the error.
base::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);
}  // namespace detail

// One noise model, loaded from its file once however many filters use it. Copies of a slot
// share the loaded model; each filter takes its own deep copy out of it and then processes
// without any lock. The slot is the only filter state shared between threads.
template <class Model>
class SharedModelSlot {
public:
    using Loader = std::function<base::Result<Model>(std::span<const std::uint8_t>)>;

    explicit SharedModelSlot(std::filesystem::path path)
        : path_(std::move(path)), shared_(std::make_shared<Shared>()) {}

    const std::filesystem::path& path() const { return path_; }

    // Loads the model on first use (the lock is held across the file read and the loader, so
    // that concurrent users wait and then copy the one loaded model), or copies the loaded one.
    base::Result<Model> load_or_copy(const Loader& loader) const {
        std::unique_lock lock(shared_->mutex);
        if (shared_->poisoned) return base::fail("Poisoned lock");
        PoisonOnUnwind guard(*shared_);
        if (shared_->model) return Model(*shared_->model);
        auto bytes = detail::read_whole_file(path_);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto model = loader(*bytes);
        if (!model) return model;
        shared_->model.emplace(*model);
        return model;
    }

    bool loaded() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->model.has_value();
    }

private:
    struct Shared {
        std::mutex mutex;
        bool poisoned = false;
        std::optional<Model> model;
    };

    // A holder that stops by an exception leaves the slot broken for everyone after it.
    class PoisonOnUnwind {
    public:
        explicit PoisonOnUnwind(Shared& shared) : shared_(shared), exceptions_(std::uncaught_exceptions()) {}
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > exceptions_) shared_.poisoned = true;
        }
        PoisonOnUnwind(const PoisonOnUnwind&) = delete;
        PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

    private:
        Shared& shared_;
        int exceptions_;
    };

    std::filesystem::path path_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quenda::audio_filter_noise_cancelling

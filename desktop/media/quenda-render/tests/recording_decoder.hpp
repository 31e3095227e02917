/*
 * Wraps a real decoder so that a test can follow what another thread does with it. The opener made
 * by `counting` opens the decoder and hands it to a CountingDecoder, which reports to a Reads
 * object and passes the calls on. The test holds the same Reads through a shared pointer and
 * blocks on it until a read count or the diagnostics are reached. One mutex guards all of its
 * state.
 */
#pragma once

// The real decoder, watched: a test sees how often the worker read and where it sought.

#include <quenda/render/decode_worker.hpp>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace quenda::render::testing {

// Counts the real decoder's reads, records its seeks and tells a waiting test when a count is reached.
class Reads {
public:
    // Wakes nobody: a test that wants a seek has to wait for a read or the diagnostics and then
    // look at the list.
    void sought(double to) {
        std::lock_guard lock(mutex_);
        seeks_.push_back(to);
    }
    // Returns a copy made under the lock, so the caller can go through it while the decoder's
    // thread adds more.
    std::vector<double> seeks() {
        std::lock_guard lock(mutex_);
        return seeks_;
    }
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Returns at once if the count is already there, and has no timeout: if the reads never come,
    // the test hangs.
    void wait_for(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }
    void diagnosed() {
        std::lock_guard lock(mutex_);
        diagnosed_ = true;
        changed_.notify_all();
    }
    void wait_diagnosed() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return diagnosed_; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    // Once set it stays set, so waiting after the fact returns immediately.
    bool diagnosed_ = false;
    std::vector<double> seeks_;
};

class CountingDecoder : public decode::Decoder {
public:
    CountingDecoder(std::unique_ptr<decode::Decoder> inner, std::shared_ptr<Reads> reads)
        : inner_(std::move(inner)), reads_(std::move(reads)) {}
    base::Status seek(double position) override {
        // Noted before the real seek runs, so a seek that fails is in the list too.
        reads_->sought(position);
        return inner_->seek(position);
    }
    base::Result<std::optional<decode::DecodedSample>> read_sample() override {
        // Counted before the real read, so wait_for(n) returns once the nth read has begun, not
        // when its sample is out.
        reads_->add();
        return inner_->read_sample();
    }
    [[nodiscard]] base::Result<double> duration() const override { return inner_->duration(); }
    void log_diagnostics() const override {
        inner_->log_diagnostics();
        // Reported after the inner call, so a test woken by this finds the inner decoder's logging
        // done.
        reads_->diagnosed();
    }

private:
    std::unique_ptr<decode::Decoder> inner_;
    std::shared_ptr<Reads> reads_;
};

// Decoders opened through one opener share the same Reads, so counts and seeks add up across
// reopenings. A failed open passes its error on and counts nothing.
inline DecoderOpener counting(std::shared_ptr<Reads> reads) {
    return [reads](decode::DecoderOptions options) -> base::Result<std::unique_ptr<decode::Decoder>> {
        auto inner = decode::open_decoder(std::move(options));
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::make_unique<CountingDecoder>(std::move(*inner), reads);
    };
}

inline decode::DecoderOptions options_for(const std::filesystem::path& file) {
    decode::DecoderOptions options;
    options.path = file;
    options.video.formats = {sample::VideoSampleFormat::BGRA, sample::VideoSampleFormat::RGBA};
    options.backend = decode::DecoderBackend::FFmpeg;
    options.streams = decode::DecodeStreams::VideoOnly;
    return options;
}

}  // namespace quenda::render::testing

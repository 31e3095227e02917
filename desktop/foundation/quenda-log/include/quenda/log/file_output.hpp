#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/log/output.hpp>
#include <quenda/log/session_lock.hpp>

namespace quenda::log {

// The process's own file in a log session. Holds the session's shared lock for its whole
// life, so the session is not removed while the process writes. Every record line is
// handed to the operating system before log() returns: nothing is buffered in the
// process, so a crash right afterwards loses no record.
class FileOutput final : public LogOutput {
public:
    // Takes the shared session lock, picks the first free "<pid>-<n>.log" (n from 0 to 99),
    // creates it and writes the header line. Fails with "Log directory does not exist",
    // "Failed to find a unique log file name" or the operating system's error.
    static base::Result<std::unique_ptr<FileOutput>> create(const std::filesystem::path& session_dir,
                                                            std::string name, LevelFilter level);
    ~FileOutput() override;

    bool enabled(Level level) const override { return passes(level, level_); }
    void log(const Record& record) override;
    void flush() override;

    const std::filesystem::path& file_path() const { return path_; }

private:
    FileOutput(LevelFilter level, std::string name, std::filesystem::path path, SessionLockGuard lock, int fd)
        : level_(level), name_(std::move(name)), path_(std::move(path)), lock_(std::move(lock)), fd_(fd) {}

    LevelFilter level_;
    std::string name_;
    std::filesystem::path path_;
    SessionLockGuard lock_;
    int fd_;
    std::mutex mutex_;
};

}  // namespace quenda::log

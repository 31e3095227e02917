#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::async_archive {

// A zip archive written from asynchronous tasks: every operation runs the synchronous
// writer on the runtime's blocking pool and suspends the task meanwhile. Call order as for
// ZipArchive: create, any number of adds (one at a time), finish.
class AsyncZipArchive {
public:
    static rt::Task<base::Result<AsyncZipArchive>> create(std::filesystem::path path);

    AsyncZipArchive(AsyncZipArchive&&) noexcept = default;
    AsyncZipArchive& operator=(AsyncZipArchive&&) noexcept = default;
    AsyncZipArchive(const AsyncZipArchive&) = delete;
    AsyncZipArchive& operator=(const AsyncZipArchive&) = delete;
    ~AsyncZipArchive() = default;

    rt::Task<base::Status> add_directory(std::filesystem::path dir, std::string folder);
    rt::Task<base::Status> add_file_as(std::filesystem::path file, std::string name);
    rt::Task<base::Status> add_file_in_folder(std::filesystem::path file, std::string folder);
    rt::Task<base::Status> add_bytes(std::string bytes, std::string name);
    // Consumes the archive: later operations fail with "Zip archive has been finished already".
    rt::Task<base::Status> finish() &&;

    struct State;

private:
    explicit AsyncZipArchive(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Shared with the blocking job, so an operation whose task is dropped mid-way still has
    // the writer to finish on.
    std::shared_ptr<State> state_;
};

}  // namespace quenda::async_archive

/*
 * Carries out each archive operation as a job on the blocking pool while the calling task waits.
 * Creation puts the synchronous archive into a shared State; every later operation hands a closure
 * to one helper, which locks that State, checks that the archive is still there and applies the
 * closure to it. Finishing takes the archive out, so whatever comes later fails with an error.
 */
#include <quenda/async_archive/async_zip_archive.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <quenda/async_archive/zip_archive.hpp>
#include <quenda/rt/runtime.hpp>

namespace quenda::async_archive {

struct AsyncZipArchive::State {
    // Operations are awaited one after another; the lock also keeps a job left running by
    // a dropped task apart from the next one.
    std::mutex mutex;
    // Empty once finish has taken the archive. The helper checks this under the lock, so the
    // closures may dereference it unchecked.
    std::optional<ZipArchive> archive;
};

namespace {

using Op = std::function<base::Status(std::optional<ZipArchive>&)>;

// Arguments come by value because the coroutine must own them while suspended.
rt::Task<base::Status> run_blocking(std::shared_ptr<AsyncZipArchive::State> state, Op op) {
    // finish() gave the state away: this archive is done.
    if (!state) co_return base::fail("Zip archive has been finished already");
    // Named first: the co_await rule (CONTRIBUTING.md).
    auto job = rt::spawn_blocking([state, op = std::move(op)]() -> base::Status {
        std::lock_guard hold(state->mutex);
        // An add whose task was made before finish still holds the state, and ends here if the
        // finishing job ran first.
        if (!state->archive) return base::fail("Zip archive has been finished already");
        return op(state->archive);
    });
    auto joined = co_await job;
    // The outer result tells whether the job itself came to an end, the inner one what the
    // operation returned.
    if (!joined) co_return base::fail(joined.error().to_error());
    co_return std::move(*joined);
}

}  // namespace

rt::Task<base::Result<AsyncZipArchive>> AsyncZipArchive::create(std::filesystem::path path) {
    auto job = rt::spawn_blocking([path = std::move(path)] { return ZipArchive::create(path); });
    auto joined = co_await job;
    if (!joined) co_return base::fail(joined.error().to_error());
    if (!*joined) co_return std::unexpected(joined->error());
    auto state = std::make_shared<State>();
    state->archive.emplace(std::move(**joined));
    co_return AsyncZipArchive(std::move(state));
}

// Not a coroutine itself: state_ is copied and the arguments are moved at the call, so the
// returned task does not refer to this object.
rt::Task<base::Status> AsyncZipArchive::add_directory(std::filesystem::path dir, std::string folder) {
    return run_blocking(state_, [dir = std::move(dir), folder = std::move(folder)](std::optional<ZipArchive>& a) {
        return a->add_directory(dir, folder);
    });
}

rt::Task<base::Status> AsyncZipArchive::add_file_as(std::filesystem::path file, std::string name) {
    return run_blocking(state_, [file = std::move(file), name = std::move(name)](std::optional<ZipArchive>& a) {
        return a->add_file_as(file, name);
    });
}

rt::Task<base::Status> AsyncZipArchive::add_file_in_folder(std::filesystem::path file, std::string folder) {
    return run_blocking(state_, [file = std::move(file), folder = std::move(folder)](std::optional<ZipArchive>& a) {
        return a->add_file_in_folder(file, folder);
    });
}

rt::Task<base::Status> AsyncZipArchive::add_bytes(std::string bytes, std::string name) {
    return run_blocking(state_, [bytes = std::move(bytes), name = std::move(name)](std::optional<ZipArchive>& a) {
        return a->add_bytes(std::string_view(bytes), name);
    });
}

rt::Task<base::Status> AsyncZipArchive::finish() && {
    // Moving state_ out leaves it null, so later calls on this object fail before any job is
    // started.
    return run_blocking(std::move(state_), [](std::optional<ZipArchive>& a) {
        auto archive = std::move(*a);
        // A moved-from optional still counts as filled; without the reset, a later job would pass
        // the check and use an emptied archive.
        a.reset();
        return std::move(archive).finish();
    });
}

}  // namespace quenda::async_archive

#include "process/main/runtime/actors/project/file_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code move_entry(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

// Closes its descriptor however the part ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Closes it now: whether the close reported an error.
    [[nodiscard]] bool close_failed() { return ::close(std::exchange(fd_, -1)) != 0; }

private:
    int fd_;
};

std::expected<std::uintmax_t, std::error_code> copy_part(const fs::path& from, const fs::path& to, std::uintmax_t offset) {
    const Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return std::unexpected(last_error());
    struct stat about {};
    if (::fstat(source.get(), &about) != 0) return std::unexpected(last_error());
    const int made_anew = offset == 0 ? O_CREAT | O_TRUNC : 0;
    Descriptor target(::open(to.c_str(), O_WRONLY | O_CLOEXEC | made_anew, about.st_mode & 07777));
    if (target.get() < 0) return std::unexpected(last_error());
    // A file replaced keeps its own permissions through O_TRUNC: the copy's are the source's.
    if (offset == 0 && ::fchmod(target.get(), about.st_mode & 07777) != 0) return std::unexpected(last_error());
    std::vector<char> buffer(static_cast<std::size_t>(kCopyPart));
    std::uintmax_t copied = 0;
    while (copied < kCopyPart) {
        const auto at = static_cast<off_t>(offset + copied);
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), kCopyPart - copied));
        const ssize_t got = ::pread(source.get(), buffer.data(), wanted, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(last_error());
        if (got == 0) break;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::pwrite(target.get(), buffer.data() + written, static_cast<std::size_t>(got - written),
                                         at + written);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return std::unexpected(last_error());
            written += put;
        }
        copied += static_cast<std::uintmax_t>(got);
    }
    // The close's own report of a write it could not make (a full share) fails the part.
    if (target.close_failed()) return std::unexpected(last_error());
    return copied;
}

std::error_code remove_entry(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return ec;
    const int removed = fs::is_directory(status) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (removed != 0) return last_error();
    return {};
}

}  // namespace

SharedFileSteps system_file_steps() {
    static const SharedFileSteps steps = std::make_shared<const FileSteps>(FileSteps{move_entry, copy_part, remove_entry});
    return steps;
}

std::expected<std::vector<fs::path>, std::error_code> removal_order(const fs::path& root) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root, ec);
    if (ec) return std::unexpected(ec);
    // Parents come before their children in the walk: the reverse order is children first.
    std::vector<fs::path> entries{root};
    if (fs::is_directory(status)) {
        fs::recursive_directory_iterator walk(root, fs::directory_options::none, ec);
        for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) entries.push_back(walk->path());
        if (ec) return std::unexpected(ec);
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

}  // namespace quenda::process::main::runtime::actors::project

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

std::expected<CopyPart, std::error_code> read_part(const fs::path& from, std::uintmax_t offset,
                                                   const std::function<bool()>& enough) {
    const Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return std::unexpected(last_error());
    struct stat about {};
    if (::fstat(source.get(), &about) != 0) return std::unexpected(last_error());
    CopyPart part{std::vector<char>(static_cast<std::size_t>(kCopyPart)), about.st_mode & 07777};
    std::size_t got = 0;
    while (got < part.bytes.size() && (got == 0 || !enough())) {
        const std::size_t asked = std::min<std::size_t>(part.bytes.size() - got, kCopyRead);
        const ssize_t read = ::pread(source.get(), part.bytes.data() + got, asked, static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return std::unexpected(last_error());
        if (read == 0) {
            part.last = true;
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    part.bytes.resize(got);
    return part;
}

std::error_code write_part(const fs::path& to, std::uintmax_t offset, const CopyPart& part) {
    // Each part opens the copy anew: until its last part it stays writable by its owner, so that
    // a source its owner may only read (0444) copies past its first part.
    const bool last = part.last;
    const mode_t meanwhile = part.mode | S_IWUSR;
    const int made_anew = offset == 0 ? O_CREAT | O_TRUNC : 0;
    Descriptor target(::open(to.c_str(), O_WRONLY | O_CLOEXEC | made_anew, meanwhile));
    if (target.get() < 0) return last_error();
    // A file replaced keeps its own permissions through O_TRUNC: the copy's are the source's.
    if ((offset == 0 || last) && ::fchmod(target.get(), last ? part.mode : meanwhile) != 0) return last_error();
    for (std::size_t written = 0; written < part.bytes.size();) {
        const ssize_t put = ::pwrite(target.get(), part.bytes.data() + written, part.bytes.size() - written,
                                     static_cast<off_t>(offset + written));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return last_error();
        written += static_cast<std::size_t>(put);
    }
    // The close's own report of a write it could not make (a full share) fails the part.
    if (target.close_failed()) return last_error();
    return {};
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
    static const SharedFileSteps steps = std::make_shared<const FileSteps>(FileSteps{move_entry, read_part, write_part, remove_entry});
    return steps;
}

}  // namespace quenda::process::main::runtime::actors::project

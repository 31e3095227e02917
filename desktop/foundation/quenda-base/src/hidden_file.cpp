#include <quenda/base/hidden_file.hpp>

#include <quenda/base/fd.hpp>
#include <quenda/base/files_at.hpp>
#include <quenda/base/place.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quenda::base {
namespace {

// The lock a live hidden file holds, tried without waiting: 0, or -1 with errno set
// (EWOULDBLOCK while another description holds it).
int lock_without_waiting(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

Result<HiddenFile> HiddenFile::create(const std::filesystem::path& path, mode_t mode, Lock lock) {
    const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
    const int folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return fail(last_os_error());
    UniqueFd folder_owner(folder);
    auto made = create_file_at(folder, path.filename().string(), mode);
    if (!made) return std::unexpected(std::move(made.error()));
    const int fd = *made;
    HiddenFile file(path, folder_owner.release(), fd);
    // Made a moment ago under a name of its own and never shared: only a failing system
    // refuses the lock. The file goes with `file`.
    if (lock == Lock::Held && lock_without_waiting(fd) != 0) return fail(last_os_error());
    return file;
}

HiddenFile::HiddenFile(HiddenFile&& other) noexcept
    : path_(std::move(other.path_)),
      folder_(std::exchange(other.folder_, -1)),
      file_(std::exchange(other.file_, -1)),
      named_(other.named_) {}

HiddenFile::~HiddenFile() {
    (void)remove();
    if (file_ >= 0) ::close(file_);
    if (folder_ >= 0) ::close(folder_);
}

bool HiddenFile::held() const { return file_ >= 0 && holds_open(folder_, path_.filename().string(), file_); }

Result<EntryName> HiddenFile::take_name(std::string_view replaced, const std::function<Result<EntryName>()>& naming) {
    if (!held()) return fail(std::string(replaced));
    auto name = naming();
    if (!name) return name;
    named_ = true;
    // Swapped between the look and the rename: what took the name is not this file.
    if (!holds_open(name->dir, name->name, file_)) return fail(std::string(replaced));
    return name;
}

Result<EntryName> HiddenFile::rename_over(const std::filesystem::path& target) const {
    const bool beside = target.parent_path() == path_.parent_path();
    EntryName to{beside ? folder_ : AT_FDCWD, beside ? target.filename().string() : target.string()};
    if (const int error = replace_entry(folder_, path_.filename().string(), to.dir, to.name); error != 0)
        return fail(os_error(error));
    return to;
}

Status HiddenFile::remove() {
    if (named_ || !held()) return {};
    if (::unlinkat(folder_, path_.filename().c_str(), 0) != 0) return fail(last_os_error());
    return {};
}

namespace {

// One entry of the open folder `dir`, as remove_unfinished_files takes it.
SweptFile remove_unfinished_at(int dir, const std::string& name) {
    const int fd = open_unfollowed(dir, name.c_str());
    if (fd < 0) return SweptFile::Left;
    const UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return SweptFile::Left;
    if (lock_without_waiting(fd) != 0) return errno == EWOULDBLOCK ? SweptFile::Held : SweptFile::Left;
    // A live file holds its lock, and while this lock is held the name cannot pass to a
    // new one (each is made afresh under a name of its own): only the file checked goes.
    if (!holds_open(dir, name, fd)) return SweptFile::Left;
    return ::unlinkat(dir, name.c_str(), 0) == 0 ? SweptFile::Removed : SweptFile::Left;
}

}  // namespace

SweptFiles remove_unfinished_files(const std::filesystem::path& folder,
                                   const std::function<bool(std::string_view name)>& is_theirs) {
    SweptFiles swept;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return swept;
    const UniqueFd dir_owner(dir);
    auto names = names_at(dir);
    if (!names) return swept;
    for (const std::string& name : *names) {
        if (!is_theirs(name)) continue;
        const SweptFile done = remove_unfinished_at(dir, name);
        if (done == SweptFile::Removed) swept.removed.push_back(folder / name);
        if (done == SweptFile::Held) swept.held.push_back(folder / name);
    }
    return swept;
}

SweptFile remove_unfinished_file(const std::filesystem::path& folder, const std::string& name) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return SweptFile::Left;
    const UniqueFd dir_owner(dir);
    return remove_unfinished_at(dir, name);
}

bool is_lower_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace quenda::base

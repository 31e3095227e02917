/*
 * Stands in front of the C library's file calls (stat, open, readdir, pread, close and others) so
 * that a test can make one folder stop answering, or answer late, while the rest of the disk works
 * as usual. Each call checks whether its path, or the path behind its descriptor, lies below a
 * chosen folder, then waits on a condition variable or runs the test's callback, and last goes on
 * to the real function. HungFolder adds and removes entries in one process-wide list of holds;
 * LateReads fills a single slot of its own. Atomic flags let calls through cheaply while neither
 * is in use.
 */
#include <quenda/app_testing/hung_folder.hpp>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenda::project_testing {
namespace {

using Call = HungFolder::Call;

// One HungFolder's hold.
struct Held {
    // Only compared, so that a release finds the entries its own object added.
    const HungFolder* owner = nullptr;
    // The folder as given, normalised without a look at the disk and with no trailing slash, which
    // the prefix test in below relies on.
    std::string folder;
    std::string resolved;  // the folder as a descriptor's link names it, links resolved
    HungFolder::Holds holds = HungFolder::Holds::Every;
    // Shared, so that a call can still run it after dropping the lock, even if the hold is erased
    // meanwhile. Null when the test gave no callback.
    std::shared_ptr<const std::function<void()>> taken;
};

// The mutex guards both lists. All holds share one condition variable, so a waiter woken by
// another hold's release checks its own call again.
struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<Held> held;
    std::vector<std::string> waiting;  // the path of each call waiting now
};

Hold& hold() {
    static Hold* const state = new Hold();  // never destroyed: calls may come during the exit
    return *state;
}

// Set by the first hold and left set after it: from then on a call takes the lock and may find the
// list empty. Before that, a call by path costs one atomic load.
std::atomic<bool>& armed() {
    static std::atomic<bool> flag = false;
    return flag;
}

// Set while a hold takes the data calls or the closes: every other read, write and close of the
// program pays nothing.
std::atomic<bool>& data_held() {
    static std::atomic<bool> flag = false;
    return flag;
}

// Whole path components only: for "/a/b", both "/a/b" and "/a/b/c" match, but "/a/bc" does not, as
// its character at index 4 is 'c'. Reading path[n] stays within the string because the first n
// characters have just compared equal. A relative path never matches, nor does a descriptor's link
// such as "socket:[123]".
bool below(const std::string& folder, const char* path) {
    if (path == nullptr || path[0] != '/') return false;
    const std::size_t n = folder.size();
    return std::strncmp(path, folder.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Every leaves out the data calls and the closes, so a file already open below the folder can
// still be read and closed. Those two kinds wait only under OnlyData and OnlyClose.
bool holds_call(HungFolder::Holds holds, Call call) {
    switch (holds) {
        case HungFolder::Holds::Every: return call != Call::Data && call != Call::Close;
        case HungFolder::Holds::OnlyOpen: return call == Call::Open;
        case HungFolder::Holds::OnlyUnlink: return call == Call::Unlink;
        case HungFolder::Holds::OnlyRename: return call == Call::Rename;
        case HungFolder::Holds::OnlyData: return call == Call::Data;
        case HungFolder::Holds::OnlyClose: return call == Call::Close;
    }
    return true;
}

// Calls on a descriptor are known by the path in its link, which has symbolic links resolved;
// calls by path are matched as the caller spelled them. With "/tmp/l" linking to "/mnt/x", an open
// of "/tmp/l/f" is matched by folder, and a pread of the same file, seen as "/mnt/x/f", by
// resolved.
bool takes(const Held& held, const char* path, Call call) {
    const bool by_descriptor = call == Call::Data || call == Call::Close;
    return below(by_descriptor ? held.resolved : held.folder, path) && holds_call(held.holds, call);
}

// Whether a hold takes the call. Under the hold's lock.
bool held_locked(const Hold& h, const char* path, Call call) {
    return std::any_of(h.held.begin(), h.held.end(), [&](const Held& held) { return takes(held, path, call); });
}

// Waits while the call is about a held folder and of a kind held there.
void wait_if_held(const char* path, Call call = Call::Metadata) {
    if (!armed().load(std::memory_order_acquire)) return;
    Hold& h = hold();
    std::unique_lock lock(h.mutex);
    if (!held_locked(h, path, call)) return;
    std::vector<std::shared_ptr<const std::function<void()>>> told;
    // Copies the pointers under the lock, since the list may change once it is dropped.
    for (const Held& held : h.held)
        if (held.taken && takes(held, path, call)) told.push_back(held.taken);
    if (!told.empty()) {
        // The callbacks run without the lock: the mutex is not recursive, so one that releases a
        // hold or asks for the waiting count would otherwise block on itself.
        lock.unlock();
        for (const auto& taken : told) (*taken)();
        lock.lock();
        // A callback may have released the hold, or another thread may have done so while the lock
        // was free. The call then goes on without ever being counted as waiting.
        if (!held_locked(h, path, call)) return;
    }
    // Listed only after the callbacks have returned, and under the same lock as the wait, so a
    // call that a test sees counted is one that a release will wake.
    h.waiting.emplace_back(path);
    // Goes on only when no hold takes the call: with two holds over the same folder, releasing one
    // is not enough.
    h.released.wait(lock, [&] { return !held_locked(h, path, call); });
    // Erases one entry with this path. Several calls may wait on the same path, and their entries
    // are interchangeable.
    h.waiting.erase(std::find(h.waiting.begin(), h.waiting.end(), path));
}

// Whether a hold takes the data calls or the closes. Under the hold's lock.
bool data_held_locked(const Hold& h) {
    // Must agree with holds_call: a new kind of hold that takes Data or Close has to be named here
    // too, or wait_if_data_held returns before looking at the list.
    return std::any_of(h.held.begin(), h.held.end(), [](const Held& held) {
        return held.holds == HungFolder::Holds::OnlyData || held.holds == HungFolder::Holds::OnlyClose;
    });
}

// Looks the name up in the libraries loaded after this definition. Calling the function by its
// plain name would come back to the one defined here and recurse without end.
template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The resolved path of the file open as `fd` into `target` (PATH_MAX), read with the next
// definition of readlink (this file's own would take the hold's lock): false when unknown.
bool descriptor_path(int fd, char* target) {
    static const auto real_readlink = next<ssize_t (*)(const char*, char*, size_t)>("readlink");
    char link[32];
    (void)::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminator, so one byte is kept back for it.
    const ssize_t length = real_readlink(link, target, PATH_MAX - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    return true;
}

// Waits while a data call (or a close) on `fd` is held and its file lies below the held folder.
// The file is told by its descriptor's link, into the stack: no allocation unless the call is held.
void wait_if_data_held(int fd, Call call = Call::Data) {
    if (!data_held().load(std::memory_order_acquire)) return;
    char target[PATH_MAX];
    if (!descriptor_path(fd, target)) return;
    wait_if_held(target, call);
}

// The late reads' folder (resolved) and what each read below it calls first.
struct Lateness {
    std::mutex mutex;
    std::string folder;
    std::string spelled;  // the folder as given, for the looks by path
    bool looks = false;
    // Given the number of bytes asked for, or 0 for a look by path.
    std::function<void(std::size_t bytes)> late;
};

Lateness& lateness() {
    static Lateness* const state = new Lateness();  // never destroyed: reads may come during the exit
    return *state;
}

std::atomic<bool>& reads_late() {
    static std::atomic<bool> flag = false;
    return flag;
}

void be_late(int fd, std::size_t bytes) {
    if (!reads_late().load(std::memory_order_acquire)) return;
    char target[PATH_MAX];
    if (!descriptor_path(fd, target)) return;
    std::function<void(std::size_t)> late;
    {
        Lateness& l = lateness();
        const std::lock_guard lock(l.mutex);
        // The empty check is needed: an empty folder has length 0, and below would then match
        // every absolute path.
        if (l.folder.empty() || !below(l.folder, target)) return;
        // Copied so that it runs without the lock and may itself read files or block. A copy
        // already taken can still run after the LateReads has ended, so what it captures must live
        // long enough.
        late = l.late;
    }
    late(bytes);
}

// A look by path at the late folder or below it, when the looks are late too.
void be_late_at(const char* path) {
    if (!reads_late().load(std::memory_order_acquire)) return;
    std::function<void(std::size_t)> late;
    {
        Lateness& l = lateness();
        const std::lock_guard lock(l.mutex);
        // A look may use either spelling, as given or with links resolved, so both are tried.
        if (!l.looks || l.folder.empty() || !(below(l.spelled, path) || below(l.folder, path))) return;
        late = l.late;
    }
    late(0);
}

}  // namespace

HungFolder::HungFolder(std::filesystem::path folder, Holds holds, std::function<void()> taken) {
    Hold& h = hold();
    const auto trimmed = [](std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    };
    // Resolved before the hold begins: the looks it takes would wait on a folder already held.
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    {
        const std::lock_guard lock(h.mutex);
        std::string held = trimmed(folder.lexically_normal().string());
        // If the folder could not be resolved, the spelling as given serves for descriptors too.
        std::string real = ec ? held : trimmed(resolved.string());
        h.held.push_back(Held{this, std::move(held), std::move(real), holds,
                              taken ? std::make_shared<const std::function<void()>>(std::move(taken)) : nullptr});
        data_held().store(data_held_locked(h), std::memory_order_release);
    }
    // Set after the entry is in the list, so a call that sees the flag also finds the hold.
    armed().store(true, std::memory_order_release);
}

HungFolder::~HungFolder() { release(); }

// Removes this object's entries only, and may be called more than once: the destructor's call then
// finds nothing to erase. The data flag is worked out again from what remains, as another hold may
// still need it.
void HungFolder::release() {
    Hold& h = hold();
    {
        const std::lock_guard lock(h.mutex);
        std::erase_if(h.held, [this](const Held& held) { return held.owner == this; });
        data_held().store(data_held_locked(h), std::memory_order_release);
    }
    // Woken calls leave the waiting list only once they get the lock, so the count may stay above
    // zero for a moment after this.
    h.released.notify_all();
}

std::size_t HungFolder::waiting() {
    Hold& h = hold();
    const std::lock_guard lock(h.mutex);
    return h.waiting.size();
}

// Compares the exact text of the path: as the caller passed it for calls by path, with links
// resolved for calls on a descriptor.
std::size_t HungFolder::waiting(const std::filesystem::path& path) {
    Hold& h = hold();
    const std::lock_guard lock(h.mutex);
    return static_cast<std::size_t>(std::count(h.waiting.begin(), h.waiting.end(), path.string()));
}

// There is one slot for the whole process, so only one LateReads may be alive at a time: a second
// would overwrite the first, and the end of either stops the delays.
LateReads::LateReads(const std::filesystem::path& folder, std::function<void(std::size_t bytes)> late, Looks looks) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    const auto trimmed = [](std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    };
    Lateness& l = lateness();
    {
        const std::lock_guard lock(l.mutex);
        l.folder = trimmed((ec ? folder.lexically_normal() : resolved).string());
        l.spelled = trimmed(folder.lexically_normal().string());
        l.looks = looks == Looks::Late;
        l.late = std::move(late);
    }
    reads_late().store(true, std::memory_order_release);
}

LateReads::~LateReads() {
    // The flag goes down first, so new reads skip the lock. A read already past the flag finds the
    // folder empty and is not delayed.
    reads_late().store(false, std::memory_order_release);
    Lateness& l = lateness();
    const std::lock_guard lock(l.mutex);
    l.folder.clear();
    l.spelled.clear();
    l.looks = false;
    l.late = nullptr;
}

}  // namespace quenda::project_testing

using quenda::project_testing::be_late;
using quenda::project_testing::be_late_at;
using quenda::project_testing::wait_if_data_held;
using quenda::project_testing::wait_if_held;
using quenda::project_testing::next;

extern "C" {

int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
    static const auto real = next<int (*)(const char*, struct stat*)>("stat");
    be_late_at(path);
    wait_if_held(path);
    return real(path, buf);
}
int lstat(const char* __restrict path, struct stat* __restrict buf) noexcept {
    static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
    be_late_at(path);
    wait_if_held(path);
    return real(path, buf);
}
int stat64(const char* __restrict path, struct stat64* __restrict buf) noexcept {
    static const auto real = next<int (*)(const char*, struct stat64*)>("stat64");
    be_late_at(path);
    wait_if_held(path);
    return real(path, buf);
}
int lstat64(const char* __restrict path, struct stat64* __restrict buf) noexcept {
    static const auto real = next<int (*)(const char*, struct stat64*)>("lstat64");
    be_late_at(path);
    wait_if_held(path);
    return real(path, buf);
}
// The path is not joined to dirfd: in this and the other calls that take one, only an absolute
// path can match a folder, and a relative one goes straight through.
int fstatat(int dirfd, const char* __restrict path, struct stat* __restrict buf, int flags) noexcept {
    static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    be_late_at(path);
    wait_if_held(path);
    return real(dirfd, path, buf, flags);
}
int fstatat64(int dirfd, const char* __restrict path, struct stat64* __restrict buf, int flags) noexcept {
    static const auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    be_late_at(path);
    wait_if_held(path);
    return real(dirfd, path, buf, flags);
}
int statx(int dirfd, const char* __restrict path, int flags, unsigned int mask, struct statx* __restrict buf) noexcept {
    static const auto real = next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    be_late_at(path);
    wait_if_held(path);
    return real(dirfd, path, flags, mask, buf);
}
int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // The mode is passed only when a file may be created, and reading an absent argument is
    // undefined. O_TMPFILE includes the O_DIRECTORY bit, so it is compared whole: a plain
    // O_DIRECTORY open must not count as one.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    wait_if_held(path, quenda::project_testing::HungFolder::Call::Open);
    return real(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    wait_if_held(path, quenda::project_testing::HungFolder::Call::Open);
    return real(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    wait_if_held(path, quenda::project_testing::HungFolder::Call::Open);
    return real(dirfd, path, flags, mode);
}
int access(const char* path, int mode) noexcept {
    static const auto real = next<int (*)(const char*, int)>("access");
    wait_if_held(path);
    return real(path, mode);
}
int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
    static const auto real = next<int (*)(int, const char*, int, int)>("faccessat");
    wait_if_held(path);
    return real(dirfd, path, mode, flags);
}
char* realpath(const char* __restrict path, char* __restrict resolved) noexcept {
    static const auto real = next<char* (*)(const char*, char*)>("realpath");
    wait_if_held(path);
    return real(path, resolved);
}
ssize_t readlink(const char* __restrict path, char* __restrict buf, size_t size) noexcept {
    static const auto real = next<ssize_t (*)(const char*, char*, size_t)>("readlink");
    wait_if_held(path);
    return real(path, buf, size);
}
// Counts as an Open, so OnlyOpen holds the start of a listing as well.
DIR* opendir(const char* path) {
    static const auto real = next<DIR* (*)(const char*)>("opendir");
    wait_if_held(path, quenda::project_testing::HungFolder::Call::Open);
    return real(path);
}
int mkdir(const char* path, mode_t mode) noexcept {
    static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
    wait_if_held(path);
    return real(path, mode);
}
// Both ends are checked in turn, so a rename between two held folders waits first for the source,
// then for the target, and shows as one waiting call at a time.
int rename(const char* from, const char* to) noexcept {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    wait_if_held(from, quenda::project_testing::HungFolder::Call::Rename);
    wait_if_held(to, quenda::project_testing::HungFolder::Call::Rename);
    return real(from, to);
}
int unlink(const char* path) noexcept {
    static const auto real = next<int (*)(const char*)>("unlink");
    wait_if_held(path, quenda::project_testing::HungFolder::Call::Unlink);
    return real(path);
}
int rmdir(const char* path) noexcept {
    static const auto real = next<int (*)(const char*)>("rmdir");
    wait_if_held(path);
    return real(path);
}

// The delay comes once per call, including the last one, which returns null at the end of the
// listing.
struct dirent* readdir(DIR* dir) {
    static const auto real = next<struct dirent* (*)(DIR*)>("readdir");
    be_late(::dirfd(dir), sizeof(struct dirent));
    return real(dir);
}
struct dirent64* readdir64(DIR* dir) {
    static const auto real = next<struct dirent64* (*)(DIR*)>("readdir64");
    be_late(::dirfd(dir), sizeof(struct dirent64));
    return real(dir);
}
// Can be late but is not held: OnlyData takes the positioned reads and writes and the syncs.
ssize_t read(int fd, void* buf, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    be_late(fd, size);
    return real(fd, buf, size);
}
ssize_t pread(int fd, void* buf, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    be_late(fd, size);
    wait_if_data_held(fd);
    return real(fd, buf, size, offset);
}
ssize_t pread64(int fd, void* buf, size_t size, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    be_late(fd, size);
    wait_if_data_held(fd);
    return real(fd, buf, size, offset);
}
// Waits before the real call, so none of this write reaches the file while the hold lasts.
ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    wait_if_data_held(fd);
    return real(fd, buf, size, offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t size, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    wait_if_data_held(fd);
    return real(fd, buf, size, offset);
}
int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    wait_if_data_held(fd);
    return real(fd);
}
int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    wait_if_data_held(fd);
    return real(fd);
}
// The wait has to come before the real close: afterwards the descriptor's link is gone and its
// path could no longer be found.
int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    wait_if_data_held(fd, quenda::project_testing::HungFolder::Call::Close);
    return real(fd);
}

}  // extern "C"

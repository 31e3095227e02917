#include "file_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <quenda/base/quoted.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>

namespace quenda::sqlite_manager::detail {

namespace {

struct Inode {
    dev_t device = 0;
    ino_t number = 0;
    auto operator<=>(const Inode&) const = default;
};

// A call made on a thread of its own, shared by its thread and the caller, who may stop waiting
// for it.
struct Call {
    virtual ~Call() = default;
    // On the call's thread: the call, and what its end tells.
    virtual void make() = 0;
};

// One close, and those of the descriptors of its file that waited for it (`also`).
struct Close final : Call {
    int fd = -1;
    std::vector<int> also;
    std::optional<Inode> inode;
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    int result = 0;
    int error = 0;

    void make() override;
};

// One look: at a descriptor (fd >= 0), or at a path. Its state is under the files' mutex.
struct Look final : Call {
    int fd = -1;
    std::string path;
    struct stat found {};
    std::condition_variable ended_cv;
    bool ended = false;
    int result = 0;
    int error = 0;
    // Its caller stopped waiting for it.
    bool left = false;
    // SQLite closed its descriptor meanwhile: the close is made as the look ends.
    bool close_after = false;

    void make() override;
};

// What the calls installed in SQLite know of its files. Never destroyed: a call left to its
// drive may end while the process ends.
struct Files {
    using Close = int (*)(int);
    using Fstat = int (*)(int, struct stat*);
    using Stat = int (*)(const char*, struct stat*);
    using Fcntl = int (*)(int, int, ...);
    Close close = nullptr;
    Fstat fstat = nullptr;
    Stat stat = nullptr;
    Fcntl fcntl = nullptr;
    // The lock of SQLite's unix file system (its first static one).
    sqlite3_mutex* files_lock = nullptr;

    std::mutex mutex;
    // The file behind each descriptor SQLite holds, as its own looks at them told.
    std::unordered_map<int, Inode> of_fd;
    // The closes under way, by file.
    std::map<Inode, int> closing;
    std::atomic<int> closing_count{0};
    // Every close made and not yet ended, looked at or not.
    std::atomic<int> under_way{0};
    // The looks at descriptors whose callers stopped waiting, by descriptor.
    std::unordered_map<int, std::shared_ptr<Look>> left_looks;
    // Descriptors SQLite closed that wait for the next close of their file (see Look::make).
    std::multimap<Inode, int> waiting_closes;
    std::atomic<int> looks_under_way{0};

    void ended(const Inode& inode) {
        const std::lock_guard lock(mutex);
        if (const auto found = closing.find(inode); found != closing.end() && --found->second == 0) closing.erase(found);
        closing_count.fetch_sub(1, std::memory_order_release);
    }
    bool is_closing(int fd) {
        const std::lock_guard lock(mutex);
        const auto known = of_fd.find(fd);
        return known != of_fd.end() && closing.contains(known->second);
    }
    // A close of `fd` made from here, with the descriptors of its file that wait for it: the file
    // is closing until it ends. Under `mutex`.
    std::shared_ptr<detail::Close> close_locked(int fd) {
        auto made = std::make_shared<detail::Close>();
        made->fd = fd;
        if (const auto found = of_fd.find(fd); found != of_fd.end()) {
            made->inode = found->second;
            of_fd.erase(found);
            ++closing[*made->inode];
            closing_count.fetch_add(1, std::memory_order_release);
            const auto [first, last] = waiting_closes.equal_range(*made->inode);
            for (auto waiting = first; waiting != last; ++waiting) made->also.push_back(waiting->second);
            waiting_closes.erase(first, last);
        }
        return made;
    }
    // Whether SQLite holds a descriptor of `inode` other than `fd`. Under `mutex`.
    bool held_elsewhere(const Inode& inode, int fd) const {
        for (const auto& [other, file] : of_fd)
            if (other != fd && file == inode) return true;
        return false;
    }
    // Whether this thread may be the holder of SQLite's lock of its files: it is taken (by this
    // thread or, for a moment, by another). Where the lock cannot be known, every look counts.
    bool under_files_lock() const {
        if (files_lock == nullptr) return true;
        if (sqlite3_mutex_try(files_lock) != SQLITE_OK) return true;
        sqlite3_mutex_leave(files_lock);
        return false;
    }
};

Files& files() {
    static Files* const known = new Files;
    return *known;
}

thread_local unsigned looks_left_here = 0;
// This thread is opening a database: its looks are the only ones SQLite makes under its lock.
thread_local unsigned opening_here = 0;

// Whether a look made now may be under SQLite's lock of its files, and so bounded. A look made
// outside an open (a statement's, at its own file) holds only its database, and a slow drive's
// answer is waited for as it comes: a lock another thread holds for a moment says nothing of it.
bool bounded_here() { return opening_here > 0 && files().under_files_lock(); }

constexpr base::ErrorKind kLookNotAnswered{"look not answered"};

void Close::make() {
    const int made = files().close(fd);
    const int why = errno;
    for (const int waiting : also) (void)files().close(waiting);
    const std::lock_guard lock(mutex);
    result = made;
    error = why;
    ended = true;
    if (inode) files().ended(*inode);
    files().under_way.fetch_sub(1, std::memory_order_release);
    ended_cv.notify_all();
}

void Look::make() {
    Files& known = files();
    struct stat st {};
    const int made = fd >= 0 ? known.fstat(fd, &st) : known.stat(path.c_str(), &st);
    const int why = errno;
    std::shared_ptr<detail::Close> close;
    {
        const std::lock_guard lock(known.mutex);
        result = made;
        error = why;
        found = st;
        ended = true;
        // The descriptor is still SQLite's, or closed after this look: either way its file is this.
        if (fd >= 0 && made == 0) known.of_fd[fd] = Inode{st.st_dev, st.st_ino};
        if (left && fd >= 0) {
            const auto mine = known.left_looks.find(fd);
            if (mine != known.left_looks.end() && mine->second.get() == this) known.left_looks.erase(mine);
        }
        if (close_after) {
            if (made == 0 && known.held_elsewhere(Inode{st.st_dev, st.st_ino}, fd)) {
                // SQLite closed the descriptor knowing nothing of its file, whatever locks its
                // other connections of that file hold, which a close would take away: it waits
                // for the next close SQLite makes of that file, made only once they hold none.
                const Inode inode{st.st_dev, st.st_ino};
                known.of_fd.erase(fd);
                known.waiting_closes.emplace(inode, fd);
                known.under_way.fetch_sub(1, std::memory_order_release);
            } else {
                close = known.close_locked(fd);
            }
        }
        known.looks_under_way.fetch_sub(1, std::memory_order_release);
        ended_cv.notify_all();
    }
    if (close) close->make();
}

// The threads that make the calls. A thread serves one call at a time and then waits for the
// next; a call its drive holds keeps its thread, and the next call gets another.
class Callers {
public:
    void run(std::shared_ptr<Call> call) {
        {
            const std::lock_guard lock(mutex_);
            if (idle_ > 0) {
                --idle_;
                queue_.push_back(std::move(call));
                wake_.notify_one();
                return;
            }
        }
        try {
            std::thread(&Callers::serve, this, call).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the call is made here, as SQLite would make it, rather than
            // let the error through SQLite's frames with its locks held.
            call->make();
        }
    }

private:
    // Threads kept waiting for calls to come; more than that end after their call.
    static constexpr int kKeptIdle = 4;

    void serve(std::shared_ptr<Call> call) {
        for (;;) {
            call->make();
            call.reset();
            std::unique_lock lock(mutex_);
            if (idle_ >= kKeptIdle) return;
            ++idle_;
            wake_.wait(lock, [this] { return !queue_.empty(); });
            call = std::move(queue_.front());
            queue_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Call>> queue_;
    int idle_ = 0;
};

Callers& callers() {
    static Callers* const threads = new Callers;
    return *threads;
}

int bounded_close(int fd) {
    Files& known = files();
    std::shared_ptr<Close> close;
    {
        const std::lock_guard lock(known.mutex);
        known.under_way.fetch_add(1, std::memory_order_release);
        if (const auto left = known.left_looks.find(fd); left != known.left_looks.end()) {
            // Its drive has not answered a look at it: the close follows that look, unwaited for.
            left->second->close_after = true;
            return 0;
        }
        close = known.close_locked(fd);
    }
    callers().run(close);
    std::unique_lock lock(close->mutex);
    if (close->ended_cv.wait_for(lock, kFileCloseBound, [&] { return close->ended; })) {
        errno = close->error;
        return close->result;
    }
    // Past the bound the descriptor is the drive's: it is gone from SQLite's view either way,
    // as any close's is once made.
    return 0;
}

// The look on a thread of its own, waited for at most kFileLookBound.
int bounded_look(std::shared_ptr<Look> look, struct stat* st) {
    Files& known = files();
    known.looks_under_way.fetch_add(1, std::memory_order_release);
    callers().run(look);
    std::unique_lock lock(known.mutex);
    if (!look->ended_cv.wait_for(lock, kFileLookBound, [&] { return look->ended; })) {
        look->left = true;
        if (look->fd >= 0) known.left_looks[look->fd] = look;
        ++looks_left_here;
        errno = EIO;
        return -1;
    }
    if (look->result == 0) *st = look->found;
    errno = look->error;
    return look->result;
}

int noting_fstat(int fd, struct stat* st) {
    Files& known = files();
    if (bounded_here()) {
        auto look = std::make_shared<Look>();
        look->fd = fd;
        return bounded_look(std::move(look), st);
    }
    const int result = known.fstat(fd, st);
    if (result == 0) {
        const int error = errno;
        const std::lock_guard lock(known.mutex);
        known.of_fd[fd] = Inode{st->st_dev, st->st_ino};
        errno = error;
    }
    return result;
}

int bounded_stat(const char* path, struct stat* st) {
    Files& known = files();
    if (!bounded_here()) return known.stat(path, st);
    auto look = std::make_shared<Look>();
    look->path = path;
    return bounded_look(std::move(look), st);
}

int guarded_fcntl(int fd, int command, ...) {
    va_list rest;
    va_start(rest, command);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    Files& known = files();
    if ((command == F_SETLK || command == F_SETLKW) && known.closing_count.load(std::memory_order_acquire) > 0 &&
        static_cast<const struct flock*>(argument)->l_type != F_UNLCK && known.is_closing(fd)) {
        // The close under way would take this lock away as it ends.
        errno = EAGAIN;
        return -1;
    }
    return known.fcntl(fd, command, argument);
}

void install() {
    sqlite3_vfs* unix_files = sqlite3_vfs_find("unix");
    if (unix_files == nullptr || unix_files->iVersion < 3 || unix_files->xSetSystemCall == nullptr) return;
    Files& known = files();
    known.close = reinterpret_cast<Files::Close>(unix_files->xGetSystemCall(unix_files, "close"));
    known.fstat = reinterpret_cast<Files::Fstat>(unix_files->xGetSystemCall(unix_files, "fstat"));
    known.stat = reinterpret_cast<Files::Stat>(unix_files->xGetSystemCall(unix_files, "stat"));
    known.fcntl = reinterpret_cast<Files::Fcntl>(unix_files->xGetSystemCall(unix_files, "fcntl"));
    if (known.close == nullptr || known.fstat == nullptr || known.fcntl == nullptr) return;
    known.files_lock = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1);
    // The looks first: a lock is refused only on a file whose descriptor was looked at.
    unix_files->xSetSystemCall(unix_files, "fstat", reinterpret_cast<sqlite3_syscall_ptr>(&noting_fstat));
    if (known.stat != nullptr)
        unix_files->xSetSystemCall(unix_files, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&bounded_stat));
    unix_files->xSetSystemCall(unix_files, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_fcntl));
    unix_files->xSetSystemCall(unix_files, "close", reinterpret_cast<sqlite3_syscall_ptr>(&bounded_close));
}

}  // namespace

void bound_file_calls() {
    static std::once_flag once;
    std::call_once(once, install);
}

DatabaseOpening::DatabaseOpening() { ++opening_here; }

DatabaseOpening::~DatabaseOpening() { --opening_here; }

int file_closes_under_way() { return files().under_way.load(std::memory_order_acquire); }

int file_looks_under_way() { return files().looks_under_way.load(std::memory_order_acquire); }

unsigned file_looks_left_on_this_thread() { return looks_left_here; }

base::Error look_not_answered(std::string_view path) {
    return base::Error("The drive did not answer a look at " + base::quoted_path(std::filesystem::path(path)))
        .with_kind(kLookNotAnswered);
}

}  // namespace quenda::sqlite_manager::detail

namespace quenda::sqlite_manager {

bool is_unanswered(const base::Error& error) { return error.is(detail::kLookNotAnswered); }

}  // namespace quenda::sqlite_manager

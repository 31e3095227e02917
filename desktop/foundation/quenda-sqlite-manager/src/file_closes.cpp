#include "file_closes.hpp"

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
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

namespace quenda::sqlite_manager::detail {

namespace {

struct Inode {
    dev_t device = 0;
    ino_t number = 0;
    auto operator<=>(const Inode&) const = default;
};

// One close, shared by its thread and the caller, who may stop waiting for it.
struct Close {
    int fd = -1;
    std::optional<Inode> inode;
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    int result = 0;
    int error = 0;
};

// What the calls installed in SQLite know of its files. Never destroyed: a close left to its
// drive may end while the process ends.
struct Files {
    using Close = int (*)(int);
    using Fstat = int (*)(int, struct stat*);
    using Fcntl = int (*)(int, int, ...);
    Close close = nullptr;
    Fstat fstat = nullptr;
    Fcntl fcntl = nullptr;

    std::mutex mutex;
    // The file behind each descriptor SQLite holds, as its own looks at them told.
    std::unordered_map<int, Inode> of_fd;
    // The closes under way, by file.
    std::map<Inode, int> closing;
    std::atomic<int> closing_count{0};
    // Every close made and not yet ended, looked at or not.
    std::atomic<int> under_way{0};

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
};

Files& files() {
    static Files* const known = new Files;
    return *known;
}

// The threads that make the closes. A thread serves one close at a time and then waits for the
// next; a close its drive holds keeps its thread, and the next close gets another.
class Closers {
public:
    void run(std::shared_ptr<Close> close) {
        {
            const std::lock_guard lock(mutex_);
            if (idle_ > 0) {
                --idle_;
                queue_.push_back(std::move(close));
                wake_.notify_one();
                return;
            }
        }
        try {
            std::thread(&Closers::serve, this, close).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the close is made here, as SQLite would make it, rather than
            // let the error through SQLite's frames with its locks held.
            make(*close);
        }
    }

private:
    // Threads kept waiting for closes to come; more than that end after their close.
    static constexpr int kKeptIdle = 4;

    void serve(std::shared_ptr<Close> close) {
        for (;;) {
            make(*close);
            close.reset();
            std::unique_lock lock(mutex_);
            if (idle_ >= kKeptIdle) return;
            ++idle_;
            wake_.wait(lock, [this] { return !queue_.empty(); });
            close = std::move(queue_.front());
            queue_.pop_front();
        }
    }

    static void make(Close& close) {
        const int result = files().close(close.fd);
        const int error = errno;
        const std::lock_guard lock(close.mutex);
        close.result = result;
        close.error = error;
        close.ended = true;
        if (close.inode) files().ended(*close.inode);
        files().under_way.fetch_sub(1, std::memory_order_release);
        close.ended_cv.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Close>> queue_;
    int idle_ = 0;
};

Closers& closers() {
    static Closers* const threads = new Closers;
    return *threads;
}

int bounded_close(int fd) {
    Files& known = files();
    auto close = std::make_shared<Close>();
    close->fd = fd;
    {
        const std::lock_guard lock(known.mutex);
        if (const auto found = known.of_fd.find(fd); found != known.of_fd.end()) {
            close->inode = found->second;
            known.of_fd.erase(found);
            ++known.closing[*close->inode];
            known.closing_count.fetch_add(1, std::memory_order_release);
        }
    }
    known.under_way.fetch_add(1, std::memory_order_release);
    closers().run(close);
    std::unique_lock lock(close->mutex);
    if (close->ended_cv.wait_for(lock, kFileCloseBound, [&] { return close->ended; })) {
        errno = close->error;
        return close->result;
    }
    // Past the bound the descriptor is the drive's: it is gone from SQLite's view either way,
    // as any close's is once made.
    return 0;
}

int noting_fstat(int fd, struct stat* st) {
    Files& known = files();
    const int result = known.fstat(fd, st);
    if (result == 0) {
        const int error = errno;
        const std::lock_guard lock(known.mutex);
        known.of_fd[fd] = Inode{st->st_dev, st->st_ino};
        errno = error;
    }
    return result;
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
    known.fcntl = reinterpret_cast<Files::Fcntl>(unix_files->xGetSystemCall(unix_files, "fcntl"));
    if (known.close == nullptr || known.fstat == nullptr || known.fcntl == nullptr) return;
    // The look first: a lock is refused only on a file whose descriptor was looked at.
    unix_files->xSetSystemCall(unix_files, "fstat", reinterpret_cast<sqlite3_syscall_ptr>(&noting_fstat));
    unix_files->xSetSystemCall(unix_files, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_fcntl));
    unix_files->xSetSystemCall(unix_files, "close", reinterpret_cast<sqlite3_syscall_ptr>(&bounded_close));
}

}  // namespace

void bound_file_closes() {
    static std::once_flag once;
    std::call_once(once, install);
}

int file_closes_under_way() { return files().under_way.load(std::memory_order_acquire); }

}  // namespace quenda::sqlite_manager::detail

// fuse_passthrough <source> <mount point> [<bytes a second>] [--cache-looks=<seconds>]
// [--no-entry-kinds]: the test drive of
// FuseMount::Kind::Passthrough. It shows the folder <source> at <mount point>, each call passed on
// to the real files, and, unlike bindfs and ntfs-3g, answers FUSE_FLUSH: the kernel then sends one
// at every close, as it does to a network share, so a close waits while the drive is held
// (stopped). Given a rate, it answers reads no faster than that, steadily, as a slow share does.
// With --no-entry-kinds its listings give no entry's kind (each DT_UNKNOWN), as sshfs's and other
// FUSE drives' do, so that a caller must look at an entry to know it.
// Sent SIGUSR1 with a value (sigqueue), it holds only the kinds of call that value names
// (kHoldsLooksAtOpenFiles, kHoldsFlushes, kHoldsReads, kHoldsReadsOfOthers,
// kHoldsReadsOfTaskWorkers), answering every other call: each one it holds is left unanswered, and told by a line "held <kind>" on its standard error, until a value without its
// kind comes. Each entry it removes is told by a line "removed <name> by <the caller's thread's
// name>" there too. It speaks the kernel's protocol on /dev/fuse itself (no libfuse), one request at a
// time, and mounts through fusermount3, which passes it the device. It runs until the file system
// is unmounted.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The kinds of call held, as the last SIGUSR1 named them (FuseMount::kHolds*).
constexpr unsigned kHoldsLooksAtOpenFiles = 1;
constexpr unsigned kHoldsFlushes = 2;
constexpr unsigned kHoldsReads = 4;
constexpr unsigned kHoldsReadsOfOthers = 8;
constexpr unsigned kHoldsReadsOfTaskWorkers = 16;
std::atomic<unsigned> holds_asked{0};
// Written by the signal's handler, so that the serving loop wakes to answer what it held.
int holds_changed[2] = {-1, -1};

void ask_holds(int, siginfo_t* info, void*) {
    const int error = errno;
    holds_asked.store(static_cast<unsigned>(info->si_value.sival_int));
    const char byte = 0;
    (void)::write(holds_changed[1], &byte, 1);
    errno = error;
}

// An entry the kernel knows: an O_PATH descriptor of the real file (which follows it through
// renames), and how many of its lookups the kernel has not forgotten yet.
struct Node {
    int fd = -1;
    std::uint64_t lookups = 0;
    std::pair<dev_t, ino_t> inode;
};

class Passthrough {
public:
    // `read_rate`: bytes a second its reads give at most (0: as fast as the real files).
    // `cached`: how long the kernel may keep the looks it was answered (0: none kept).
    // `entry_kinds`: whether its listings tell each entry's kind.
    Passthrough(int device, int root, std::uint64_t read_rate, std::uint64_t cached, bool entry_kinds)
        : device_(device), read_rate_(read_rate), cached_(cached), entry_kinds_(entry_kinds) {
        struct stat st {};
        (void)::fstat(root, &st);
        nodes_[FUSE_ROOT_ID] = Node{root, 1, {st.st_dev, st.st_ino}};
        by_inode_[{st.st_dev, st.st_ino}] = FUSE_ROOT_ID;
    }

    // Serves until the file system is unmounted (0), or the device fails (1).
    int serve() {
        // Room for the largest write the kernel is told it may send.
        std::vector<char> buffer(kMaxWrite + 64 * 1024);
        for (;;) {
            answer_released();
            pollfd ready[2] = {{device_, POLLIN, 0}, {holds_changed[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) continue;
            if ((ready[1].revents & POLLIN) != 0) {
                char bytes[64];
                (void)::read(holds_changed[0], bytes, sizeof bytes);
            }
            if ((ready[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
            const ssize_t got = ::read(device_, buffer.data(), buffer.size());
            if (got < 0) {
                // ENOENT: the request was interrupted before it was read.
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
                if (errno == ENODEV) return 0;
                std::perror("fuse_passthrough: read /dev/fuse");
                return 1;
            }
            if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) continue;
            const auto* in = reinterpret_cast<const fuse_in_header*>(buffer.data());
            const char* arg = buffer.data() + sizeof(fuse_in_header);
            if (in->opcode == FUSE_DESTROY) {
                reply(*in, 0, nullptr, 0);
                return 0;
            }
            handle(*in, arg);
        }
    }

private:
    static constexpr std::uint32_t kMaxWrite = 128 * 1024;

    // A call left unanswered, whole, to be handled once its kind is no longer held.
    struct Held {
        unsigned kind;
        std::vector<char> request;
    };

    // Whether the call is of a kind held now; if so it is kept, and told.
    bool held(unsigned kind, const fuse_in_header& in, const char* name) {
        if ((holds_asked.load() & kind) == 0) return false;
        const char* start = reinterpret_cast<const char*>(&in);
        held_.push_back(Held{kind, std::vector<char>(start, start + in.len)});
        const std::string line = std::string("held ") + name + "\n";
        (void)::write(STDERR_FILENO, line.data(), line.size());
        return true;
    }

    // A removal it made, told by a line "removed <name> by <thread>" on its standard error: the
    // name of the thread that asked for it (the kernel gives the caller's thread, which waits in
    // its call meanwhile).
    static void tell_removal(const fuse_in_header& in, const char* name) {
        char thread[64] = "?";
        const std::string comm = "/proc/" + std::to_string(in.pid) + "/comm";
        if (const int fd = ::open(comm.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            const ssize_t got = ::read(fd, thread, sizeof thread - 1);
            ::close(fd);
            thread[got > 0 ? got : 0] = '\0';
            if (char* end = std::strchr(thread, '\n')) *end = '\0';
        }
        const std::string line = std::string("removed ") + name + " by " + thread + "\n";
        (void)::write(STDERR_FILENO, line.data(), line.size());
    }

    // The call was asked by a thread of the process that started the drive (the test's).
    static bool asked_by_parent(const fuse_in_header& in) {
        static const pid_t parent = ::getppid();
        const std::string status = "/proc/" + std::to_string(in.pid) + "/status";
        char text[4096];
        const int fd = ::open(status.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        text[got > 0 ? got : 0] = '\0';
        const char* tgid = std::strstr(text, "\nTgid:");
        return tgid != nullptr && std::strtol(tgid + 6, nullptr, 10) == parent;
    }

    // The call was asked by a thread of a task worker: a process one of whose arguments is
    // "task_worker" (the program's own service role).
    static bool asked_by_task_worker(const fuse_in_header& in) {
        const std::string cmdline = "/proc/" + std::to_string(in.pid) + "/cmdline";
        char text[4096];
        const int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t got = ::read(fd, text, sizeof text);
        ::close(fd);
        const std::string_view arguments(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        for (std::size_t at = 0; at < arguments.size();) {
            const std::size_t end = std::min(arguments.find('\0', at), arguments.size());
            if (arguments.substr(at, end - at) == "task_worker") return true;
            at = end + 1;
        }
        return false;
    }

    // The calls held of a kind no longer held, handled now, in the order they came.
    void answer_released() {
        const unsigned holds = holds_asked.load();
        if ((holds & kHoldsLooksAtOpenFiles) == 0) opened_while_held_.clear();
        std::vector<Held> kept;
        std::vector<Held> due;
        for (Held& call : held_) ((call.kind & holds) != 0 ? kept : due).push_back(std::move(call));
        held_ = std::move(kept);
        for (const Held& call : due) {
            const auto* in = reinterpret_cast<const fuse_in_header*>(call.request.data());
            handle(*in, call.request.data() + sizeof(fuse_in_header));
        }
    }

    static std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

    void reply(const fuse_in_header& in, int error, const void* data, std::size_t size) {
        fuse_out_header out{};
        out.unique = in.unique;
        out.error = -error;
        out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? size : 0));
        iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), error == 0 ? size : 0}};
        // ENOENT: the caller was interrupted and no longer waits for this answer.
        (void)::writev(device_, parts, parts[1].iov_len > 0 ? 2 : 1);
    }
    void fail(const fuse_in_header& in, int error) { reply(in, error, nullptr, 0); }
    template <typename T>
    void answer(const fuse_in_header& in, const T& value) {
        reply(in, 0, &value, sizeof value);
    }

    static fuse_attr attr_of(const struct stat& st) {
        fuse_attr attr{};
        attr.ino = st.st_ino;
        attr.size = static_cast<std::uint64_t>(st.st_size);
        attr.blocks = static_cast<std::uint64_t>(st.st_blocks);
        attr.atime = static_cast<std::uint64_t>(st.st_atim.tv_sec);
        attr.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        attr.ctime = static_cast<std::uint64_t>(st.st_ctim.tv_sec);
        attr.atimensec = static_cast<std::uint32_t>(st.st_atim.tv_nsec);
        attr.mtimensec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        attr.ctimensec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
        attr.mode = st.st_mode;
        attr.nlink = static_cast<std::uint32_t>(st.st_nlink);
        attr.uid = st.st_uid;
        attr.gid = st.st_gid;
        attr.rdev = static_cast<std::uint32_t>(st.st_rdev);
        attr.blksize = static_cast<std::uint32_t>(st.st_blksize);
        return attr;
    }

    // Unless asked otherwise nothing is cached (every timeout 0): the real files may change beside
    // the drive, and a held drive should hold every look. A drive that keeps its looks, as a
    // network share does, answers a look made soon after another from the kernel's cache, even
    // held.
    void answer_attr(const fuse_in_header& in, const struct stat& st) {
        fuse_attr_out out{};
        out.attr = attr_of(st);
        out.attr_valid = cached_;
        answer(in, out);
    }

    Node* node(std::uint64_t id) {
        const auto found = nodes_.find(id);
        return found == nodes_.end() ? nullptr : &found->second;
    }

    // The entry `name` of the folder `parent`, counted as one more lookup of the kernel's.
    int look_up(const Node& parent, const char* name, fuse_entry_out& out) {
        const int fd = ::openat(parent.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st {};
        if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        const std::pair<dev_t, ino_t> inode{st.st_dev, st.st_ino};
        std::uint64_t id = 0;
        if (const auto known = by_inode_.find(inode); known != by_inode_.end()) {
            id = known->second;
            ++nodes_[id].lookups;
            ::close(fd);
        } else {
            id = next_id_++;
            nodes_[id] = Node{fd, 1, inode};
            by_inode_[inode] = id;
        }
        out = fuse_entry_out{};
        out.nodeid = id;
        out.attr = attr_of(st);
        out.entry_valid = cached_;
        out.attr_valid = cached_;
        return 0;
    }

    void forget(std::uint64_t id, std::uint64_t lookups) {
        Node* known = node(id);
        if (known == nullptr || id == FUSE_ROOT_ID) return;
        known->lookups -= std::min(lookups, known->lookups);
        if (known->lookups > 0) return;
        ::close(known->fd);
        by_inode_.erase(known->inode);
        nodes_.erase(id);
    }

    // The answer to a call that makes the entry `name` in `parent` (0 when made).
    void answer_made(const fuse_in_header& in, int made, const Node& parent, const char* name) {
        if (made != 0) return fail(in, errno);
        fuse_entry_out out{};
        if (const int error = look_up(parent, name, out); error != 0) return fail(in, error);
        answer(in, out);
    }

    void handle(const fuse_in_header& in, const char* arg) {
        if (in.opcode == FUSE_INIT) return init(in, *reinterpret_cast<const fuse_init_in*>(arg));
        // Neither is answered.
        if (in.opcode == FUSE_INTERRUPT) return;
        if (in.opcode == FUSE_FORGET) return forget(in.nodeid, reinterpret_cast<const fuse_forget_in*>(arg)->nlookup);
        if (in.opcode == FUSE_BATCH_FORGET) {
            const auto* batch = reinterpret_cast<const fuse_batch_forget_in*>(arg);
            const auto* each = reinterpret_cast<const fuse_forget_one*>(arg + sizeof *batch);
            for (std::uint32_t k = 0; k < batch->count; ++k) forget(each[k].nodeid, each[k].nlookup);
            return;
        }
        Node* self = node(in.nodeid);
        if (self == nullptr) return fail(in, ESTALE);
        const int fd = self->fd;
        switch (in.opcode) {
        case FUSE_LOOKUP: {
            fuse_entry_out out{};
            if (const int error = look_up(*self, arg, out); error != 0) return fail(in, error);
            return answer(in, out);
        }
        case FUSE_GETATTR: {
            if (open_files_.contains(in.nodeid) && opened_while_held_.contains(in.nodeid) &&
                held(kHoldsLooksAtOpenFiles, in, "look at an open file"))
                return;
            const auto* get = reinterpret_cast<const fuse_getattr_in*>(arg);
            struct stat st {};
            const int rc = (get->getattr_flags & FUSE_GETATTR_FH) != 0
                               ? ::fstat(static_cast<int>(get->fh), &st)
                               : ::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
            if (rc != 0) return fail(in, errno);
            return answer_attr(in, st);
        }
        case FUSE_SETATTR: return setattr(in, *self, *reinterpret_cast<const fuse_setattr_in*>(arg));
        case FUSE_ACCESS:
            if (::faccessat(AT_FDCWD, proc_path(fd).c_str(), static_cast<int>(reinterpret_cast<const fuse_access_in*>(arg)->mask), 0) != 0)
                return fail(in, errno);
            return fail(in, 0);
        case FUSE_READLINK: {
            char target[PATH_MAX];
            const ssize_t got = ::readlinkat(fd, "", target, sizeof target);
            if (got < 0) return fail(in, errno);
            return reply(in, 0, target, static_cast<std::size_t>(got));
        }
        case FUSE_SYMLINK: {
            // The entry's name, then the link's target.
            const char* name = arg;
            const char* target = name + std::strlen(name) + 1;
            return answer_made(in, ::symlinkat(target, fd, name), *self, name);
        }
        case FUSE_MKDIR: {
            const auto* made = reinterpret_cast<const fuse_mkdir_in*>(arg);
            const char* name = arg + sizeof *made;
            return answer_made(in, ::mkdirat(fd, name, made->mode), *self, name);
        }
        case FUSE_UNLINK:
        case FUSE_RMDIR:
            if (::unlinkat(fd, arg, in.opcode == FUSE_RMDIR ? AT_REMOVEDIR : 0) != 0) return fail(in, errno);
            tell_removal(in, arg);
            return fail(in, 0);
        case FUSE_RENAME:
        case FUSE_RENAME2: {
            std::uint64_t to = 0;
            unsigned flags = 0;
            const char* names = arg;
            if (in.opcode == FUSE_RENAME) {
                to = reinterpret_cast<const fuse_rename_in*>(arg)->newdir;
                names += sizeof(fuse_rename_in);
            } else {
                const auto* rename = reinterpret_cast<const fuse_rename2_in*>(arg);
                to = rename->newdir;
                flags = rename->flags;
                names += sizeof *rename;
            }
            Node* target = node(to);
            if (target == nullptr) return fail(in, ESTALE);
            const char* from_name = names;
            const char* to_name = names + std::strlen(names) + 1;
            if (::renameat2(fd, from_name, target->fd, to_name, flags) != 0) return fail(in, errno);
            return fail(in, 0);
        }
        case FUSE_OPEN: {
            const auto* open = reinterpret_cast<const fuse_open_in*>(arg);
            const int file = ::open(proc_path(fd).c_str(), static_cast<int>(open->flags & ~O_NOFOLLOW) | O_CLOEXEC);
            if (file < 0) return fail(in, errno);
            fuse_open_out out{};
            out.fh = static_cast<std::uint64_t>(file);
            // Holding another process's reads, it keeps what the kernel has cached of the file,
            // as a share's client does: an open then waits for no read under way to drop it.
            if ((holds_asked.load() & (kHoldsReadsOfOthers | kHoldsReadsOfTaskWorkers)) != 0)
                out.open_flags = FOPEN_KEEP_CACHE;
            opened(in.nodeid, out.fh);
            return answer(in, out);
        }
        case FUSE_CREATE: {
            const auto* create = reinterpret_cast<const fuse_create_in*>(arg);
            const char* name = arg + sizeof *create;
            const int file = ::openat(fd, name, static_cast<int>(create->flags) | O_CREAT | O_CLOEXEC, create->mode);
            if (file < 0) return fail(in, errno);
            struct {
                fuse_entry_out entry;
                fuse_open_out open;
            } out{};
            if (const int error = look_up(*self, name, out.entry); error != 0) {
                ::close(file);
                return fail(in, error);
            }
            out.open.fh = static_cast<std::uint64_t>(file);
            opened(out.entry.nodeid, out.open.fh);
            return answer(in, out);
        }
        case FUSE_READ: {
            if (held(kHoldsReads, in, "read")) return;
            if (!asked_by_parent(in) && held(kHoldsReadsOfOthers, in, "read of another process")) return;
            if ((holds_asked.load() & kHoldsReadsOfTaskWorkers) != 0 && asked_by_task_worker(in) &&
                held(kHoldsReadsOfTaskWorkers, in, "read of a task worker"))
                return;
            const auto* read = reinterpret_cast<const fuse_read_in*>(arg);
            std::vector<char> data(read->size);
            const ssize_t got = ::pread(static_cast<int>(read->fh), data.data(), data.size(), static_cast<off_t>(read->offset));
            if (got < 0) return fail(in, errno);
            paced(static_cast<std::uint64_t>(got));
            return reply(in, 0, data.data(), static_cast<std::size_t>(got));
        }
        case FUSE_WRITE: {
            const auto* write = reinterpret_cast<const fuse_write_in*>(arg);
            const ssize_t put =
                ::pwrite(static_cast<int>(write->fh), arg + sizeof *write, write->size, static_cast<off_t>(write->offset));
            if (put < 0) return fail(in, errno);
            fuse_write_out out{};
            out.size = static_cast<std::uint32_t>(put);
            return answer(in, out);
        }
        case FUSE_FLUSH: {
            if (held(kHoldsFlushes, in, "flush")) return;
            // What a close of the real file does: a copy of it closed.
            const int copy = ::fcntl(static_cast<int>(reinterpret_cast<const fuse_flush_in*>(arg)->fh), F_DUPFD_CLOEXEC, 0);
            if (copy < 0 || ::close(copy) != 0) return fail(in, errno);
            return fail(in, 0);
        }
        case FUSE_RELEASE: {
            const std::uint64_t fh = reinterpret_cast<const fuse_release_in*>(arg)->fh;
            if (const auto found = file_nodes_.find(fh); found != file_nodes_.end()) {
                if (--open_files_[found->second] == 0) open_files_.erase(found->second);
                file_nodes_.erase(found);
            }
            ::close(static_cast<int>(fh));
            return fail(in, 0);
        }
        case FUSE_FSYNC: {
            const auto* sync = reinterpret_cast<const fuse_fsync_in*>(arg);
            const int file = static_cast<int>(sync->fh);
            if (((sync->fsync_flags & FUSE_FSYNC_FDATASYNC) != 0 ? ::fdatasync(file) : ::fsync(file)) != 0)
                return fail(in, errno);
            return fail(in, 0);
        }
        case FUSE_OPENDIR: {
            const int folder = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) return fail(in, errno);
            DIR* listing = ::fdopendir(folder);
            if (listing == nullptr) {
                const int error = errno;
                ::close(folder);
                return fail(in, error);
            }
            fuse_open_out out{};
            out.fh = next_listing_++;
            listings_[out.fh] = listing;
            return answer(in, out);
        }
        case FUSE_READDIR: return readdir(in, *reinterpret_cast<const fuse_read_in*>(arg));
        case FUSE_RELEASEDIR: {
            const auto found = listings_.find(reinterpret_cast<const fuse_release_in*>(arg)->fh);
            if (found != listings_.end()) {
                ::closedir(found->second);
                listings_.erase(found);
            }
            return fail(in, 0);
        }
        case FUSE_FSYNCDIR: {
            const auto found = listings_.find(reinterpret_cast<const fuse_fsync_in*>(arg)->fh);
            if (found == listings_.end()) return fail(in, EBADF);
            if (::fsync(::dirfd(found->second)) != 0) return fail(in, errno);
            return fail(in, 0);
        }
        case FUSE_STATFS: {
            struct statfs st {};
            if (::fstatfs(fd, &st) != 0) return fail(in, errno);
            fuse_statfs_out out{};
            out.st.blocks = st.f_blocks;
            out.st.bfree = st.f_bfree;
            out.st.bavail = st.f_bavail;
            out.st.files = st.f_files;
            out.st.ffree = st.f_ffree;
            out.st.bsize = static_cast<std::uint32_t>(st.f_bsize);
            out.st.namelen = static_cast<std::uint32_t>(st.f_namelen);
            out.st.frsize = static_cast<std::uint32_t>(st.f_frsize);
            return answer(in, out);
        }
        default:
            // Extended attributes, locks (which the kernel then keeps itself), links and the rest.
            return fail(in, ENOSYS);
        }
    }

    // Waits until `bytes` more are due at the read rate, counted from the last read's due time, so
    // that reads asked one after another come at the rate on average.
    void paced(std::uint64_t bytes) {
        if (read_rate_ == 0) return;
        const auto now = std::chrono::steady_clock::now();
        next_read_ = std::max(next_read_, now) +
                     std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 1'000'000'000 / read_rate_));
        std::this_thread::sleep_until(next_read_);
    }

    void init(const fuse_in_header& in, const fuse_init_in& asked) {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(asked.minor, FUSE_KERNEL_MINOR_VERSION);
        if (asked.major != FUSE_KERNEL_VERSION) {
            // A later protocol: the kernel asks again with ours (answered with the major alone).
            reply(in, 0, &out, 8);
            return;
        }
        out.max_readahead = asked.max_readahead;
        out.flags = asked.flags & FUSE_BIG_WRITES;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = kMaxWrite;
        out.time_gran = 1;
        answer(in, out);
    }

    void setattr(const fuse_in_header& in, const Node& self, const fuse_setattr_in& set) {
        const bool by_handle = (set.valid & FATTR_FH) != 0;
        const int file = static_cast<int>(set.fh);
        const std::string path = proc_path(self.fd);
        if ((set.valid & FATTR_MODE) != 0 && (by_handle ? ::fchmod(file, set.mode) : ::chmod(path.c_str(), set.mode)) != 0)
            return fail(in, errno);
        if ((set.valid & (FATTR_UID | FATTR_GID)) != 0) {
            const uid_t uid = (set.valid & FATTR_UID) != 0 ? set.uid : static_cast<uid_t>(-1);
            const gid_t gid = (set.valid & FATTR_GID) != 0 ? set.gid : static_cast<gid_t>(-1);
            if (::fchownat(self.fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return fail(in, errno);
        }
        if ((set.valid & FATTR_SIZE) != 0) {
            const auto size = static_cast<off_t>(set.size);
            if ((by_handle ? ::ftruncate(file, size) : ::truncate(path.c_str(), size)) != 0) return fail(in, errno);
        }
        if ((set.valid & (FATTR_ATIME | FATTR_MTIME)) != 0) {
            const auto stamp = [&](std::uint32_t given, std::uint32_t now, std::uint64_t seconds, std::uint32_t nanoseconds) {
                if ((set.valid & given) == 0) return timespec{0, UTIME_OMIT};
                if ((set.valid & now) != 0) return timespec{0, UTIME_NOW};
                return timespec{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
            };
            const timespec times[2] = {stamp(FATTR_ATIME, FATTR_ATIME_NOW, set.atime, set.atimensec),
                                       stamp(FATTR_MTIME, FATTR_MTIME_NOW, set.mtime, set.mtimensec)};
            if ((by_handle ? ::futimens(file, times) : ::utimensat(AT_FDCWD, path.c_str(), times, 0)) != 0)
                return fail(in, errno);
        }
        struct stat st {};
        if (::fstatat(self.fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return fail(in, errno);
        answer_attr(in, st);
    }

    // From the entry after `offset` (0: the first), as many as fit.
    void readdir(const fuse_in_header& in, const fuse_read_in& read) {
        const auto found = listings_.find(read.fh);
        if (found == listings_.end()) return fail(in, EBADF);
        DIR* listing = found->second;
        if (read.offset == 0) ::rewinddir(listing);
        else ::seekdir(listing, static_cast<long>(read.offset));
        std::vector<char> out;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0 && out.empty()) return fail(in, errno);
                break;
            }
            const std::size_t length = std::strlen(entry->d_name);
            const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + length);
            // The next call asks again from this entry.
            if (out.size() + size > read.size) break;
            const std::size_t at = out.size();
            out.resize(at + size);
            auto* put = reinterpret_cast<fuse_dirent*>(out.data() + at);
            put->ino = entry->d_ino;
            put->off = static_cast<std::uint64_t>(entry->d_off);
            put->namelen = static_cast<std::uint32_t>(length);
            put->type = entry_kinds_ ? entry->d_type : static_cast<unsigned char>(DT_UNKNOWN);
            std::memcpy(out.data() + at + FUSE_NAME_OFFSET, entry->d_name, length);
        }
        reply(in, 0, out.data(), out.size());
    }

    void opened(std::uint64_t node, std::uint64_t fh) {
        ++open_files_[node];
        file_nodes_[fh] = node;
        if ((holds_asked.load() & kHoldsLooksAtOpenFiles) != 0) opened_while_held_.insert(node);
    }

    int device_;
    // How many files are open on each entry, and the entry of each open file.
    std::unordered_map<std::uint64_t, std::size_t> open_files_;
    // The entries opened while their looks are held (the looks at a file open before are answered).
    std::unordered_set<std::uint64_t> opened_while_held_;
    std::unordered_map<std::uint64_t, std::uint64_t> file_nodes_;
    std::vector<Held> held_;
    std::uint64_t read_rate_;
    std::uint64_t cached_;
    bool entry_kinds_;
    std::chrono::steady_clock::time_point next_read_{};
    std::unordered_map<std::uint64_t, Node> nodes_;
    std::map<std::pair<dev_t, ino_t>, std::uint64_t> by_inode_;
    std::uint64_t next_id_ = FUSE_ROOT_ID + 1;
    std::unordered_map<std::uint64_t, DIR*> listings_;
    std::uint64_t next_listing_ = 1;
};

// The FUSE device of a new mount at `at`, from fusermount3 (which mounts for any user that may);
// -1 when it could not mount, having said why.
int mount_at(const char* at) {
    int link[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, link) != 0) return -1;
    // As root, every user's calls reach the drive, and the kernel checks their permissions.
    std::string options = "subtype=quenda-passthrough,fsname=quenda-passthrough";
    if (::geteuid() == 0) options += ",allow_other,default_permissions";
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(link[1]);
        const std::string commfd = std::to_string(link[0]);
        ::setenv("_FUSE_COMMFD", commfd.c_str(), 1);
        ::execlp("fusermount3", "fusermount3", "-o", options.c_str(), "--", at, static_cast<char*>(nullptr));
        std::perror("fuse_passthrough: fusermount3");
        ::_exit(127);
    }
    ::close(link[0]);
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    int device = -1;
    ssize_t got = 0;
    do {
        got = ::recvmsg(link[1], &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS) std::memcpy(&device, CMSG_DATA(header), sizeof device);
    }
    ::close(link[1]);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    if (device < 0) std::fprintf(stderr, "fuse_passthrough: fusermount3 could not mount %s (status %d)\n", at, status);
    return device;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t read_rate = 0;
    std::uint64_t cached = 0;
    bool entry_kinds = true;
    bool understood = argc >= 3;
    for (int i = 3; i < argc && understood; ++i) {
        const std::string_view arg = argv[i];
        char* rest = nullptr;
        if (arg == "--no-entry-kinds") {
            entry_kinds = false;
            continue;
        }
        if (arg.starts_with("--cache-looks=")) {
            cached = std::strtoull(argv[i] + arg.find('=') + 1, &rest, 10);
        } else {
            read_rate = std::strtoull(argv[i], &rest, 10);
            understood = read_rate != 0;
        }
        understood = understood && rest != nullptr && *rest == '\0';
    }
    if (!understood) {
        std::fprintf(stderr, "usage: fuse_passthrough <source> <mount point> [<bytes a second>] [--cache-looks=<seconds>] [--no-entry-kinds]\n");
        return 2;
    }
    const int root = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Before the mount appears: a test may ask for holds as soon as it sees it.
    if (::pipe2(holds_changed, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("fuse_passthrough: pipe");
        return 1;
    }
    struct sigaction asked {};
    asked.sa_sigaction = ask_holds;
    asked.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&asked.sa_mask);
    ::sigaction(SIGUSR1, &asked, nullptr);
    const int device = mount_at(argv[2]);
    if (device < 0) return 1;
    Passthrough drive(device, root, read_rate, cached, entry_kinds);
    return drive.serve();
}

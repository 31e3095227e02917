#include "process/main/held_end.hpp"

#include "ipc/manager.hpp"
#include "process/main/secondary_instance.hpp"

#include <quenda/folder_calls/mounts.hpp>
#include <quenda/log/log.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace quenda::process::main::held_end {
namespace {

namespace fs = std::filesystem;

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The target of a /proc link: the kernel's own name for it, no call on the file.
std::optional<fs::path> link_target(const std::string& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    return target;
}

std::optional<fs::path> descriptor_path(long fd) {
    auto target = link_target("/proc/self/fd/" + std::to_string(fd));
    if (!target || !target->is_absolute()) return std::nullopt;
    return target;
}

// A string of this process's memory at `address`, as the kernel was given it: read through
// process_vm_readv, which answers a fault instead of taking it.
std::optional<std::string> string_at(std::uintptr_t address) {
    std::string text;
    std::array<char, 256> chunk{};
    while (text.size() < 4096) {
        iovec local{chunk.data(), chunk.size()};
        iovec remote{reinterpret_cast<void*>(address + text.size()), chunk.size()};
        const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) return std::nullopt;
        const std::string_view read(chunk.data(), static_cast<std::size_t>(got));
        const auto end = read.find('\0');
        text.append(read.substr(0, end));
        if (end != std::string_view::npos) return text;
    }
    return std::nullopt;
}

struct PathCall {
    long number;
    const char* name;
    int dir_arg;  // the folder a relative path is read from, -1 for the current one
    int path_arg;
};

// The calls a look at a folder or a file makes, by where their path is.
constexpr PathCall kPathCalls[] = {
    {SYS_openat, "openat", 0, 1},       {SYS_newfstatat, "newfstatat", 0, 1}, {SYS_statx, "statx", 0, 1},
    {SYS_mkdirat, "mkdirat", 0, 1},     {SYS_unlinkat, "unlinkat", 0, 1},     {SYS_renameat2, "renameat2", 0, 1},
    {SYS_faccessat, "faccessat", 0, 1}, {SYS_readlinkat, "readlinkat", 0, 1}, {SYS_getxattr, "getxattr", -1, 0},
    {SYS_lgetxattr, "lgetxattr", -1, 0}, {SYS_statfs, "statfs", -1, 0},
#ifdef SYS_faccessat2
    {SYS_faccessat2, "faccessat2", 0, 1},
#endif
#ifdef SYS_renameat
    {SYS_renameat, "renameat", 0, 1},
#endif
#ifdef SYS_open
    {SYS_open, "open", -1, 0},          {SYS_stat, "stat", -1, 0},            {SYS_lstat, "lstat", -1, 0},
    {SYS_access, "access", -1, 0},      {SYS_mkdir, "mkdir", -1, 0},          {SYS_rmdir, "rmdir", -1, 0},
    {SYS_unlink, "unlink", -1, 0},      {SYS_rename, "rename", -1, 0},        {SYS_readlink, "readlink", -1, 0},
#endif
};

struct FdCall {
    long number;
    const char* name;
};

// The calls on an open file or folder, whose first argument is its descriptor.
constexpr FdCall kFdCalls[] = {
    {SYS_read, "read"},       {SYS_write, "write"},         {SYS_pread64, "pread64"},
    {SYS_pwrite64, "pwrite64"}, {SYS_readv, "readv"},         {SYS_writev, "writev"},
    {SYS_fsync, "fsync"},     {SYS_fdatasync, "fdatasync"}, {SYS_getdents64, "getdents64"},
    {SYS_fstat, "fstat"},     {SYS_ftruncate, "ftruncate"}, {SYS_fallocate, "fallocate"},
    {SYS_lseek, "lseek"},     {SYS_fcntl, "fcntl"},         {SYS_flock, "flock"},
    {SYS_fstatfs, "fstatfs"}, {SYS_fgetxattr, "fgetxattr"},
};

// What a thread's /proc/.../syscall says of its call: its name and the path it is about.
HeldCall described(pid_t thread, const std::string& line) {
    HeldCall call{.thread = thread, .call = "an unknown call", .path = std::nullopt};
    std::istringstream fields(line);
    long number = -1;
    if (!(fields >> number) || number < 0) return call;
    std::array<std::uintptr_t, 6> args{};
    for (auto& arg : args) {
        std::string hex;
        if (!(fields >> hex)) return call;
        const std::string_view digits = std::string_view(hex).substr(hex.starts_with("0x") ? 2 : 0);
        std::from_chars(digits.data(), digits.data() + digits.size(), arg, 16);
    }
    call.call = "call " + std::to_string(number);
    if (number == SYS_close) {
        // The descriptor has left the table already: its file is not told here.
        call.call = "close";
        return call;
    }
    for (const FdCall& each : kFdCalls) {
        if (each.number != number) continue;
        call.call = each.name;
        call.path = descriptor_path(static_cast<long>(static_cast<int>(args[0])));
        return call;
    }
    for (const PathCall& each : kPathCalls) {
        if (each.number != number) continue;
        call.call = each.name;
        auto text = string_at(args[static_cast<std::size_t>(each.path_arg)]);
        if (!text) return call;
        fs::path path(*text);
        if (path.is_relative()) {
            const int dir = each.dir_arg < 0 ? AT_FDCWD : static_cast<int>(args[static_cast<std::size_t>(each.dir_arg)]);
            auto base = dir == AT_FDCWD ? link_target("/proc/self/cwd") : descriptor_path(dir);
            if (!base) return call;
            path = *base / path;
        }
        call.path = path.lexically_normal();
        return call;
    }
    return call;
}

// A wait for the answer of a FUSE drive.
bool waits_on_fuse(const std::string& wchan) { return wchan == "request_wait_answer" || wchan.starts_with("fuse_"); }

// The mounts by the kernel's id, as /proc/self/fdinfo names a descriptor's.
std::map<unsigned long, folder_calls::Mount> mounts() {
    std::map<unsigned long, folder_calls::Mount> found;
    for (folder_calls::Mount& mount : folder_calls::mount_table()) {
        const unsigned long id = mount.id;
        found.insert_or_assign(id, std::move(mount));
    }
    return found;
}

unsigned long mount_id_of(long fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line))
        if (line.starts_with("mnt_id:")) return std::strtoul(line.c_str() + 7, nullptr, 10);
    return 0;
}

std::mutex source_mutex;
std::function<std::vector<fs::path>()>& unanswered_source() {
    static auto* source = new std::function<std::vector<fs::path>()>();
    return *source;
}

// What the end lets go of first: the display's connection, whose close takes the windows, and
// a listening socket (the main one), whose file a new start binds.
enum class Kind { Display, Listening, Other };

struct OpenFile {
    int fd = -1;
    std::optional<fs::path> path;
    bool remote = false;
    Kind kind = Kind::Other;
};

// The local socket's address `get` tells (its own or its peer's): a path, or an abstract name
// after "@".
template <class Get>
std::optional<std::string> local_address(int fd, Get get) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (get(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX) return std::nullopt;
    if (length <= offsetof(sockaddr_un, sun_path)) return std::nullopt;
    const std::size_t size = std::min<std::size_t>(length - offsetof(sockaddr_un, sun_path), sizeof address.sun_path);
    if (address.sun_path[0] == '\0') return "@" + std::string(address.sun_path + 1, size - 1);
    return std::string(address.sun_path, ::strnlen(address.sun_path, size));
}

Kind kind_of(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return Kind::Other;
    if (listening != 0) return Kind::Listening;
    // An X server's local sockets, named or abstract, or a Wayland compositor's.
    const auto peer = local_address(fd, ::getpeername);
    if (!peer) return Kind::Other;
    const bool display = peer->find("/.X11-unix/X") != std::string::npos ||
                         fs::path(*peer).filename().string().starts_with("wayland-");
    return display ? Kind::Display : Kind::Other;
}

std::vector<OpenFile> open_files() {
    std::vector<OpenFile> files;
    const auto mounted = mounts();
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return files;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        int fd = -1;
        const std::string_view name(entry->d_name);
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc() || end != name.data() + name.size() || fd == own) continue;
        OpenFile file{.fd = fd, .path = descriptor_path(fd), .remote = false, .kind = kind_of(fd)};
        const auto mount = mounted.find(mount_id_of(fd));
        file.remote = mount != mounted.end() && answered_remotely(mount->second.type);
        files.push_back(std::move(file));
    }
    ::closedir(dir);
    return files;
}

// /dev/null, put in the place of each descriptor let go of: the descriptor's number stays taken
// until the process ends, so that no thread still running writes to a file opened meanwhile
// under that number.
int null_file() {
    static const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return null;
}

void let_go(int fd) {
    if (null_file() < 0 || ::dup3(null_file(), fd, O_CLOEXEC) < 0) ::close(fd);
}

// A socket ended for every holder of it, then let go of: a fork of this process that has not
// reached its exec (a toolkit's launch of a helper, held in its close of a file on the drive)
// keeps a copy of the descriptor, which would keep the windows shown or take connections.
void end_connection(int fd) {
    (void)::shutdown(fd, SHUT_RDWR);
    let_go(fd);
}

// The files of remote drives, each let go of on a thread of its own: a close that a drive holds
// keeps only that thread. The paths of those not closed within the bound.
std::vector<fs::path> close_remote(const std::vector<OpenFile>& files) {
    struct Closing {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<int> left;
    };
    auto closing = std::make_shared<Closing>();
    for (const OpenFile& file : files)
        if (file.remote && file.kind == Kind::Other) closing->left.insert(file.fd);
    for (const int fd : std::set<int>(closing->left)) {
        try {
            std::thread([closing, fd] {
                let_go(fd);
                const std::lock_guard lock(closing->mutex);
                closing->left.erase(fd);
                closing->changed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the file stays open, as a held one does.
        }
    }
    std::unique_lock lock(closing->mutex);
    closing->changed.wait_for(lock, kCloseBound, [&] { return closing->left.empty(); });
    std::vector<fs::path> held;
    for (const OpenFile& file : files)
        if (closing->left.contains(file.fd)) held.push_back(file.path.value_or(fs::path("descriptor " + std::to_string(file.fd))));
    return held;
}

// A listening local socket's file, removed before its descriptor closes: a new start that
// binds the name meanwhile binds a file of its own, which nothing here then removes.
void remove_socket_file(int fd) {
    const auto name = local_address(fd, ::getsockname);
    if (!name || name->empty() || name->starts_with('@')) return;
    struct stat st {};
    if (::lstat(name->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(name->c_str());
}

// Whether this process made the socket listen (the main socket), as the system recorded at its
// listen: one inherited from whoever started the program is that program's server, whose name and
// connections are not this process's to end.
bool listened_here(int fd) {
    ucred listener{};
    socklen_t size = sizeof listener;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) == 0 && listener.pid == ::getpid();
}

// The main socket's accept loop is ended first: the runtime may still run, and an accept on the
// descriptor once it is let go of fails at once, again and again.
void close_listening(const std::vector<OpenFile>& files) {
    bool accepts_ended = false;
    for (const OpenFile& file : files) {
        if (file.kind != Kind::Listening) continue;
        if (!listened_here(file.fd)) {
            let_go(file.fd);
            continue;
        }
        if (!std::exchange(accepts_ended, true)) ipc::end_accepting();
        remove_socket_file(file.fd);
        end_connection(file.fd);
    }
}

std::mutex lock_mutex;
std::function<void()>& lock_release() {
    static auto* release = new std::function<void()>();
    return *release;
}

void let_go_of_lock() {
    std::function<void()> release;
    {
        const std::lock_guard lock(lock_mutex);
        release = std::exchange(lock_release(), nullptr);
    }
    if (release) release();
}

std::vector<fs::path> unanswered_folders() {
    const std::lock_guard lock(source_mutex);
    if (!unanswered_source()) return {};
    return unanswered_source()();
}

}  // namespace

std::vector<HeldCall> held_calls() {
    std::vector<HeldCall> calls;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        pid_t thread = 0;
        const std::string name = task.path().filename().string();
        std::from_chars(name.data(), name.data() + name.size(), thread);
        if (thread == 0 || thread == self) continue;
        if (!waits_on_fuse(first_line(task.path() / "wchan"))) continue;
        calls.push_back(described(thread, first_line(task.path() / "syscall")));
    }
    return calls;
}

void set_unanswered_folders(std::function<std::vector<fs::path>()> source) {
    const std::lock_guard lock(source_mutex);
    unanswered_source() = std::move(source);
}

std::optional<MountOf> mount_of(const fs::path& path) {
    std::optional<folder_calls::Mount> mount = folder_calls::mount_of(path);
    if (!mount) return std::nullopt;
    return MountOf{std::move(mount->point), std::move(mount->type), std::move(mount->device)};
}

bool answered_remotely(const std::string& type) {
    return type.starts_with("fuse") || folder_calls::is_network_share(type);
}

std::string held_message(const std::vector<fs::path>& paths) {
    std::vector<std::string> folders;
    std::vector<MountOf> drives;
    for (const fs::path& path : paths) {
        if (std::find(folders.begin(), folders.end(), path.string()) == folders.end()) folders.push_back(path.string());
        const auto mount = mount_of(path);
        if (mount && std::none_of(drives.begin(), drives.end(), [&](const MountOf& each) { return each.point == mount->point; }))
            drives.push_back(*mount);
    }
    std::string text;
    for (const std::string& folder : folders) text += (text.empty() ? "" : ", ") + folder;
    std::string message = folders.empty() ? "The process cannot end until a drive answers"
                                          : "The process cannot end until the drive of " + text + " answers";
    message += ": the system keeps the calls it took there waiting, and no signal ends them. Everything else of the "
               "process has ended (its windows, its socket, its lock, its other files).";
    for (const MountOf& drive : drives) {
        const std::string point = drive.point.string();
        message += " `fusermount -u -z '" + point + "'` (or `umount -l '" + point +
                   "'`) detaches the drive so that nothing else waits on it; its held calls end, and the process "
                   "with them, once the drive's program answers or ends";
        const auto colon = drive.device.find(':');
        if (drive.type.starts_with("fuse") && colon != std::string::npos)
            message += ", or its connection is aborted (as root: echo 1 > /sys/fs/fuse/connections/" +
                       drive.device.substr(colon + 1) + "/abort)";
        message += ".";
    }
    return message;
}

void set_lock_release(std::function<void()> release) {
    const std::lock_guard lock(lock_mutex);
    lock_release() = std::move(release);
}

void end_process(int status) {
    std::vector<fs::path> named = unanswered_folders();
    const bool unanswered = !named.empty();
    const std::vector<OpenFile> files = open_files();
    const bool remote = std::any_of(files.begin(), files.end(), [](const OpenFile& file) { return file.remote; });
    if (!remote && !unanswered && held_calls().empty()) {
        close_listening(files);
        let_go_of_lock();
        return;
    }

    // What a new start needs goes first, whatever the drives hold: the windows (with the
    // display's connection), the main socket, then the lock.
    for (const OpenFile& file : files)
        if (file.kind == Kind::Display) end_connection(file.fd);
    close_listening(files);
    let_go_of_lock();
    const std::vector<fs::path> left = close_remote(files);
    // Asked after the closes: a close the drive holds is a thread waiting on it now.
    const std::vector<HeldCall> calls = held_calls();
    const bool held = !left.empty() || !calls.empty();
    if (held) {
        for (const HeldCall& call : calls)
            if (call.path) named.push_back(*call.path);
        named.insert(named.end(), left.begin(), left.end());
        QLOG_ERROR(kMainLogTarget, "{}", held_message(named));
        for (const HeldCall& call : calls)
            QLOG_INFO(kMainLogTarget, "Thread {} waits on a drive in {} about {}", call.thread, call.call,
                      call.path ? call.path->string() : std::string("a file it does not name"));
    }
    // Every remote file closed in time and no call left under way: the usual end.
    if (!held && !unanswered) return;
    quenda::log::flush();

    for (const OpenFile& file : files) {
        if (file.remote || file.kind != Kind::Other || file.fd <= STDERR_FILENO || file.fd == null_file()) continue;
        ::close(file.fd);
    }
    // Whoever reads the process's output sees its end now.
    if (null_file() >= 0)
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) (void)::dup3(null_file(), fd, 0);
    std::_Exit(status);
}

}  // namespace quenda::process::main::held_end

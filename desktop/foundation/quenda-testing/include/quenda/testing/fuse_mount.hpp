#pragma once

// A FUSE file system mounted for a test, as a desktop mounts a user's drives: a folder seen
// through bindfs or through the tests' own pass-through drive, or an NTFS image through
// ntfs-3g. The file system's program runs in the foreground as a child of the test, so
// unmounting it (on destruction) ends it and nothing is left: no mount, no process. Where FUSE
// is not available (no /dev/fuse, a container that may not mount, the program missing) `mount`
// answers why, for the test to skip with.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/eventually.hpp>

extern char** environ;

namespace quenda::testing {

class FuseMount {
public:
    // Passthrough: the tests' own drive (the program fuse_passthrough), which, unlike bindfs and
    // ntfs-3g, answers the flush a close sends. Of a file system that does not, the kernel asks
    // for no flush again, so a close on it never waits, even held; on a network share, and on
    // this drive held, a close waits until the drive answers.
    enum class Kind { Bindfs, Ntfs, Passthrough };

    // Bindfs, Passthrough: the folder `source` seen at `at`. Ntfs: an empty 32 MiB NTFS volume
    // made in the image file `source`, mounted at `at`. `at` is created when missing. The mount,
    // or the reason it cannot be made here. `one_owner`: every entry shows that user and group
    // as its owner, whoever made it, as a drive mounted for all users does (not for Passthrough,
    // which shows the files' own). `read_rate` (Passthrough only): the drive's reads give at most
    // that many bytes a second, steadily, as a slow share's do. `caches_looks` (Passthrough
    // only): the kernel keeps the drive's looks at its entries for a minute, as a network
    // share's client does, so that a look soon after another is answered without the drive.
    // `gives_entry_kinds` false (Passthrough only): its listings give no entry's kind (DT_UNKNOWN),
    // as sshfs's and other FUSE drives' do.
    static std::variant<FuseMount, std::string> mount(Kind kind, const std::filesystem::path& source,
                                                      const std::filesystem::path& at,
                                                      std::optional<unsigned> one_owner = std::nullopt,
                                                      std::optional<std::uint64_t> read_rate = std::nullopt,
                                                      bool caches_looks = false, bool gives_entry_kinds = true) {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) return "FUSE is not available here: /dev/fuse cannot be opened (" + std::string(std::strerror(errno)) + ")";
        ::close(fuse);
        std::error_code ec;
        std::filesystem::create_directories(at, ec);
        std::vector<std::string> argv;
        if (kind == Kind::Passthrough) {
            if (one_owner) return "the pass-through drive shows each file's own owner";
            argv = {passthrough_program().string(), source.string(), at.string()};
            if (read_rate) argv.push_back(std::to_string(*read_rate));
            if (caches_looks) argv.push_back("--cache-looks=60");
            if (!gives_entry_kinds) argv.push_back("--no-entry-kinds");
        } else if (read_rate || caches_looks || !gives_entry_kinds) {
            return "only the pass-through drive reads at a given rate, keeps its looks or gives no entry kinds";
        } else if (kind == Kind::Bindfs) {
            argv = {"bindfs", "-f", source.string(), at.string()};
            if (one_owner)
                argv.insert(argv.begin() + 2, {"--force-user=" + std::to_string(*one_owner),
                                               "--force-group=" + std::to_string(*one_owner)});
        } else {
            {
                std::ofstream image(source, std::ios::binary | std::ios::trunc);
            }
            std::filesystem::resize_file(source, std::uintmax_t{32} << 20, ec);
            if (ec) return "cannot make the NTFS image " + source.string() + ": " + ec.message();
            const ChildResult made = run_child({"/sbin/mkntfs", "-F", "-Q", source.string()});
            if (made.status != 0) return "mkntfs (Debian package ntfs-3g) cannot make an NTFS image here: " + made.err;
            std::string options = "no_detach";
            if (one_owner) options += ",uid=" + std::to_string(*one_owner) + ",gid=" + std::to_string(*one_owner);
            argv = {"ntfs-3g", "-o", options, source.string(), at.string()};
        }
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = at.string() + ".log";
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            std::filesystem::remove(log, ec);
            const char* package = kind == Kind::Bindfs ? "Debian package bindfs"
                                  : kind == Kind::Ntfs ? "Debian package ntfs-3g"
                                                       : "built with the test support";
            return argv[0] + " (" + package + ") cannot be started: " + std::strerror(spawned);
        }
        FuseMount mounted(pid, at, log);
        mounted.passthrough_ = kind == Kind::Passthrough;
        bool ended = false;
        const bool up = eventually([&] {
            ended = reaped(pid);
            return ended || is_fuse_mount(at);
        });
        if (!ended && up) return mounted;
        if (ended) mounted.pid_ = -1;
        const std::string said = read_all(log);
        return argv[0] + " cannot mount " + at.string() + " here" + (ended ? "" : " (no mount appeared)") + ": " + said;
    }

    // The folder `source` seen at `at` through a drive that can be made to hold every call, as a
    // share that stops answering does: `hold` leaves each call it gets unanswered, in the kernel,
    // where no signal ends a call once the drive has taken it; `release` answers them all. The
    // drive at `at` is bindfs over a second, hidden bindfs of `source`: holding stops the inner
    // one, so the outer one takes each call and waits on the inner one for good. (Stopping the
    // drive's own program would leave the calls untaken, which a fatal signal still ends.)
    static std::variant<FuseMount, std::string> mount_holdable(const std::filesystem::path& source,
                                                               const std::filesystem::path& at) {
        const std::filesystem::path hidden = at.parent_path() / ("." + at.filename().string() + ".inner");
        auto inner = mount(Kind::Bindfs, source, hidden);
        if (auto* why = std::get_if<std::string>(&inner)) return *why;
        auto kept = std::make_unique<FuseMount>(std::move(std::get<FuseMount>(inner)));
        auto outer = mount(Kind::Bindfs, hidden, at);
        if (auto* why = std::get_if<std::string>(&outer)) return *why;
        std::get<FuseMount>(outer).inner_ = std::move(kept);
        return outer;
    }

    // From here every call on the drive that its caches do not answer waits, until `release`
    // or the drive's end. On a drive of `mount_holdable` each call is taken and held where no
    // signal ends it; on any other the drive's program stops, so that its calls wait untaken
    // (a fatal signal ends those, but a close's flush, which the kernel forces, waits for good:
    // on a Passthrough drive, the one kind that is sent flushes).
    void hold() {
        FuseMount* held = inner_ ? inner_.get() : this;
        if (held->pid_ >= 0) ::kill(held->pid_, SIGSTOP);
    }
    void release() {
        FuseMount* held = inner_ ? inner_.get() : this;
        if (held->pid_ >= 0) ::kill(held->pid_, SIGCONT);
    }

    // The kinds of call a Passthrough drive can hold by themselves, as a share that answers some
    // calls and not others does: the looks at a file opened on the drive while this hold is on (an
    // fstat, or a stat of it while it is open; a look at a file not open, or opened before, is
    // answered), the flushes the closes send, and the reads.
    static constexpr unsigned kHoldsLooksAtOpenFiles = 1;
    static constexpr unsigned kHoldsFlushes = 2;
    // The reads of a file's content, as a share whose reads stop answering while its looks and
    // opens are still answered (from its client's cache, say).
    static constexpr unsigned kHoldsReads = 4;
    // The reads asked by any process but the test's own (the one that started the drive), as a
    // share whose client answers one program's reads from its cache while another's, which it
    // must fetch, wait.
    static constexpr unsigned kHoldsReadsOfOthers = 8;
    // The reads asked by the program's task workers (a process run with the argument
    // "task_worker"), as a share whose client answers the main process's reads from its cache
    // while the workers' reads, which it must fetch, wait.
    static constexpr unsigned kHoldsReadsOfTaskWorkers = 16;
    // From here (Passthrough only) the drive holds each call of `kinds` it gets, answering every
    // other one, until asked again without that kind; hold_only(0) answers every call held. A
    // call is taken as held by the drive before it is answered (the drive reads what it is asked
    // in order, so a hold asked before a call holds it).
    void hold_only(unsigned kinds) {
        if (!passthrough_ || pid_ < 0) return;
        holds_ = kinds;
        sigval value{};
        value.sival_int = static_cast<int>(kinds);
        ::sigqueue(pid_, SIGUSR1, value);
    }
    // How many calls a drive of hold_only has held so far: each is told in its log as it is taken.
    [[nodiscard]] std::size_t calls_held() const {
        std::istringstream said(read_all(log_));
        std::size_t count = 0;
        for (std::string line; std::getline(said, line);) count += line.starts_with("held ") ? 1 : 0;
        return count;
    }

    // The names of the threads that removed an entry on a Passthrough drive, one for each entry,
    // in their order: the drive tells each removal in its log with its caller's thread.
    [[nodiscard]] std::vector<std::string> removers() const {
        std::istringstream said(read_all(log_));
        std::vector<std::string> threads;
        for (std::string line; std::getline(said, line);) {
            const auto by = line.rfind(" by ");
            if (line.starts_with("removed ") && by != std::string::npos) threads.push_back(line.substr(by + 4));
        }
        return threads;
    }

    FuseMount(FuseMount&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), at_(std::move(other.at_)), log_(std::move(other.log_)),
          inner_(std::move(other.inner_)), passthrough_(other.passthrough_), holds_(other.holds_) {}
    FuseMount& operator=(FuseMount&&) = delete;
    FuseMount(const FuseMount&) = delete;
    ~FuseMount() {
        // The calls held are answered first, or the unmount would wait on them.
        release();
        if (holds_ != 0) hold_only(0);
        if (pid_ >= 0) {
            // The program ends once its file system is unmounted; a mount still in use is
            // detached instead, and the program stopped.
            run_child({"/bin/fusermount", "-u", at_.string()});
            if (is_fuse_mount(at_)) run_child({"/bin/umount", "-l", at_.string()});
            if (!eventually([&] { return reaped(pid_); }, std::chrono::seconds(10))) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
            }
        }
        std::error_code ec;
        std::filesystem::remove(log_, ec);
        if (inner_) {
            const std::filesystem::path hidden = inner_->path();
            inner_.reset();
            std::filesystem::remove(hidden, ec);
        }
    }

    const std::filesystem::path& path() const { return at_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return at_ / rel; }

    // A FUSE file system is mounted at `at` (its mount point, as this process sees it).
    static bool is_fuse_mount(const std::filesystem::path& at) {
        std::ifstream info("/proc/self/mountinfo");
        std::string line;
        const std::string wanted = std::filesystem::absolute(at).lexically_normal().string();
        while (std::getline(info, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (unescaped(point) != wanted) continue;
            const auto separator = line.find(" - ");
            if (separator != std::string::npos && line.compare(separator + 3, 4, "fuse") == 0) return true;
        }
        return false;
    }

private:
    // A field of mountinfo as written (a space in it as \040, and so on) in plain text.
    static std::string unescaped(const std::string& field) {
        std::string plain;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                plain.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                plain.push_back(field[i]);
            }
        }
        return plain;
    }

    // The pass-through drive's program.
    static std::filesystem::path passthrough_program();

    FuseMount(pid_t pid, std::filesystem::path at, std::string log)
        : pid_(pid), at_(std::move(at)), log_(std::move(log)) {}

    // The child has ended and is reaped (here, or by whoever reaps the test's children).
    static bool reaped(pid_t pid) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
    }

    static std::string read_all(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t pid_ = -1;
    std::filesystem::path at_;
    std::string log_;
    // The drive under this one, for `hold`.
    std::unique_ptr<FuseMount> inner_;
    bool passthrough_ = false;
    unsigned holds_ = 0;
};

}  // namespace quenda::testing

#include "util/directory.hpp"

#include <quenda/base/fd.hpp>
#include <quenda/base/files_at.hpp>
#include <quenda/base/uuid.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/listing.hpp>
#include <quenda/rt/clock.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

namespace quenda::util::directory {
namespace {

bool is_forbidden(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x1F) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
        default: return false;
    }
}

bool taken(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

std::string local_timestamp() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return stamp;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        if (!is_forbidden(c)) out.push_back(c);
    const auto first = out.find_first_not_of(". ");
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(". ");
    return out.substr(first, last - first + 1);
}

std::string sanitize_directory_name(std::string_view name) {
    std::string out = sanitize_file_name(name);
    for (char& c : out)
        if (c == ' ') c = '_';
    return out;
}

base::Result<std::filesystem::path> unique_directory(const std::filesystem::path& parent, std::string_view name) {
    const std::string base_name = sanitize_directory_name(name);
    auto candidate = parent / base_name;
    if (!taken(candidate)) return candidate;
    candidate = parent / (base_name + "_" + sanitize_directory_name(local_timestamp()));
    if (!taken(candidate)) return candidate;
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> dist(1, 9999);
    for (int i = 0; i < 100; ++i) {
        candidate = parent / (base_name + "_" + sanitize_directory_name(std::to_string(dist(rng))));
        if (!taken(candidate)) return candidate;
    }
    return base::fail("failed to find unique dir");
}

bool has_entry(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

namespace {

HiddenEntryWatch& hidden_entry_watch() {
    static HiddenEntryWatch watch;
    return watch;
}

void watch_point(const std::filesystem::path& hidden, HiddenMoment moment) {
    if (const HiddenEntryWatch& watch = hidden_entry_watch()) watch(hidden, moment);
}

base::Result<int> open_parent(const std::filesystem::path& entry) {
    const std::filesystem::path parent = entry.parent_path().empty() ? "." : entry.parent_path();
    const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::last_os_error());
    return fd;
}

base::Result<int> open_folder_at(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Something else than the folder just made stands at the name: a link, a file.
    if (errno == ELOOP || errno == ENOTDIR) return base::fail(std::string(kFolderReplaced));
    return base::fail(base::last_os_error());
}

// A folder as the file system knows it, whatever name leads there.
struct FolderId {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

// The open folder `dir` holds no entry; its position is left as it was.
base::Result<bool> holds_nothing(int dir) {
    auto names = base::names_at(dir);
    if (!names) return base::fail(std::move(names.error()));
    return names->empty();
}

// The owner the drive of the folder open as `dir` shows for what this process makes there: the
// user where the drive keeps owners, the one owner it shows for every entry where it keeps none
// (an NTFS or FAT drive mounted for all, a folder bound with one owner forced). Told by a file
// made there for the purpose and removed again while its name still holds it.
base::Result<uid_t> owner_shown_for_own(int dir) {
    // A short name of its own: the folder's name may already be as long as names go.
    const std::string probe = "." + base::new_uuid_v4().substr(0, 8) + ".owner";
    const int fd = ::openat(dir, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(base::last_os_error());
    const base::UniqueFd file(fd);
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    const int error = errno;
    if (base::holds_open(dir, probe, fd)) ::unlinkat(dir, probe.c_str(), 0);
    if (!known) return base::fail(base::os_error(error));
    return st.st_uid;
}

// An entry of `dir` of the metadata `st` is the user's: its owner is the user, or the one the
// drive shows for the user's own entries.
bool shown_as_users(int dir, const struct stat& st) {
    if (st.st_uid == ::geteuid()) return true;
    auto shown = owner_shown_for_own(dir);
    return shown && *shown == st.st_uid;
}

// Opens the folder `name` of `dir` that was just made there, `own` told what it is. Another
// account may have put a folder of its own at the name meanwhile (in a folder it may write):
// only one of the user's holding nothing is taken, anything else fails with kFolderReplaced
// and is left as it is. Where a drive shows one owner for every entry the owner tells nothing,
// and the emptiness alone holds.
base::Result<int> take_made_folder(int dir, const std::string& name, struct stat& own) {
    auto opened = open_folder_at(dir, name);
    if (!opened) return opened;
    base::UniqueFd folder(*opened);
    if (::fstat(folder.get(), &own) != 0) return base::fail(base::last_os_error());
    // Another account's, unless the drive shows this owner for the user's own entries too.
    if (!shown_as_users(dir, own)) return base::fail(std::string(kFolderReplaced));
    auto empty = holds_nothing(folder.get());
    if (!empty) return base::fail(std::move(empty.error()));
    if (!*empty) return base::fail(std::string(kFolderReplaced));
    return folder.release();
}

// The folder `name` of `dir` made a moment ago, which could not be taken for another reason
// than an entry in its place: removed while the name holds a folder of the user's (the one
// opened, when it was) that holds nothing, which alone the system removes.
void remove_untaken_folder(int dir, const std::string& name, const struct stat& opened) {
    struct stat now {};
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(now.st_mode)) return;
    const bool known = opened.st_ino != 0;
    if (known ? (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) : !shown_as_users(dir, now)) return;
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// take_made_folder; a folder it could not take for any other reason than kFolderReplaced
// (the system refused to open or list it) goes again rather than stay empty at its name.
base::Result<int> open_made_folder(int dir, const std::string& name, struct stat& own) {
    own = {};
    auto taken = take_made_folder(dir, name, own);
    if (!taken && taken.error().message() != kFolderReplaced) remove_untaken_folder(dir, name, own);
    return taken;
}

}  // namespace

int lock_without_waiting(int fd) {
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0 ? 0 : errno;
}

namespace {

// Locked for its life, so that a sweep tells it from one a cut-short run left. A drive that
// keeps no locks takes it unlocked: a sweep there removes nothing, live or left. False when a
// sweep took it in the moment since it was made (it holds the lock, and is removing it).
bool lock_for_life(int fd) { return lock_without_waiting(fd) != EWOULDBLOCK; }

// Removes everything in the folder open as `dir`, through it: a link is removed as the link,
// never followed, and of the folders in it only those in `made` are emptied and removed.
void empty_folder(int dir, const std::vector<FolderId>& made) {
    auto names = base::names_at(dir);
    if (!names) return;
    for (const std::string& name : *names) {
        if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
        auto inner = open_folder_at(dir, name);
        if (!inner) continue;
        const base::UniqueFd folder(*inner);
        struct stat st {};
        if (::fstat(folder.get(), &st) != 0 ||
            std::find(made.begin(), made.end(), FolderId{st.st_dev, st.st_ino}) == made.end())
            continue;
        empty_folder(folder.get(), made);
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
}

// The folders of the user's in the folder open as `dir`, and theirs, down to `depth` levels: what
// an abandoned folder's emptying may empty too.
void users_folders_in(int dir, int depth, std::vector<FolderId>& found) {
    auto names = base::names_at(dir);
    if (!names || depth <= 0) return;
    for (const std::string& name : *names) {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        const base::UniqueFd folder(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !shown_as_users(dir, st)) continue;
        found.push_back(FolderId{st.st_dev, st.st_ino});
        users_folders_in(fd, depth - 1, found);
    }
}

// How deep an abandoned folder's own folders go (an export's "medias" and what may lie in it).
constexpr int kAbandonedFolderDepth = 4;

}  // namespace

ScopedHiddenEntryWatch::ScopedHiddenEntryWatch(HiddenEntryWatch watch) : previous_(std::move(hidden_entry_watch())) {
    hidden_entry_watch() = std::move(watch);
}
ScopedHiddenEntryWatch::~ScopedHiddenEntryWatch() { hidden_entry_watch() = std::move(previous_); }

base::Status copy_between(int from, int to, std::size_t step,
                          const std::function<base::Status(std::uint64_t copied)>& copied) {
    base::FileCopy copy(from, to, step);
    std::uint64_t total = 0;
    for (;;) {
        auto stepped = copy.step(step);
        if (!stepped) return std::unexpected(std::move(stepped.error().error));
        if (*stepped == 0) return {};
        total += *stepped;
        if (copied)
            if (auto going = copied(total); !going) return going;
    }
}

TemporaryFolder::TemporaryFolder(const std::filesystem::path& final_dir)
    : path(final_dir.parent_path() / ("." + final_dir.filename().string() + "." + base::new_uuid_v4().substr(0, 8))) {}

TemporaryFolder::~TemporaryFolder() {
    if (made && !kept && folder_ >= 0) {
        // What it made goes through the descriptor (of the folders in it, only those it made);
        // its name only while the name still holds it.
        std::vector<FolderId> inner;
        for (const int fd : inner_) {
            struct stat st {};
            if (::fstat(fd, &st) == 0) inner.push_back(FolderId{st.st_dev, st.st_ino});
        }
        empty_folder(folder_, inner);
        if (base::holds(parent_, path.filename().string(), device_, inode_))
            ::unlinkat(parent_, path.filename().c_str(), AT_REMOVEDIR);
    }
    for (const int inner : inner_) ::close(inner);
    if (folder_ >= 0) ::close(folder_);
    if (parent_ >= 0) ::close(parent_);
}

base::Status TemporaryFolder::create() {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(base::os_error(ec.value()));
    auto parent = open_parent(path);
    if (!parent) return base::fail(std::move(parent.error()));
    parent_ = *parent;
    const std::string hidden = path.filename().string();
    if (::mkdirat(parent_, hidden.c_str(), 0777) != 0) return std::unexpected(base::last_os_error());
    made = true;
    watch_point(path, HiddenMoment::Made);
    struct stat own {};
    auto opened = open_made_folder(parent_, hidden, own);
    if (!opened) return base::fail(std::move(opened.error()));
    folder_ = *opened;
    device_ = own.st_dev;
    inode_ = own.st_ino;
    if (!lock_for_life(folder_)) return base::fail(std::string(kFolderReplaced));
    watch_point(path, HiddenMoment::Opened);
    return {};
}

base::Result<int> TemporaryFolder::make_folder(int dir, const std::string& name) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0) return base::fail(base::last_os_error());
    if (dir == folder_) watch_point(path / name, HiddenMoment::Made);
    struct stat own {};
    auto opened = open_made_folder(dir, name, own);
    if (!opened) return opened;
    inner_.push_back(*opened);
    return *opened;
}

base::Status TemporaryFolder::keep_as(const std::filesystem::path& target) {
    watch_point(path, HiddenMoment::Naming);
    const std::string hidden = path.filename().string();
    if (folder_ < 0 || !base::holds(parent_, hidden, device_, inode_)) return base::fail(std::string(kFolderReplaced));
    watch_point(path, HiddenMoment::Renaming);
    // Beside the hidden name, as it is named: the name is looked up in the folder held open.
    const bool beside = target.parent_path() == path.parent_path();
    const int to_dir = beside ? parent_ : AT_FDCWD;
    const std::string to = beside ? target.filename().string() : target.string();
    if (const int error = place_without_replacing(parent_, hidden, to_dir, to); error != 0)
        return std::unexpected(base::os_error(error));
    // Swapped between the look and the rename: what took the name is not this folder.
    if (!base::holds(to_dir, to, device_, inode_)) return base::fail(std::string(kFolderReplaced));
    kept = true;
    return {};
}

base::Status TemporaryFile::create(mode_t mode) {
    auto made = base::HiddenFile::create(path, mode, base::HiddenFile::Lock::None);
    if (!made) return base::fail(std::move(made.error()));
    file_.emplace(std::move(*made));
    if (!lock_for_life(file_->fd())) return base::fail(std::string(kFileReplaced));
    watch_point(path, HiddenMoment::Opened);
    return {};
}

base::Status TemporaryFile::replace(const std::filesystem::path& target) {
    watch_point(path, HiddenMoment::Naming);
    if (!file_) return base::fail(std::string(kFileReplaced));
    auto named = file_->take_name(kFileReplaced, [&] {
        watch_point(path, HiddenMoment::Renaming);
        return file_->rename_over(target);
    });
    if (!named) return base::fail(std::move(named.error()));
    return {};
}

base::Status TemporaryFile::remove() {
    if (!file_) return {};
    return file_->remove();
}

bool is_building_folder_of(std::string_view name, std::string_view base_name) {
    constexpr std::size_t kDigits = 8;
    if (name.size() < 1 + base_name.size() + 1 + kDigits || !name.starts_with('.')) return false;
    const std::string_view built = name.substr(1, name.size() - 1 - 1 - kDigits);
    if (name[name.size() - 1 - kDigits] != '.' || !base::is_lower_hex(name.substr(name.size() - kDigits))) return false;
    if (!built.starts_with(base_name)) return false;
    // What unique_directory adds: "_" and its time stamp or number, digits, "-" and "_" alone. A
    // name with letters there is another's (a folder of the user's, another project's).
    const std::string_view added = built.substr(base_name.size());
    return added.empty() || (added.size() > 1 && added.front() == '_' && std::ranges::all_of(added, [](char c) {
                                 return (c >= '0' && c <= '9') || c == '-' || c == '_';
                             }));
}

base::SweptFiles remove_abandoned_folders(const std::filesystem::path& parent,
                                          const std::function<bool(std::string_view name)>& is_theirs) {
    base::SweptFiles swept;
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return swept;
    const base::UniqueFd dir_owner(dir);
    auto names = base::names_at(dir);
    if (!names) return swept;
    for (const std::string& name : *names) {
        if (!is_theirs(name)) continue;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        const base::UniqueFd folder(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !shown_as_users(dir, st)) continue;
        if (const int error = lock_without_waiting(fd); error != 0) {
            if (error == EWOULDBLOCK) swept.held.push_back(parent / name);
            continue;
        }
        // A live folder holds its lock, and while this lock is held the name cannot pass to a
        // new one (each is made afresh under a name of its own): only the folder checked goes.
        if (!base::holds(dir, name, st.st_dev, st.st_ino)) continue;
        std::vector<FolderId> inner;
        users_folders_in(fd, kAbandonedFolderDepth, inner);
        empty_folder(fd, inner);
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) swept.removed.push_back(parent / name);
    }
    return swept;
}

namespace {

// One abandoned folder's removal in steps: the folder opened and its lock taken (take), then its
// tree emptied and removed a part at a time (remove_part), through descriptors as
// remove_abandoned_folders does, each folder's own listing read as it goes. Shared with the call
// under way, so that a part a drive holds past its bound keeps what it works on; whatever is
// still open is closed with its last owner.
class AbandonedFolderRemoval {
public:
    enum class Look { Taken, Held, Left };

    AbandonedFolderRemoval() = default;
    AbandonedFolderRemoval(const AbandonedFolderRemoval&) = delete;
    AbandonedFolderRemoval& operator=(const AbandonedFolderRemoval&) = delete;
    ~AbandonedFolderRemoval() {
        for (const Level& level : levels_) ::closedir(level.dir);
    }

    // Opens `name` of `parent` without following a link and takes its lock without waiting: Held
    // while a live run holds it, Left for anything that is not an abandoned folder of the user's.
    Look take(const std::filesystem::path& parent, const std::string& name) {
        const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return Look::Left;
        parent_ = base::UniqueFd(dir);
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Look::Left;
        folder_ = base::UniqueFd(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !shown_as_users(dir, st)) return Look::Left;
        if (const int error = lock_without_waiting(fd); error != 0) return error == EWOULDBLOCK ? Look::Held : Look::Left;
        // As remove_abandoned_folders: only the folder checked goes.
        if (!base::holds(dir, name, st.st_dev, st.st_ino)) return Look::Left;
        if (!descend(fd, name, 0)) return Look::Left;
        name_ = name;
        return Look::Taken;
    }

    // The next part of the emptying; the folder itself removed once it is empty, and its lock let
    // go with its descriptor.
    void remove_part(const rt::Clock& clock) {
        const rt::Instant until = clock.now() + kAbandonedRemovalWorking;
        for (std::size_t done = 0; done < kAbandonedRemovalPart && !levels_.empty() && (done == 0 || clock.now() < until);
             ++done) {
            Level& level = levels_.back();
            const int at = ::dirfd(level.dir);
            errno = 0;
            const dirent* entry = ::readdir(level.dir);
            if (entry == nullptr) {
                // An entry removed during a pass may hide another from it: the folder is read again
                // until a pass removes nothing.
                if (level.removed_any) {
                    level.removed_any = false;
                    ::rewinddir(level.dir);
                    continue;
                }
                leave_level();
                continue;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (::unlinkat(at, name.c_str(), 0) == 0) {
                level.removed_any = true;
                continue;
            }
            // Of the folders in it, only the user's, down to kAbandonedFolderDepth levels.
            if (level.depth >= kAbandonedFolderDepth) continue;
            auto inner = open_folder_at(at, name);
            if (!inner) continue;
            base::UniqueFd folder(*inner);
            struct stat st {};
            if (::fstat(folder.get(), &st) != 0 || !shown_as_users(at, st)) continue;
            (void)descend(folder.get(), name, level.depth + 1);
        }
    }

    [[nodiscard]] bool ended() const { return levels_.empty(); }
    [[nodiscard]] bool removed() const { return removed_; }

private:
    struct Level {
        DIR* dir;
        std::string name;
        int depth;
        bool removed_any;
    };

    // Reads the folder open as `fd` (a descriptor of its own, which its listing owns) next.
    bool descend(int fd, const std::string& name, int depth) {
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return false;
        DIR* dir = ::fdopendir(own);
        if (dir == nullptr) {
            ::close(own);
            return false;
        }
        levels_.push_back(Level{dir, name, depth, false});
        return true;
    }

    // The folder read to its end: removed from the one above it (which then counts a removal).
    void leave_level() {
        const std::string name = levels_.back().name;
        ::closedir(levels_.back().dir);
        levels_.pop_back();
        if (!levels_.empty()) {
            if (::unlinkat(::dirfd(levels_.back().dir), name.c_str(), AT_REMOVEDIR) == 0) levels_.back().removed_any = true;
            return;
        }
        removed_ = ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) == 0;
        folder_ = base::UniqueFd(-1);
        parent_ = base::UniqueFd(-1);
    }

    base::UniqueFd parent_{-1};
    base::UniqueFd folder_{-1};  // holds the lock until the folder is gone
    std::string name_;
    std::vector<Level> levels_;
    bool removed_ = false;
};

}  // namespace

rt::Task<base::Result<base::SweptFiles>> remove_abandoned_folders_in_steps(
    std::filesystem::path parent, std::function<bool(std::string_view name)> is_theirs) {
    auto listing = folder_calls::list_in_parts(parent);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    base::SweptFiles swept;
    if (!*listed) co_return swept;
    const rt::Clock clock = rt::current_clock();
    using Look = AbandonedFolderRemoval::Look;
    for (const folder_calls::ListedEntry& entry : **listed) {
        if (!is_theirs(entry.name)) continue;
        auto removal = std::make_shared<AbandonedFolderRemoval>();
        auto taking = folder_calls::call<Look>(parent, [removal, parent, name = entry.name]() -> base::Result<Look> {
            return removal->take(parent, name);
        });
        auto taken = co_await std::move(taking);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        if (*taken == Look::Held) swept.held.push_back(parent / entry.name);
        if (*taken != Look::Taken) continue;
        while (!removal->ended()) {
            auto removing = folder_calls::call<void>(parent, [removal, clock]() -> base::Status {
                removal->remove_part(clock);
                return {};
            });
            if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(std::move(removed.error()));
        }
        if (removal->removed()) swept.removed.push_back(parent / entry.name);
    }
    co_return swept;
}

}  // namespace quenda::util::directory

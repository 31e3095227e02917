#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/files_at.hpp>
#include <quenda/base/hidden_file.hpp>
#include <quenda/base/place.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::util::directory {

// Removes the characters file systems refuse (<>:"/\|?* and U+0000..U+001F) and trims
// dots and spaces from both ends.
std::string sanitize_file_name(std::string_view name);

// sanitize_file_name, then every space becomes "_".
std::string sanitize_directory_name(std::string_view name);

// A path inside `parent` where nothing exists yet: the sanitised name, then the name with
// the local date and time, then up to 100 random numbered names. Does not create it.
base::Result<std::filesystem::path> unique_directory(const std::filesystem::path& parent, std::string_view name);

// The moments an export's hidden entry stands under its name for another account to swap, at
// which a test can act (the seam of ScopedHiddenEntryWatch): the folder made and not yet open
// (the building folder, or one made in it), the folder or file open and nothing written into
// it, just before it takes its name, and between the last look at it and the rename.
enum class HiddenMoment : std::uint8_t { Made, Opened, Naming, Renaming };
using HiddenEntryWatch = std::function<void(const std::filesystem::path& hidden, HiddenMoment moment)>;

// While it lives, `watch` is called at each of those moments; set only while no export runs.
class ScopedHiddenEntryWatch {
public:
    explicit ScopedHiddenEntryWatch(HiddenEntryWatch watch);
    ~ScopedHiddenEntryWatch();
    ScopedHiddenEntryWatch(const ScopedHiddenEntryWatch&) = delete;
    ScopedHiddenEntryWatch& operator=(const ScopedHiddenEntryWatch&) = delete;

private:
    HiddenEntryWatch previous_;
};

// The message of an export whose hidden folder or file was swapped for another entry before
// it could take its name.
inline constexpr std::string_view kFolderReplaced = "the folder being built was replaced";
inline constexpr std::string_view kFileReplaced = "the file being written was replaced";

// The name `name` in the folder open as `dir` (AT_FDCWD: `name` is a path) holds the open file
// `fd` itself (the same device and inode), not a link to it nor anything put in its place:
// files_at.hpp of the base library.
using base::holds_open;

// A new file `name` in the folder open as `dir`, open for reading and writing (the descriptor
// is the caller's): never through a link, never over anything that has the name.
using base::create_file_at;

// Everything from the open file `from` (from where it stands) to the open file `to`, in steps of
// at most `step` bytes, `copied` told the bytes copied so far after each (a failure it answers
// stops the copy with it). The kernel copies between the files where it can; where it refuses
// (FUSE file systems, files on two systems) the bytes go through a buffer.
base::Status copy_between(int from, int to, std::size_t step,
                          const std::function<base::Status(std::uint64_t copied)>& copied = {});

// A folder a run builds in under a hidden name, ".", the name it is to take and a random part,
// beside that name: removed with everything in it unless the run keeps it under that name, so
// a cancelled or failed run leaves nothing under either. It holds a lock while open (where its
// drive keeps locks), so a sweep (remove_abandoned_folders) tells it from one whose run was cut
// short. Only a folder it made itself is
// ever removed, and only the folders it made in it are emptied. It is held open from the
// moment it is made, and everything in it is made
// through that descriptor, so another account that swaps the hidden name for a link (in a
// folder it may write) redirects nothing; the folder takes its name only while the hidden name
// still holds it.
struct TemporaryFolder {
    std::filesystem::path path;
    bool made = false;
    bool kept = false;

    // Names the folder for `final_dir`; does not create it.
    explicit TemporaryFolder(const std::filesystem::path& final_dir);
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();

    // Makes the folder, and the missing folders above it, and opens it; fails when something is
    // there already, and with kFolderReplaced when what it opens is not a folder of the user's
    // holding nothing (what it made was swapped: that entry is left as it is). Failing to open
    // it for any other reason, it removes the folder made, while that is still there, empty.
    base::Status create();
    // The open folder, once created.
    [[nodiscard]] int fd() const { return folder_; }
    // A new folder `name` in the folder open as `dir` (this one or one made in it), opened, as
    // create() opens its own (kFolderReplaced likewise); it stays open as long as this does.
    base::Result<int> make_folder(int dir, const std::string& name);
    // Given the name `target` by place_without_replacing: never in place of anything there
    // (a folder made there meanwhile is kept), and only while the hidden name holds this
    // folder (otherwise kFolderReplaced, and nothing is named or touched).
    base::Status keep_as(const std::filesystem::path& target);

private:
    int parent_ = -1;
    int folder_ = -1;
    std::vector<int> inner_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Whether `name` is one a TemporaryFolder gives while it builds a folder unique_directory named
// after `base_name`: ".", `base_name` (alone, or followed by "_" and the time stamp or number
// unique_directory adds), ".", 8 lower-case hexadecimal digits.
bool is_building_folder_of(std::string_view name, std::string_view base_name);
// Removes from `parent` the folders a TemporaryFolder of a run cut short (its process killed)
// left there: the entries whose names `is_theirs` takes that are folders of the user's, opened
// without following a link, that no run holds (their lock tried without waiting), each with
// what it holds (the user's folders in it emptied, links removed as links) while its name still
// holds it. Anything else stays. Blocks on file input and output.
base::SweptFiles remove_abandoned_folders(const std::filesystem::path& parent,
                                          const std::function<bool(std::string_view name)>& is_theirs);
// The same in steps, each a call about `parent` (folder_calls): its listing in parts; each folder
// of the kind opened, checked and its lock tried without waiting in a call of its own; then, that
// lock held meanwhile, its tree emptied through its descriptor, a call removing at most
// kAbandonedRemovalPart entries and ending early once it has worked for kAbandonedRemovalWorking
// (one entry at least), so that no call grows with the folder's size. The error is the calls'
// (the drive did not answer, or too many drives do not).
inline constexpr std::size_t kAbandonedRemovalPart = 1024;
inline constexpr std::chrono::seconds kAbandonedRemovalWorking{2};
rt::Task<base::Result<base::SweptFiles>> remove_abandoned_folders_in_steps(
    std::filesystem::path parent, std::function<bool(std::string_view name)> is_theirs);
// The lock a live run's hidden folder or file holds for its life (TemporaryFolder,
// TemporaryFile), taken without waiting on another open of it, as a sweep takes it: 0 once that
// open holds it, EWOULDBLOCK while a live run holds it, another error where its drive keeps no
// locks.
int lock_without_waiting(int fd);

// A file a run writes under a hidden name beside the one it is to take, held open from the
// moment it is made: it takes its name only while the hidden name still holds it, and is
// removed (unless named) only while it does, at the latest when it goes (base::HiddenFile).
// It holds a lock while open (where its drive keeps locks), so a sweep
// (base::remove_unfinished_files) tells it from one whose run was cut short.
struct TemporaryFile {
    std::filesystem::path path;

    explicit TemporaryFile(std::filesystem::path hidden) : path(std::move(hidden)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates and opens it; fails when anything has the name.
    base::Status create(mode_t mode);
    [[nodiscard]] int fd() const { return file_ ? file_->fd() : -1; }
    [[nodiscard]] bool created() const { return file_.has_value(); }
    // Renames it to `target` in the same folder, replacing what is there, while the hidden name
    // holds it (otherwise kFileReplaced, and nothing is renamed; kFileReplaced too when what
    // took the name in the end is not this file).
    base::Status replace(const std::filesystem::path& target);
    // The hidden name holds this file.
    [[nodiscard]] bool held() const { return file_ && file_->held(); }
    // Removes the hidden name while it holds this file; nothing otherwise.
    base::Status remove();

private:
    std::optional<base::HiddenFile> file_;
};

// Giving a finished file or folder its name without replacing anything, and the seam its
// tests answer through: place.hpp of the base library.
using base::PlacingCalls;
using base::place_without_replacing;
using base::ScopedPlacingCalls;
using base::system_placing_calls;

// Something is at `path`: its metadata can be read (links followed). A failing query,
// whatever the reason, counts as nothing there.
bool has_entry(const std::filesystem::path& path);

}  // namespace quenda::util::directory

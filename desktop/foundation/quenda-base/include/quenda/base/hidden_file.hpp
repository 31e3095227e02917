#pragma once

// A file written under a hidden name beside the name it is to take, and the sweep of those
// that a run cut short (its process killed) left behind.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::base {

// Where a naming put a file: `name` in the folder open as `dir` (AT_FDCWD: `name` is a path).
struct EntryName {
    int dir;
    std::string name;
};

// A file made afresh at its hidden name through the descriptor of its folder (never through a
// link, never over an entry there) and held open with that folder: written through its
// descriptor, it takes a name only while the hidden name still holds it, and goes with its
// owner unless it was named, only while the hidden name still holds it (what someone put
// there instead stays).
class HiddenFile {
public:
    // Whether the file holds a lock (flock) for its life: a sweep (remove_unfinished_files)
    // then tells a live one from one a run cut short left.
    enum class Lock : std::uint8_t { None, Held };

    // The file `path` (in the folder the path names; none: the working folder), open for
    // reading and writing; fails when anything has the name.
    static Result<HiddenFile> create(const std::filesystem::path& path, mode_t mode, Lock lock);

    HiddenFile(HiddenFile&& other) noexcept;
    HiddenFile& operator=(HiddenFile&&) = delete;
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;
    ~HiddenFile();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The open file, the owner's to write through and not to close.
    [[nodiscard]] int fd() const { return file_; }
    // The hidden name holds this file.
    [[nodiscard]] bool held() const;
    // A naming gave the file another name.
    [[nodiscard]] bool named() const { return named_; }

    // Names the file by `naming`, once the hidden name is seen to still hold it; fails with
    // `replaced` when it does not (nothing is named or touched), and when what took the name
    // `naming` tells is not this file (an entry swapped in for it as it was renamed: the file
    // counts as named all the same, for its hidden name is gone). A failing naming's error is
    // returned as it is, the file unnamed.
    Result<EntryName> take_name(std::string_view replaced, const std::function<Result<EntryName>()>& naming);
    // A naming for take_name: the hidden name renamed to `target` in place of a file there
    // (replace_entry: a folder there stays, and the naming fails with the system's error);
    // beside the hidden name, `target` is looked up in the folder held open.
    [[nodiscard]] Result<EntryName> rename_over(const std::filesystem::path& target) const;
    // Removes the hidden name while it holds this file, unless named; nothing otherwise.
    Status remove();

private:
    HiddenFile(std::filesystem::path path, int folder, int file)
        : path_(std::move(path)), folder_(folder), file_(file) {}

    std::filesystem::path path_;
    int folder_ = -1;
    int file_ = -1;
    bool named_ = false;
};

// What a sweep of unfinished files did.
struct SweptFiles {
    // The paths removed, in the folder's order.
    std::vector<std::filesystem::path> removed;
    // The files of the kind left because something held their lock (a live run, or whatever
    // still shares a cut-short run's open file: a child it forked, a close not yet done), in
    // the folder's order.
    std::vector<std::filesystem::path> held;
};

// Removes from `folder` the unfinished files of one of the program's kinds (each a HiddenFile
// made with Lock::Held): the entries whose names `is_theirs` takes that are regular files of
// this user's, opened without following a link, that no run holds (their lock tried without
// waiting), each while its name still holds the file checked. Anything else stays. Blocks on
// file input and output.
SweptFiles remove_unfinished_files(const std::filesystem::path& folder,
                                   const std::function<bool(std::string_view name)>& is_theirs);

// What the sweep did of one entry.
enum class SweptFile { Removed, Held, Left };
// The same of the one entry `name` of `folder`, whose name the caller has found to be of its kind:
// a sweep made in steps (its listing apart, each entry a step of its own). Blocks on file input
// and output.
SweptFile remove_unfinished_file(const std::filesystem::path& folder, const std::string& name);

// Every character of `text` is a digit or one of "abcdef" (an empty text too).
bool is_lower_hex(std::string_view text);

}  // namespace quenda::base

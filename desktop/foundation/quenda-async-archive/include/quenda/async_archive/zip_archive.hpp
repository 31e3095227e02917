#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/async_archive/zip_writer.hpp>
#include <quenda/base/error.hpp>

namespace quenda::async_archive {

// A file found by collect_files: where it is, and the entry name it gets.
struct ListedFile {
    std::filesystem::path path;
    std::string name;
    friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

// Lists every file below `dir` (links followed) in the order the file system gives them,
// each named `prefix` "/" its path below `dir`; a subfolder's files come where the
// subfolder was met. Anything that is neither a file nor a folder is skipped, and so is a
// link back to a folder whose listing is under way.
base::Result<std::vector<ListedFile>> collect_files(const std::filesystem::path& dir, std::string_view prefix);

// The entry name of a path: its bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string entry_name_of(const std::filesystem::path& path);

// What became of a file added by descriptor: it was written whole, or it could not be read
// (`unreadable` says why) or held more than the limit it was added with (`too_large`) and has
// no entry; the bytes written of it stay in the archive as dead bytes no entry names, and the
// archive takes further entries.
struct Added {
    std::optional<base::Error> unreadable;
    bool too_large = false;
};

// A zip archive written synchronously, entry after entry: create, any number of adds,
// finish. An archive dropped without finish has no central directory. Entries made from
// files carry the file's modification time.
class ZipArchive {
public:
    // Creates the archive file, mode 0600, after removing whatever entry was at the path
    // (a link is removed, never followed).
    static base::Result<ZipArchive> create(const std::filesystem::path& path);
    // Writes the archive into the file the caller made and opened for writing as `fd`, which
    // the archive takes: nothing is looked up by name.
    static base::Result<ZipArchive> over(int fd);

    // Adds every file below `dir` as "<folder>/<path below dir>". Folders get no entries.
    base::Status add_directory(const std::filesystem::path& dir, std::string_view folder);
    // Adds one file under the given entry name. A file that cannot be opened fails before
    // anything is written.
    base::Status add_file_as(const std::filesystem::path& file, std::string_view name);
    // Adds one file as "<folder>/<its file name>".
    base::Status add_file_in_folder(const std::filesystem::path& file, std::string_view folder);
    // The same for a file the caller has opened (and checked) as `fd`, which it keeps: what is
    // written is the file that was checked, whatever its name leads to by now.
    base::Status add_open_file_in_folder(int fd, const std::filesystem::path& file, std::string_view folder);
    // A file the caller has opened (and checked) as `fd`, which it keeps, under the given entry
    // name. A file that cannot be read is told apart from a failure of the archive itself
    // (the error). Reading ends once more than `limit` bytes have come, whatever size the file
    // gave (a file of the kernel's says 0 and may read on for hours), and the file is then too
    // large. A stop asked for through `stop` ends the copy as a failure (ECANCELED).
    base::Result<Added> add_open_file_as(int fd, std::string_view name,
                                         std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                                         std::stop_token stop = {});
    // add_open_file_as in parts, so that each part, not the whole file, is one step of the
    // caller's (a bounded call about the file's folder): begin_open_file_as starts the entry
    // (an Added when the file is refused before it), then each add_next_part copies at most
    // `part` more bytes, `copied` counting them, and gives the Added once the entry has ended
    // (whole, or without an entry as add_open_file_as tells); nothing while there is more.
    // `enough`, when given, is asked after each read: once it says the part has taken long
    // enough (a slow drive, a slow machine), the part ends with what it has, one read at least.
    base::Result<std::optional<Added>> begin_open_file_as(int fd, std::string_view name);
    base::Result<std::optional<Added>> add_next_part(int fd, std::uint64_t& copied, std::uint64_t part,
                                                     std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                                                     std::stop_token stop = {},
                                                     const std::function<bool()>& enough = {});
    // Adds the bytes as one entry.
    base::Status add_bytes(std::span<const std::byte> bytes, std::string_view name);
    base::Status add_bytes(std::string_view bytes, std::string_view name);
    // Writes the central directory and end records and closes the file.
    base::Status finish() &&;

private:
    explicit ZipArchive(ZipWriter writer) : writer_(std::move(writer)) {}
    base::Status finish_entry();
    base::Status add_whole_open_file_as(int fd, std::string_view name);
    ZipWriter writer_;
};

}  // namespace quenda::async_archive

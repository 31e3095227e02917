#pragma once

// Session folders held to what they are. A session folder is opened as the folder at its
// name, never through a link, and everything in it (the lock, the process files) is reached
// relative to that open folder, so a link put at a session's name or in its place later
// leads nowhere. Listings see each entry as lstat does, so a link is never taken for the
// folder or file it leads to.

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/log/session_lock.hpp>

namespace quenda::log {

// The folder at `path`, opened for listing. With `follow` false a link at its name is not
// followed: it fails like any other entry that is no folder ("Not a directory"). Nothing at
// the path fails with `missing` when one is given, else with the system's error.
base::Result<std::shared_ptr<FileHandle>> open_folder(const std::filesystem::path& path, bool follow,
                                                      std::string_view missing = {});

// One entry of a folder as lstat sees it: a link is a link, whatever it leads to. The mode
// is 0 (no kind at all) when the entry could not be looked at.
struct FolderEntry {
    std::string name;
    mode_t mode = 0;
    uid_t owner = 0;
    off_t size = 0;
};

// The entries of an open folder but "." and "..", in the folder's order, read one at a time.
// The listing has a position of its own: the folder's handle is left as it was.
class FolderListing {
public:
    static base::Result<FolderListing> open(const FileHandle& folder);

    // The next entry, nothing at the end; an entry that cannot be read is the error and ends
    // the listing.
    base::Result<std::optional<FolderEntry>> next();

private:
    struct Close {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    explicit FolderListing(DIR* dir) : dir_(dir) {}
    std::unique_ptr<DIR, Close> dir_;
};

// Every entry of an open folder; any failure fails the whole listing.
base::Result<std::vector<FolderEntry>> list_folder(const FileHandle& folder);

// Sessions are taken by three tests, each as strict as what is done with them. The log
// directory may be any folder of the user's (a link they made leads there), so whatever else
// has a number for a name in it may be theirs.
//
// To be read (listed, shown, archived): a folder at its name (not a link), the user's, that no
// one else may write to by its mode or its access ACL (the user's private group is the user:
// older versions made sessions at the umask). What it holds is the readers' to sort: a note
// or an editor's file beside the process files does not hide a session. The open folder when
// the entry `name` of the open log directory is one; else what it is instead ("a link", "not
// a directory", "not owned by the current user", "writable by others"), or "" when nothing is
// at the name any more.
std::variant<std::shared_ptr<FileHandle>, std::string> open_session_to_read(const FileHandle& logs,
                                                                            const std::string& name);

// A session folder of the user's as it was found: the folder itself, open, and its entries.
struct SessionFolder {
    std::shared_ptr<FileHandle> folder;
    std::vector<FolderEntry> entries;
};

// To be joined (written into by the main process of the same second): one to be read that
// holds nothing but files of the user's named "lock" or "<pid>-<n>.log" (a process that has
// just made its file may not have written its header yet). Else what it is instead, as above,
// or "not a log session (...)".
std::variant<SessionFolder, std::string> open_session_folder(const FileHandle& logs, const std::string& name);

// To be removed (the removal of old sessions): the program's own session, open, that is one
// to be read holding the empty "lock" file the program makes and nothing else but its process
// files (process_file_at), or empty files of their names (a process that died before its
// header). A "lock" holding text, a file of that form but of other content, anything else
// kept in it, keeps the folder whole. Else what it is instead, as above, or "not
// a log session of this program (...)".
std::variant<SessionFolder, std::string> open_own_session(const FileHandle& logs, const std::string& name);

// The same test of a folder already open (its entries listed anew), for a caller that holds
// it, as the removal of old sessions does while it holds the session's lock.
std::variant<std::vector<FolderEntry>, std::string> own_session_entries(const FileHandle& folder);

// "<pid>-<counter>.log", the names the file output gives.
bool is_process_file_name(std::string_view name);

// Whether the open file `fd`, found as `name` in a session folder, is a process file the
// program wrote: a regular file of the user's named "<pid>-<counter>.log" whose first line is
// the header line the file output writes for that pid, exactly. Reads the line where it is
// (the file's position is left as it was).
bool is_process_file(int fd, std::string_view name);

// The same of the entry `name` of an open session folder, opened as it is (a link is no
// process file).
bool process_file_at(const FileHandle& session, const std::string& name);

// The main process's session folder `id` in the log directory (made, with any missing
// parent, when the log directory is missing): made with mkdir, only the user may enter it.
// An entry at its name that is no session folder of the user's (a link, a file, someone
// else's folder, one others may write to, one holding anything but the lock and process
// files) is moved aside to "<id>.moved-aside-<n>" and the folder made anew. A session folder
// of the user's is joined as it is: another main process started in the same second made it.
// The error lines of the entries moved aside are handed back, for the caller to log once its
// logger is up.
base::Result<std::vector<std::string>> make_session_folder(const std::filesystem::path& log_dir, std::string_view id);

// Whether `name` is one that make_session_folder gives what it moves aside
// ("<id>.moved-aside-<n>"). The listing and the removal of old sessions pass over such an
// entry without a warning: it was told of once, when it was moved, and is never joined,
// locked or removed.
bool is_moved_aside_session_name(std::string_view name);

}  // namespace quenda::log

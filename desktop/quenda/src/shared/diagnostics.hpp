#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/hidden_file.hpp>
#include <quenda/rt/task.hpp>

// The diagnostics archive a user attaches to a bug report: every session's log files, the user's
// attachments, crash reports, the user's message and a one-line summary of the system.
namespace quenda::shared::diagnostics {

// Attachments above this size (200 MiB) are left out.
inline constexpr std::uint64_t kMaxAttachmentSize = 209'715'200;

struct SystemInfo {
    std::string os_version;    // the kernel release, or "Unknown"
    std::string architecture;  // the machine name ("x86_64", "aarch64", ...), or "Unknown"
};

// What this machine reports through uname.
SystemInfo current_system_info();

// "Quenda: <version>, OS: Linux (<os version> - <architecture>)", with no line end.
std::string system_summary(std::string_view version, const SystemInfo& info);

// Where the archive's parts come from. The defaults are the program's own: the log folder
// of the data folders, the data folder whose secrets stay out, no crash reports (nothing on
// this platform keeps them for us yet), and uname.
struct Sources {
    std::function<base::Result<std::filesystem::path>()> log_directory;
    // Unset: no file counts as the data folder's.
    std::function<base::Result<std::filesystem::path>()> data_directory;
    std::function<std::vector<std::filesystem::path>()> crash_reports;
    std::function<SystemInfo()> system_info;
};
Sources default_sources();

// `name` for 1, else the name with " (n)" before the last extension of its last component:
// "notes (2).txt", "archive.tar (2).gz", ".profile (2)", "logs/README (3)".
std::string numbered_name(std::string_view name, unsigned n);

// How many taken names "<name> (n).zip" an archive passes before it gives up.
inline constexpr unsigned kMaxArchiveNames = 1000;

// Gives the finished archive `part` the name `archive`, or when an entry has that name
// already (an export of the same second, anything of the user's), the first free one of
// "<stem> (2).zip", "<stem> (3).zip", ...: never in place of what is there (each name tried
// with util::directory::place_without_replacing). The name used; on a failure the ".part" is
// removed, and so is a reservation made for it.
base::Result<std::filesystem::path> place_archive(const std::filesystem::path& part,
                                                  const std::filesystem::path& archive);

// The archive while it is written: "<archive's file name>.<16 hex digits>.part" beside the name
// it is to take, made afresh (never through a link, mode 0600) and written through the
// descriptor opened, so that two exports of one second never meet and no entry planted
// beforehand is used. The descriptor holds a lock on the file for the export's life: a ".part"
// that nobody holds was left by an export that never ended (remove_abandoned_parts). The
// ".part" goes with it unless it has its archive's name, and only while its name still holds
// the file made: what someone put there instead stays (base::HiddenFile).
class ArchivePart {
public:
    static base::Result<ArchivePart> create(const std::filesystem::path& archive);

    [[nodiscard]] const std::filesystem::path& path() const { return file_.path(); }
    // A descriptor of the file for a writer to take (its own, close-on-exec).
    [[nodiscard]] base::Result<int> writer() const;
    // place_archive, once the ".part" name is seen to still hold the file written; otherwise
    // fails with "The diagnostics archive being written was replaced", naming nothing and
    // leaving what stands there alone (the same when what took the name is not that file).
    base::Result<std::filesystem::path> place(const std::filesystem::path& archive);

private:
    explicit ArchivePart(base::HiddenFile file) : file_(std::move(file)) {}

    base::HiddenFile file_;
};

// Removes from `folder` the ".part" files of diagnostics archives (of ArchivePart's naming,
// regular files of this user's) that no export holds: those of an export that the end of
// its process cut short. Anything else, and a name that stops holding the file checked, stays.
// Blocks on file input and output.
void remove_abandoned_parts(const std::filesystem::path& folder);
// The same while the calling task waits, in steps that each go through the folder calls: the
// folder's listing in parts (folder_calls::list_in_parts), then each ".part" of ArchivePart's
// naming checked and removed in a call of its own, so that no step grows with the folder's size.
// Fails only when the drive does not answer (a folder that cannot be listed holds none).
rt::Task<base::Status> remove_abandoned_parts_in_steps(std::filesystem::path folder);

// Writes the archive at `archive` (replacing whatever is there, a link unfollowed; the new
// file has mode 0600) with, in this order: the process files ("<pid>-<n>.log") of the log
// folder's session folders under "logs" as "logs/<session>/<file>", each attachment that is a
// regular file (not a link) of at most 200 MiB under "attachments", the crash reports under
// "crash_reports", "message.txt" when a message is given, and "system_info.txt". Of the log
// folder only what the session test (session_folder.hpp) calls a session folder is taken:
// whatever else it holds (it may be any folder of the user's, reached through their link) is
// neither read nor named. No link is followed, in it or at its own name; of it and of the
// attachments only regular files go in, and none of the data folder's secrets (the account
// key, the databases), whatever name leads to them. An attachment whose
// real path (every link on the way resolved) is under /proc, /sys or /dev is no file of the
// user's and stays out, and one is read no further than the limit, whatever size it gave.
// A second attachment of a name already taken goes in as "name (2).ext", a third as
// "name (3).ext", and so on. Entries of files carry the files' modification times.
// Log files, attachments and crash reports that cannot go in (refused, or failing to read)
// are logged and left out; any other failure (the log folder or one of its folders cannot be
// listed, the archive cannot be written) ends the operation and leaves the archive unfinished.
// A stop asked for through `stop` ends it too (ECANCELED), and the archive file is removed.
// Blocks on file input and output.
base::Status write_diagnostics_archive(const std::filesystem::path& archive,
                                       const std::vector<std::filesystem::path>& attachments,
                                       const std::optional<std::string>& message,
                                       const Sources& sources = default_sources(), std::stop_token stop = {});

// The same into the file open for writing as `fd`, which it takes: nothing is named or
// removed, that stays with the file's owner (ArchivePart).
base::Status write_diagnostics_archive(int fd, const std::vector<std::filesystem::path>& attachments,
                                       const std::optional<std::string>& message,
                                       const Sources& sources = default_sources(), std::stop_token stop = {});

// The folder a call about `path` is about: its parent, or the working folder.
std::filesystem::path folder_of(const std::filesystem::path& path);

// Drops `held`, whose end closes (or removes) a file in `folder`, on a call about that folder.
// When the folder does not answer (the call refused, or past its bound before it took `held`),
// `held` is kept whole until the process ends: its close would wait on the drive.
rt::Task<void> let_go(std::filesystem::path folder, std::shared_ptr<void> held);

// The same, while the calling task waits, in steps that each go through the folder calls (bounded,
// on a thread of their own), none of which grows with the size of a file: the archive's start
// and the log folder's listing, then each session's listing, and each of its process files
// opened and then added part by part, as calls about the archive's folder (the log folder is the
// program's own); then each attachment opened and added part by part as calls about its folder;
// then the archive's end as a call about the archive's folder. A part reads, compresses and
// writes at most 1 MiB, and ends early once it has worked for 2 s (by the runtime's clock), so
// that a large file on a slow machine or a slow drive that answers steadily goes in whole. A
// step the drive does not answer within the bound fails the writing with "The drive did not
// answer: <that folder>", and stops the step once it comes back. A task dropped meanwhile
// (the runtime stopping) stops the writing too. An archive made by name that does not finish is
// removed once no step holds it.
rt::Task<base::Status> create_diagnostics_archive(std::filesystem::path archive,
                                                  std::vector<std::filesystem::path> attachments,
                                                  std::optional<std::string> message,
                                                  Sources sources = default_sources());
// The same into the file open for writing as `fd`, which it takes; `shown` is that file's path,
// whose folder the archive's steps are about.
rt::Task<base::Status> create_diagnostics_archive(int fd, const std::filesystem::path& shown,
                                                  std::vector<std::filesystem::path> attachments,
                                                  std::optional<std::string> message,
                                                  Sources sources = default_sources());

}  // namespace quenda::shared::diagnostics

#include "shared/diagnostics.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <quenda/async_archive/zip_archive.hpp>
#include <quenda/base/fd.hpp>
#include <quenda/base/files_at.hpp>
#include <quenda/base/hidden_file.hpp>
#include <quenda/base/parse_int.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/listing.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/session_folder.hpp>
#include <quenda/platform/os_info.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store_persistence/account.hpp>

#include "util/directory.hpp"
#include "util/paths.hpp"
#include "util/version.hpp"

namespace quenda::shared::diagnostics {

namespace {

constexpr std::string_view kTarget = "quenda::shared::diagnostics";

namespace fs = std::filesystem;

// A file as the file system knows it, whatever name leads there.
struct FileId {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The data folder's entries that hold the user's secrets: the account key, and the
// databases with the SQLite files beside them.
bool is_private_name(std::string_view name) {
    if (name == store_persistence::kAccountKeyFileName) return true;
    for (std::string_view suffix : {".db", ".db-wal", ".db-shm", ".db-journal"}) {
        if (name.ends_with(suffix)) return true;
    }
    return false;
}

// The private files of the data folder, by identity, so that no other name of them (a link
// to the folder, a hard link) gets one into an archive. None when there is no data folder.
std::vector<FileId> private_files(const Sources& sources) {
    std::vector<FileId> out;
    if (!sources.data_directory) return out;
    auto folder = sources.data_directory();
    if (!folder) return out;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_private_name(it->path().filename().native())) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0) out.push_back(FileId{st.st_dev, st.st_ino});
    }
    return out;
}

bool is_private(const std::vector<FileId>& secrets, const struct stat& st) {
    return std::find(secrets.begin(), secrets.end(), FileId{st.st_dev, st.st_ino}) != secrets.end();
}

// The folders of the kernel's own files: none is a file a user picks to send. Their files give
// sizes that say nothing of what they read (0 for a /proc file that reads for hours), and a
// device may never end.
constexpr std::array<std::string_view, 3> kSystemFolders{"/proc", "/sys", "/dev"};

// Where the open file really is, every link on the way resolved: what the kernel says of the
// descriptor, else the path resolved anew; empty when neither can be told.
std::string real_path_of(int fd, const fs::path& path) {
    const std::string descriptor = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(descriptor.c_str(), target, sizeof target);
    if (n > 0) return std::string(target, static_cast<std::size_t>(n));
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The system folder the real path lies in, if any.
std::optional<std::string_view> system_folder_of(const std::string& real) {
    for (const std::string_view folder : kSystemFolders) {
        if (real.starts_with(folder) && (real.size() == folder.size() || real[folder.size()] == '/')) return folder;
    }
    return std::nullopt;
}

// A file added part by part: its file, open and checked, the line that says why it is left out,
// and what of it is copied.
struct FileAdding {
    base::UniqueFd file{-1};
    std::string refusal;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t copied = 0;
};

// A session folder being archived: its name, the folder open, and the names of the files of the
// user's in it that are named as process files.
struct SessionFiles {
    std::string name;
    std::shared_ptr<log::FileHandle> folder;
    std::vector<std::string> files;
};

// The archive being written with the data folder's secrets to keep out, the entry names
// taken so far, and the stop that ends the writing.
struct Writing {
    async_archive::ZipArchive& archive;
    const std::vector<FileId>& secrets;
    std::stop_token stop;
    std::set<std::string>& names;

    // `name`, or when an entry has it already, the first free one of "stem (2).ext",
    // "stem (3).ext", ...
    std::string unique_name(const std::string& name) {
        for (unsigned n = 1;; ++n) {
            std::string candidate = numbered_name(name, n);
            if (names.insert(candidate).second) return candidate;
        }
    }

    // Begins the entry of the open file (`adding.file`) when it is a regular file and no secret,
    // and for an attachment (its path given) one outside the system folders and within the size
    // limit; the error line of whatever keeps it out begins with `adding.refusal` ("Failed to add
    // attachment: " and the path quoted). A file that passes these and not `wanted`, when given,
    // is left out without a word. The file to add part by part (next_part), or nothing when it
    // is left out; only a failure of the archive itself (or a stop) is an error.
    base::Result<std::optional<FileAdding>> begin_entry(FileAdding adding, const std::string& name,
                                                        const fs::path* attachment,
                                                        const std::function<bool(int)>& wanted = {}) {
        const std::optional<std::uint64_t> limit = admitted(adding.file.get(), adding.refusal, attachment, wanted);
        if (!limit) return std::nullopt;
        adding.limit = *limit;
        auto begun = archive.begin_open_file_as(adding.file.get(), unique_name(name));
        if (!begun) return std::unexpected(std::move(begun.error()));
        if (*begun) {
            told(**begun, adding.refusal);
            return std::nullopt;
        }
        return adding;
    }

    // The file's next `part` bytes, fewer once `enough` says the part has taken long enough:
    // whether its entry has ended (whole, or left out and said).
    base::Result<bool> next_part(FileAdding& adding, std::uint64_t part, const std::function<bool()>& enough = {}) {
        auto added = archive.add_next_part(adding.file.get(), adding.copied, part, adding.limit, stop, enough);
        if (!added) return std::unexpected(std::move(added.error()));
        if (!*added) return false;
        told(**added, adding.refusal);
        return true;
    }

    // The checks of begin_entry: the limit the file is read within, or nothing when it is left
    // out (said, unless only `wanted` refused it).
    std::optional<std::uint64_t> admitted(int fd, const std::string& refusal, const fs::path* attachment,
                                          const std::function<bool(int)>& wanted = {}) const {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            QLOG_ERROR(kTarget, "{} is not a file", refusal);
            return std::nullopt;
        }
        if (is_private(secrets, st)) {
            QLOG_ERROR(kTarget, "{} is private application data", refusal);
            return std::nullopt;
        }
        if (wanted && !wanted(fd)) return std::nullopt;
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        if (attachment != nullptr) {
            if (const auto folder = system_folder_of(real_path_of(fd, *attachment))) {
                QLOG_ERROR(kTarget, "{} is under {}", refusal, *folder);
                return std::nullopt;
            }
            if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentSize) {
                QLOG_ERROR(kTarget, "{} is larger than 200MB", refusal);
                return std::nullopt;
            }
            limit = kMaxAttachmentSize;
        }
        return limit;
    }

    // What became of an added file, said when it has no entry.
    static void told(const async_archive::Added& added, const std::string& refusal) {
        if (added.too_large) QLOG_ERROR(kTarget, "{} is larger than 200MB", refusal);
        if (added.unreadable) QLOG_ERROR(kTarget, "{} could not be read: {}", refusal, added.unreadable->message());
    }

    // A stop asked for ends the writing before the next entry.
    [[nodiscard]] base::Status running() const {
        if (stop.stop_requested()) return base::fail(base::os_error(ECANCELED));
        return {};
    }

    // The log directory's session folders, by name, in the folders' order: its entries with a
    // number for a name that list as folders (the session test comes when each is taken). The
    // log directory may be any folder of the user's, and what else it holds is theirs, neither
    // read nor named. A listing error is the error.
    base::Result<std::vector<std::string>> session_names(const log::FileHandle& logs) const {
        auto listing = log::FolderListing::open(logs);
        if (!listing) return std::unexpected(std::move(listing.error()));
        std::vector<std::string> out;
        for (;;) {
            auto entry = listing->next();
            if (!entry) return std::unexpected(std::move(entry.error()));
            if (!*entry) return out;
            if (auto st = running(); !st) return std::unexpected(std::move(st.error()));
            if (!S_ISDIR((*entry)->mode) || !base::parse_int<std::int64_t>((*entry)->name)) continue;
            out.push_back(std::move((*entry)->name));
        }
    }

    // The process file `file` of the session begun as "logs/<session>/<file>", to add part by
    // part; nothing when it is left out. Only a process file the program wrote goes in (a file
    // of the user's named "<pid>-<n>.log" that begins with its header line): one of the user's
    // at such a name is theirs, left out without a word. It is opened relative to its session
    // folder's descriptor, not followed, and checked as opened, so a name swapped for a link
    // after the listing leads nowhere; one that cannot be opened is logged and left out.
    // `shown` is the log directory's path, for the lines.
    base::Result<std::optional<FileAdding>> begin_log_file(const SessionFiles& session, const std::string& file,
                                                           const fs::path& shown) {
        if (auto st = running(); !st) return std::unexpected(std::move(st.error()));
        FileAdding adding;
        adding.refusal = "Failed to add log file: " + base::quoted_path(shown / session.name / file);
        const int fd = base::open_unfollowed(session.folder->fd(), file.c_str());
        if (fd < 0) {
            const int err = errno;
            // Gone since the listing (a session removed meanwhile) is no fault.
            if (err == ENOENT) return std::nullopt;
            if (err == ELOOP) {
                QLOG_ERROR(kTarget, "{} is a link", adding.refusal);
            } else {
                QLOG_ERROR(kTarget, "{} could not be opened: {}", adding.refusal, base::os_error(err).message());
            }
            return std::nullopt;
        }
        adding.file = base::UniqueFd(fd);
        const std::string name =
            "logs/" + async_archive::entry_name_of(session.name) + "/" + async_archive::entry_name_of(file);
        const auto process_file = [&file](int at) { return log::is_process_file(at, file); };
        return begin_entry(std::move(adding), name, nullptr, process_file);
    }
};

}  // namespace

SystemInfo current_system_info() {
    auto info = platform::os_info();
    return SystemInfo{std::move(info.release), std::move(info.machine)};
}

std::string system_summary(std::string_view version, const SystemInfo& info) {
    std::string out = "Quenda: ";
    out += version;
    out += ", OS: Linux (";
    out += info.os_version.empty() ? "Unknown" : info.os_version;
    out += " - ";
    out += info.architecture.empty() ? "Unknown" : info.architecture;
    out += ")";
    return out;
}

Sources default_sources() {
    return Sources{
        .log_directory = [] { return util::paths::log_directory(); },
        .data_directory = [] { return util::paths::runtime_directory(); },
        .crash_reports = [] { return std::vector<fs::path>{}; },
        .system_info = [] { return current_system_info(); },
    };
}

namespace {

// The log folder, open for listing: taken only as the folder it is, never through a link.
base::Result<std::shared_ptr<log::FileHandle>> open_logs(const fs::path& log_dir) {
    const int logs = ::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (logs < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            return base::fail("Path is not a directory: " + log_dir.string());
        }
        return base::fail(base::last_os_error());
    }
    return std::make_shared<log::FileHandle>(logs);
}

// The session `name` of the log folder, when the readers take it as one (session_folder.hpp),
// with the names of the files of the user's it holds that are named as process files; nothing
// when it is gone, no session or cannot be listed.
std::optional<SessionFiles> session_files(const log::FileHandle& logs, const std::string& name) {
    auto found = log::open_session_to_read(logs, name);
    auto* session = std::get_if<std::shared_ptr<log::FileHandle>>(&found);
    if (session == nullptr) return std::nullopt;
    auto files = log::list_folder(**session);
    if (!files) return std::nullopt;
    SessionFiles out{name, std::move(*session), {}};
    for (auto& file : *files) {
        const bool users_file = S_ISREG(file.mode) && file.owner == ::getuid();
        if (users_file && log::is_process_file_name(file.name)) out.files.push_back(std::move(file.name));
    }
    return out;
}

// A file begun, added whole.
base::Status add_whole(Writing& writing, base::Result<std::optional<FileAdding>> begun) {
    if (!begun) return std::unexpected(std::move(begun.error()));
    if (!*begun) return {};
    auto added = writing.next_part(**begun, std::numeric_limits<std::uint64_t>::max());
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
}

// The log folder's sessions: the archive's first entries, under "logs" as
// "logs/<session>/<file>", in the folders' order.
base::Status add_logs(Writing& writing, const fs::path& log_dir) {
    if (auto st = writing.running(); !st) return st;
    auto logs = open_logs(log_dir);
    if (!logs) return std::unexpected(std::move(logs.error()));
    auto sessions = writing.session_names(**logs);
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    for (const std::string& name : *sessions) {
        if (auto st = writing.running(); !st) return st;
        const std::optional<SessionFiles> session = session_files(**logs, name);
        if (!session) continue;
        for (const std::string& file : session->files) {
            if (auto st = add_whole(writing, writing.begin_log_file(*session, file, log_dir)); !st) return st;
        }
    }
    return {};
}

// The attachment opened, checked and its entry begun; nothing when it is left out (said).
base::Result<std::optional<FileAdding>> begin_attachment(Writing& writing, const fs::path& attachment) {
    if (auto st = writing.running(); !st) return std::unexpected(std::move(st.error()));
    // A regular file under its own name only: a link, a folder or a device is no file
    // the user picked, and a path that cannot be opened or inspected counts as none. It is
    // opened once and checked as opened, so a name swapped after the check changes nothing
    // (no link followed, no pipe waited on). One that fails to read is left out.
    FileAdding adding;
    adding.refusal = "Failed to add attachment: " + base::quoted_path(attachment);
    const int fd = base::open_unfollowed(AT_FDCWD, attachment.c_str());
    if (fd < 0) {
        QLOG_ERROR(kTarget, "{} is not a file", adding.refusal);
        return std::nullopt;
    }
    adding.file = base::UniqueFd(fd);
    // A path that opens as a regular file ends in its file name.
    const std::string name = "attachments/" + async_archive::entry_name_of(attachment.filename());
    return writing.begin_entry(std::move(adding), name, &attachment);
}

base::Status add_attachment(Writing& writing, const fs::path& attachment) {
    return add_whole(writing, begin_attachment(writing, attachment));
}

// The crash reports, the message and the summary: the archive's last entries.
base::Status add_closing_entries(Writing& writing, const std::optional<std::string>& message, const Sources& sources) {
    QLOG_INFO(kTarget, "Checking for crash reports...");
    const auto reports = sources.crash_reports();
    if (!reports.empty()) {
        QLOG_INFO(kTarget, "Found {} crash reports, attaching them:", reports.size());
        for (const auto& report : reports) {
            QLOG_INFO(kTarget, "- Adding crash report: {}", base::quoted_path(report));
            if (auto st = writing.archive.add_file_in_folder(report, "crash_reports"); !st) {
                QLOG_ERROR(kTarget, "Failed to add crash report to archive: {}", st.error().detailed());
            }
        }
    }

    if (message) {
        if (auto st = writing.archive.add_bytes(std::string_view(*message), "message.txt"); !st) return st;
    }
    const auto summary = system_summary(util::kVersion, sources.system_info());
    if (auto st = writing.archive.add_bytes(std::string_view(summary), "system_info.txt"); !st) return st;
    return writing.running();
}

// Everything after the archive's creation, in the archive's order.
base::Status write_entries(async_archive::ZipArchive& archive, const fs::path& log_dir,
                           const std::vector<fs::path>& attachments, const std::optional<std::string>& message,
                           const Sources& sources, std::stop_token stop) {
    const std::vector<FileId> secrets = private_files(sources);
    std::set<std::string> names;
    Writing writing{archive, secrets, std::move(stop), names};
    if (auto st = add_logs(writing, log_dir); !st) return st;
    for (const auto& attachment : attachments) {
        if (auto st = add_attachment(writing, attachment); !st) return st;
    }
    return add_closing_entries(writing, message, sources);
}

}  // namespace

std::string numbered_name(std::string_view name, unsigned n) {
    if (n <= 1) return std::string(name);
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot <= base) dot = name.size();
    return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

base::Result<fs::path> place_archive(const fs::path& part, const fs::path& archive) {
    const std::string name = archive.filename().string();
    int error = EEXIST;
    for (unsigned n = 1; n <= kMaxArchiveNames && error == EEXIST; ++n) {
        const fs::path target = archive.parent_path() / numbered_name(name, n);
        error = util::directory::place_without_replacing(part, target);
        if (error == 0) return target;
    }
    ::unlink(part.c_str());
    return base::fail(base::os_error(error));
}

namespace {

// The archive's entries into the archive made, then its end.
base::Status write_into(base::Result<async_archive::ZipArchive> archive, const fs::path& log_dir,
                        const std::vector<fs::path>& attachments, const std::optional<std::string>& message,
                        const Sources& sources, const std::stop_token& stop) {
    if (!archive) return std::unexpected(archive.error());
    if (auto st = write_entries(*archive, log_dir, attachments, message, sources, stop); !st) return st;
    return std::move(*archive).finish();
}

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kArchivePrefix = "quenda-diagnostics-";
constexpr std::size_t kPartDigits = 16;

// "<archive>.<16 random hex digits>.part": random, so that no one can plant a link at the
// name beforehand and two exports of one second never share it.
fs::path part_path_of(const fs::path& archive) {
    std::random_device random;
    const std::uint64_t suffix = (static_cast<std::uint64_t>(random()) << 32) | random();
    fs::path part = archive;
    part += fmt::format(".{:0{}x}{}", suffix, kPartDigits, kPartSuffix);
    return part;
}

// A name part_path_of gives an archive of the program's own name: "quenda-diagnostics-",
// anything without a slash, ".zip.", the 16 digits, ".part".
bool is_part_name(std::string_view name) {
    if (!name.starts_with(kArchivePrefix) || !name.ends_with(kPartSuffix)) return false;
    name.remove_suffix(kPartSuffix.size());
    if (name.size() < kPartDigits + 1) return false;
    if (!base::is_lower_hex(name.substr(name.size() - kPartDigits))) return false;
    name.remove_suffix(kPartDigits);
    return name.ends_with(".zip.") && name.size() > kArchivePrefix.size() + 5;
}

}  // namespace

base::Result<ArchivePart> ArchivePart::create(const fs::path& archive) {
    auto made = base::HiddenFile::create(part_path_of(archive), 0600, base::HiddenFile::Lock::Held);
    if (!made) return std::unexpected(std::move(made.error()));
    return ArchivePart(std::move(*made));
}

base::Result<int> ArchivePart::writer() const {
    const int fd = ::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::last_os_error());
    return fd;
}

base::Result<fs::path> ArchivePart::place(const fs::path& archive) {
    constexpr std::string_view kReplaced = "The diagnostics archive being written was replaced";
    auto named = file_.take_name(kReplaced, [&]() -> base::Result<base::EntryName> {
        auto placed = place_archive(file_.path(), archive);
        if (!placed) return std::unexpected(std::move(placed.error()));
        return base::EntryName{AT_FDCWD, placed->string()};
    });
    if (!named) return std::unexpected(std::move(named.error()));
    return fs::path(std::move(named->name));
}

void remove_abandoned_parts(const fs::path& folder) {
    for (const fs::path& removed : base::remove_unfinished_files(folder, is_part_name).removed)
        QLOG_INFO(kTarget, "Removed an unfinished diagnostics archive: {}", base::quoted_path(removed));
}

rt::Task<base::Status> remove_abandoned_parts_in_steps(fs::path folder) {
    auto removing = folder_calls::remove_unfinished_in_steps(std::move(folder), is_part_name);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    for (const fs::path& path : *removed) QLOG_INFO(kTarget, "Removed an unfinished diagnostics archive: {}", base::quoted_path(path));
    co_return base::Status{};
}

base::Status write_diagnostics_archive(const fs::path& archive_path, const std::vector<fs::path>& attachments,
                                       const std::optional<std::string>& message, const Sources& sources,
                                       std::stop_token stop) {
    QLOG_INFO(kTarget, "Creating diagnostics archive...");

    auto log_dir = sources.log_directory();
    if (!log_dir) return std::unexpected(log_dir.error());

    auto archive = async_archive::ZipArchive::create(archive_path);
    if (!archive) return std::unexpected(archive.error());
    // A stop may come before the file existed for its owner to remove: the writing that
    // made the file removes it.
    auto written = write_into(std::move(archive), *log_dir, attachments, message, sources, stop);
    if (!written && stop.stop_requested()) ::unlink(archive_path.c_str());
    return written;
}

base::Status write_diagnostics_archive(int fd, const std::vector<fs::path>& attachments,
                                       const std::optional<std::string>& message, const Sources& sources,
                                       std::stop_token stop) {
    base::UniqueFd taken(fd);
    QLOG_INFO(kTarget, "Creating diagnostics archive...");
    auto log_dir = sources.log_directory();
    if (!log_dir) return std::unexpected(log_dir.error());
    return write_into(async_archive::ZipArchive::over(taken.release()), *log_dir, attachments, message, sources, stop);
}

namespace {

// The bytes of a file (a log, an attachment) one call adds, read, compressed and written: fewer
// once the call has worked for kPartWorking, so that the bound is on the file's progress, as a
// copy's is, whatever its size and however slowly the machine compresses it.
constexpr std::uint64_t kFilePart = std::uint64_t{1} << 20;
// How long a part goes on once it holds some bytes: the read under way then has the rest of the
// bound to give its own.
constexpr rt::Duration kPartWorking = std::chrono::seconds(2);

// An archive written step by step, each step a bounded call about the folder it reads: the
// archive's own for the log folder's, each attachment's. Shared with the step under way, so that
// a step a drive holds past its bound keeps what it writes into while the export fails without
// it.
struct Build {
    std::stop_source stop;
    std::optional<async_archive::ZipArchive> archive;
    std::vector<FileId> secrets;
    std::set<std::string> names;
    // The file to make and to remove when the writing does not finish (an archive made by
    // name), else the descriptor written into.
    std::optional<fs::path> made;
    base::UniqueFd given{-1};
    // The log folder, open, its sessions' names, and the session whose files are being added.
    fs::path log_dir;
    std::shared_ptr<log::FileHandle> logs;
    std::vector<std::string> sessions;
    std::optional<SessionFiles> session;
    // The file whose parts are being added.
    std::optional<FileAdding> adding;
    bool finished = false;

    Build() = default;
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;
    ~Build() {
        archive.reset();
        if (made && !finished) ::unlink(made->c_str());
    }

    Writing writing() { return Writing{*archive, secrets, stop.get_token(), names}; }
};

// Dropped with the task that awaits the writing (the program stopping), the step under way stops
// at its next read instead of running on into a file that its owner has removed; so does one
// left behind past its bound.
struct StopOnDrop {
    std::stop_source stop;
    ~StopOnDrop() { stop.request_stop(); }
};

// What let_go hands to its call: taken once, by the call or, when the call never ran or
// ran past its bound, by the kept list.
struct Handed {
    std::mutex mutex;
    std::shared_ptr<void> held;

    std::shared_ptr<void> take() {
        const std::lock_guard lock(mutex);
        return std::move(held);
    }
};

// Never destroyed: what is in it is closed by the process's end.
void keep_until_the_end(std::shared_ptr<void> held) {
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    const std::lock_guard lock(*mutex);
    kept->push_back(std::move(held));
}

// The file that `build->adding` holds (none when it was left out), part by part, each part a
// call about `folder`.
rt::Task<base::Status> add_in_parts(std::shared_ptr<Build> build, fs::path folder, rt::Clock clock) {
    while (build->adding) {
        auto next = folder_calls::call<void>(folder, [build, clock]() -> base::Status {
            const rt::Instant until = clock.now() + kPartWorking;
            Writing writing = build->writing();
            auto ended = writing.next_part(*build->adding, kFilePart, [clock, until] { return clock.now() >= until; });
            if (!ended) return std::unexpected(std::move(ended.error()));
            if (*ended) build->adding.reset();
            return {};
        });
        if (auto added = co_await std::move(next); !added) co_return added;
    }
    co_return base::Status{};
}

// Each session's process files, each part by part. The log folder is the program's own: its
// calls are about the archive's folder, which they write into.
rt::Task<base::Status> add_logs_in_steps(std::shared_ptr<Build> build, fs::path archive_folder, rt::Clock clock) {
    for (std::size_t session = 0; session < build->sessions.size(); ++session) {
        auto listing = folder_calls::call<void>(archive_folder, [build, session]() -> base::Status {
            if (auto st = build->writing().running(); !st) return st;
            build->session = session_files(*build->logs, build->sessions[session]);
            return {};
        });
        if (auto listed = co_await std::move(listing); !listed) co_return listed;
        if (!build->session) continue;
        for (std::size_t file = 0; file < build->session->files.size(); ++file) {
            auto beginning = folder_calls::call<void>(archive_folder, [build, file]() -> base::Status {
                Writing writing = build->writing();
                auto begun = writing.begin_log_file(*build->session, build->session->files[file], build->log_dir);
                if (!begun) return std::unexpected(std::move(begun.error()));
                build->adding = std::move(*begun);
                return {};
            });
            if (auto begun = co_await std::move(beginning); !begun) co_return begun;
            auto adding = add_in_parts(build, archive_folder, clock);
            if (auto added = co_await std::move(adding); !added) co_return added;
        }
    }
    co_return base::Status{};
}

rt::Task<base::Status> write_in_steps(std::shared_ptr<Build> build, fs::path archive_folder,
                                      std::vector<fs::path> attachments, std::optional<std::string> message,
                                      Sources sources) {
    const StopOnDrop stopping{build->stop};
    QLOG_INFO(kTarget, "Creating diagnostics archive...");
    // The archive made and the log folder's sessions listed.
    auto opening = folder_calls::call<void>(archive_folder, [build, sources]() -> base::Status {
        auto log_dir = sources.log_directory();
        if (!log_dir) return std::unexpected(std::move(log_dir.error()));
        auto archive = build->made ? async_archive::ZipArchive::create(*build->made)
                                   : async_archive::ZipArchive::over(build->given.release());
        if (!archive) return std::unexpected(std::move(archive.error()));
        build->archive.emplace(std::move(*archive));
        build->secrets = private_files(sources);
        Writing writing = build->writing();
        if (auto st = writing.running(); !st) return st;
        auto logs = open_logs(*log_dir);
        if (!logs) return std::unexpected(std::move(logs.error()));
        auto sessions = writing.session_names(**logs);
        if (!sessions) return std::unexpected(std::move(sessions.error()));
        build->log_dir = std::move(*log_dir);
        build->logs = std::move(*logs);
        build->sessions = std::move(*sessions);
        return {};
    });
    if (auto opened = co_await std::move(opening); !opened) co_return opened;

    // Every file part by part, each part a call: a large log, or a large attachment on a drive
    // that answers steadily, is taken whole, however long the whole takes.
    const rt::Clock clock = rt::current_clock();
    auto logging = add_logs_in_steps(build, archive_folder, clock);
    if (auto logged = co_await std::move(logging); !logged) co_return logged;

    // Each attachment's calls are about its folder.
    for (fs::path& attachment : attachments) {
        const fs::path folder = folder_of(attachment);
        auto beginning = folder_calls::call<void>(folder, [build, attachment]() -> base::Status {
            Writing writing = build->writing();
            auto begun = begin_attachment(writing, attachment);
            if (!begun) return std::unexpected(std::move(begun.error()));
            build->adding = std::move(*begun);
            return {};
        });
        if (auto begun = co_await std::move(beginning); !begun) co_return begun;
        auto adding = add_in_parts(build, folder, clock);
        if (auto added = co_await std::move(adding); !added) co_return added;
    }

    auto closing = folder_calls::call<void>(std::move(archive_folder), [build, message, sources]() -> base::Status {
        Writing writing = build->writing();
        if (auto st = add_closing_entries(writing, message, sources); !st) return st;
        auto archive = std::move(*build->archive);
        build->archive.reset();
        if (auto st = std::move(archive).finish(); !st) return st;
        build->finished = true;
        return {};
    });
    co_return co_await std::move(closing);
}

// The steps, then on a failure the archive let go through a call about its folder: its close (and
// the removal of one made by name) waits on that drive.
rt::Task<base::Status> write_bounded(std::shared_ptr<Build> build, fs::path archive_folder,
                                     std::vector<fs::path> attachments, std::optional<std::string> message,
                                     Sources sources) {
    auto writing = write_in_steps(build, archive_folder, std::move(attachments), std::move(message), std::move(sources));
    base::Status written = co_await std::move(writing);
    if (!written) {
        auto letting_go = let_go(std::move(archive_folder), std::move(build));
        co_await std::move(letting_go);
    }
    co_return written;
}

}  // namespace

fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

rt::Task<void> let_go(fs::path folder, std::shared_ptr<void> held) {
    auto handed = std::make_shared<Handed>();
    handed->held = std::move(held);
    auto dropping = folder_calls::call<void>(std::move(folder), [handed]() -> base::Status {
        (void)handed->take();
        return {};
    });
    if (auto dropped = co_await std::move(dropping); dropped) co_return;
    if (std::shared_ptr<void> left = handed->take()) keep_until_the_end(std::move(left));
}

rt::Task<base::Status> create_diagnostics_archive(fs::path archive, std::vector<fs::path> attachments,
                                                  std::optional<std::string> message, Sources sources) {
    auto build = std::make_shared<Build>();
    build->made = archive;
    return write_bounded(std::move(build), folder_of(archive), std::move(attachments), std::move(message),
                         std::move(sources));
}

rt::Task<base::Status> create_diagnostics_archive(int fd, const fs::path& shown, std::vector<fs::path> attachments,
                                                  std::optional<std::string> message, Sources sources) {
    auto build = std::make_shared<Build>();
    build->given = base::UniqueFd(fd);
    return write_bounded(std::move(build), folder_of(shown), std::move(attachments), std::move(message),
                         std::move(sources));
}

}  // namespace quenda::shared::diagnostics

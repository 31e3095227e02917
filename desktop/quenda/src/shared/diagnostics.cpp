#include "shared/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <quenda/async_archive/zip_archive.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/log/log.hpp>
#include <quenda/platform/os_info.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store_persistence/account.hpp>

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

base::Status write_diagnostics_archive(const fs::path& archive_path, const std::vector<fs::path>& attachments,
                                       const std::optional<std::string>& message, const Sources& sources) {
    QLOG_INFO(kTarget, "Creating diagnostics archive...");

    auto log_dir = sources.log_directory();
    if (!log_dir) return std::unexpected(log_dir.error());

    auto archive = async_archive::ZipArchive::create(archive_path);
    if (!archive) return std::unexpected(archive.error());

    if (auto st = archive->add_directory(*log_dir, "logs"); !st) return st;

    const auto secrets = private_files(sources);
    for (const auto& attachment : attachments) {
        // A regular file under its own name only: a link, a folder or a device is no file
        // the user picked, and a path that cannot be opened or inspected counts as none. It is
        // opened once and checked as opened, so a name swapped after the check changes nothing
        // (no link followed, no pipe waited on).
        const int fd = ::open(attachment.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            QLOG_ERROR(kTarget, "Failed to add attachment: {} is not a file", base::quoted_path(attachment));
            continue;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (std::find(secrets.begin(), secrets.end(), FileId{st.st_dev, st.st_ino}) != secrets.end()) {
            QLOG_ERROR(kTarget, "Failed to add attachment: {} is private application data",
                       base::quoted_path(attachment));
            continue;
        }
        if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentSize) {
            QLOG_ERROR(kTarget, "Failed to add attachment: {} is larger than 200MB", base::quoted_path(attachment));
            continue;
        }
        if (auto st = archive->add_open_file_in_folder(fd, attachment, "attachments"); !st) return st;
    }

    QLOG_INFO(kTarget, "Checking for crash reports...");
    const auto reports = sources.crash_reports();
    if (!reports.empty()) {
        QLOG_INFO(kTarget, "Found {} crash reports, attaching them:", reports.size());
        for (const auto& report : reports) {
            QLOG_INFO(kTarget, "- Adding crash report: {}", base::quoted_path(report));
            if (auto st = archive->add_file_in_folder(report, "crash_reports"); !st) {
                QLOG_ERROR(kTarget, "Failed to add crash report to archive: {}", st.error().detailed());
            }
        }
    }

    if (message) {
        if (auto st = archive->add_bytes(std::string_view(*message), "message.txt"); !st) return st;
    }
    const auto summary = system_summary(util::kVersion, sources.system_info());
    if (auto st = archive->add_bytes(std::string_view(summary), "system_info.txt"); !st) return st;

    return std::move(*archive).finish();
}

rt::Task<base::Status> create_diagnostics_archive(fs::path archive, std::vector<fs::path> attachments,
                                                  std::optional<std::string> message, Sources sources) {
    // Named first: the co_await rule (CONTRIBUTING.md).
    auto job = rt::spawn_blocking([archive = std::move(archive), attachments = std::move(attachments),
                                   message = std::move(message), sources = std::move(sources)] {
        return write_diagnostics_archive(archive, attachments, message, sources);
    });
    auto joined = co_await job;
    if (!joined) co_return base::fail(joined.error().to_error());
    co_return std::move(*joined);
}

}  // namespace quenda::shared::diagnostics

#include "util/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include <quenda/base/percent.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/platform/process.hpp>

#include "util/paths.hpp"

namespace quenda::util::shell {
namespace {

// A file URI with everything but unreserved characters and "/" percent-encoded, so it can
// sit inside a quoted D-Bus argument without any character of its own meaning there.
std::string file_uri(const std::string& absolute) { return "file://" + base::percent_encode(absolute, "-._~/"); }

}  // namespace

base::Status open_file_in_folder(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(base::os_error(ec.value()));
    const std::string text = canonical.string();
    if (!base::is_valid_utf8(text)) return base::fail("Failed to convert path to string");
    auto status = platform::run_and_wait(
        "gdbus", {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                  "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                  "['" + file_uri(text) + "']", ""});
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return base::fail("Failed to open file in folder");
    return {};
}

base::Status open_folder(const std::filesystem::path& path) {
    // xdg-open hands a file to its default application: a downloaded ".desktop" file or a
    // script would run. Only a folder (a link to one included) is handed on, and only one that
    // no other user can swap for such a file before the opener looks: every folder on its way
    // and every link met must be such that only root or the user can change it, as on the data
    // folder's way; in a folder open to all with the sticky bit, the folder itself must be
    // root's or the user's (its owner may rename it there).
    std::error_code ec;
    paths::Way way;
    way.error = ENOENT;
    if (!path.empty()) way = paths::follow_way(std::filesystem::absolute(path, ec));
    std::string refusal = way.refusal;
    if (refusal.empty() && way.error == 0 && S_ISDIR(way.st.st_mode) && way.st.st_uid != 0 &&
        way.st.st_uid != ::getuid() && way.real.has_relative_path()) {
        const auto folder = way.real.parent_path();
        struct stat parent {};
        if (::lstat(folder.c_str(), &parent) != 0 || paths::others_may_write(folder, parent)) {
            refusal = fmt::format("it belongs to another user in {}, which others may write to",
                                  base::quoted_path(folder));
        }
    }
    if (!refusal.empty()) {
        QLOG_ERROR(kLogTarget, "Refusing to open the folder {}: {}", log::loggable_link(base::quoted_path(path)),
                   log::loggable_link(refusal));
        return base::fail("Failed to open folder");
    }
    if (ec || way.error != 0 || !S_ISDIR(way.st.st_mode)) {
        QLOG_ERROR(kLogTarget, "Refusing to open a path that is not a folder: {}", log::loggable_link(path.native()));
        return base::fail("Failed to open folder");
    }
    // A relative path that starts with "-" would read as an option, and one whose first part
    // holds ":" as a URL ("https:x", "mailto:y") that xdg-open hands to another program:
    // anchor such a path to the current folder instead.
    std::string arg = path.string();
    const bool reads_as_url = arg.substr(0, arg.find('/')).find(':') != std::string::npos;
    if (path.is_relative() && (arg.starts_with("-") || reads_as_url)) arg = "./" + arg;
    auto status = platform::run_and_wait("xdg-open", {arg});
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return base::fail("Failed to open folder");
    return {};
}

}  // namespace quenda::util::shell

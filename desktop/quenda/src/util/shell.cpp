#include "util/shell.hpp"

#include <sys/stat.h>

#include <string>

#include <quenda/base/percent.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/platform/process.hpp>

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
    // script would run. Only a folder (a link to one included) is handed on.
    struct stat entry {};
    if (::stat(path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) {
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

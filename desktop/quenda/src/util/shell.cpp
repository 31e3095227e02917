#include "util/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <quenda/base/percent.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/base/write_access.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/platform/process.hpp>

#include "util/paths.hpp"

namespace quenda::util::shell {
namespace {

// A file URI with everything but unreserved characters and "/" percent-encoded, so it can
// sit inside a quoted D-Bus argument without any character of its own meaning there.
std::string file_uri(const std::string& absolute) { return "file://" + base::percent_encode(absolute, "-._~/"); }

// Why the opener would not be sure to show the folder it looked at, or nothing: what on its
// way another user could change, or the folder itself when it is another user's in a folder
// others may write to (its owner may rename it there, even past the sticky bit).
std::optional<std::string> opener_refusal(const paths::Way& way) {
    const std::string at = base::quoted_path(way.hazard_at);
    switch (way.hazard) {
        case paths::Way::Hazard::OthersFolder:
            return fmt::format("another user owns the folder {} on its way and could put something else there", at);
        case paths::Way::Hazard::OpenFolder:
            return fmt::format("others may write to the folder {} on its way and could put something else there", at);
        case paths::Way::Hazard::OthersLink:
            return fmt::format("another user owns the link {} on its way and could put another in its place", at);
        case paths::Way::Hazard::None:
            break;
    }
    if (way.error != 0 || !S_ISDIR(way.st.st_mode) || way.out_of_reach || way.st.st_uid == 0 ||
        way.st.st_uid == ::getuid() || !way.real.has_relative_path()) {
        return std::nullopt;
    }
    const auto folder = way.real.parent_path();
    struct stat parent {};
    if (::lstat(folder.c_str(), &parent) == 0 && !base::others_may_write(folder, parent)) return std::nullopt;
    return fmt::format("it is another user's, who could swap it for something else in {}", base::quoted_path(folder));
}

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
    // script would run. Only a folder (a link to one included) is handed on, by the real path
    // it was followed to (no link, no ".."), and only one that no other user can swap for such
    // a file before the opener looks: every folder on its way and every link met must be such
    // that only root or the user can change it, as on the data folder's way.
    std::error_code ec;
    paths::Way way;
    way.error = ENOENT;
    if (!path.empty()) {
        const auto absolute = std::filesystem::absolute(path, ec);
        if (!ec) way = paths::follow_way(absolute);
    }
    if (const auto refusal = opener_refusal(way)) {
        QLOG_ERROR(kLogTarget, "Refusing to open the folder {}: {}", log::loggable_link(base::quoted_path(path)),
                   log::loggable_link(*refusal));
        return base::fail("Failed to open folder");
    }
    if (way.error != 0 || !S_ISDIR(way.st.st_mode)) {
        QLOG_ERROR(kLogTarget, "Refusing to open a path that is not a folder: {}", log::loggable_link(path.native()));
        return base::fail("Failed to open folder");
    }
    // An absolute path reads neither as an option nor as a URL.
    auto status = platform::run_and_wait("xdg-open", {way.real.string()});
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return base::fail("Failed to open folder");
    return {};
}

}  // namespace quenda::util::shell

#include "process/main/registration.hpp"

#include "util/paths.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/platform/desktop_entry.hpp>
#include <quenda/platform/key_store.hpp>
#include <quenda/platform/process.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace quenda::process::main {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClasses = "Software\\Classes\\";
constexpr std::string_view kMimePackage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-quenda-project\">\n"
    "    <comment>Quenda Project</comment>\n"
    "    <glob pattern=\"*.qdproj\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

// One value to write: its key below "Software\Classes", its name ("" for the default) and
// its data.
struct KeyWrite {
    std::string key;
    std::string_view name;
    std::string data;
};

// The executable's path as text, each bad byte sequence as U+FFFD.
base::Result<std::string> executable_display() {
    auto path = platform::current_executable();
    if (!path) return std::unexpected(std::move(path.error()));
    return base::to_utf8_lossy(path->string());
}

// "resources/file-icon.ico" beside the executable, when anything is there.
std::optional<std::string> project_icon() {
    auto path = platform::current_executable();
    if (!path || !path->has_parent_path()) return std::nullopt;
    const fs::path icon = path->parent_path() / "resources" / "file-icon.ico";
    std::error_code ec;
    if (fs::status(icon, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
    return base::to_utf8_lossy(icon.string());
}

base::Status write_keys(const platform::KeyStore& store, const std::vector<KeyWrite>& writes) {
    for (const KeyWrite& write : writes) {
        auto key = store.create_key(std::string(kClasses) + write.key);
        if (!key) return std::unexpected(std::move(key.error()));
        if (auto set = key->set_string(write.name, write.data); !set) return set;
    }
    return {};
}

base::Status write_desktop_files(std::string_view scheme, std::string_view executable) {
    auto applications = util::paths::desktop_applications_directory();
    if (!applications) return std::unexpected(std::move(applications.error()));
    const fs::path entry = *applications / (std::string(scheme) + ".desktop");
    if (auto written = platform::replace_file(entry, desktop_entry(scheme, executable), 0644); !written)
        return base::fail("Failed to write desktop entry " + base::quoted_path(entry), std::move(written.error()));

    auto packages = util::paths::mime_packages_directory();
    if (!packages) return std::unexpected(std::move(packages.error()));
    const fs::path package = *packages / std::string(kMimePackageFile);
    if (auto written = platform::replace_file(package, kMimePackage, 0644); !written)
        return base::fail("Failed to write MIME package " + base::quoted_path(package), std::move(written.error()));
    return {};
}

}  // namespace

std::string_view url_scheme(execution_scope::ExecutionScope scope) {
    return scope == execution_scope::ExecutionScope::Dev ? "quenda-dev" : "quenda";
}

std::string open_command(std::string_view executable) { return fmt::format("\"{}\" \"%1\"", executable); }

std::string desktop_entry(std::string_view scheme, std::string_view executable) {
    // %u: the shell hands over one link or one file, as the "%1" of the open command.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quenda\n"
        "Exec={} %u\n"
        "MimeType=x-scheme-handler/{};{};\n"
        "NoDisplay=true\n"
        "Terminal=false\n",
        platform::desktop_exec_argument(executable), scheme, kProjectMimeType);
}

base::Status register_file_and_protocol() {
    const std::string scheme(url_scheme(execution_scope::execution_scope()));
    auto store_path = util::paths::registry_path();
    if (!store_path) return std::unexpected(std::move(store_path.error()));
    const platform::KeyStore store(*store_path);

    auto executable = executable_display();
    if (!executable) return std::unexpected(std::move(executable.error()));
    const std::string command = open_command(*executable);
    auto protocol = write_keys(store, {
                                          {scheme, "URL Protocol", ""},
                                          {scheme + "\\Application", "ApplicationName", "Quenda"},
                                          {scheme + "\\DefaultIcon", "", *executable + ",0"},
                                          {scheme + "\\shell\\open\\command", "", command},
                                      });
    if (!protocol) return protocol;

    // Read afresh, as the protocol's path was: the file type follows the executable too.
    auto again = executable_display();
    if (!again) return std::unexpected(std::move(again.error()));
    const std::optional<std::string> icon = project_icon();
    std::vector<KeyWrite> file_type{
        {std::string(kProjectExtension), "", std::string(kProjectProgId)},
        {std::string(kProjectProgId), "", "Quenda Project"},
    };
    if (icon) file_type.push_back({std::string(kProjectProgId) + "\\DefaultIcon", "", *icon});
    file_type.push_back({std::string(kProjectProgId) + "\\shell\\open\\command", "", open_command(*again)});
    if (auto written = write_keys(store, file_type); !written) return written;

    return write_desktop_files(scheme, *again);
}

}  // namespace quenda::process::main

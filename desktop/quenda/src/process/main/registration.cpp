#include "process/main/registration.hpp"

#include "util/paths.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/platform/desktop_entry.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/platform/replace_file.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace quenda::process::main {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMimePackage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-quenda-project\">\n"
    "    <comment>Quenda Project</comment>\n"
    "    <glob pattern=\"*.qdproj\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

// The executable's path as text, each bad byte sequence as U+FFFD.
base::Result<std::string> executable_display() {
    auto path = platform::current_executable();
    if (!path) return std::unexpected(std::move(path.error()));
    return base::to_utf8_lossy(path->string());
}

}  // namespace

std::string_view url_scheme(execution_scope::ExecutionScope scope) {
    return scope == execution_scope::ExecutionScope::Dev ? "quenda-dev" : "quenda";
}

std::string desktop_entry(std::string_view scheme, std::string_view executable) {
    // The program's own children's defaults go before it through env, each one this process
    // lacks or has with the default's own value (as a process the entry started has it, whose
    // entry must stay as it is); one the user set otherwise is left to the session, which starts
    // the entry with the user's environment. env takes every argument with a "=" before the
    // command for a variable, so an executable whose path has one is started without it.
    std::string command;
    if (executable.find('=') == std::string_view::npos) {
        for (const platform::EnvironmentDefault& variable : platform::kOwnProgramEnvironment) {
            const char* set = std::getenv(std::string(variable.name).c_str());
            if (set != nullptr && std::string_view(set) != variable.value) continue;
            if (command.empty()) command = "env ";
            command += platform::desktop_exec_argument(fmt::format("{}={}", variable.name, variable.value)) + " ";
        }
    }
    command += platform::desktop_exec_argument(executable);
    // %u: the desktop hands over one link or one file.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quenda\n"
        "Exec={} %u\n"
        "MimeType=x-scheme-handler/{};{};\n"
        "NoDisplay=true\n"
        "Terminal=false\n",
        command, scheme, kProjectMimeType);
}

base::Status register_file_and_protocol() {
    const std::string scheme(url_scheme(execution_scope::execution_scope()));
    auto executable = executable_display();
    if (!executable) return std::unexpected(std::move(executable.error()));

    auto applications = util::paths::desktop_applications_directory();
    if (!applications) return std::unexpected(std::move(applications.error()));
    const fs::path entry = *applications / (scheme + ".desktop");
    if (auto written = platform::replace_file(entry, desktop_entry(scheme, *executable), 0644); !written)
        return base::fail("Failed to write desktop entry " + base::quoted_path(entry), std::move(written.error()));

    auto packages = util::paths::mime_packages_directory();
    if (!packages) return std::unexpected(std::move(packages.error()));
    const fs::path package = *packages / std::string(kMimePackageFile);
    if (auto written = platform::replace_file(package, kMimePackage, 0644); !written)
        return base::fail("Failed to write MIME package " + base::quoted_path(package), std::move(written.error()));
    return {};
}

}  // namespace quenda::process::main

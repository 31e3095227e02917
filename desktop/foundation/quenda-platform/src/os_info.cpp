/*
 * Gathers system facts from uname, TZ and the localtime link, with one shared text for what cannot
 * be determined. The release and machine parsers work on whatever string they are passed, and the
 * time-zone lookup without arguments feeds the system's own sources to the one with arguments.
 */
#include <quenda/platform/os_info.hpp>

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace quenda::platform {

namespace {

constexpr std::string_view kUnknown = "Unknown";
constexpr const char* kLocaltime = "/etc/localtime";
constexpr const char* kZoneinfo = "/usr/share/zoneinfo";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A zone name is a relative path of plain components that names a file under the zone folder.
bool names_zone(std::string_view name, const std::filesystem::path& zoneinfo) {
    if (name.empty() || name.front() == '/') return false;
    const std::filesystem::path path(name);
    for (const auto& part : path) {
        // Refusing dot components keeps a TZ value from naming a file outside the zone folder.
        if (part == ".." || part == ".") return false;
    }
    std::error_code ec;
    // The error code form returns false instead of throwing; a folder such as "Europe" is no zone
    // either.
    return std::filesystem::is_regular_file(zoneinfo / path, ec);
}

}  // namespace

OsInfo os_info() {
    utsname name{};
    if (::uname(&name) != 0) return {std::string(kUnknown), std::string(kUnknown)};
    OsInfo info{name.release, name.machine};
    if (info.release.empty()) info.release = kUnknown;
    if (info.machine.empty()) info.machine = kUnknown;
    return info;
}

std::string os_version(std::string_view release) {
    std::string out;
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        const std::size_t start = i;
        while (i < release.size() && is_digit(release[i])) ++i;
        if (i == start) break;
        if (part > 0) out += '.';
        out.append(release.substr(start, i - start));
        // Goes on only if a dot and a digit follow, so no dot is left at the end: "6.1.0-18-amd64"
        // stops at the hyphen with "6.1.0", and "6.x" gives "6".
        if (i + 1 >= release.size() || release[i] != '.' || !is_digit(release[i + 1])) break;
        ++i;
    }
    return out.empty() ? std::string(kUnknown) : out;
}

std::string os_arch(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return "x86_64";
    if (machine == "aarch64" || machine == "arm64") return "aarch64";
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" && machine[1] >= '3' && machine[1] <= '6') {
        return "i386";
    }
    if (machine.starts_with("armv")) return "arm";
    if (machine == "ia64") return "ia64";
    return std::string(kUnknown);
}

std::string time_zone_name(const char* tz, const std::filesystem::path& localtime, const std::filesystem::path& zoneinfo) {
    if (tz != nullptr) {
        std::string_view name(tz);
        if (name.starts_with(':')) name.remove_prefix(1);
        // An empty value or a rule such as "CET-1CEST" that names no zone file falls through to
        // the link.
        if (names_zone(name, zoneinfo)) return std::string(name);
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(localtime, ec);
    if (!ec) {
        const std::string text = target.string();
        constexpr std::string_view kMarker = "zoneinfo/";
        // The last marker counts, so "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
        // The target is taken as text and need not exist.
        const auto at = text.rfind(kMarker);
        if (at != std::string::npos && at + kMarker.size() < text.size()) return text.substr(at + kMarker.size());
    }
    return std::string(kUnknown);
}

std::string time_zone_name() { return time_zone_name(std::getenv("TZ"), kLocaltime, kZoneinfo); }

}  // namespace quenda::platform

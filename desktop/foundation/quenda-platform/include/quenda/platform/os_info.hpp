#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quenda::platform {

// The operating system's name as reports give it.
inline constexpr std::string_view kOsName = "Linux";

// What uname reports; each field "Unknown" when it cannot be had.
struct OsInfo {
    std::string release;  // the kernel release, such as "6.1.0-18-amd64"
    std::string machine;  // the machine name, such as "x86_64"
};
OsInfo os_info();

// The release's leading dotted numbers, at most three ("6.1.0" from "6.1.0-18-amd64"), else
// "Unknown".
std::string os_version(std::string_view release);

// "x86_64", "aarch64", "i386" (i386 to i686), "arm" (armv*), "ia64", else "Unknown".
std::string os_arch(std::string_view machine);

// The system's time-zone name: TZ (without a leading ":") when it names a zone-info zone,
// else the zone that /etc/localtime links to, else "Unknown".
std::string time_zone_name();
// The same from given sources (tz: the TZ value, or null when unset).
std::string time_zone_name(const char* tz, const std::filesystem::path& localtime,
                           const std::filesystem::path& zoneinfo);

}  // namespace quenda::platform

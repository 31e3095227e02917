/*
 * Checks how raw system strings become a kernel version, an architecture name and a time zone
 * name. The functions take their input as arguments, so tables of cases and a small zone tree in a
 * temporary directory can stand in for the host; one test alone asks the running system.
 */
#include <quenda/platform/os_info.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <quenda/testing/temp_dir.hpp>

namespace quenda::platform {
namespace {

TEST(OsInfo, VersionIsTheReleasesLeadingNumbers) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"5.15.146.1-microsoft-standard-WSL2", "5.15.146"},
        {"6.8", "6.8"},
        {"6.8.", "6.8"},
        {"4.19.0.1.2", "4.19.0"},
        {"10-rc1", "10"},
        {"v6.1", "Unknown"},
        {"", "Unknown"},
        {"Unknown", "Unknown"},
    };
    for (const auto& [release, version] : cases) EXPECT_EQ(os_version(release), version) << release;
}

TEST(OsInfo, ArchitectureNames) {
    // The match is not a loose i?86 pattern: i686 folds into i386, while i786 is unknown.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"x86_64", "x86_64"}, {"aarch64", "aarch64"}, {"i386", "i386"}, {"i686", "i386"},
        {"i786", "Unknown"},  {"armv7l", "arm"},      {"armv6l", "arm"}, {"ia64", "ia64"},
        {"riscv64", "Unknown"}, {"", "Unknown"},
    };
    for (const auto& [machine, arch] : cases) EXPECT_EQ(os_arch(machine), arch) << machine;
}

TEST(OsInfo, TheRunningSystemHasAReleaseAndAMachine) {
    const OsInfo info = os_info();
    EXPECT_NE(os_version(info.release), "Unknown") << info.release;
    EXPECT_FALSE(info.machine.empty());
}

TEST(TimeZone, NameFromTzThenTheLocaltimeLink) {
    testing::TempDir dir;
    const auto zoneinfo = dir / "zoneinfo";
    std::filesystem::create_directories(zoneinfo / "Europe");
    std::filesystem::create_directories(zoneinfo / "America");
    std::ofstream(zoneinfo / "Europe" / "Paris") << "TZif";
    std::ofstream(zoneinfo / "America" / "New_York") << "TZif";
    // This file lies beside the zone tree, so "../secret" and "Europe/../../secret" lead to
    // something that exists. They must be refused for where they point, not because a lookup
    // fails.
    std::ofstream(dir / "secret") << "TZif";
    const auto linked = dir / "localtime";
    std::filesystem::create_symlink(zoneinfo / "America" / "New_York", linked);
    const auto relative = dir / "localtime-relative";
    // The zone tree built here has no Asia directory, so the name has to come from the link's own
    // text after "zoneinfo/".
    std::filesystem::create_symlink("../usr/share/zoneinfo/Asia/Tokyo", relative);
    const auto plain = dir / "localtime-file";
    std::ofstream(plain) << "TZif";
    const auto missing = dir / "none";

    struct Case {
        const char* tz;
        std::filesystem::path localtime;
        std::string_view expected;
    };
    // TZ wins only when it names a file inside the tree, with a leading colon ignored. "Europe" is
    // a directory and "UTC0" has no file, so both fall back to the link; a localtime that is a
    // plain file or absent carries no name.
    const Case cases[] = {
        {"Europe/Paris", linked, "Europe/Paris"},
        {":Europe/Paris", linked, "Europe/Paris"},
        {"Nowhere/Zone", linked, "America/New_York"},
        {"UTC0", linked, "America/New_York"},
        {"../secret", linked, "America/New_York"},
        {"Europe/../../secret", linked, "America/New_York"},
        {"Europe", linked, "America/New_York"},
        {"", linked, "America/New_York"},
        {nullptr, linked, "America/New_York"},
        {nullptr, relative, "Asia/Tokyo"},
        {nullptr, plain, "Unknown"},
        {nullptr, missing, "Unknown"},
        {"Nowhere/Zone", missing, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_zone_name(c.tz, c.localtime, zoneinfo), c.expected)
            << (c.tz ? c.tz : "(unset)") << " " << c.localtime;
    }
    // An absolute TZ is no zone name even when the file exists.
    const std::string absolute = ":" + (zoneinfo / "Europe" / "Paris").string();
    // With localtime missing there is no fallback, so "Unknown" shows that the TZ value itself was
    // turned down.
    EXPECT_EQ(time_zone_name(absolute.c_str(), missing, zoneinfo), "Unknown");
}

}  // namespace
}  // namespace quenda::platform

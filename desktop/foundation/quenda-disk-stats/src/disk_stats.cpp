/*
 * Turns the block counts statvfs gives for a path into the byte totals of its volume.
 */
#include <quenda/base/utf8.hpp>
#include <quenda/disk_stats/disk_stats.hpp>

#include <sys/statvfs.h>

#include <cerrno>

namespace quenda::disk_stats {

base::Result<DiskSpace> get_disk_space(const std::filesystem::path& path) {
    if (!base::is_valid_utf8(path.native())) return base::fail("Path contains invalid UTF-8");
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0)
        return base::fail("Failed to get disk space information: " + base::last_os_error().message());
    // The block counts are in f_frsize units, with f_bsize used when that is zero: 1000 blocks of
    // 4096 give 4096000 bytes.
    const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return DiskSpace{
        .total_bytes = static_cast<std::uint64_t>(st.f_blocks) * block,
        .free_bytes = static_cast<std::uint64_t>(st.f_bfree) * block,
    };
}

}  // namespace quenda::disk_stats

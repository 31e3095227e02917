#pragma once

#include <quenda/base/error.hpp>

#include <cstdint>
#include <filesystem>

namespace quenda::disk_stats {

// Size of a volume and its free bytes (the whole volume's, not only those available to
// the calling user).
struct DiskSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;

    friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

// The figures of the volume that holds the path (any directory on it). Blocks the calling
// thread for one system call.
base::Result<DiskSpace> get_disk_space(const std::filesystem::path& path);

}  // namespace quenda::disk_stats

#include <quenda/folder_calls/mounts.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

namespace quenda::folder_calls {
namespace {

namespace fs = std::filesystem;

// The escapes of mountinfo's fields (\040 for a space).
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            int value = 0;
            const auto [end, ec] = std::from_chars(field.data() + at + 1, field.data() + at + 4, value, 8);
            if (ec == std::errc() && end == field.data() + at + 4) {
                out += static_cast<char>(value);
                at += 3;
                continue;
            }
        }
        out += field[at];
    }
    return out;
}

struct MountSource {
    std::mutex mutex;
    std::function<std::string()> read;
};

MountSource& mount_source() {
    // Never destroyed: a held call's thread may still look at the mounts while the process ends.
    static auto* const source = new MountSource();
    return *source;
}

std::string kernel_mount_table() {
    std::ifstream info("/proc/self/mountinfo");
    return std::string(std::istreambuf_iterator<char>(info), std::istreambuf_iterator<char>());
}

}  // namespace

bool lies_in(const fs::path& path, const fs::path& folder) {
    const fs::path inner = path.lexically_normal();
    const fs::path outer = folder.lexically_normal();
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out) {
        // A trailing separator leaves an empty last part: the folder itself.
        if (out->empty() && std::next(out) == outer.end()) break;
        if (in == inner.end() || *in != *out) return false;
        ++in;
    }
    return true;
}

std::vector<Mount> parse_mount_table(std::string_view text) {
    std::vector<Mount> found;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        unsigned long id = 0;
        std::string parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream tail(line.substr(separator + 3));
        std::string type, source;
        tail >> type >> source;
        found.push_back(Mount{id, unescaped(point), std::move(type), std::move(device), unescaped(source)});
    }
    return found;
}

std::vector<Mount> mount_table() {
    std::function<std::string()> read;
    {
        MountSource& source = mount_source();
        const std::lock_guard lock(source.mutex);
        read = source.read;
    }
    return parse_mount_table(read ? read() : kernel_mount_table());
}

std::optional<Mount> mount_of(const fs::path& path, const std::vector<Mount>& table) {
    std::optional<Mount> best;
    for (const Mount& mount : table) {
        if (!lies_in(path, mount.point)) continue;
        if (!best || mount.point.lexically_normal().native().size() >= best->point.lexically_normal().native().size()) best = mount;
    }
    return best;
}

std::optional<Mount> mount_of(const fs::path& path) { return mount_of(path, mount_table()); }

bool is_network_share(std::string_view type) {
    static constexpr std::string_view kShares[] = {"nfs",       "nfs4",   "cifs",   "smb3",      "smbfs",     "9p",
                                                   "ceph",      "afs",    "virtiofs", "glusterfs", "lustre", "fuse.sshfs"};
    return std::find(std::begin(kShares), std::end(kShares), type) != std::end(kShares);
}

Drive drive_of(const fs::path& path, const std::vector<Mount>& table) {
    std::optional<Mount> mount = mount_of(path, table);
    // A path below none of the mounts shown lies on the root's drive: a process whose root is a
    // folder of a mount (a chroot) is shown the mounts below its root, never the one holding it.
    // Only with no table at all is nothing known, and each folder counts as a drive of its own.
    if (!mount && !table.empty() && path.is_absolute()) return Drive{"root", "/"};
    if (!mount) return Drive{"folder " + path.lexically_normal().string(), path};
    // A share without a source keeps to its device.
    if (is_network_share(mount->type) && !mount->source.empty()) return Drive{"share " + mount->source, std::move(mount->point)};
    return Drive{"device " + mount->device, std::move(mount->point)};
}

Drive drive_of(const fs::path& path) { return drive_of(path, mount_table()); }

void set_mount_table_source(std::function<std::string()> source) {
    MountSource& state = mount_source();
    const std::lock_guard lock(state.mutex);
    state.read = std::move(source);
}

}  // namespace quenda::folder_calls

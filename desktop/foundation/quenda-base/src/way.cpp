#include <quenda/base/way.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <quenda/base/write_access.hpp>

namespace quenda::base {
namespace {

// What another user could do with a folder that a name (".." too) is looked up in, or
// Way::Hazard::None: it must be root's or the user's, and writable by no one else unless its
// sticky bit keeps the others off the entries they do not own (as /tmp's). A link met must be
// root's or the user's too, whose owner may put another in its place; what lies below a
// folder no one else may search is out of the others' reach and passes as it is.
Way::Hazard hazard_of_folder(const std::filesystem::path& folder, const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::getuid()) return Way::Hazard::OthersFolder;
    if ((st.st_mode & S_ISVTX) == 0 && base::others_may_write(folder, st)) return Way::Hazard::OpenFolder;
    return Way::Hazard::None;
}

// The depth of a folder below "/", and the depth of the first folder on the way that no one
// else may search (nothing below it is another user's to change), when there is one.
struct Reach {
    static constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();  // none closed
    std::size_t depth = 0;
    std::size_t closed_at = kOpen;

    bool closed() const { return closed_at != kOpen; }
    bool out_of_reach() const { return closed() && depth > closed_at; }
    void to_root() {
        depth = 0;
        closed_at = kOpen;
    }
    void down() { ++depth; }
    void up() {
        if (depth > 0) --depth;
        if (closed() && depth < closed_at) closed_at = kOpen;
    }
};

}  // namespace

Way follow_way(const std::filesystem::path& named) {
    constexpr int kMaxLinks = 40;
    Way out;
    std::deque<std::string> names;
    const auto put_first = [&names](const std::filesystem::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p.relative_path()) parts.push_back(part.string());
        names.insert(names.begin(), parts.begin(), parts.end());
    };
    const auto stop = [&out](Way::Hazard hazard, std::filesystem::path at) {
        out.hazard = hazard;
        out.hazard_at = std::move(at);
        return out;
    };
    put_first(named);
    std::filesystem::path at = "/";
    Reach reach;
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name.empty() || name == ".") continue;
        // The folder the name is looked up in: ".." too, whose folder may be swapped as any.
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            out.error = errno;
            return out;
        }
        if (!reach.out_of_reach()) {
            if (const auto hazard = hazard_of_folder(at, st); hazard != Way::Hazard::None) return stop(hazard, at);
            if (!reach.closed() && !base::others_may_search(at, st)) reach.closed_at = reach.depth;
        }
        // `at` holds no link, so its parent is the real one.
        if (name == "..") {
            at = at.parent_path();
            reach.up();
            continue;
        }
        const std::filesystem::path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) {
            out.error = errno;
            return out;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!names.empty() && !S_ISDIR(st.st_mode)) {
                out.error = ENOTDIR;
                return out;
            }
            at = next;
            reach.down();
            continue;
        }
        if (!reach.out_of_reach() && st.st_uid != 0 && st.st_uid != ::getuid()) {
            return stop(Way::Hazard::OthersLink, next);
        }
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(next, ec);
        if (ec) {
            out.error = ec.value();
            return out;
        }
        if (++links > kMaxLinks) {
            out.error = ELOOP;
            return out;
        }
        if (target.is_absolute()) {
            at = "/";
            reach.to_root();
        }
        put_first(target);
    }
    if (::lstat(at.c_str(), &out.st) != 0) {
        out.error = errno;
        return out;
    }
    out.real = at;
    out.out_of_reach = reach.out_of_reach();
    return out;
}

bool out_of_others_reach(int fd, const struct stat& st) {
    // The kernel's name of the open entry: its real path when it has one (a folder removed or
    // beyond the process's root has none that leads back to it, and the check below says so).
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string real(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), real.data(), real.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= real.size() || real[0] != '/') return false;
    real.resize(static_cast<std::size_t>(n));
    const Way found = follow_way(real);
    return found.error == 0 && found.hazard == Way::Hazard::None && found.out_of_reach &&
           found.st.st_dev == st.st_dev && found.st.st_ino == st.st_ino;
}

}  // namespace quenda::base

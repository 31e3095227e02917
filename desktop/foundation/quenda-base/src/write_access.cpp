#include <quenda/base/write_access.hpp>

#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenda::base {
namespace {

// One entry of the account or group database by a reentrant lookup, with a buffer that grows
// until the entry fits; what `read` takes of it, or nothing when there is no such entry.
template <typename Entry, typename Lookup, typename Read>
auto read_entry(Lookup lookup, Read read) -> std::optional<decltype(read(std::declval<const Entry&>()))> {
    constexpr std::size_t kLargest = 1 << 20;
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kLargest) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return read(*found);
    }
}

// Whether the group is the user's private group, whose write permission lets no one else
// write (see is_private_group); another account's primary group is the group of its own a
// Debian account has, which its umask 002 lets write.
bool read_private_group(gid_t gid) {
    const uid_t uid = ::getuid();
    const auto user = read_entry<passwd>(
        [uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
            return ::getpwuid_r(uid, entry, buffer, size, found);
        },
        [](const passwd& entry) { return std::string(entry.pw_name); });
    if (!user) return false;
    const auto lists_another = [&user](const group& entry) {
        for (char** member = entry.gr_mem; *member != nullptr; ++member) {
            if (*user != *member) return true;
        }
        return false;
    };
    // The entry the lookup by id gives is read too: a directory service may list no group
    // when asked for all of them.
    const auto named_alone = read_entry<group>(
        [gid](group* entry, char* buffer, std::size_t size, group** found) {
            return ::getgrgid_r(gid, entry, buffer, size, found);
        },
        [&user, &lists_another](const group& entry) { return *user == entry.gr_name && !lists_another(entry); });
    if (!named_alone.value_or(false)) return false;
    // Only a group named like the user gets here, and the first other member ends each scan.
    bool others = false;
    ::setgrent();
    while (const group* entry = ::getgrent()) {
        if (entry->gr_gid == gid && lists_another(*entry)) {
            others = true;
            break;
        }
    }
    ::endgrent();
    if (others) return false;
    ::setpwent();
    while (const passwd* account = ::getpwent()) {
        if (account->pw_gid == gid && account->pw_uid != uid) {
            others = true;
            break;
        }
    }
    ::endpwent();
    return !others;
}

struct AclEntry {
    unsigned tag;
    unsigned perm;
    std::uint32_t id;
};

constexpr const char* kAccessAcl = "system.posix_acl_access";

// The access ACL as the kernel stores it (a header, then tag, permissions and id per entry,
// little-endian), as `get` (getxattr's arguments but the name) reads it: nothing when the entry
// has none beyond its mode bits (or its file system keeps none); an empty list when one is there
// but cannot be read as one (who may write or search is then unknown).
template <typename Get>
std::optional<std::vector<AclEntry>> access_acl(Get get) {
    // The largest value the kernel keeps in an extended attribute: a file system that asks
    // for more again and again (a FUSE server) is not followed past it.
    constexpr std::size_t kLargestAcl = 1 << 16;
    std::vector<unsigned char> bytes(4 + 8 * 16);
    ssize_t size = -1;
    for (;;) {
        size = get(bytes.data(), bytes.size());
        if (size >= 0) break;
        if (errno == ERANGE && bytes.size() < kLargestAcl) {
            const ssize_t needed = get(nullptr, 0);
            const std::size_t larger = bytes.size() * 2;
            bytes.resize(std::min(kLargestAcl, needed > 0 ? std::max(larger, static_cast<std::size_t>(needed)) : larger));
            continue;
        }
        if (errno == ENODATA || errno == ENOTSUP || errno == ENOSYS) return std::nullopt;
        return std::vector<AclEntry>{};
    }
    const auto le = [&bytes](std::size_t at, int width) {
        std::uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
        return value;
    };
    const auto length = static_cast<std::size_t>(size);
    constexpr std::size_t kHeader = sizeof(posix_acl_xattr_header);
    constexpr std::size_t kEntry = sizeof(posix_acl_xattr_entry);
    if (length < kHeader || (length - kHeader) % kEntry != 0 || le(0, 4) != POSIX_ACL_XATTR_VERSION) {
        return std::vector<AclEntry>{};
    }
    std::vector<AclEntry> entries;
    for (std::size_t at = kHeader; at < length; at += kEntry) {
        entries.push_back({le(at, 2), le(at + 2, 2), le(at + 4, 4)});
    }
    return entries;
}

// What is asked of the others: the mode's bits for everyone and for the group class, and the
// ACL's permission.
struct Access {
    mode_t everyone;
    mode_t group;
    unsigned acl;
};
constexpr Access kWrite{S_IWOTH, S_IWGRP, ACL_WRITE};
constexpr Access kSearch{S_IXOTH, S_IXGRP, ACL_EXECUTE};

// Whether anyone but the owner and the user's private group has `access`, the access ACL read
// by `get` (see access_acl). The default ACL only gives new entries theirs, and what the
// program makes it makes 0700.
template <typename Get>
bool others_have(const struct stat& st, Access access, Get get) {
    if ((st.st_mode & access.everyone) != 0) return true;
    const auto acl = access_acl(get);
    if (!acl) return (st.st_mode & access.group) != 0 && !is_private_group(st.st_gid);
    if (acl->empty()) return true;
    unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    for (const AclEntry& e : *acl) {
        if (e.tag == ACL_MASK) mask = e.perm;
    }
    for (const AclEntry& e : *acl) {
        if ((e.perm & mask & access.acl) == 0) continue;
        // Root may anyway, as it may in the root folders the way passes.
        if (e.tag == ACL_USER && e.id != ::getuid() && e.id != 0) return true;
        if (e.tag == ACL_GROUP && !is_private_group(e.id)) return true;
        if (e.tag == ACL_GROUP_OBJ && !is_private_group(st.st_gid)) return true;
    }
    return false;
}

AclCalls& acl_calls() {
    static AclCalls calls = system_acl_calls();
    return calls;
}

bool others_have(const std::filesystem::path& entry, const struct stat& st, Access access) {
    const auto get = acl_calls().lgetxattr;
    return others_have(st, access, [&entry, get](void* value, std::size_t size) {
        return get(entry.c_str(), kAccessAcl, value, size);
    });
}

}  // namespace

// Every look at a folder that its group may write to asks, and the scans of the account and
// group databases may cross a directory service; only root can change the answer.
bool is_private_group(gid_t gid) {
    // Also the one position in the account and group databases that the scans move.
    static std::mutex mutex;
    static std::map<gid_t, bool> known;
    std::lock_guard lock(mutex);
    if (const auto found = known.find(gid); found != known.end()) return found->second;
    const bool answer = read_private_group(gid);
    known.emplace(gid, answer);
    return answer;
}

bool others_may_write(const std::filesystem::path& entry, const struct stat& st) {
    return others_have(entry, st, kWrite);
}

bool others_may_write(int fd, const struct stat& st) {
    const auto get = acl_calls().fgetxattr;
    return others_have(st, kWrite, [fd, get](void* value, std::size_t size) { return get(fd, kAccessAcl, value, size); });
}

bool others_may_search(const std::filesystem::path& entry, const struct stat& st) {
    return others_have(entry, st, kSearch);
}

AclCalls system_acl_calls() { return {::lgetxattr, ::fgetxattr}; }

ScopedAclCalls::ScopedAclCalls(AclCalls calls) : previous_(acl_calls()) { acl_calls() = calls; }
ScopedAclCalls::~ScopedAclCalls() { acl_calls() = previous_; }

}  // namespace quenda::base

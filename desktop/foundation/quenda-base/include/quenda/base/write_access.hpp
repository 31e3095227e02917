#pragma once

// Who besides the user may write to an entry of the user's: the one answer for every folder the
// program takes as the user's own (its data folder and the folders on its way, the log
// sessions). Write permission of the user's private group lets no one else write; a POSIX
// access ACL, where the entry has one, decides its group class. Who besides the user may
// search a folder is read the same way.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace quenda::base {

// Whether the group is the user's private group: it bears the user's name, no entry of its id
// (a group may have several names) lists another member, and it is no other account's primary
// group. Read once a process for each group.
bool is_private_group(gid_t gid);

// Whether anyone but the entry's owner and the user's private group may write to it, by its
// mode `st` and its access ACL: everyone's write bit; a named user other than the user and
// root, a named group or the owning group whose write the ACL's mask lets through, unless that
// group is the user's private group. An ACL that cannot be read counts as one that lets others write. The
// entry at `entry` is read as it is (a link is not followed).
bool others_may_write(const std::filesystem::path& entry, const struct stat& st);

// The same of an entry open as `fd`.
bool others_may_write(int fd, const struct stat& st);

// Whether anyone but the entry's owner and the user's private group may search it (look a name
// up in it, a folder's execute permission), read as others_may_write reads write: everyone's
// execute bit; a named user other than the user and root, a named group or the owning group
// whose execute the ACL's mask lets through, unless that group is the user's private group.
// An ACL that cannot be read counts as one that lets others search. Nobody else can reach, and
// so change, what lies below a folder of the user's or root's that no one else may search.
bool others_may_search(const std::filesystem::path& entry, const struct stat& st);

// The calls that read an entry's access ACL, each answering as the system does (the size of the
// value, or -1 with errno set). A test puts others in their place for a while to answer as a
// file system whose ACL cannot be read does (EIO, EACCES, a value of another form).
struct AclCalls {
    ssize_t (*lgetxattr)(const char* path, const char* name, void* value, std::size_t size);
    ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
};
AclCalls system_acl_calls();

// While it lives, the answers above read ACLs through `calls`; set only while no other thread
// asks.
class ScopedAclCalls {
public:
    explicit ScopedAclCalls(AclCalls calls);
    ~ScopedAclCalls();
    ScopedAclCalls(const ScopedAclCalls&) = delete;
    ScopedAclCalls& operator=(const ScopedAclCalls&) = delete;

private:
    AclCalls previous_;
};

}  // namespace quenda::base

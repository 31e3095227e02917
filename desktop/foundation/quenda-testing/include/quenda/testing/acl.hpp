#pragma once

// Who besides the user a test's folder lets in: POSIX ACLs given with setfacl, and the user's
// private group, which counts as the user.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenda::testing {

inline constexpr const char* kSetfacl = "/usr/bin/setfacl";

// Whether setfacl is installed (package acl).
bool can_set_acls();

// Gives the entry the access or default ACL entries setfacl's `arguments` name ("-m",
// "u:65534:r-x"); fails the current test when setfacl does.
void set_acl(const std::filesystem::path& at, std::vector<std::string> arguments);

// The user's private group as a Debian account has it: the primary group, named like the
// user, with no member but the user in any entry of its id and no other account's primary
// group; nothing when the account is not made that way.
std::optional<gid_t> users_private_group();

// A form of the folder the user's drive is mounted in, and whether it keeps every other user
// out (no one else may search it, so nothing below it is another user's to change).
struct DriveParent {
    std::string name;
    mode_t mode;
    std::vector<std::string> acl;  // setfacl's arguments, or none
    bool keeps_others_out;
    std::optional<gid_t> group = std::nullopt;  // given to the folder, when set
};

// The forms that can be made here, and what cannot, each "<form> (<why>)".
struct DriveParents {
    std::vector<DriveParent> forms;
    std::vector<std::string> left_out;

    // What was left out, for a test to skip with once it has run the other forms; empty when
    // nothing was.
    std::string left_out_text() const;
};

// 0700; 0700 with the user's r-x ACL entry, as a desktop makes /media/<user>; 0755; the user's
// and another account's r-x; another account's r-x that the mask takes away; 0750 of the
// user's private group (where a desktop has no ACLs) and of a group of other accounts. The
// forms with an ACL only where setfacl is installed, the private group's where the user has
// one, the other accounts' group as root.
DriveParents drive_parents();

// Makes the folder at `at` in that form.
void make_drive_parent(const std::filesystem::path& at, const DriveParent& form);

}  // namespace quenda::testing

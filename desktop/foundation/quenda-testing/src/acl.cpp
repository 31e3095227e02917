/*
 * Builds the folder forms, by mode, ACL and group, that tests use as a drive's parent.
 * drive_parents lists the forms this machine and user can make and records the others with a
 * reason, which left_out_text joins into one message. make_drive_parent then creates one form on
 * disk, running setfacl through set_acl where the form has an ACL.
 */
#include <quenda/testing/acl.hpp>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/unprivileged.hpp>

namespace quenda::testing {

bool can_set_acls() { return std::filesystem::exists(kSetfacl); }

void set_acl(const std::filesystem::path& at, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kSetfacl);
    arguments.push_back(at.string());
    const auto set = run_child(arguments);
    ASSERT_EQ(set.status, 0) << set.err;
}

std::optional<gid_t> users_private_group() {
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr) return std::nullopt;
    // Copied out, since the later getpw and getgr calls may overwrite the storage user points to.
    const std::string name = user->pw_name;
    const gid_t gid = user->pw_gid;
    const group* named = ::getgrgid(gid);
    if (named == nullptr || name != named->gr_name) return std::nullopt;
    bool shared = false;
    ::setgrent();
    while (const group* entry = ::getgrent()) {
        // The user's own name in the member list does not make the group shared; another name
        // does.
        for (char** member = entry->gr_mem; entry->gr_gid == gid && *member != nullptr; ++member) {
            shared = shared || name != *member;
        }
    }
    ::endgrent();
    ::setpwent();
    // Accounts that have the group as their primary one need not be in its member list, so the
    // accounts are searched too.
    while (const passwd* account = ::getpwent()) {
        shared = shared || (account->pw_gid == gid && account->pw_uid != ::getuid());
    }
    ::endpwent();
    if (shared) return std::nullopt;
    return gid;
}

std::string DriveParents::left_out_text() const {
    std::string text;
    for (const std::string& form : left_out) text += (text.empty() ? "left out here: " : "; ") + form;
    return text;
}

DriveParents drive_parents() {
    const std::string self = std::to_string(::getuid());
    const std::string other = std::to_string(kUnprivilegedId);
    DriveParents out;
    // The flag is true where no other account can enter the folder. In the last form the mask r--
    // cuts the other account's r-x down to r--, which lacks the x needed to enter.
    std::vector<DriveParent> forms{
        {"0700", 0700, {}, true},
        {"0700 with the user's r-x", 0700, {"-m", "u:" + self + ":r-x"}, true},
        {"0755", 0755, {}, false},
        {"0700 with another account's r-x", 0700, {"-m", "u:" + self + ":r-x,u:" + other + ":r-x"}, false},
        {"0700 with another account's r-x the mask takes away", 0700, {"-m", "u:" + other + ":r-x,m::r--"}, true},
    };
    if (const auto own = users_private_group()) {
        forms.push_back({"0750 of the user's private group", 0750, {}, true, *own});
    } else {
        out.left_out.push_back("0750 of the user's private group (the user has no private group)");
    }
    if (::geteuid() == 0) {
        forms.push_back({"0750 of a group of other accounts", 0750, {}, false, static_cast<gid_t>(kUnprivilegedId)});
    } else {
        out.left_out.push_back("0750 of a group of other accounts (needs root, to give the folder another group)");
    }
    for (auto& form : forms) {
        if (form.acl.empty() || can_set_acls()) {
            out.forms.push_back(std::move(form));
        } else {
            out.left_out.push_back(form.name + " (setfacl is not installed, package acl)");
        }
    }
    return out;
}

void make_drive_parent(const std::filesystem::path& at, const DriveParent& form) {
    std::filesystem::create_directories(at);
    if (form.group) {
        ASSERT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), *form.group), 0);
    }
    ASSERT_EQ(::chmod(at.c_str(), form.mode), 0);
    // The ACL goes on after chmod: once a folder has one, chmod sets its mask from the group bits,
    // so 0700 would turn a named user's r-x into nothing.
    if (!form.acl.empty()) set_acl(at, form.acl);
}

}  // namespace quenda::testing

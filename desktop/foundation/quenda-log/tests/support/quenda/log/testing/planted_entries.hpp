#pragma once

// What may stand at a session's name in a log directory, for the tests of everything that
// joins, lists, archives or removes sessions: the user's own things (the log directory may be
// any folder of theirs), what someone planted, and the two forms of a real session. Also a
// picture of a tree as lstat sees it, to tell that something was left exactly as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/acl.hpp>
#include <quenda/testing/unprivileged.hpp>

namespace quenda::log::testing {

// One thing at a session's name: `plant` puts it at `at`, with anything it leads to in
// `elsewhere`; `why` is what the session test says of it, empty for a session.
struct Planted {
    std::string name;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& elsewhere)> plant;
    std::string why;
};

inline void make_private_folder(const std::filesystem::path& dir) {
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
}

using quenda::testing::kSetfacl;
using quenda::testing::set_acl;
using quenda::testing::users_private_group;

// A session folder as the main process leaves it, its mode then set to `mode`.
inline void make_session(const std::filesystem::path& at, mode_t mode = 0700) {
    make_private_folder(at);
    std::ofstream(at / "lock");
    std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
}

// Every kind, sessions last; someone else's folder and a group of other accounts only where
// they can be made (as root), the user's private group where the account has one, ACLs where
// setfacl is installed.
inline std::vector<Planted> planted_entries() {
    namespace fs = std::filesystem;
    using Path = const fs::path&;
    constexpr const char* kOthers = "not a log session (it holds other entries)";
    std::vector<Planted> cases{
        {"a link to a folder", [](Path at, Path elsewhere) { fs::create_directory_symlink(elsewhere, at); }, "a link"},
        {"a link that leads nowhere", [](Path at, Path elsewhere) { fs::create_symlink(elsewhere / "new", at); },
         "a link"},
        {"a file", [](Path at, Path) { std::ofstream(at) << "x"; }, "not a directory"},
        {"a folder others may write to",
         [](Path at, Path) {
             fs::create_directory(at);
             std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
             ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
         },
         "writable by others"},
        {"a folder whose lock is a link",
         [](Path at, Path elsewhere) {
             make_private_folder(at);
             fs::create_symlink(elsewhere / "lock", at / "lock");
         },
         kOthers},
        {"a folder whose process file is a link to a secret",
         [](Path at, Path elsewhere) {
             make_private_folder(at);
             std::ofstream(elsewhere / "id_rsa") << "a secret";
             fs::create_symlink(elsewhere / "id_rsa", at / "12-0.log");
         },
         kOthers},
        {"a folder holding a file no session has",
         [](Path at, Path) {
             make_private_folder(at);
             std::ofstream(at / "notes.txt") << "notes";
         },
         kOthers},
        // A folder of the user's photos, in a log directory that is a folder of theirs.
        {"a folder of photos",
         [](Path at, Path) {
             fs::create_directory(at);
             std::ofstream(at / "photo.jpg") << "a photo";
         },
         kOthers},
        {"a folder holding a process file and a file of the user's",
         [](Path at, Path) {
             make_private_folder(at);
             std::ofstream(at / "lock");
             std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
             std::ofstream(at / "12-0.log.txt") << "notes";
         },
         kOthers},
        {"a folder holding a folder at a process file's name",
         [](Path at, Path) {
             make_private_folder(at);
             fs::create_directory(at / "12-0.log");
         },
         kOthers},
        {"a folder holding a pipe at a process file's name",
         [](Path at, Path) {
             make_private_folder(at);
             ASSERT_EQ(::mkfifo((at / "12-0.log").c_str(), 0600), 0);
         },
         kOthers},
        {"a folder holding a process file in a subfolder",
         [](Path at, Path) {
             make_private_folder(at);
             fs::create_directory(at / "sub");
             std::ofstream(at / "sub" / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
         },
         kOthers},
    };
    const auto own = users_private_group();
    const bool acls = std::filesystem::exists(kSetfacl);
    const std::string other = std::to_string(quenda::testing::kUnprivilegedId);
    if (::geteuid() == 0) {
        cases.push_back({"a session folder a group of other accounts may write to",
                         [](Path at, Path) {
                             make_session(at, 0775);
                             const gid_t others = quenda::testing::kUnprivilegedId;
                             ASSERT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), others), 0);
                         },
                         "writable by others"});
    }
    if (acls) {
        // Its mode shows no more than the user's private group could have.
        cases.push_back({"a session folder an ACL lets another account write to",
                         [other](Path at, Path) {
                             make_session(at, 0775);
                             set_acl(at, {"-m", "u:" + other + ":rwx"});
                         },
                         "writable by others"});
    }
    if (::geteuid() == 0) {
        cases.push_back({"someone else's folder",
                         [](Path at, Path) {
                             make_private_folder(at);
                             std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
                             ASSERT_EQ(::chown((at / "12-0.log").c_str(), 65534, 65534), 0);
                             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                         },
                         "not owned by the current user"});
    }
    // Another main process of the same second made it, and may be writing into it.
    cases.push_back({"a session of the user's",
                     [](Path at, Path) {
                         make_private_folder(at);
                         std::ofstream(at / "lock");
                         std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
                     },
                     ""});
    cases.push_back({"a session folder just made", [](Path at, Path) { make_private_folder(at); }, ""});
    // Older versions made sessions as the umask gave: 0775 under umask 002.
    if (own) {
        cases.push_back({"a session folder the user's private group may write to",
                         [gid = *own](Path at, Path) {
                             make_session(at, 0775);
                             ASSERT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), gid), 0);
                         },
                         ""});
    }
    if (own && acls) {
        cases.push_back({"a session folder an ACL lets the user's private group write to",
                         [gid = *own](Path at, Path) {
                             make_session(at);
                             set_acl(at, {"-m", "g:" + std::to_string(gid) + ":rwx"});
                         },
                         ""});
    }
    if (acls) {
        cases.push_back({"a session folder an ACL lets a backup account read",
                         [other](Path at, Path) {
                             make_session(at);
                             set_acl(at, {"-m", "u:" + other + ":r-x", "-m", "d:u:" + other + ":r-x"});
                         },
                         ""});
    }
    return cases;
}

// Every entry below `root` (and `root` itself as ""), as lstat sees it: kind, mode, owner and
// a file's content or a link's target.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    const std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& path,
                                                                              const std::string& name) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            out[name] = "missing";
            return;
        }
        std::ostringstream text;
        text << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << " ";
        if (S_ISLNK(st.st_mode)) {
            text << "link " << fs::read_symlink(path).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            text << "file " << std::string(std::istreambuf_iterator<char>(in), {});
        } else if (S_ISDIR(st.st_mode)) {
            text << "folder";
        } else {
            text << "other";
        }
        out[name] = text.str();
        if (S_ISDIR(st.st_mode)) {
            for (const auto& entry : fs::directory_iterator(path)) {
                const std::string child = entry.path().filename().string();
                walk(entry.path(), name.empty() ? child : name + "/" + child);
            }
        }
    };
    walk(root, "");
    return out;
}

}  // namespace quenda::log::testing

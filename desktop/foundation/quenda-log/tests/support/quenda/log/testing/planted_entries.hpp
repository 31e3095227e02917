#pragma once

// What may stand at a session's name in a log directory, for the tests of everything that
// joins, lists, archives or removes sessions: the user's own things (the log directory may be
// any folder of theirs), what someone planted, and the forms of a real session. Also a
// picture of a tree as lstat sees it, to tell that something was left exactly as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdint>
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

// How far the program takes what stands at a session's name, each step taking it further
// than the one before.
enum class Taken {
    None,      // no session to anyone
    Read,      // listed and read as a session; nothing of it archived
    Archived,  // read, and its process file "12-0.log" archived
    Removed,   // the program's own session: archived, and removed when it is old
};

// One thing at a session's name: `plant` puts it at `at`, with anything it leads to in
// `elsewhere`; `why` is what the test for joining a session says of it, empty for a session a
// main process joins; `taken` is how far the readers and the removal of old sessions take it.
struct Planted {
    std::string name;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& elsewhere)> plant;
    std::string why;
    Taken taken = Taken::None;
};

inline void make_private_folder(const std::filesystem::path& dir) {
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
}

// What is planted is judged where another user could reach it: below a folder no one else may
// search nothing is another user's to write to, whatever its mode says (a drive's 0777 folders
// below a desktop's /media/<user>). Opens every folder from `top` down to `logs` to everyone's
// search, as a home below /home is; the temporary folder above them must be so already.
inline void let_everyone_reach(const std::filesystem::path& top, const std::filesystem::path& logs) {
    for (std::filesystem::path at = logs;; at = at.parent_path()) {
        ASSERT_EQ(::chmod(at.c_str(), 0755), 0) << at;
        if (at == top || at == at.parent_path()) break;
    }
    struct stat st {};
    ASSERT_EQ(::stat(top.parent_path().c_str(), &st), 0);
    ASSERT_TRUE((st.st_mode & S_IXOTH) != 0) << top.parent_path() << " keeps others out: the planted cases cannot be tried there";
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
         kOthers, Taken::Read},
        {"a folder whose process file is a link to a secret",
         [](Path at, Path elsewhere) {
             make_private_folder(at);
             std::ofstream(elsewhere / "id_rsa") << "a secret";
             fs::create_symlink(elsewhere / "id_rsa", at / "12-0.log");
         },
         kOthers, Taken::Read},
        {"a folder holding a file no session has",
         [](Path at, Path) {
             make_private_folder(at);
             std::ofstream(at / "notes.txt") << "notes";
         },
         kOthers, Taken::Read},
        // A folder of the user's photos, in a log directory that is a folder of theirs.
        {"a folder of photos",
         [](Path at, Path) {
             fs::create_directory(at);
             ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
             std::ofstream(at / "photo.jpg") << "a photo";
         },
         kOthers, Taken::Read},
        {"a folder holding a process file and a file of the user's",
         [](Path at, Path) {
             make_private_folder(at);
             std::ofstream(at / "lock");
             std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
             std::ofstream(at / "12-0.log.txt") << "notes";
         },
         kOthers, Taken::Archived},
        // Empty, but at no name the program gives: the user's file, so the folder is theirs too.
        {"a session folder holding an empty file of the user's",
         [](Path at, Path) {
             make_session(at);
             std::ofstream(at / "notes.txt");
         },
         kOthers, Taken::Archived},
        {"a folder holding a folder at a process file's name",
         [](Path at, Path) {
             make_private_folder(at);
             fs::create_directory(at / "12-0.log");
         },
         kOthers, Taken::Read},
        {"a folder holding a pipe at a process file's name",
         [](Path at, Path) {
             make_private_folder(at);
             ASSERT_EQ(::mkfifo((at / "12-0.log").c_str(), 0600), 0);
         },
         kOthers, Taken::Read},
        {"a folder holding a process file in a subfolder",
         [](Path at, Path) {
             make_private_folder(at);
             fs::create_directory(at / "sub");
             std::ofstream(at / "sub" / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
         },
         kOthers, Taken::Read},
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
        // A file the user cannot have written (someone else's, hard-linked in) is never read.
        cases.push_back({"a session folder holding someone else's process file",
                         [](Path at, Path) {
                             make_private_folder(at);
                             std::ofstream(at / "lock");
                             std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
                             ASSERT_EQ(::chown((at / "12-0.log").c_str(), 65534, 65534), 0);
                         },
                         kOthers, Taken::Read});
    }
    // Folders of the user's that hold only what a session's names are, but not what the program
    // writes there: a note at the lock's name, a file of other content at a process file's, a
    // header naming another process.
    cases.push_back({"a folder whose lock holds the user's text",
                     [](Path at, Path) {
                         make_private_folder(at);
                         std::ofstream(at / "lock") << "the user's text";
                     },
                     "", Taken::Read});
    cases.push_back({"a folder holding a process file of other content",
                     [](Path at, Path) {
                         make_private_folder(at);
                         std::ofstream(at / "lock");
                         std::ofstream(at / "4242-1.log") << "notes of the user's\n";
                     },
                     "", Taken::Read});
    // Something, even the start of a header, is no process that died before its header.
    cases.push_back({"a folder holding a process file cut short in its header",
                     [](Path at, Path) {
                         make_private_folder(at);
                         std::ofstream(at / "lock");
                         std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pi";
                     },
                     "", Taken::Read});
    cases.push_back({"a folder holding a process file whose header names another process",
                     [](Path at, Path) {
                         make_private_folder(at);
                         std::ofstream(at / "lock");
                         std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":13}\n";
                     },
                     "", Taken::Read});
    // Another main process of the same second made it, and may be writing into it.
    cases.push_back({"a session of the user's",
                     [](Path at, Path) {
                         make_private_folder(at);
                         std::ofstream(at / "lock");
                         std::ofstream(at / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
                     },
                     "", Taken::Removed});
    // One of its processes died between making its file and writing its header: the empty
    // file is the program's, never archived.
    cases.push_back({"a session one of whose processes died before its header",
                     [](Path at, Path) {
                         make_session(at);
                         std::ofstream(at / "13-0.log");
                     },
                     "", Taken::Removed});
    // Its main process has not made its lock yet: joined, read as empty, never removed.
    cases.push_back(
        {"a session folder just made", [](Path at, Path) { make_private_folder(at); }, "", Taken::Read});
    // Older versions made sessions as the umask gave: 0775 under umask 002.
    if (own) {
        cases.push_back({"a session folder the user's private group may write to",
                         [gid = *own](Path at, Path) {
                             make_session(at, 0775);
                             ASSERT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), gid), 0);
                         },
                         "", Taken::Removed});
    }
    if (own && acls) {
        cases.push_back({"a session folder an ACL lets the user's private group write to",
                         [gid = *own](Path at, Path) {
                             make_session(at);
                             set_acl(at, {"-m", "g:" + std::to_string(gid) + ":rwx"});
                         },
                         "", Taken::Removed});
    }
    if (acls) {
        cases.push_back({"a session folder an ACL lets a backup account read",
                         [other](Path at, Path) {
                             make_session(at);
                             set_acl(at, {"-m", "u:" + other + ":r-x", "-m", "d:u:" + other + ":r-x"});
                         },
                         "", Taken::Removed});
    }
    return cases;
}

// What a folder of the user's that they linked as the log directory may hold, made in `dir`:
// a year's photos ("2019"), numbered folders of photos and of notes, and numbered folders
// holding only what a session's names are: a "lock" with the user's text, or an empty "lock"
// and a "4242-1.log" of other content. Returns how many numbered entries it made.
inline std::size_t plant_users_numbered_folders(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::size_t made = 0;
    const auto folder = [&](std::int64_t number) {
        const fs::path at = dir / std::to_string(number);
        fs::create_directories(at);
        ++made;
        return at;
    };
    std::ofstream(folder(2019) / "IMG_0001.jpg") << "a photo of 2019";
    for (int i = 1; i <= 8; ++i) std::ofstream(folder(1000000000 + i) / "photo.jpg") << "photo " << i;
    for (int i = 0; i < 119; ++i) std::ofstream(folder(1100000000 + i) / "notes.txt") << "notes " << i;
    for (int i = 0; i < 9; ++i) std::ofstream(folder(1200000000 + i) / "lock") << "the user's lock " << i;
    for (int i = 0; i < 8; ++i) {
        const fs::path at = folder(1300000000 + i);
        std::ofstream(at / "lock");
        std::ofstream(at / "4242-1.log") << "the user's notes " << i << "\n";
    }
    return made;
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

// Who may write to the data folder decides whether the program takes it: a folder that only
// the user and the user's private group may write to is the user's and is narrowed to 0700;
// one that another user could plant entries in (its group has others in it, everyone may
// write to it, it is someone else's, or a folder on its way is open to all) is refused, also
// when it is swapped for a link while the program runs. A link the user made at the `modules`
// folder's name is taken when its folder passes the same test, and keeps its model. The real
// program under a private home; where a case needs the user's group made otherwise, the
// program reads account files of the test's own in a private mount namespace.

#include <quenda/app_testing/file_modes.hpp>
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "util/paths.hpp"

#include <quenda/http/testing.hpp>
#include <quenda/testing/acl.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/ntfs_drive.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace data_folder_owner {

namespace fs = std::filesystem;
namespace http_testing = quenda::http_testing;
namespace module = quenda::process::main::runtime::actors::module;
namespace paths = quenda::util::paths;
using quenda::file_security_testing::mode_of;
using quenda::file_security_testing::ScopedUmask;
using quenda::testing::EnvOverrides;
using quenda::testing::names_in;
using quenda::testing::PipedChild;
using quenda::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kStarted = "Service IPC listener started on: ";
constexpr gid_t kOthersGroup = quenda::testing::kUnprivilegedId;
constexpr const char* kUnshare = "/usr/bin/unshare";

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The user's name and private group (see users_private_group), when the account has one.
struct OwnGroup {
    std::string user;
    gid_t gid = 0;
};

std::optional<OwnGroup> own_group() {
    const passwd* user = ::getpwuid(::getuid());
    const auto gid = quenda::testing::users_private_group();
    if (user == nullptr || !gid) return std::nullopt;
    return OwnGroup{user->pw_name, *gid};
}

// Whose accounts the program sees.
enum class Accounts {
    Machine,
    // The user's group lists a second member, "nobody".
    SecondMember,
    // Another account has the user's group as its primary group.
    SharedPrimary,
    // A second name of the user's group lists "nobody".
    SecondName,
};

// A private home in a fresh folder, under umask 022, for one start of the program.
class Home {
public:
    // Below a folder every user may enter, as a home below /home is.
    Home() {
        root.let_everyone_in();
        fs::create_directories(home / "run");
        fs::create_directories(ssh);
        std::ofstream(ssh / "id_rsa") << "fake-id-rsa";
    }

    EnvOverrides env(const EnvOverrides& more = {}) const {
        EnvOverrides all = quenda::testing::private_home_env(home, more);
        all.emplace_back("QUENDA_WINDOW_BACKEND", "headless");
        return all;
    }

    // The program's command line: as it is, or in a mount namespace of its own whose
    // /etc/group and /etc/passwd are the machine's made as `accounts` says.
    std::vector<std::string> command(Accounts accounts, const OwnGroup& own) const {
        if (accounts == Accounts::Machine) return {QUENDA_EXECUTABLE};
        std::string groups;
        std::istringstream machine_groups(read_all("/etc/group"));
        for (std::string line; std::getline(machine_groups, line);) {
            if (accounts == Accounts::SecondMember && line.starts_with(own.user + ":")) line += "nobody";
            groups += line + "\n";
        }
        if (accounts == Accounts::SecondName) groups += own.user + "-second:x:" + std::to_string(own.gid) + ":nobody\n";
        std::string accounts_text = read_all("/etc/passwd");
        if (accounts == Accounts::SharedPrimary)
            accounts_text += "quenda-other:x:4242:" + std::to_string(own.gid) + "::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream(root / "group") << groups;
        std::ofstream(root / "passwd") << accounts_text;
        return {kUnshare,
                "--mount",
                "/bin/sh",
                "-c",
                "mount --bind \"$1\" /etc/group && mount --bind \"$2\" /etc/passwd && exec \"$0\"",
                QUENDA_EXECUTABLE,
                (root / "group").string(),
                (root / "passwd").string()};
    }

    // Starts the program and stops it once it has logged one of `until`, or with nothing in
    // `until` lets it end by itself; three minutes at most. Its status and its whole output: a
    // program that runs ends with 0 on SIGTERM.
    std::pair<int, std::string> start(const std::vector<std::string>& command, const EnvOverrides& env,
                                      const std::vector<std::string>& until) const {
        PipedChild child(command, env);
        std::string out = until.empty() ? child.read_to_end(std::chrono::minutes(3)) : "";
        // Error lines go to standard error.
        const auto seen = [&] {
            const std::string err = child.err();
            return std::ranges::any_of(until, [&](const std::string& text) {
                return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
            });
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!until.empty() && !seen() && std::chrono::steady_clock::now() < deadline) {
            if (auto line = child.read_line(std::chrono::milliseconds(50))) out += *line + "\n";
        }
        child.kill(SIGTERM);
        out += child.read_to_end();
        const int status = child.wait();
        return {status, out + child.err()};
    }

    ScopedUmask umask{022};
    quenda::testing::TempDir root;
    fs::path home = root / "home";
    fs::path data = home / "data" / "quenda";
    fs::path ssh = home / ".ssh";
};

// A name service cache would answer from the machine's account files, not the mounted ones.
bool can_use_mount_namespaces() {
    static const bool can = ::geteuid() == 0 && fs::exists(kUnshare) && !fs::exists("/var/run/nscd/socket") &&
                            quenda::testing::run_child({kUnshare, "--mount", "/bin/true"}).status == 0;
    return can;
}

// How often the text stands in the output.
std::size_t count_of(const std::string& out, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
    return count;
}

TEST(DataFolderOwner, OnlyAFolderNoOtherUserMayWriteToIsTakenAndTheUsersOwnIsNarrowed) {
    const auto own = own_group();
    if (!own) GTEST_SKIP() << "the user has no private group";
    struct Case {
        std::string name;
        mode_t mode;
        // The data folder's group: the user's own, or one of other accounts (with
        // kOthersGroup); its owner another user's (with kOthersGroup).
        bool others_group = false;
        bool others_folder = false;
        // Given to the folder that holds the data folder, when not 0.
        mode_t parent_mode = 0;
        Accounts accounts = Accounts::Machine;
        // The data folder is a link, in its parent, to the user's ~/.ssh: what another user
        // who may write to that parent makes of it.
        bool link_to_ssh = false;
        // What follows the refusal's folder; nothing: taken.
        std::string refusal;
    };
    const std::string open_parent = "the folder \"{parent}\" on its way is writable by others; make it 0755 or set "
                                    "its sticky bit";
    const Case cases[] = {
        {"0775 under the user's private group", 0775, false, false, 0, Accounts::Machine, false, ""},
        {"0770 under the user's private group", 0770, false, false, 0, Accounts::Machine, false, ""},
        {"0770 under parents of 1777 and of the user's private group at 0775", 0770, false, false, 01777,
         Accounts::Machine, false, ""},
        {"0770 under a group of other accounts", 0770, true, false, 0, Accounts::Machine, false,
         "it is writable by others; make it 0700"},
        {"0770 under the user's group with a second member", 0770, false, false, 0, Accounts::SecondMember, false,
         "it is writable by others; make it 0700"},
        {"0770 under the user's group, another account's primary group", 0770, false, false, 0,
         Accounts::SharedPrimary, false, "it is writable by others; make it 0700"},
        {"0770 under the user's group, whose second name lists another member", 0770, false, false, 0,
         Accounts::SecondName, false, "it is writable by others; make it 0700"},
        {"0777", 0777, false, false, 0, Accounts::Machine, false, "it is writable by others; make it 0700"},
        {"another user's", 0700, false, true, 0, Accounts::Machine, false,
         "it is not owned by the current user; make it yours or use another folder"},
        {"under a 0777 parent without the sticky bit", 0700, false, false, 0777, Accounts::Machine, false, open_parent},
        {"a link to ~/.ssh under a 0777 parent without the sticky bit", 0755, false, false, 0777, Accounts::Machine,
         true, open_parent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.others_group || c.others_folder) && ::geteuid() != 0) {
            std::cout << "left out (needs root): " << c.name << "\n";
            continue;
        }
        if (c.accounts != Accounts::Machine && !can_use_mount_namespaces()) {
            std::cout << "left out (needs a mount namespace): " << c.name << "\n";
            continue;
        }
        Home home;
        const fs::path parent = home.data.parent_path();
        fs::create_directories(parent);
        // The folder the program is to take: the data folder, or the folder its link leads to.
        const fs::path folder = c.link_to_ssh ? home.ssh : home.data;
        if (c.link_to_ssh) {
            fs::create_directory_symlink(home.ssh, home.data);
        } else {
            fs::create_directory(home.data);
        }
        ASSERT_EQ(::chown(folder.c_str(), c.others_folder ? kOthersGroup : ::getuid(),
                          c.others_group || c.others_folder ? kOthersGroup : own->gid),
                  0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.parent_mode != 0) {
            // The 1777 folder above a parent of the user's group at 0775.
            if (c.parent_mode == 01777) {
                ASSERT_EQ(::chmod(home.home.c_str(), 01777), 0);
                ASSERT_EQ(::chown(parent.c_str(), ::getuid(), own->gid), 0);
                ASSERT_EQ(::chmod(parent.c_str(), 0775), 0);
            } else {
                ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
            }
        }
        const std::vector<std::string> before = names_in(folder);

        const std::vector<std::string> until = c.refusal.empty() ? std::vector<std::string>{std::string(kStarted)}
                                                                 : std::vector<std::string>{};
        const auto [status, out] = home.start(home.command(c.accounts, *own), home.env(), until);
        if (c.refusal.empty()) {
            EXPECT_EQ(status, 0) << out;
            EXPECT_THAT(out, HasSubstr(std::string(kStarted)));
            EXPECT_EQ(mode_of(home.data), 0700u);
            // Once, by the first process: the folder is 0700 for every later look.
            EXPECT_EQ(count_of(out, "The runtime directory \"" + home.data.string() +
                                        "\" was writable by its group: narrowed it to 0700"),
                      1u)
                << out;
            EXPECT_TRUE(fs::is_directory(home.data / "logs"));
        } else {
            std::string refusal = c.refusal;
            if (const auto at = refusal.find("{parent}"); at != std::string::npos)
                refusal.replace(at, 8, parent.string());
            EXPECT_EQ(status, 101) << out;
            EXPECT_THAT(out, HasSubstr("Failed to obtain log directory: Refusing to use the runtime directory \"" +
                                       home.data.string() + "\": " + refusal));
            // Left as it was: nothing made in it, nothing narrowed.
            EXPECT_EQ(names_in(folder), before);
            EXPECT_EQ(mode_of(folder), c.mode);
        }
    }
}

// A home on the user's NTFS drive, whose folders all show 0777, mounted below a folder only the
// user may enter (a desktop's /media/<user>): the program starts there and makes its folders,
// saying nothing of narrowing what stays 0777. Mounted below a folder every user may enter, it
// stops at the drive's own folder on the way, having made nothing.
TEST(DataFolderOnADrive, TheProgramStartsInAHomeOnAnNtfsDriveOnlyTheUserMayReach) {
    const std::vector<std::string> wanted{"0700", "0700 with the user's r-x", "0755"};
    const auto parents = quenda::testing::drive_parents();
    std::size_t ran = 0;
    for (const auto& c : parents.forms) {
        if (std::ranges::find(wanted, c.name) == wanted.end()) continue;
        ++ran;
        SCOPED_TRACE(c.name);
        Home home;
        const fs::path media = home.root / "media";
        const fs::path drive = media / "drive";
        quenda::testing::make_drive_parent(media, c);
        std::string why_not;
        const auto mounted = quenda::testing::ntfs_drive_where_possible(home.root / "drive.img", drive, why_not);
        if (!mounted) GTEST_SKIP() << "an NTFS drive cannot be mounted here: " << why_not;
        const fs::path drive_home = drive / "home";
        fs::create_directories(drive_home / "run");
        const std::vector<std::string> until = c.keeps_others_out ? std::vector<std::string>{std::string(kStarted)}
                                                                  : std::vector<std::string>{};
        EnvOverrides env = quenda::testing::private_home_env(drive_home);
        env.emplace_back("QUENDA_WINDOW_BACKEND", "headless");
        const auto [status, out] = home.start({QUENDA_EXECUTABLE}, env, until);
        const fs::path data = drive_home / "data" / "quenda";
        if (c.keeps_others_out) {
            EXPECT_EQ(status, 0) << out;
            EXPECT_THAT(out, HasSubstr(std::string(kStarted)));
            EXPECT_THAT(out, Not(HasSubstr("narrowed"))) << out;
            EXPECT_TRUE(fs::is_directory(data / "logs"));
            EXPECT_EQ(mode_of(data), 0777u);
            // Its log session, 0777 as every folder there, is the program's own: kept where it
            // was made, listed and read.
            EXPECT_THAT(out, Not(HasSubstr("Skipping invalid session directory"))) << out;
            EXPECT_THAT(out, Not(HasSubstr("moved it aside"))) << out;
            std::vector<std::string> sessions;
            for (const auto& entry : fs::directory_iterator(data / "logs")) sessions.push_back(entry.path().filename());
            ASSERT_EQ(sessions.size(), 1u) << out;
            EXPECT_EQ(mode_of(data / "logs" / sessions[0]), 0777u);
            const auto listed = quenda::testing::run_child({QUENDA_EXECUTABLE, "log", "-l"}, env);
            EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
            EXPECT_THAT(listed.out, HasSubstr(" - " + sessions[0] + " (")) << listed.out << listed.err;
            const auto read = quenda::testing::run_child({QUENDA_EXECUTABLE, "log"}, env);
            EXPECT_EQ(read.status, 0) << read.out << read.err;
            EXPECT_THAT(read.out, Not(HasSubstr("No sessions found"))) << read.out << read.err;
            EXPECT_THAT(read.out, HasSubstr(std::string(kStarted))) << read.out << read.err;
        } else {
            EXPECT_EQ(status, 101) << out;
            EXPECT_THAT(out, HasSubstr("Failed to obtain log directory: Refusing to use the runtime directory \"" +
                                       data.string() + "\": the folder \"" + drive.string() +
                                       "\" on its way is writable by others; make it 0755 or set its sticky bit"));
            EXPECT_FALSE(fs::exists(drive_home / "data"));
        }
    }
    if (ran < wanted.size()) GTEST_SKIP() << parents.left_out_text();
}

// While the program runs, the folder that holds the data folder is opened to everyone, and the
// data folder is swapped for a link to ~/.ssh (as another user then may): the data folder,
// looked for anew, is refused and nothing is made in ~/.ssh.
TEST(DataFolderSwap, ADataFolderSwappedForALinkWhileInUseIsRefused) {
    Home home;
    ScopedEnv home_env{"HOME", home.home.c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", home.data.parent_path().c_str()};
    ASSERT_EQ(::chmod(home.ssh.c_str(), 0755), 0);
    const auto first = paths::log_directory();
    ASSERT_TRUE(first) << first.error().detailed();
    EXPECT_EQ(*first, home.data / "logs");

    const fs::path parent = home.data.parent_path();
    ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
    fs::rename(home.data, parent / "quenda-moved");
    fs::create_directory_symlink(home.ssh, home.data);

    const std::string refusal = "Refusing to use the runtime directory \"" + home.data.string() +
                                "\": the folder \"" + parent.string() +
                                "\" on its way is writable by others; make it 0755 or set its sticky bit";
    for (auto op : {paths::log_directory, paths::modules_directory, paths::runtime_directory}) {
        const auto got = op();
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().detailed(), refusal);
    }
    EXPECT_EQ(names_in(home.ssh), std::vector<std::string>{"id_rsa"});
    EXPECT_EQ(mode_of(home.ssh), 0755u);
}

// A missing data folder whose way passes a folder everyone may write to, where another user
// has put a link to ~/.ssh at the name of the folder that is to hold it: refused before
// anything is made, so nothing is made in ~/.ssh.
TEST(DataFolderSwap, AMissingDataFolderIsNotMadeThroughAWayOthersMayChange) {
    Home home;
    const fs::path open = home.home / "open";
    fs::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    fs::create_directory_symlink(home.ssh, open / "share");
    ScopedEnv home_env{"HOME", home.home.c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", (open / "share").c_str()};
    const auto got = paths::log_directory();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().detailed(), "Refusing to use the runtime directory \"" + (open / "share" / "quenda").string() +
                                          "\": the folder \"" + open.string() +
                                          "\" on its way is writable by others; make it 0755 or set its sticky bit");
    EXPECT_EQ(names_in(home.ssh), std::vector<std::string>{"id_rsa"});
}

// A link of another user's on the data folder's way, to a folder of the user's: its owner may
// point it anywhere, so the data folder is refused and nothing is made where it leads now.
TEST(DataFolderSwap, AnotherUsersLinkOnTheWayIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
    Home home;
    const fs::path real = home.home / "real-share";
    fs::create_directories(real);
    const fs::path link = home.home / "share";
    fs::create_directory_symlink(real, link);
    ASSERT_EQ(::lchown(link.c_str(), kOthersGroup, kOthersGroup), 0);
    ScopedEnv home_env{"HOME", home.home.c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", link.c_str()};
    for (auto op : {paths::runtime_directory, paths::log_directory}) {
        const auto got = op();
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().detailed(), "Refusing to use the runtime directory \"" + (link / "quenda").string() +
                                              "\": the link \"" + link.string() +
                                              "\" on its way belongs to another user; remove it");
    }
    EXPECT_TRUE(names_in(real).empty());
}

// Write that an access ACL gives another account (a named user, a group of other accounts)
// counts as the mode's would: on a folder of the way and on the data folder it is refused,
// with the folder named, and so does the write it gives the folder's own group when that group
// has other accounts. An ACL that gives only read, one whose mask takes the write away, a
// default ACL that gives a backup account read of new entries, and the user's private group
// named with write are taken.
TEST(DataFolderAcl, WriteThroughAnAccessAclIsRefusedAndReadIsTaken) {
    if (!quenda::testing::can_set_acls()) GTEST_SKIP() << "setfacl is not installed (package acl)";
    const std::string other = std::to_string(kOthersGroup);
    const auto own = own_group();
    struct Case {
        std::string name;
        // setfacl's arguments for the folder that holds the data folder, and for the data folder.
        std::vector<std::string> way_acl;
        std::vector<std::string> data_acl;
        // What follows the refusal's folder; nothing: taken.
        std::string refusal;
        bool needs_own_group = false;
        // The data folder's own group is one of other accounts (0750 before the ACL is set).
        bool others_group = false;
    };
    const std::string open_way = "the folder \"{parent}\" on its way is writable by others; make it 0755 or set its "
                                 "sticky bit";
    const std::string open_data = "it is writable by others; make it 0700";
    const std::vector<Case> cases = {
        {"a named user may write to a folder on the way", {"-m", "u:" + other + ":rwx"}, {}, open_way},
        {"a group of other accounts may write to a folder on the way", {"-m", "g:" + other + ":rwx"}, {}, open_way},
        {"a named user may write to the data folder", {}, {"-m", "u:" + other + ":rwx"}, open_data},
        {"a group of other accounts may write to the data folder", {}, {"-m", "g:" + other + ":rwx"}, open_data},
        {"a mask takes a named user's write away", {"-m", "u:" + other + ":rwx,m::r-x"},
         {"-m", "u:" + other + ":rwx,m::r-x"}, ""},
        {"a backup account may read", {"-m", "u:" + other + ":r-x"}, {"-m", "u:" + other + ":r-x"}, ""},
        {"a default ACL gives a backup account read of new entries", {"-d", "-m", "u:" + other + ":r-x"},
         {"-d", "-m", "u:" + other + ":r-x"}, ""},
        {"the user's private group may write", {},
         {"-m", "g:" + (own ? std::to_string(own->gid) : std::string("0")) + ":rwx"}, "", true},
        {"the folder's own group of other accounts may write, as the ACL says", {},
         {"-m", "u:" + other + ":r-x,g::rwx"}, open_data, false, true},
        {"the folder's own group of other accounts may write, but the mask takes it away", {},
         {"-m", "u:" + other + ":r-x,g::rwx,m::r-x"}, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_own_group && !own) {
            std::cout << "left out (the user has no private group): " << c.name << "\n";
            continue;
        }
        if (c.others_group && ::geteuid() != 0) {
            std::cout << "left out (needs root, to give the folder another group): " << c.name << "\n";
            continue;
        }
        Home home;
        const fs::path parent = home.data.parent_path();
        fs::create_directories(home.data);
        ASSERT_EQ(::chmod(home.data.c_str(), c.others_group ? 0750 : 0700), 0);
        if (c.others_group) {
            ASSERT_EQ(::chown(home.data.c_str(), static_cast<uid_t>(-1), kOthersGroup), 0);
        }
        for (const auto& [folder, acl] : {std::pair{parent, c.way_acl}, std::pair{home.data, c.data_acl}}) {
            if (!acl.empty()) quenda::testing::set_acl(folder, acl);
        }
        ScopedEnv home_env{"HOME", home.home.c_str()};
        ScopedEnv data_env{"XDG_DATA_HOME", parent.c_str()};
        const auto got = paths::log_directory();
        if (c.refusal.empty()) {
            if (!got) {
                ADD_FAILURE() << "refused: " << got.error().detailed();
                continue;
            }
            EXPECT_EQ(*got, home.data / "logs");
        } else {
            std::string refusal = c.refusal;
            if (const auto at = refusal.find("{parent}"); at != std::string::npos) refusal.replace(at, 8, parent.string());
            if (got) {
                ADD_FAILURE() << "taken: " << *got;
                continue;
            }
            EXPECT_EQ(got.error().detailed(),
                      "Refusing to use the runtime directory \"" + home.data.string() + "\": " + refusal);
            EXPECT_TRUE(names_in(home.data).empty());
        }
    }
}

// The folder's immutable flag while it lives, which keeps its mode whatever chmod asks (as
// some file systems keep theirs); `set` is false where the flag cannot be given.
class Immutable {
public:
    explicit Immutable(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags |= FS_IMMUTABLE_FL;
        set = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~Immutable() {
        int flags = 0;
        if (set && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    bool set = false;

private:
    int fd_;
};

// A data folder at 0775 under the user's private group, asked for again and again as the
// program does: the line that says it was narrowed comes once; where its mode cannot be
// changed it is taken as it is, and no line says it was narrowed.
TEST(DataFolderOwner, TheNarrowingOfTheUsersGroupFolderIsToldOnceAndOnlyWhenItHappened) {
    const auto own = own_group();
    if (!own) GTEST_SKIP() << "the user has no private group";
    for (const bool fixed_mode : {false, true}) {
        SCOPED_TRACE(fixed_mode ? "its mode kept" : "narrowed");
        Home home;
        ScopedEnv home_env{"HOME", home.home.c_str()};
        ScopedEnv data_env{"XDG_DATA_HOME", home.data.parent_path().c_str()};
        fs::create_directories(home.data);
        ASSERT_EQ(::chown(home.data.c_str(), ::getuid(), own->gid), 0);
        ASSERT_EQ(::chmod(home.data.c_str(), 0775), 0);
        std::optional<Immutable> immutable;
        if (fixed_mode) {
            immutable.emplace(home.data);
            if (!immutable->set) {
                std::cout << "left out (no immutable folders here): its mode kept\n";
                continue;
            }
        }
        quenda::testing::LogCapture logs;
        for (int call = 0; call < 3; ++call) {
            const auto got = paths::runtime_directory();
            ASSERT_TRUE(got) << got.error().detailed();
            EXPECT_EQ(*got, home.data);
        }
        EXPECT_EQ(mode_of(home.data), fixed_mode ? 0775u : 0700u);
        EXPECT_EQ(logs.matching("was writable by its group").size(), fixed_mode ? 0u : 1u)
            << ::testing::PrintToString(logs.entries());
    }
}

// A `modules` link to a folder of the user's own holding the model: the model is taken where it
// is, with no download, and the folder keeps its mode; a link to a folder others may write to, or to someone else's, is moved
// aside and what it led to left alone.
TEST(UsersLinks, AModulesLinkToTheUsersOwnFolderKeepsItsModel) {
    constexpr auto kModel = module::ModuleId::WhisperModelGgmlSmallQ5;
    const std::string file_name(module::module_file_name(kModel));
    struct Case {
        std::string name;
        mode_t mode;
        bool others_folder = false;
        // What the line of the link moved aside says of its folder; nothing: taken.
        std::string refused;
    };
    const Case cases[] = {
        {"a folder of the user's own", 0755, false, ""},
        {"a folder everyone may write to", 0777, false, "it is writable by others; make it 0700"},
        {"another user's folder", 0755, true, "it is not owned by the current user; make it yours or use another folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.others_folder && ::geteuid() != 0) {
            std::cout << "left out (needs root): " << c.name << "\n";
            continue;
        }
        Home home;
        http_testing::Answer not_found;
        not_found.status = 404;
        http_testing::ScriptedServer server(http_testing::always(not_found));
        const fs::path disk = home.root / "disk" / "modules";
        fs::create_directories(disk);
        fs::create_directories(home.data);
        // Of the table's size, which the program takes without a download.
        std::ofstream(disk / file_name).flush();
        fs::resize_file(disk / file_name, module::module_size(kModel));
        if (c.others_folder) {
            ASSERT_EQ(::chown(disk.c_str(), kOthersGroup, kOthersGroup), 0);
        }
        ASSERT_EQ(::chmod(disk.c_str(), c.mode), 0);
        fs::create_directory_symlink(disk, home.data / "modules");

        // Until the preload of the model at start has found it or failed to download it.
        const auto [status, out] = home.start({QUENDA_EXECUTABLE}, home.env({{"QUENDA_MODULES_BASE_URL", server.origin()}}),
                                              {"module ready: ", "unable to download module: "});
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(fs::file_size(disk / file_name), module::module_size(kModel));
        if (c.refused.empty()) {
            EXPECT_THAT(out, HasSubstr("module ready: WhisperModelGgmlSmallQ5 -> \"" + (disk / file_name).string() + "\""));
            EXPECT_EQ(server.recorder().count(), 0u);
            EXPECT_TRUE(fs::is_symlink(home.data / "modules"));
            EXPECT_THAT(names_in(home.data), Not(::testing::Contains("modules.moved-aside-1")));
            // The user's folder, as the user made it: others still read the models there.
            EXPECT_EQ(mode_of(disk), c.mode);
        } else {
            EXPECT_THAT(out, HasSubstr("The modules directory \"" + (home.data / "modules").string() +
                                       "\" was a link: moved it aside to \"" +
                                       (home.data / "modules.moved-aside-1").string() + "\" and made a new one (\"" +
                                       disk.string() + "\": " + c.refused + ")"));
            EXPECT_TRUE(fs::is_symlink(home.data / "modules.moved-aside-1"));
            EXPECT_FALSE(fs::is_symlink(home.data / "modules"));
            EXPECT_EQ(mode_of(disk), c.mode);
            EXPECT_EQ(names_in(disk), std::vector<std::string>{file_name});
        }
    }
}

}  // namespace data_folder_owner
}  // namespace

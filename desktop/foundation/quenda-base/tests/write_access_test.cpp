#include <quenda/base/write_access.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/acl.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
using quenda::testing::TempDir;

struct Answers {
    bool write;
    bool search;
};

// Who else may write to and search the folder, by its path and (write) by an open descriptor,
// which must agree.
Answers answers_of(const fs::path& folder) {
    struct stat st {};
    EXPECT_EQ(::lstat(folder.c_str(), &st), 0);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const Answers by_path{base::others_may_write(folder, st), base::others_may_search(folder, st)};
    EXPECT_EQ(base::others_may_write(fd, st), by_path.write);
    ::close(fd);
    return by_path;
}

// Read from the folder's real ACL as setfacl gives it: the form a desktop gives the folder it
// mounts the user's drives in (root's, 0700, the user's r-x), and the entries that let another
// account in.
TEST(WriteAccess, TheAccessAclDecidesWhoElseMayWriteAndSearch) {
    if (!quenda::testing::can_set_acls()) GTEST_SKIP() << "setfacl is not installed (package acl)";
    const std::string self = std::to_string(::getuid());
    const std::string other = std::to_string(quenda::testing::kUnprivilegedId);
    struct Case {
        std::string name;
        mode_t mode;
        std::vector<std::string> acl;
        Answers expected;
    };
    const Case cases[] = {
        {"the user's r-x, as a desktop's mount folder has", 0700, {"-m", "u:" + self + ":r-x"}, {false, false}},
        {"another account's r-x", 0700, {"-m", "u:" + other + ":r-x"}, {false, true}},
        {"another account's rwx", 0700, {"-m", "u:" + other + ":rwx"}, {true, true}},
        {"another account's r-x, the mask taking the execute away", 0700, {"-m", "u:" + other + ":r-x,m::r--"},
         {false, false}},
        {"a group of other accounts may search", 0700, {"-m", "g:" + other + ":--x"}, {false, true}},
        {"the folder's own group of other accounts may search", 0700, {"-m", "u:" + self + ":r-x,g:" + other + ":---,g::r-x"},
         {false, true}},
        {"a default ACL only", 0700, {"-d", "-m", "u:" + other + ":rwx"}, {false, false}},
    };
    std::vector<std::string> left_out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "folder";
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // The folder's own group is root's, which other accounts may be in.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(folder.c_str(), 0, quenda::testing::kUnprivilegedId), 0);
        } else if (c.name.find("own group") != std::string::npos) {
            left_out.push_back(c.name + " (needs root, to give the folder another group)");
            continue;
        }
        quenda::testing::set_acl(folder, c.acl);
        const Answers got = answers_of(folder);
        EXPECT_EQ(got.write, c.expected.write);
        EXPECT_EQ(got.search, c.expected.search);
    }
    if (!left_out.empty()) GTEST_SKIP() << "left out here: " << ::testing::PrintToString(left_out);
}

// What an ACL read answers, standing in for the file system's.
int g_error = 0;
std::vector<unsigned char> g_value;
int g_reads = 0;

ssize_t answer(void* value, std::size_t size) {
    ++g_reads;
    if (g_error != 0) {
        errno = g_error;
        return -1;
    }
    if (size == 0) return static_cast<ssize_t>(g_value.size());
    if (size < g_value.size()) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(value, g_value.data(), g_value.size());
    return static_cast<ssize_t>(g_value.size());
}
ssize_t answer_by_path(const char*, const char*, void* value, std::size_t size) { return answer(value, size); }
ssize_t answer_by_fd(int, const char*, void* value, std::size_t size) { return answer(value, size); }

// An ACL that is there but cannot be read (an I/O error, a FUSE server that refuses, a value of
// another form, one that asks for more room at every read) leaves who else may write and
// search unknown: both count as others; a file system without ACLs leaves it to the mode.
TEST(WriteAccess, AnAclThatCannotBeReadCountsAsOneThatLetsOthersIn) {
    TempDir dir;
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // A header of another version, then one entry.
    const std::vector<unsigned char> other_version{3, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0};
    struct Case {
        std::string name;
        int error;
        std::vector<unsigned char> value;
        bool others;
    };
    const Case cases[] = {
        {"an I/O error", EIO, {}, true},
        {"access refused", EACCES, {}, true},
        {"a value of another form", 0, other_version, true},
        {"a value cut short", 0, {2, 0}, true},
        {"more room asked for at every read", ERANGE, {}, true},
        {"no ACL beyond the mode", ENODATA, {}, false},
        {"a file system without ACLs", ENOTSUP, {}, false},
    };
    const base::ScopedAclCalls calls({answer_by_path, answer_by_fd});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_error = c.error;
        g_value = c.value;
        g_reads = 0;
        const Answers got = answers_of(folder);
        EXPECT_EQ(got.write, c.others);
        EXPECT_EQ(got.search, c.others);
        EXPECT_GT(g_reads, 0);
        // Each of the three answers gives up past the largest value the kernel keeps.
        EXPECT_LT(g_reads, 3 * 2 * 16);
    }
}

}  // namespace

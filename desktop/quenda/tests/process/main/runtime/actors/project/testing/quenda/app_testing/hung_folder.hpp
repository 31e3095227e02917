#pragma once

// A folder whose drive stops answering, in this process: while a HungFolder lives and holds,
// every call of the file system about the folder or what lies below it by its path (stat,
// lstat, statx, fstatat, open, openat, access, faccessat, realpath, readlink, opendir, mkdir,
// rename, unlink, rmdir and the 64-bit forms, as libstdc++'s filesystem and SQLite make them;
// calls on a descriptor already open go through) waits, as a metadata call on a lost network
// share does, until release() or the end of the HungFolder. Several may hold at once, each its
// own folder. The calls are this program's own
// definitions, which come before the C library's (and the sanitizer's) in the lookup order of
// every library the program loads; each passes on to the next definition once it may go. Only
// absolute paths are matched, as the program spells them. A hold may take only some of these
// calls, as a drive that fails in part does: only the opens (open, openat, opendir and their
// 64-bit forms: a share whose cached attributes still answer), only unlink (a stick stuck on
// writes), only rename (a share that answers every look and holds each move), or only the data
// calls on a descriptor whose file lies below the folder (pread, pwrite, fsync, fdatasync and
// their 64-bit forms: a database on a share whose cached attributes answer while its reads and
// writes do not), or only the close of such a descriptor (a drive that holds the flush a close
// sends), every call by path answering.

#include <cstddef>
#include <filesystem>
#include <functional>

namespace quenda::project_testing {

class HungFolder {
public:
    enum class Holds { Every, OnlyOpen, OnlyUnlink, OnlyRename, OnlyData, OnlyClose };
    // The kinds of call, as the holds tell them apart.
    enum class Call { Metadata, Open, Unlink, Rename, Data, Close };

    // `taken`, when given, is called on the caller's thread of each call the hold takes, as it takes
    // it and before the call waits (outside the hold's lock): what the program holds at that moment.
    explicit HungFolder(std::filesystem::path folder, Holds holds = Holds::Every, std::function<void()> taken = nullptr);
    ~HungFolder();
    HungFolder(const HungFolder&) = delete;
    HungFolder& operator=(const HungFolder&) = delete;

    // Lets every held call go on, and every later one through.
    void release();
    // The calls waiting now: all of them, or those about exactly `path` (a data call's or a
    // close's is the resolved path of its descriptor's file).
    [[nodiscard]] static std::size_t waiting();
    [[nodiscard]] static std::size_t waiting(const std::filesystem::path& path);
};

// A drive that answers every read late but answers: while a LateReads lives, each read or pread of a
// file below the folder (by its descriptor's resolved path) first calls `late` with the bytes asked, on
// the reading thread, for the time such a drive takes (a test moves its manual clock there); so does
// each entry read from the listing of the folder or of one below it (readdir), with the size of
// one entry. With Looks::Late, so does each look by path at the folder or below it (stat, lstat,
// fstatat, statx and the 64-bit forms), with no bytes: a drive slow to answer each look at a file.
class LateReads {
public:
    enum class Looks { OnTime, Late };
    LateReads(const std::filesystem::path& folder, std::function<void(std::size_t bytes)> late,
              Looks looks = Looks::OnTime);
    ~LateReads();
    LateReads(const LateReads&) = delete;
    LateReads& operator=(const LateReads&) = delete;
};

}  // namespace quenda::project_testing

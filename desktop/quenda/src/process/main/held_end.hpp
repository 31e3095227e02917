#pragma once

// The main process's last step. A call that a FUSE drive has taken waits in the kernel until
// the drive answers, and no signal ends it: a thread in such a call, or the exit's own close of
// a file on such a drive, keeps the process, and with it every descriptor it still holds, until
// then. So where a file is open on a remote drive (or a thread waits on one, or a folder's call
// is unanswered), the end lets go by hand, in this order: the display's connection (the windows
// go with it), the main socket (its accept loop ended and its file removed first), the instance
// lock; only then the files on remote drives, each on a thread of its own within a bound. Where
// one of them, or any thread, is still held by its drive, the quit says at ERROR which drive
// keeps the process and how to free it, closes the rest, leaves standard input and output on
// /dev/null and ends the process's threads. A new start then works while the old process waits
// for its drive.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenda::process::main::held_end {

// A call of one of this process's threads that a drive took and has not answered.
struct HeldCall {
    pid_t thread = 0;
    // The system call's name, or its number where it has none here.
    std::string call;
    // The file or folder the call is about, where the call tells it.
    std::optional<std::filesystem::path> path;
};

// The calls of the threads other than the caller's that wait on a FUSE drive now.
std::vector<HeldCall> held_calls();

// The folders whose calls have not returned, as the folder calls know them: named by the
// quit's ERROR line beside what the threads tell. Set once by whoever keeps that account.
void set_unanswered_folders(std::function<std::vector<std::filesystem::path>()> source);

// The mount point and file-system type of the mount `path` is on, as /proc/self/mountinfo
// says (no call on the path itself, which a held drive would hold).
struct MountOf {
    std::filesystem::path point;
    std::string type;
    std::string device;  // "major:minor"; a FUSE drive's minor names its connection
};
std::optional<MountOf> mount_of(const std::filesystem::path& path);

// A file system whose calls a drive or a server answers (FUSE, network shares), whose close
// of a file may wait on it.
bool answered_remotely(const std::string& type);

// How long the closes of files on such drives are waited for.
inline constexpr std::chrono::milliseconds kCloseBound{1000};

// The instance lock's release: run by the end once the display and the main socket are gone, so
// that a start which finds the lock free also finds the socket's name free. Set once the lock is
// held; run at most once, by whichever end comes first.
void set_lock_release(std::function<void()> release);

// Every end of the main process comes here, with the status it ends with. Where no file is open
// on a remote drive, no thread waits on one and no folder's call is unanswered, it lets go of
// the lock (after a main socket still listening) and returns: the caller's end goes on as usual.
// It also returns where the files on remote drives all closed within the bound and nothing else
// was held. Otherwise it ends the process's threads with `status` as the top of this file says:
// it does not return.
void end_process(int status);

// The ERROR line for what holds the process: the folders, the mounts and how to free them.
std::string held_message(const std::vector<std::filesystem::path>& paths);

}  // namespace quenda::process::main::held_end

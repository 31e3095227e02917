#pragma once

// The process's end when a drive holds it. A call that a FUSE drive has taken waits in the
// kernel until the drive answers, and no signal ends it: a thread in such a call keeps the
// process, and with it every descriptor it holds, until then. So before the final exit
// everything else of the process is let go by hand: each descriptor not on such a drive is
// closed (the display's connection, which takes the windows with it, the main socket, whose
// file is removed first, the instance lock, the log's files), standard input and output are
// left on /dev/null, and the quit says at ERROR which folders keep the process and how to free
// them. A new start then works while the old process waits for its drive.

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

// Where nothing holds the process (no thread waits on a drive, no folder's call is unanswered)
// this returns and the caller's end goes on as usual, files open on network or FUSE drives
// that answer included. Otherwise it lets go of
// everything but what the drives hold, says what they hold, and ends the process's threads
// with `status`: it does not return.
void end_if_held(int status);

// The ERROR line for what holds the process: the folders, the mounts and how to free them.
std::string held_message(const std::vector<std::filesystem::path>& paths);

}  // namespace quenda::process::main::held_end

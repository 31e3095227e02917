#pragma once

// Entries of a folder held open, looked at by their own names: whether a name still holds the
// entry it held, opening one without following a link, and copying between open files. The
// names are looked up in the folder open as `dir` (AT_FDCWD: the names are paths).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::base {

// The metadata of the entry `name` itself (a link is not followed) while it is the entry of
// that device and inode; none when it is anything else, or gone.
std::optional<struct stat> same_entry(int dir, const std::string& name, dev_t device, ino_t inode);

// `name` holds the entry of that device and inode itself, not a link to it nor anything put in
// its place.
bool holds(int dir, const std::string& name, dev_t device, ino_t inode);

// `name` holds the open file `fd` itself.
bool holds_open(int dir, const std::string& name, int fd);

// The names of the entries in the folder open as `dir` ("." and ".." left out), listed
// through a description of its own, so the position of `dir` is left as it was.
Result<std::vector<std::string>> names_at(int dir);

// A new file `name`, open for reading and writing (the descriptor is the caller's): never
// through a link, never over anything that has the name.
Result<int> create_file_at(int dir, const std::string& name, mode_t mode);

// The entry `name` opened for reading as it is: a link is not followed (ELOOP) and a FIFO or a
// device is not waited on. The descriptor (close-on-exec), or -1 with errno set.
int open_unfollowed(int dir, const char* name);

// Bytes from the open file `from` to the open file `to`, each from where it stands, a step at a
// time. The kernel copies between the files where it can; where it refuses (FUSE file systems,
// files on two systems, a target that is no regular file) the bytes go through a buffer.
class FileCopy {
public:
    enum class Side : std::uint8_t { Read, Write };
    // The read of `from` or the write to `to` failed, with the system's error.
    struct Failure {
        Side side;
        Error error;
    };

    // The descriptors stay the caller's; `buffer_size` is what the buffer reads at once.
    FileCopy(int from, int to, std::size_t buffer_size) : from_(from), to_(to), buffer_size_(buffer_size) {}

    // Up to `most` bytes copied; fewer only at the end of `from` (0 there).
    std::expected<std::size_t, Failure> step(std::size_t most);

private:
    std::expected<std::size_t, Failure> through_buffer(std::size_t most);

    int from_;
    int to_;
    std::size_t buffer_size_;
    // Set once the kernel refused: every later step goes through the buffer.
    bool buffered_ = false;
    std::vector<char> buffer_;
};

}  // namespace quenda::base

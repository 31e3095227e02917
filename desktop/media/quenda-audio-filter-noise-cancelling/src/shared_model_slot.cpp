/*
 * Reads a file into memory through POSIX calls and returns the system error if opening, inspecting
 * or reading it fails.
 */
#include <quenda/audio_filter_noise_cancelling/shared_model_slot.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenda::audio_filter_noise_cancelling::detail {

base::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::last_os_error());
    // Closes the descriptor on every return below. The error value is built before this destructor
    // runs, so close cannot change the errno it reports.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(base::last_os_error());
    std::vector<std::uint8_t> bytes;
    // The size is only a hint for the allocation; the loop reads until end of file, even if the
    // size is zero or changes.
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error());
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

}  // namespace quenda::audio_filter_noise_cancelling::detail

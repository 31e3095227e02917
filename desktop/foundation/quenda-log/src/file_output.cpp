#include <quenda/log/file_output.hpp>
#include <quenda/log/session.hpp>
#include <quenda/log/session_folder.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <quenda/base/utf8.hpp>

#include <quenda/base/fd.hpp>

namespace quenda::log {

base::Result<std::unique_ptr<FileOutput>> FileOutput::create(const std::filesystem::path& session_dir,
                                                             std::string name, LevelFilter level) {
    // The folder at the session's name, never one a link there leads to; the lock and the
    // file are made in that open folder.
    auto session = open_folder(session_dir, false, "Log directory does not exist");
    if (!session) return base::fail(session.error());
    auto lock = lock_session_shared(**session);
    if (!lock) return base::fail(lock.error());

    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (unsigned n = 0; n < kMaxFileCounter; ++n) {
        const std::string file_name = process_file_name(pid, n);
        // Exclusive creation takes the first name at which nothing exists, without a race
        // and without following anything already there.
        int fd;
        do {
            fd = ::openat((*session)->fd(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return base::fail(base::last_os_error());
        }
        std::string header;
        append_header_line(header, LogHeader{base::to_utf8_lossy(name), pid});
        if (auto written = base::write_all(fd, header); !written) {
            ::close(fd);
            return base::fail(written.error());
        }
        return std::unique_ptr<FileOutput>(
            new FileOutput(level, std::move(name), session_dir / file_name, std::move(*lock), fd));
    }
    return base::fail("Failed to find a unique log file name");
}

FileOutput::~FileOutput() { ::close(fd_); }

void FileOutput::log(const Record& record) {
    if (!passes(record.level, level_)) return;
    // The time is read before the file lock, so lines of two threads may come out in the
    // opposite order of their times; readers take each file in file order.
    const std::int64_t time = unix_millis(std::chrono::system_clock::now());
    // Plain locals, not per-thread scratch: a thread may still log from the destructors that
    // run while it ends, after its other thread-local objects are gone.
    LogRecord line_record{time, static_cast<std::uint64_t>(record.level), {}};
    // A line must be valid UTF-8 to read back; one bad byte would end the reading of the file.
    line_record.args = base::to_utf8_lossy(record.message);
    std::string line;
    line.reserve(line_record.args.size() + 64);
    append_record_line(line, line_record);
    std::lock_guard lock(mutex_);
    // A failed write loses the record; the next one is tried afresh.
    (void)base::write_all(fd_, line);
}

void FileOutput::flush() { std::lock_guard lock(mutex_); }

}  // namespace quenda::log

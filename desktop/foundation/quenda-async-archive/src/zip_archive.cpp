/*
 * Turns folders, paths, open descriptors and byte spans into zip entries, leaving the zip format
 * itself to ZipWriter. A folder is listed in full first; each file then goes through a started
 * entry, a read and write loop, and an entry that is either finished or abandoned. An abandoned
 * entry gets no record, so a file that fails halfway does not stop later ones. The descriptor
 * methods report an unreadable or too large file inside Added, while the error of the Result
 * stands for a failure of the archive or a requested stop.
 */
#include <quenda/async_archive/zip_archive.hpp>

#include <quenda/base/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

namespace quenda::async_archive {

namespace {

namespace fs = std::filesystem;

// Also the most that is read between two checks of the stop token and the limit in add_next_part.
constexpr std::size_t kCopyBufferSize = 8192;

base::Error os_error_of(const std::error_code& ec) { return base::os_error(ec.value()); }

base::Error not_a_directory(const fs::path& path) { return base::Error("Path is not a directory: " + path.string()); }

// A folder as the file system knows it, whatever path led there.
struct FolderId {
    // Inode numbers are unique only within one file system, so the device belongs to the identity.
    dev_t dev;
    ino_t ino;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

// `being_listed` holds the folders being listed, from the top down: a link that leads back
// to one of them is not followed, or the listing would never end.
base::Status collect_into(const fs::path& dir, const std::string& prefix, std::vector<FolderId>& being_listed,
                          std::vector<ListedFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return base::fail(os_error_of(ec));
    // A failed increment sets `ec` and turns the iterator into the end iterator, so the loop
    // simply ends; the check after it tells a failure from a finished folder.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = prefix + "/" + entry_name_of(path.filename());
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;  // a broken link, or a path that cannot be inspected
        // stat has followed links, so a link to a file counts as a file under the link's own name.
        // Fifos, sockets and devices match neither branch and are left out; opening a fifo for
        // reading could block.
        if (S_ISREG(st.st_mode)) {
            out.push_back(ListedFile{path, name});
        } else if (S_ISDIR(st.st_mode)) {
            const FolderId id{st.st_dev, st.st_ino};
            // Only the folders above this one are compared, so a folder reached through two
            // sibling links is listed twice, once under each name.
            if (std::find(being_listed.begin(), being_listed.end(), id) != being_listed.end()) continue;
            being_listed.push_back(id);
            auto listed = collect_into(path, name, being_listed, out);
            // Popped before the result is looked at, so the list again holds just the ancestors,
            // on failure too.
            being_listed.pop_back();
            if (!listed) return listed;
        }
    }
    if (ec) return base::fail(os_error_of(ec));
    return {};
}

// The last component of a path as its file name: nothing for a root, ".", ".." or an
// empty path; trailing "/" and "." are not components.
std::optional<fs::path> file_name_of(const fs::path& path) {
    const std::string& text = path.native();
    std::string_view last;
    std::size_t i = 0;
    // `<=` lets the loop also see the empty component at the end of the text. "logs/s1/./" splits
    // into "logs", "s1", "." and "", which leaves "s1".
    while (i <= text.size()) {
        const std::size_t end = std::min(text.find('/', i), text.size());
        std::string_view component(text.data() + i, end - i);
        if (!component.empty() && component != ".") last = component;
        i = end + 1;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return fs::path(std::string(last));
}

}  // namespace

// The writer flags its entry names as UTF-8, so bytes of a file name that are not valid UTF-8 have
// to be replaced here.
std::string entry_name_of(const fs::path& path) { return base::to_utf8_lossy(path.native()); }

base::Result<std::vector<ListedFile>> collect_files(const fs::path& dir, std::string_view prefix) {
    // Links are followed; a path that cannot be inspected counts as no folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::fail(not_a_directory(dir));
    // The top folder is in the list from the start, so a link back to it is not followed either.
    std::vector<FolderId> being_listed{{st.st_dev, st.st_ino}};
    std::vector<ListedFile> out;
    if (auto listed = collect_into(dir, std::string(prefix), being_listed, out); !listed) {
        return std::unexpected(listed.error());
    }
    return out;
}

base::Result<ZipArchive> ZipArchive::create(const fs::path& path) {
    // Whatever is at the path goes first, a link as a link: the archive is then created
    // afresh, never through a name someone else planted, and readable by its owner alone
    // (it holds the user's logs and attachments).
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::last_os_error());
    int fd;
    do {
        // If something appears at the path after the unlink, O_EXCL makes the open fail instead of
        // using it.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::fail(base::last_os_error());
    return over(fd);
}

// The descriptor belongs to the writer from here on and is closed by it, also when opening the
// writer fails.
base::Result<ZipArchive> ZipArchive::over(int fd) {
    auto writer = ZipWriter::open(fd);
    if (!writer) return std::unexpected(writer.error());
    return ZipArchive(std::move(*writer));
}

// The listing is complete before the first file is opened, so a listing error adds nothing. An
// error while adding ends the loop, but the files added before it stay in the archive.
base::Status ZipArchive::add_directory(const fs::path& dir, std::string_view folder) {
    auto files = collect_files(dir, folder);
    if (!files) return std::unexpected(files.error());
    for (const auto& file : *files) {
        if (auto st = add_file_as(file.path, file.name); !st) return st;
    }
    return {};
}

base::Status ZipArchive::add_file_as(const fs::path& file, std::string_view name) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::last_os_error());
    // Closes the descriptor on every way out, since the methods that read from it leave it open.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return add_whole_open_file_as(fd, name);
}

base::Result<Added> ZipArchive::add_open_file_as(int fd, std::string_view name, std::uint64_t limit,
                                                 std::stop_token stop) {
    auto begun = begin_open_file_as(fd, name);
    if (!begun) return std::unexpected(std::move(begun.error()));
    if (*begun) return std::move(**begun);
    std::uint64_t copied = 0;
    auto added = add_next_part(fd, copied, std::numeric_limits<std::uint64_t>::max(), limit, std::move(stop));
    if (!added) return std::unexpected(std::move(added.error()));
    // The part size cannot be reached and no `enough` is passed, so the loop ends in a return that
    // holds a value or an error, and the optional is filled here.
    return std::move(**added);
}

// A value means the file was refused and nothing was written. An empty optional means the entry is
// open, and add_next_part has to be called until it gives a value or an error.
base::Result<std::optional<Added>> ZipArchive::begin_open_file_as(int fd, std::string_view name) {
    // A folder opens for reading here but cannot be read; refuse it before the header.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Added{base::last_os_error()};
    if (S_ISDIR(st.st_mode)) return Added{base::os_error(EISDIR)};
    if (auto started = writer_.start_entry(name, st.st_mtim.tv_sec); !started) return std::unexpected(started.error());
    return std::nullopt;
}

// `copied` runs on across calls, so `limit` covers the whole file while `part` covers one call.
// With a part of 10000, full reads take 8192 and then 1808 bytes, and the empty optional says the
// entry is still open. A file that ends exactly there is finished by the next call, whose read
// gives 0.
base::Result<std::optional<Added>> ZipArchive::add_next_part(int fd, std::uint64_t& copied, std::uint64_t part,
                                                             std::uint64_t limit, std::stop_token stop,
                                                             const std::function<bool()>& enough) {
    auto buffer = std::make_unique<std::byte[]>(kCopyBufferSize);
    for (std::uint64_t this_part = 0; this_part < part;) {
        if (stop.stop_requested()) {
            writer_.abandon_entry();
            return base::fail(base::os_error(ECANCELED));
        }
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBufferSize, part - this_part));
        const ssize_t n = ::read(fd, buffer.get(), wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            writer_.abandon_entry();
            return Added{base::os_error(err)};
        }
        if (n == 0) {
            if (auto finished = finish_entry(); !finished) return std::unexpected(finished.error());
            return Added{};
        }
        copied += static_cast<std::uint64_t>(n);
        this_part += static_cast<std::uint64_t>(n);
        // Checked before the write, so the chunk that crosses the limit is not compressed. With a
        // limit of 65536, a file of that size passes and one more byte makes it too large.
        if (copied > limit) {
            writer_.abandon_entry();
            return Added{.unreadable = std::nullopt, .too_large = true};
        }
        if (auto written = writer_.write({buffer.get(), static_cast<std::size_t>(n)}); !written) {
            writer_.abandon_entry();
            return std::unexpected(written.error());
        }
        // Asked only after a chunk has been written, so a call makes progress before `enough` can
        // end it.
        if (enough && this_part < part && enough()) break;
    }
    return std::nullopt;
}

// The same, a file that cannot be read being the failure.
base::Status ZipArchive::add_whole_open_file_as(int fd, std::string_view name) {
    auto added = add_open_file_as(fd, name);
    if (!added) return std::unexpected(std::move(added.error()));
    if (added->unreadable) return base::fail(std::move(*added->unreadable));
    return {};
}

base::Status ZipArchive::finish_entry() {
    auto st = writer_.finish_entry();
    // Without this the entry would stay open, and the next start_entry would be refused.
    if (!st) writer_.abandon_entry();
    return st;
}

base::Status ZipArchive::add_file_in_folder(const fs::path& file, std::string_view folder) {
    auto name = file_name_of(file);
    if (!name) return base::fail("Path has no file name");
    return add_file_as(file, std::string(folder) + "/" + entry_name_of(*name));
}

base::Status ZipArchive::add_open_file_in_folder(int fd, const fs::path& file, std::string_view folder) {
    auto name = file_name_of(file);
    if (!name) return base::fail("Path has no file name");
    return add_whole_open_file_as(fd, std::string(folder) + "/" + entry_name_of(*name));
}

base::Status ZipArchive::add_bytes(std::span<const std::byte> bytes, std::string_view name) {
    if (auto started = writer_.start_entry(name); !started) return started;
    if (auto written = writer_.write(bytes); !written) {
        writer_.abandon_entry();
        return written;
    }
    return finish_entry();
}

base::Status ZipArchive::add_bytes(std::string_view bytes, std::string_view name) {
    return add_bytes(std::as_bytes(std::span(bytes.data(), bytes.size())), name);
}

base::Status ZipArchive::finish() && { return writer_.finish(); }

}  // namespace quenda::async_archive

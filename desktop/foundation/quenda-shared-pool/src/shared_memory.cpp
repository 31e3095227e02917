#include <quenda/shared_pool/shared_memory.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <quenda/log/log.hpp>

namespace quenda::shared_pool {
namespace {

constexpr const char* kTarget = "quenda_shared_pool::shared_memory";

// A producer that opens an existing object and finds it unlinked under it (a teardown or a
// clean-up of another pool won the race) tries again; more than a few such races in a row is a
// failure.
constexpr int kCreateAttempts = 4;

int flock_retrying(int fd, int operation) {
    int rc = 0;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Takes the producer's shared hold and tells whether the object still has its name.
bool hold_linked(int fd) {
    if (flock_retrying(fd, LOCK_SH) != 0) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

struct Opened {
    int fd = -1;
    std::size_t length = 0;  // the object's length
    bool retry = false;      // unlinked under us: try again
    void* view = nullptr;    // mapped already (a creation), else mapped by the caller
};

// The object is made without a name, held, sized, backed and mapped, and only then given its
// name, so that no sweep takes it unheld, no consumer finds it short, and a failure leaves no
// name behind. A name already taken fails the creation with AlreadyExists.
std::expected<Opened, SharedMemoryError> create_object(const std::string& object, std::size_t mapped_size) {
    // One name directly in the directory, as shm_open takes it: never a path into a folder.
    if (object.size() < 2 || object.find('/', 1) != std::string::npos)
        return std::unexpected(SharedMemoryError::create_failed(EINVAL));
    if (mapped_size > static_cast<std::size_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(SharedMemoryError::create_failed(EFBIG));
    const std::string path = std::string(kShmDirectory) + object;
    // A name seen taken is not backed anew only to be refused at the end.
    if (struct stat named {}; ::stat(path.c_str(), &named) == 0)
        return std::unexpected(SharedMemoryError::already_exists());
    const int fd = ::open(std::string(kShmDirectory).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SharedMemoryError::create_failed(errno));
    void* view = MAP_FAILED;
    const auto fail = [fd, &view, mapped_size](int code) {
        if (view != MAP_FAILED) ::munmap(view, mapped_size);
        ::close(fd);
        return std::unexpected(code == EEXIST ? SharedMemoryError::already_exists()
                                              : SharedMemoryError::create_failed(code));
    };
    if (flock_retrying(fd, LOCK_SH) != 0) return fail(errno);
    if (::ftruncate(fd, static_cast<off_t>(mapped_size)) != 0) return fail(errno);
    // Backed now: a full /dev/shm fails the creation instead of a later write with SIGBUS.
    if (const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(mapped_size)); rc != 0) return fail(rc);
    view = ::mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return fail(errno);
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail(errno);
    return Opened{fd, mapped_size, false, view};
}

std::expected<Opened, SharedMemoryError> open_object(const std::string& object, std::size_t mapped_size,
                                                     SectionAccess access) {
    const bool writable = access != SectionAccess::ReadOnly;
    // A producer that cannot use an existing object fails its creation; a consumer its open.
    const auto refuse = [&](int code) {
        return std::unexpected(writable ? SharedMemoryError::create_failed(code) : SharedMemoryError::open_failed(code));
    };
    const int fd = ::shm_open(object.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(SharedMemoryError::open_failed(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(SharedMemoryError::other(base::os_error(code)));
    }
    // Only this user's objects, and only whole ones: another user's object of our name, or
    // one shorter than the buffer, would be read or written out of bounds.
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return refuse(EPERM);
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < mapped_size) {
        ::close(fd);
        return refuse(EINVAL);
    }
    if (writable && !hold_linked(fd)) {
        ::close(fd);
        return Opened{-1, 0, true};
    }
    return Opened{fd, static_cast<std::size_t>(st.st_size), false};
}

}  // namespace

std::string section_name(std::string_view buffer_name) { return std::string(kSectionPrefix) + std::string(buffer_name); }

std::string section_object_name(std::string_view section_name) {
    return "/" + std::string(section_name) + "." + std::to_string(::geteuid());
}

std::string SharedMemoryError::message() const {
    switch (kind_) {
        case Kind::AlreadyExists: return "Shared memory mapping already exists";
        case Kind::CreateFailed: return "Failed to create shared memory mapping " + std::to_string(code_);
        case Kind::OpenFailed: return "Failed to open shared memory mapping " + std::to_string(code_);
        case Kind::Other: return inner_ ? inner_->message() : std::string();
    }
    return {};
}

base::Error SharedMemoryError::to_error() const {
    if (kind_ == Kind::Other && inner_) return base::Error(inner_->message(), *inner_);
    return base::Error(message());
}

SharedMemoryMapping::SharedMemoryMapping(std::string name, std::uint8_t* view, std::size_t view_length, int fd,
                                         std::size_t mapped_size, bool writable)
    : name_(std::move(name)),
      view_(view),
      view_length_(view_length),
      fd_(fd),
      mapped_size_(mapped_size),
      writable_(writable) {}

SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other) noexcept
    : name_(std::move(other.name_)),
      view_(std::exchange(other.view_, nullptr)),
      view_length_(std::exchange(other.view_length_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      mapped_size_(other.mapped_size_),
      size_(other.size_),
      writable_(other.writable_) {}

SharedMemoryMapping& SharedMemoryMapping::operator=(SharedMemoryMapping&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        view_ = std::exchange(other.view_, nullptr);
        view_length_ = std::exchange(other.view_length_, 0);
        fd_ = std::exchange(other.fd_, -1);
        mapped_size_ = other.mapped_size_;
        size_ = other.size_;
        writable_ = other.writable_;
    }
    return *this;
}

SharedMemoryMapping::~SharedMemoryMapping() { release(); }

void SharedMemoryMapping::release() {
    if (view_ != nullptr && ::munmap(view_, view_length_) != 0) {
        QLOG_DEBUG(kTarget, "error while unmapping view of file {}", base::last_os_error().message());
    }
    view_ = nullptr;
    if (fd_ >= 0) ::close(fd_);  // also ends a producer's hold
    fd_ = -1;
}

std::uint32_t SharedMemoryMapping::header() const {
    const std::uint8_t* h = view_;
    return std::uint32_t{h[0]} | std::uint32_t{h[1]} << 8 | std::uint32_t{h[2]} << 16 | std::uint32_t{h[3]} << 24;
}

void SharedMemoryMapping::write_header(std::uint32_t version) {
    view_[0] = static_cast<std::uint8_t>(version);
    view_[1] = static_cast<std::uint8_t>(version >> 8);
    view_[2] = static_cast<std::uint8_t>(version >> 16);
    view_[3] = static_cast<std::uint8_t>(version >> 24);
}

std::span<const std::uint8_t> SharedMemoryMapping::bytes() const {
    return {view_ + kHeaderSize, static_cast<std::size_t>(size_)};
}

std::span<std::uint8_t> SharedMemoryMapping::bytes_mut() { return {view_ + kHeaderSize, static_cast<std::size_t>(size_)}; }

bool SharedMemoryMapping::is_linked() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

bool SharedMemoryMapping::unlink_unless_shared() {
    if (fd_ < 0 || !writable_) return false;
    // Trading our shared hold for an exclusive one succeeds only when no other producer
    // holds the object.
    if (flock_retrying(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    ::shm_unlink(section_object_name(name_).c_str());
    return true;
}

std::expected<SharedMemoryMapping, SharedMemoryError> open_shared_memory(std::string_view name,
                                                                        std::size_t mapped_size,
                                                                        SectionAccess access) {
    const std::string object = section_object_name(name);
    const bool writable = access != SectionAccess::ReadOnly;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        QLOG_TRACE(kTarget, "{} shared memory object {} of {} bytes",
                   access == SectionAccess::Create ? "creating" : "opening", object, mapped_size);
        auto opened =
            access == SectionAccess::Create ? create_object(object, mapped_size) : open_object(object, mapped_size, access);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (opened->retry) continue;
        void* view = opened->view;
        if (view == nullptr) {
            view = ::mmap(nullptr, opened->length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                          opened->fd, 0);
            if (view == MAP_FAILED) {
                const int code = errno;
                ::close(opened->fd);
                return std::unexpected(SharedMemoryError::open_failed(code));
            }
        }
        const std::size_t reported =
            access == SectionAccess::Create ? mapped_size : (opened->length + page_size() - 1) / page_size() * page_size();
        QLOG_TRACE(kTarget, "mapped {} at {}", object, view);
        return SharedMemoryMapping(std::string(name), static_cast<std::uint8_t*>(view), opened->length, opened->fd,
                                   reported, writable);
    }
    return std::unexpected(access == SectionAccess::ReadOnly ? SharedMemoryError::open_failed(ENOENT)
                                                             : SharedMemoryError::create_failed(ENOENT));
}

base::Result<SharedMemoryMapping> create_or_open_shared_memory(std::string_view buffer_name, std::uint64_t size) {
    if (size == 0) return base::fail("Size must be greater than 0");
    if (size > std::numeric_limits<std::size_t>::max() - kHeaderSize)
        return base::fail(SharedMemoryError::create_failed(EFBIG).to_error());
    const std::string name = section_name(buffer_name);
    const std::size_t mapped_size = static_cast<std::size_t>(size) + kHeaderSize;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        auto mapping = open_shared_memory(name, mapped_size, SectionAccess::Create);
        if (!mapping && mapping.error().kind() == SharedMemoryError::Kind::AlreadyExists) {
            mapping = open_shared_memory(name, mapped_size, SectionAccess::Open);
            // The object went between the two steps (a sweep of abandoned sections took it, as no
            // producer held it): the name is free again.
            if (!mapping && mapping.error().code() == ENOENT) continue;
        }
        if (!mapping) return base::fail(mapping.error().to_error());
        mapping->set_size(size);
        return std::move(*mapping);
    }
    return base::fail(SharedMemoryError::create_failed(ENOENT).to_error());
}

base::Result<std::shared_ptr<named_lock::NamedLock>> create_consumer_lock(const SharedBufferRef& ref,
                                                                          bool multithreaded) {
    auto lock = named_lock::NamedLock::create(std::string(kConsumerLockPrefix) + buffer_name(ref), multithreaded);
    if (!lock) return base::fail(lock.error().to_error());
    return std::move(*lock);
}

std::string_view scope_family(std::string_view scope) { return scope.substr(0, scope.find(kOwnScopeSeparator)); }

namespace {

// Unlinks this user's sections whose object name `wanted` accepts and that no producer holds,
// with their consumer lock files.
// Calls `each` with the name of every section of this user's in the shared-memory folder, and
// the length of the user's suffix that ends it.
template <class Each>
void for_each_section_file(Each each) {
    const std::string suffix = "." + std::to_string(::geteuid());
    DIR* dir = ::opendir(std::string(kShmDirectory).c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view file = entry->d_name;
        if (file.starts_with(kSectionPrefix) && file.ends_with(suffix) &&
            file.size() > kSectionPrefix.size() + suffix.size())
            each(file, suffix.size());
    }
    ::closedir(dir);
}

template <class Wanted>
std::size_t remove_abandoned(Wanted wanted) {
    std::size_t removed = 0;
    for_each_section_file([&](std::string_view file, std::size_t suffix) {
        if (!wanted(file)) return;
        const std::string object = "/" + std::string(file);
        const int fd = ::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return;
        struct stat st {};
        struct stat named {};
        // Nothing of another user's, nothing a live producer holds, and only the object locked
        // here: since the open, its producer may have removed it and made a new one, which it
        // holds, under the same name. While the lock is held the name cannot pass to another
        // object: its producer's removal needs the lock, and a producer that opens it waits for
        // the lock and then finds it gone.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && flock_retrying(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::stat((std::string(kShmDirectory) + object).c_str(), &named) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino) {
            if (::shm_unlink(object.c_str()) == 0) {
                ++removed;
                const auto section = file.substr(0, file.size() - suffix);
                named_lock::NamedLock::remove_file(std::string(kConsumerLockPrefix) +
                                                   std::string(section.substr(kSectionPrefix.size())));
            }
        }
        ::close(fd);
    });
    return removed;
}

}  // namespace

std::size_t remove_abandoned_sections(std::string_view scope) {
    const std::string prefix = std::string(kSectionPrefix) + std::string(scope);
    const std::size_t suffix = 1 + std::to_string(::geteuid()).size();
    return remove_abandoned([&prefix, suffix](std::string_view file) {
        // The scope itself, or an own scope of its family; never a longer scope of that start.
        if (!file.starts_with(prefix) || file.size() <= prefix.size() + suffix) return false;
        const char after = file[prefix.size()];
        return after == '_' || after == kOwnScopeSeparator;
    });
}

std::size_t remove_all_abandoned_sections() {
    return remove_abandoned([](std::string_view) { return true; });
}

std::size_t remove_abandoned_sections_of(pid_t producer) {
    // An own scope is the family, the separator, the process id and "-" with a count; a
    // family holds no separator, so the first one after the prefix starts the own part.
    const std::string own = kOwnScopeSeparator + std::to_string(producer) + "-";
    return remove_abandoned([&own](std::string_view file) {
        const auto at = file.find(kOwnScopeSeparator, kSectionPrefix.size());
        return at != std::string_view::npos && file.substr(at).starts_with(own);
    });
}

std::vector<pid_t> held_section_producers() {
    std::vector<pid_t> producers;
    for_each_section_file([&](std::string_view file, std::size_t suffix) {
        const std::string_view scope = file.substr(kSectionPrefix.size(), file.size() - kSectionPrefix.size() - suffix);
        const auto at = scope.find(kOwnScopeSeparator);
        if (at == std::string_view::npos) return;
        pid_t pid = 0;
        const char* first = scope.data() + at + 1;
        const char* last = scope.data() + scope.size();
        const auto [end, error] = std::from_chars(first, last, pid);
        if (error != std::errc{} || end == first || end == last || *end != '-' || pid <= 0) return;
        if (std::find(producers.begin(), producers.end(), pid) != producers.end()) return;
        // Held: a lock of its own cannot be had (a sweep's own lock is let go at once).
        const int fd = ::shm_open(("/" + std::string(file)).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return;
        const bool held = flock_retrying(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (held) producers.push_back(pid);
    });
    return producers;
}

}  // namespace quenda::shared_pool

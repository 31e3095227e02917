#pragma once

// Named shared-memory sections under the pool: POSIX shared-memory objects of this user,
// mapped whole, each with a 4-byte little-endian version header before the buffer's bytes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/named_lock/named_lock.hpp>
#include <quenda/shared_pool/packet.hpp>

namespace quenda::shared_pool {

inline constexpr std::string_view kSectionPrefix = "quenda-shared-pool-";
inline constexpr std::string_view kConsumerLockPrefix = "quenda-shm-";
inline constexpr std::size_t kHeaderSize = 4;
// Where the system keeps its shared-memory objects as files.
inline constexpr std::string_view kShmDirectory = "/dev/shm";

// "quenda-shared-pool-" and the buffer name.
std::string section_name(std::string_view buffer_name);
// The system object of a section: "/" + section name + "." + the user id, so users never
// meet each other's objects.
std::string section_object_name(std::string_view section_name);

class SharedMemoryError {
public:
    enum class Kind : std::uint8_t { AlreadyExists, CreateFailed, OpenFailed, Other };

    static SharedMemoryError already_exists() { return SharedMemoryError(Kind::AlreadyExists, 0, {}); }
    static SharedMemoryError create_failed(int code) { return SharedMemoryError(Kind::CreateFailed, code, {}); }
    static SharedMemoryError open_failed(int code) { return SharedMemoryError(Kind::OpenFailed, code, {}); }
    static SharedMemoryError other(base::Error error) { return SharedMemoryError(Kind::Other, 0, std::move(error)); }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The errno of CreateFailed and OpenFailed.
    [[nodiscard]] int code() const { return code_; }
    // "Shared memory mapping already exists", "Failed to create shared memory mapping 28", ...
    [[nodiscard]] std::string message() const;
    [[nodiscard]] base::Error to_error() const;

private:
    SharedMemoryError(Kind kind, int code, std::optional<base::Error> inner)
        : kind_(kind), code_(code), inner_(std::move(inner)) {}
    Kind kind_;
    int code_;
    std::optional<base::Error> inner_;
};

enum class SectionAccess : std::uint8_t {
    Create,    // a new object, read-write (AlreadyExists when the name is taken)
    Open,      // an existing object, read-write (a producer sharing it)
    ReadOnly,  // an existing object, read only (a consumer)
};

// One mapped section, owned by one holder at a time; destroying it unmaps and closes it.
class SharedMemoryMapping {
public:
    SharedMemoryMapping(SharedMemoryMapping&& other) noexcept;
    SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;
    SharedMemoryMapping(const SharedMemoryMapping&) = delete;
    SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
    ~SharedMemoryMapping();

    [[nodiscard]] const std::string& name() const { return name_; }
    // Created: exactly the size asked for; opened: the object's length in whole pages.
    [[nodiscard]] std::size_t mapped_size() const { return mapped_size_; }
    // Usable bytes after the header.
    [[nodiscard]] std::uint64_t size() const { return size_; }
    void set_size(std::uint64_t size) { size_ = size; }

    [[nodiscard]] std::uint32_t header() const;
    void write_header(std::uint32_t version);
    // The `size` bytes after the header.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    [[nodiscard]] std::span<std::uint8_t> bytes_mut();
    // The object's descriptor, owned by the mapping; the bytes start kHeaderSize into it.
    [[nodiscard]] int fd() const { return fd_; }

    // Whether the object still has its name. A kept mapping of a removed object would show
    // another object's frames once a new producer makes a section of the same name.
    [[nodiscard]] bool is_linked() const;

    // Producers hold a shared lock on every object they made or opened. At teardown the
    // object's name goes only when no other producer holds it: true when it was removed.
    // A refused trade leaves this mapping without any hold, so only a mapping about to be
    // dropped may ask.
    bool unlink_unless_shared();

private:
    friend std::expected<SharedMemoryMapping, SharedMemoryError> open_shared_memory(std::string_view, std::size_t,
                                                                                    SectionAccess);
    SharedMemoryMapping(std::string name, std::uint8_t* view, std::size_t view_length, int fd, std::size_t mapped_size,
                        bool writable);
    void release();

    std::string name_;
    std::uint8_t* view_ = nullptr;
    std::size_t view_length_ = 0;
    int fd_ = -1;
    std::size_t mapped_size_ = 0;
    std::uint64_t size_ = 0;
    bool writable_ = false;
};

// Creates or opens the section `name` and maps it. Creating sizes the object to
// `mapped_size` and backs it at once, so a full memory file system fails here rather than
// at the first write. Opening refuses an object that another user owns or that is shorter
// than `mapped_size`.
std::expected<SharedMemoryMapping, SharedMemoryError> open_shared_memory(std::string_view name,
                                                                        std::size_t mapped_size,
                                                                        SectionAccess access);

// The producer's section of a buffer: created with `size` + 4 bytes, or opened read-write
// when it exists already. "Size must be greater than 0" for size 0, before any system call.
base::Result<SharedMemoryMapping> create_or_open_shared_memory(std::string_view buffer_name, std::uint64_t size);

// The named lock "quenda-shm-" + buffer name, which the consumer holds while it reads.
base::Result<std::shared_ptr<named_lock::NamedLock>> create_consumer_lock(const SharedBufferRef& ref,
                                                                          bool multithreaded);

// Parts a producer's own scope from the family it belongs to ("capture-prod.4711-0").
inline constexpr char kOwnScopeSeparator = '.';

// The family of a scope: what comes before its first separator, or the whole scope.
std::string_view scope_family(std::string_view scope);

// Removes the sections (this user's only) that no producer holds, with their consumer lock
// files: what a killed producer left. They are the sections of `scope` and of the own
// scopes of its family members (`scope` + "." + anything). Returns how many went.
std::size_t remove_abandoned_sections(std::string_view scope);

// The same for every scope: all of this user's sections of the program that no live
// producer holds. A consumer's view of a removed section stays readable until it is unmapped.
std::size_t remove_all_abandoned_sections();

// The same for the own scopes of one process, in every family: what the producer of that
// process id left when it was killed.
std::size_t remove_abandoned_sections_of(pid_t producer);

// The process ids this user's sections still held by a producer name as their producers (their
// own scopes), each once: the sections a sweep would leave.
std::vector<pid_t> held_section_producers();

}  // namespace quenda::shared_pool

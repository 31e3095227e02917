#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/shared_memory.hpp>

namespace {

using namespace quenda::shared_pool;
using quenda::shared_pool::testing::PoolScope;

// The length of a system object of this user, or -1 when there is none.
long object_length(const std::string& section) {
    struct stat st {};
    const std::string path = std::string(kShmDirectory) + section_object_name(section);
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A process id above the kernel's largest (2^22) and this run's own: no live process has it, and
// no other run of these tests on the machine, whose sweeps take every abandoned section of the
// user, makes sections with it.
pid_t unused_pid() { return 4'194'304 + ::getpid(); }

// An object made by hand with the name of a pool section.
void make_object(const std::string& section, off_t length) {
    const int fd = ::shm_open(section_object_name(section).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
}

// An object as a killed producer leaves it, held shared from the moment it is made until
// `release`: the main processes other tests start sweep every section no one holds, and would
// otherwise take it before the test has pinned it.
class LeftObject {
public:
    LeftObject(const std::string& section, off_t length)
        : fd_(::shm_open(section_object_name(section).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ < 0) return;
        if (::flock(fd_, LOCK_SH) != 0 || ::ftruncate(fd_, length) != 0) release();
    }
    LeftObject(const LeftObject&) = delete;
    LeftObject& operator=(const LeftObject&) = delete;
    ~LeftObject() { release(); }
    [[nodiscard]] bool made() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool object_exists(const std::string& section) {
    const int fd = ::shm_open(section_object_name(section).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(SharedMemoryNames, BufferSectionAndLockNamesComeFromScopeSizeAndIndex) {
    PoolScope where;
    const SharedBufferRef ref{where.scope(), 4096, 3, 0};
    EXPECT_EQ(buffer_name(ref), where.scope() + "_4096_3");
    EXPECT_EQ(section_name(buffer_name(ref)), "quenda-shared-pool-" + where.scope() + "_4096_3");
    EXPECT_EQ(section_object_name("quenda-shared-pool-x_1_2"),
              "/quenda-shared-pool-x_1_2." + std::to_string(::geteuid()));
    auto lock = create_consumer_lock(ref, true);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ((*lock)->name(), "quenda-shm-" + where.scope() + "_4096_3");

    auto mapping = create_or_open_shared_memory(buffer_name(ref), 4096);
    ASSERT_TRUE(mapping) << mapping.error().message();
    EXPECT_EQ(mapping->name(), section_name(buffer_name(ref)));
    EXPECT_EQ(mapping->mapped_size(), 4100u);
    EXPECT_EQ(mapping->size(), 4096u);
    EXPECT_EQ(mapping->header(), 0u);
    EXPECT_EQ(object_length(mapping->name()), 4100);
    EXPECT_TRUE(mapping->unlink_unless_shared());
    EXPECT_EQ(object_length(mapping->name()), -1);
}

TEST(SharedMemoryNames, ScopesWithSeparatorsAreRefusedColonFirst) {
    struct Case {
        std::string scope;
        std::string error;
    };
    for (const Case& c : {Case{"a:b", "Scope cannot contain ':'"}, Case{"a_b", "Scope cannot contain '_'"},
                          Case{"a_b:c", "Scope cannot contain ':'"}, Case{"ok-scope", ""}}) {
        auto ref = SharedBufferRef::create(c.scope, 16, 0, 0);
        if (c.error.empty()) {
            ASSERT_TRUE(ref) << c.scope;
            EXPECT_EQ(*ref, (SharedBufferRef{c.scope, 16, 0, 0}));
        } else {
            ASSERT_FALSE(ref) << c.scope;
            EXPECT_EQ(ref.error().message(), c.error);
        }
    }
}

TEST(SharedMemory, SizeZeroFailsBeforeAnySystemCall) {
    PoolScope where;
    auto mapping = create_or_open_shared_memory(buffer_name(where.scope(), 0, 0), 0);
    ASSERT_FALSE(mapping);
    EXPECT_EQ(mapping.error().message(), "Size must be greater than 0");
    EXPECT_TRUE(where.sections().empty());
}

TEST(SharedMemory, OpeningAMissingSectionFailsWithTheSystemCode) {
    PoolScope where;
    auto opened = open_shared_memory(section_name(buffer_name(where.scope(), 8, 0)), 12, SectionAccess::ReadOnly);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), SharedMemoryError::Kind::OpenFailed);
    EXPECT_EQ(opened.error().code(), ENOENT);
    EXPECT_EQ(opened.error().message(), "Failed to open shared memory mapping " + std::to_string(ENOENT));
}

// A section's name is one entry of the shared-memory directory: a name that reaches into a
// folder there is refused, and nothing is made in the folder.
TEST(SharedMemory, ANameThatIsAPathIntoTheDirectoryIsRefused) {
    PoolScope where;
    const std::string folder = std::string(kShmDirectory) + "/" + section_name(where.scope() + "-folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto created = create_or_open_shared_memory(where.scope() + "-folder/x_8_0", 8);
    std::error_code ec;
    const bool empty = std::filesystem::is_empty(folder, ec);
    std::filesystem::remove_all(folder, ec);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Failed to create shared memory mapping " + std::to_string(EINVAL));
    EXPECT_TRUE(empty);
}

TEST(SharedMemory, AnOpenedSectionReportsWholePagesAndSeesTheProducersBytes) {
    PoolScope where;
    const std::string name = buffer_name(where.scope(), 100, 0);
    auto created = create_or_open_shared_memory(name, 100);
    ASSERT_TRUE(created);
    created->write_header(7);
    created->bytes_mut()[99] = 0xAB;
    auto opened = open_shared_memory(section_name(name), 104, SectionAccess::ReadOnly);
    ASSERT_TRUE(opened) << opened.error().message();
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_GE(opened->mapped_size(), 104u);
    EXPECT_EQ(opened->mapped_size() % page, 0u);
    opened->set_size(100);
    EXPECT_EQ(opened->header(), 7u);
    EXPECT_EQ(opened->bytes()[99], 0xAB);
    // A second producer of the same buffer shares the section: it stays while either holds it.
    auto second = create_or_open_shared_memory(name, 100);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->header(), 7u);
    EXPECT_FALSE(created->unlink_unless_shared());
    second = create_or_open_shared_memory(name, 100);  // the first one of `second` is closed
    created = std::move(*second);
    EXPECT_TRUE(created->unlink_unless_shared());
    EXPECT_TRUE(where.sections().empty());
}

TEST(SharedMemory, ASectionShorterThanTheBufferIsRefused) {
    PoolScope where;
    const std::string name = buffer_name(where.scope(), 64, 0);
    make_object(section_name(name), 16);
    auto opened = open_shared_memory(section_name(name), 68, SectionAccess::ReadOnly);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), SharedMemoryError::Kind::OpenFailed);
    auto created = create_or_open_shared_memory(name, 64);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Failed to create shared memory mapping " + std::to_string(EINVAL));
    ::shm_unlink(section_object_name(section_name(name)).c_str());
}

TEST(SharedMemory, ASectionOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving an object to another user needs root";
    PoolScope where;
    const std::string name = buffer_name(where.scope(), 64, 0);
    make_object(section_name(name), 68);
    const std::string object = section_object_name(section_name(name));
    ASSERT_EQ(::chown((std::string(kShmDirectory) + object).c_str(), 65534, 65534), 0);
    auto opened = open_shared_memory(section_name(name), 68, SectionAccess::ReadOnly);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Failed to open shared memory mapping " + std::to_string(EPERM));
    auto created = create_or_open_shared_memory(name, 64);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Failed to create shared memory mapping " + std::to_string(EPERM));
    ::shm_unlink(object.c_str());
}

TEST(SharedMemory, AbandonedSectionsOfTheScopeGoUnlessAProducerHoldsThem) {
    PoolScope where;
    PoolScope other;
    make_object(section_name(buffer_name(where.scope(), 8, 0)), 12);
    make_object(section_name(buffer_name(other.scope(), 8, 0)), 12);
    auto held = create_or_open_shared_memory(buffer_name(where.scope(), 8, 1), 8);
    ASSERT_TRUE(held);
    EXPECT_EQ(remove_abandoned_sections(where.scope()), 1u);
    EXPECT_EQ(where.sections(), std::vector<std::string>{section_object_name(held->name()).substr(1)});
    EXPECT_EQ(other.sections().size(), 1u);
    EXPECT_EQ(remove_abandoned_sections(other.scope()), 1u);
    EXPECT_TRUE(held->unlink_unless_shared());
    EXPECT_TRUE(where.sections().empty());
}

TEST(SharedMemory, AbandonedSectionsOfOneProcessGoUnlessAProducerHoldsThem) {
    const pid_t gone = unused_pid();
    const std::string killed = "." + std::to_string(gone) + "-";
    const std::string same_digits = "." + std::to_string(gone) + "1-0";
    PoolScope where;
    PoolScope other;
    make_object(section_name(buffer_name(where.scope() + killed + "0", 8, 0)), 12);
    make_object(section_name(buffer_name(other.scope() + killed + "3", 8, 0)), 12);
    auto held = create_or_open_shared_memory(buffer_name(where.scope() + killed + "1", 8, 0), 8);
    ASSERT_TRUE(held);
    // Another process whose id starts with the same digits, and the family's own sections.
    make_object(section_name(buffer_name(where.scope() + same_digits, 8, 0)), 12);
    make_object(section_name(buffer_name(where.scope(), 8, 0)), 12);

    EXPECT_EQ(remove_abandoned_sections_of(gone), 2u);
    EXPECT_TRUE(other.sections().empty());
    auto left = where.sections();
    std::ranges::sort(left);
    std::vector<std::string> expected{section_object_name(section_name(buffer_name(where.scope(), 8, 0))).substr(1),
                                      section_object_name(held->name()).substr(1),
                                      section_object_name(section_name(buffer_name(where.scope() + same_digits, 8,
                                                                                   0)))
                                          .substr(1)};
    std::ranges::sort(expected);
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(held->unlink_unless_shared());
    EXPECT_EQ(remove_abandoned_sections(where.scope()), 2u);
    EXPECT_TRUE(where.sections().empty());
}

// The producers the held sections name: each own scope's process once, however many sections
// and families it has; a family's own sections, a scope whose id is no number and a section no
// producer holds name none. Held as a producer holds them, no other test's sweep takes them.
TEST(SharedMemory, HeldSectionProducersAreTheProcessesTheirOwnScopesName) {
    const pid_t gone = unused_pid();
    const std::string id = std::to_string(gone);
    PoolScope where;
    PoolScope other;
    const std::vector<std::string> held_sections{
        section_name(buffer_name(where.scope() + "." + id + "-0", 8, 0)),
        section_name(buffer_name(where.scope() + "." + id + "-1", 8, 0)),
        section_name(buffer_name(other.scope() + "." + id + "-0", 8, 0)),
        section_name(buffer_name(other.scope() + "." + std::to_string(gone + 1) + "-2", 8, 0)),
        section_name(buffer_name(where.scope(), 8, 0)),
        section_name(buffer_name(where.scope() + ".x" + std::to_string(gone + 2) + "-0", 8, 0)),
        section_name(buffer_name(where.scope() + "." + std::to_string(gone + 3) + "x-0", 8, 0))};
    std::vector<std::unique_ptr<LeftObject>> held;
    for (const auto& section : held_sections) held.push_back(std::make_unique<LeftObject>(section, 12));
    // Unheld: what a sweep takes, so nothing to wait for.
    const std::string unheld_section = section_name(buffer_name(other.scope() + "." + std::to_string(gone + 4) + "-0", 8, 0));
    make_object(unheld_section, 12);
    for (const auto& object : held) ASSERT_TRUE(object->made());
    const std::vector<pid_t> producers = held_section_producers();
    EXPECT_EQ(std::ranges::count(producers, gone), 1);
    EXPECT_EQ(std::ranges::count(producers, gone + 1), 1);
    for (const pid_t none : {gone + 2, gone + 3, gone + 4}) EXPECT_EQ(std::ranges::count(producers, none), 0) << none;
    held.clear();
    EXPECT_EQ(std::ranges::count(held_section_producers(), gone), 0);
    EXPECT_LE(remove_abandoned_sections(where.scope()), 5u);
    EXPECT_LE(remove_abandoned_sections(other.scope()), 3u);
    EXPECT_TRUE(where.sections().empty());
    EXPECT_TRUE(other.sections().empty());
}

// A test that kills a producer of a family other tests' processes share pins what that
// producer made, and nothing of a live producer of the family: it waits for no other holder of
// those, and the live producer makes a section anew under a name it freed while the pins live.
TEST(SharedMemory, PinsOfAKilledProducerLeaveTheLiveProducersOfItsFamilyAlone) {
    using namespace std::chrono_literals;
    PoolScope where;
    const pid_t gone = unused_pid();
    const std::string killed = where.scope() + "." + std::to_string(gone) + "-0";
    const std::string live = where.scope() + "." + std::to_string(gone) + "1-0";
    const std::vector<std::string> killed_sections{section_name(buffer_name(killed, 8, 0)),
                                                   section_name(buffer_name(killed, 16, 0))};
    LeftObject first(killed_sections[0], 12);
    LeftObject second(killed_sections[1], 20);
    ASSERT_TRUE(first.made() && second.made());
    std::optional<SharedMemoryMapping> held;
    std::optional<SharedMemoryMapping> freed;
    for (auto [mapping, size] : {std::pair{&held, 8}, std::pair{&freed, 16}}) {
        auto made = create_or_open_shared_memory(buffer_name(live, size, 0), size);
        ASSERT_TRUE(made) << made.error().message();
        mapping->emplace(std::move(*made));
    }

    quenda::shared_pool::testing::SectionPins pins(where.scope(), gone);
    EXPECT_EQ(pins.size(), 2u);
    first.release();
    second.release();
    auto sole = std::async(std::launch::async, [&pins] { return pins.wait_until_sole_holder(std::chrono::seconds(20)); });
    const bool waited_for_live = sole.wait_for(10s) != std::future_status::ready;
    // Pins on the live producer's sections would hold the wait until the producer lets them go.
    if (waited_for_live) {
        held.reset();
        freed.reset();
    }
    EXPECT_TRUE(sole.get()) << "the pins were not left sole holders";
    EXPECT_FALSE(waited_for_live) << "the pins waited for the live producer's sections";

    // A section the live producer let go of without removing it (another holder refused the
    // removal) is its own again when it asks for the name once more.
    freed.reset();
    auto again = std::async(std::launch::async,
                            [&live] { return create_or_open_shared_memory(buffer_name(live, 16, 0), 16); });
    const bool blocked = again.wait_for(10s) != std::future_status::ready;
    if (blocked) pins.release();
    auto reopened = again.get();
    EXPECT_FALSE(blocked) << "the producer waited for the pins to open its own section";
    ASSERT_TRUE(reopened) << reopened.error().message();

    EXPECT_EQ(remove_abandoned_sections(where.scope()), 0u);
    pins.release();
    // Another test's main process may sweep them first, once the pins are gone.
    EXPECT_LE(remove_abandoned_sections_of(gone), 2u);
    for (const auto& section : killed_sections) EXPECT_FALSE(object_exists(section)) << section;
    if (held) {
        EXPECT_TRUE(held->unlink_unless_shared());
    }
    EXPECT_TRUE(reopened->unlink_unless_shared());
    EXPECT_TRUE(where.sections().empty());
}

// A producer frees a section and makes one again under the same name (a size asked for anew)
// while the main process sweeps away every section no producer holds. Each round starts from an
// unheld object under the name, as a producer's removal refused while a sweep held the object
// leaves it. The sweep removes only the object it locked, never one the producer has made under
// the name since and holds; a section made anew is held before it has its name, and a producer
// whose object of the name goes between the two steps of its creation makes the section anew.
TEST(SharedMemory, SweepsRacingAProducerTakeNoSectionItHoldsAndFailNoCreation) {
    PoolScope where;
    const std::string name = buffer_name(where.scope(), 8, 0);
    const std::string object = section_object_name(section_name(name));
    std::jthread sweeper([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) (void)remove_abandoned_sections(where.scope());
    });
    constexpr int kRounds = 20'000;
    int failed = 0;
    int unlinked = 0;
    std::string first_failure;
    for (int round = 0; round < kRounds; ++round) {
        const int left = ::shm_open(object.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(left, 0);
        ASSERT_EQ(::ftruncate(left, 12), 0);
        ::close(left);
        auto held = create_or_open_shared_memory(name, 8);
        if (!held) {
            if (failed++ == 0) first_failure = held.error().message();
            continue;
        }
        if (!held->is_linked()) ++unlinked;
        (void)held->unlink_unless_shared();
    }
    sweeper = {};
    ::shm_unlink(object.c_str());
    EXPECT_EQ(failed, 0) << first_failure;
    EXPECT_EQ(unlinked, 0);
}

}  // namespace

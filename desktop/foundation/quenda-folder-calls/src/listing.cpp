#include <quenda/folder_calls/listing.hpp>

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/base/hidden_file.hpp>
#include <quenda/rt/clock.hpp>

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

namespace quenda::folder_calls {

namespace {

// The listing under way: shared with the part under way, so that a part a drive holds past its
// bound keeps what it reads into. Each part closes the folder once it has read its end or failed;
// a listing dropped midway (the runtime stopping) closes it with its last owner.
struct Listing {
    DIR* dir = nullptr;
    std::vector<ListedEntry> entries;
    std::error_code failed;
    bool ended = false;

    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        if (dir != nullptr) ::closedir(dir);
    }

    void end(int error) {
        ::closedir(std::exchange(dir, nullptr));
        failed = std::error_code(error, std::generic_category());
        ended = true;
    }

    // The next part: the folder opened first.
    void read_part(const std::filesystem::path& folder, const rt::Clock& clock) {
        if (dir == nullptr) {
            dir = ::opendir(folder.c_str());
            if (dir == nullptr) {
                failed = std::error_code(errno, std::generic_category());
                ended = true;
                return;
            }
        }
        const rt::Instant until = clock.now() + kListingPartReading;
        for (std::size_t read = 0; read < kListingPart; ++read) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                end(errno);
                return;
            }
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") entries.push_back(ListedEntry{std::string(name), entry->d_type});
            if (clock.now() >= until) return;
        }
    }
};

}  // namespace

rt::Task<base::Result<Listed>> list_in_parts(std::filesystem::path folder) {
    auto listing = std::make_shared<Listing>();
    const rt::Clock clock = rt::current_clock();
    while (!listing->ended) {
        auto part = call<void>(folder, [listing, folder, clock]() -> base::Status {
            listing->read_part(folder, clock);
            return {};
        });
        if (auto read = co_await std::move(part); !read) co_return std::unexpected(std::move(read.error()));
    }
    if (listing->failed) co_return Listed(std::unexpected(listing->failed));
    co_return Listed(std::move(listing->entries));
}

rt::Task<base::Result<base::SweptFiles>> sweep_unfinished_in_steps(
    std::filesystem::path folder, std::function<bool(std::string_view name)> is_theirs) {
    auto listing = list_in_parts(folder);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    base::SweptFiles swept;
    if (!*listed) co_return swept;
    for (const ListedEntry& entry : **listed) {
        if (!is_theirs(entry.name)) continue;
        auto removing = call<base::SweptFile>(folder, [folder, name = entry.name]() -> base::Result<base::SweptFile> {
            return base::remove_unfinished_file(folder, name);
        });
        auto done = co_await std::move(removing);
        if (!done) co_return std::unexpected(std::move(done.error()));
        if (*done == base::SweptFile::Removed) swept.removed.push_back(folder / entry.name);
        if (*done == base::SweptFile::Held) swept.held.push_back(folder / entry.name);
    }
    co_return swept;
}

rt::Task<base::Result<std::vector<std::filesystem::path>>> remove_unfinished_in_steps(
    std::filesystem::path folder, std::function<bool(std::string_view name)> is_theirs) {
    auto sweeping = sweep_unfinished_in_steps(std::move(folder), std::move(is_theirs));
    auto swept = co_await std::move(sweeping);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    co_return std::move(swept->removed);
}

}  // namespace quenda::folder_calls

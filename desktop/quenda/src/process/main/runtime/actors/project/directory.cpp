/*
 * Makes and opens a project's bundle folder and reads the project out of its database. Making and
 * opening both go in two stages: a blocking look at the folder through a folder call, then the
 * database opened within the bound, the two results joined into a ProjectHandle. The look's result
 * is nested: the outer one fails when the call about the folder did, the inner one carries what
 * the look decided. Creations and opens share one process-wide set of folders:
 * create_project_bundle enters its folder before the database file exists, and
 * open_project_directory reports a folder in the set as not found.
 */
#include "process/main/runtime/actors/project/directory.hpp"

#include "process/main/runtime/actors/project/folder_calls.hpp"
#include "util/directory.hpp"

#include <quenda/json/json.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store_persistence/project.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

using util::directory::has_entry;

// What the blocking look at a bundle folder found of it: its resolved form and its identity.
struct FolderFound {
    fs::path resolved;
    // Empty when the resolved folder could not be looked at (stat failed); the look still succeeds
    // without it.
    std::optional<FolderIdentity> identity;
};

// Both steps ask the drive, so this is called inside the folder calls' blocking lambdas and not
// from a coroutine's own body.
FolderFound found_folder(const fs::path& root) {
    fs::path resolved = resolved_folder(root);
    std::optional<FolderIdentity> identity = folder_identity(resolved);
    return FolderFound{std::move(resolved), identity};
}

// `root` is copied and not moved because the later initializers still read it: "/p/a" gives
// "/p/a/medias" for the medias, while `folder` may differ from it when "/p/a" is reached through a
// link.
ProjectHandle make_handle(fs::path root, FolderFound folder, sqlite_manager::SqliteManager database) {
    ProjectHandle handle{.root_path = root,
                         .project_file_path = root / store_persistence::kProjectDatabaseFileName,
                         .medias_path = root / kMediasFolderName,
                         .database = std::move(database),
                         .dirty = false,
                         .folder = std::move(folder.resolved),
                         .identity = folder.identity};
    return handle;
}

// The bundles this process's creations are writing, by folder as spelled. Never destroyed: a
// creation a held drive keeps may still end while the process ends.
struct BundlesMade {
    // Guards `folders`, which coroutines change through Making while being_made reads it on a
    // folder call's thread.
    std::mutex mutex;
    std::set<fs::path> folders;
};

BundlesMade& bundles_made() {
    static auto* const shared = new BundlesMade();
    return *shared;
}

// A bundle known as being made for the guard's life: from before its database exists until the
// project is written in it, or its creation has failed.
class Making {
public:
    // Normalized by spelling alone, without asking the drive: "/p/./a" and "/p/a" are one entry,
    // but a link to the folder is another. being_made must normalize the same way or its lookup
    // misses.
    explicit Making(const fs::path& root) : folder_(root.lexically_normal()) {
        BundlesMade& made = bundles_made();
        const std::lock_guard lock(made.mutex);
        made.folders.insert(folder_);
    }
    // A copy's destructor would erase the entry while the first guard still lives.
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
    ~Making() {
        BundlesMade& made = bundles_made();
        const std::lock_guard lock(made.mutex);
        made.folders.erase(folder_);
    }

private:
    fs::path folder_;
};

// The database of a bundle whose folder has answered, opened within the bound.
rt::Task<base::Result<sqlite_manager::SqliteManager>> open_database(fs::path root) {
    // Goes through this namespace's within_bound, so that a database error caused by a drive that
    // did not answer comes back as the same error as a wait that ran out.
    auto opening = within_bound(root, store_persistence::open_project_database(root / store_persistence::kProjectDatabaseFileName));
    co_return co_await std::move(opening);
}

// What the blocking look at a bundle folder found, or the error to answer.
template <class Error>
using FolderLook = std::expected<FolderFound, Error>;

}  // namespace

std::string debug_text(const base::Error& error) { return json::debug_text(error.detailed()); }

bool being_made(const fs::path& root) {
    BundlesMade& made = bundles_made();
    const std::lock_guard lock(made.mutex);
    return made.folders.contains(root.lexically_normal());
}

std::string CreateProjectDirectoryError::display() const {
    return kind == Kind::ProjectAlreadyExists ? "Project already exists" : error.message();
}

std::string CreateProjectDirectoryError::debug() const {
    return kind == Kind::ProjectAlreadyExists ? "ProjectAlreadyExists" : "Other(" + debug_text(error) + ")";
}

// ProjectAlreadyExists is raised with an empty `error`, so its text has to come from display().
base::Error CreateProjectDirectoryError::to_error() const {
    return kind == Kind::ProjectAlreadyExists ? base::Error(display()) : error;
}

std::string OpenProjectDirectoryError::display() const {
    switch (kind) {
        case Kind::ProjectNotFound: return "Project path does not exist";
        case Kind::MalformedProject: return "Project file is malformed: " + error.message();
        case Kind::Other: break;
    }
    return error.message();
}

std::string OpenProjectDirectoryError::debug() const {
    switch (kind) {
        case Kind::ProjectNotFound: return "ProjectNotFound";
        case Kind::MalformedProject: return "MalformedProject(" + debug_text(error) + ")";
        case Kind::Other: break;
    }
    return "Other(" + debug_text(error) + ")";
}

// MalformedProject becomes one line of text here, without the wrapped error's causes, and the kind
// is lost: a caller that treats ProjectNotFound apart, as load_bundle does, looks at `kind` first.
base::Error OpenProjectDirectoryError::to_error() const { return kind == Kind::Other ? error : base::Error(display()); }

namespace {

// A new bundle folder as it was made (with an empty "medias" at most) goes again: a creation that
// failed leaves no folder behind. One that holds a project file, or anything else, stays.
void remove_unmade_bundle(const fs::path& root) {
    // The removals below rely on rmdir refusing a folder that is not empty: "medias" goes first
    // because the root cannot go while it is there, and a file in either keeps the root.
    if (has_entry(root / store_persistence::kProjectDatabaseFileName)) return;
    (void)::rmdir((root / kMediasFolderName).c_str());
    (void)::rmdir(root.c_str());
}

using CreationLook = FolderLook<CreateProjectDirectoryError>;

// create_project_directory; `unclaimed` gets a look that came after its request gave up.
rt::Task<CreationResult<ProjectHandle>> make_project_directory(fs::path root, std::function<void(base::Result<CreationLook>)> unclaimed) {
    using Kind = CreateProjectDirectoryError::Kind;
    // Captures `root` by value: the look may still be running after the request has given up and
    // this coroutine has ended.
    std::function<base::Result<CreationLook>()> make = [root]() -> base::Result<CreationLook> {
        using Look = FolderLook<CreateProjectDirectoryError>;
        const fs::path project_file = root / store_persistence::kProjectDatabaseFileName;
        if (has_entry(project_file)) return Look(std::unexpected(CreateProjectDirectoryError{Kind::ProjectAlreadyExists, {}}));
        // Needed before create_directories, which would also make a missing root and so turn a
        // mistyped path into a new folder.
        if (!has_entry(root)) {
            return Look(std::unexpected(CreateProjectDirectoryError{
                Kind::Other, base::Error("Project root directory does not exist: " + log::loggable_link(root.native()))}));
        }
        const fs::path medias = root / kMediasFolderName;
        std::error_code ec;
        // Gives no error when "medias" is already a folder, so an existing one is accepted with
        // what it holds.
        fs::create_directories(medias, ec);
        if (ec) {
            return Look(std::unexpected(CreateProjectDirectoryError{
                Kind::Other, base::Error("Failed to create project medias directory: " + log::loggable_link(medias.native()),
                                         base::Error(ec.message()))}));
        }
        return Look(found_folder(root));
    };
    auto making = folder_calls::call<CreationLook>(root, std::move(make), std::move(unclaimed));
    auto made = co_await std::move(making);
    // The outer result is checked before the inner: `*made` may be read only once the call has
    // completed, and `**made` only once the look has succeeded.
    if (!made) co_return std::unexpected(CreateProjectDirectoryError{Kind::Other, std::move(made.error())});
    if (!*made) co_return std::unexpected(std::move(made->error()));
    auto opening = open_database(root);
    auto database = co_await std::move(opening);
    if (!database) co_return std::unexpected(CreateProjectDirectoryError{Kind::Other, std::move(database.error())});
    co_return make_handle(std::move(root), std::move(**made), std::move(*database));
}

}  // namespace

rt::Task<CreationResult<ProjectHandle>> create_project_directory(fs::path root) {
    // No cleanup is passed: the folder was there before this request, so a failure or a late look
    // removes nothing.
    auto making = make_project_directory(std::move(root), nullptr);
    co_return co_await std::move(making);
}

rt::Task<base::Result<ProjectHandle>> create_project_bundle(fs::path root, store::Project project) {
    // Declared first and so destroyed last: when the write fails, `handle` and its database are
    // let go before the folder stops counting as being made.
    const Making making_it(root);
    // The folder was made for this project: one made after the creation gave up goes with it.
    std::function<void(base::Result<CreationLook>)> unclaimed = [root](base::Result<CreationLook>) { remove_unmade_bundle(root); };
    auto creating = make_project_directory(root, std::move(unclaimed));
    auto handle = co_await std::move(creating);
    if (!handle) {
        // A creation refused because a project is already there comes through here too;
        // remove_unmade_bundle sees the project file and leaves the folder alone. The removal's
        // own result is dropped, so that the caller gets the creation's error.
        std::function<base::Result<bool>()> removing = [root]() -> base::Result<bool> {
            remove_unmade_bundle(root);
            return true;
        };
        auto clearing = folder_calls::call<bool>(root, std::move(removing));
        (void)co_await std::move(clearing);
        co_return std::unexpected(handle.error().to_error());
    }
    auto writing = store_persistence::save_project_tree(handle->database, std::move(project));
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    handle->dirty = false;
    co_return std::move(*handle);
}

rt::Task<OpenResult<ProjectHandle>> open_project_directory(fs::path root) {
    using Kind = OpenProjectDirectoryError::Kind;
    auto looking = folder_call<FolderLook<OpenProjectDirectoryError>>(root, [root]() -> base::Result<FolderLook<OpenProjectDirectoryError>> {
        using Look = FolderLook<OpenProjectDirectoryError>;
        // The order of the test below matters. A creation enters its folder before its file exists
        // and leaves once the project is written, so a file seen first and then found not being
        // made is whole. Asked the other way round, a creation could begin between the two answers
        // and its half-written file would pass.
        const fs::path project_file = root / store_persistence::kProjectDatabaseFileName;
        // Asked once its file is seen: a file there is either whole or still being made here.
        if (!has_entry(root) || !has_entry(project_file) || being_made(root))
            return Look(std::unexpected(OpenProjectDirectoryError{Kind::ProjectNotFound, {}}));
        // A missing "medias" is reported and not made again: opening adds no folder to the bundle.
        const fs::path medias = root / kMediasFolderName;
        if (!has_entry(medias)) {
            return Look(std::unexpected(OpenProjectDirectoryError{
                Kind::MalformedProject, base::Error("Project medias directory does not exist: " + log::loggable_link(medias.native()))}));
        }
        return Look(found_folder(root));
    });
    auto looked = co_await std::move(looking);
    if (!looked) co_return std::unexpected(OpenProjectDirectoryError{Kind::Other, std::move(looked.error())});
    if (!*looked) co_return std::unexpected(std::move(looked->error()));
    // Begun only after the look has answered, and with a bound of its own, so an open may wait up
    // to one bound for each.
    auto opening = open_database(root);
    auto database = co_await std::move(opening);
    if (!database) co_return std::unexpected(OpenProjectDirectoryError{Kind::Other, std::move(database.error())});
    co_return make_handle(std::move(root), std::move(**looked), std::move(*database));
}

namespace {

// `read` on a pooled connection's transaction. The transaction (and so the connection) goes
// back to the pool when it is dropped, whatever the read gave.
template <class T>
rt::Task<base::Result<T>> read_in_transaction(sqlite_manager::SqliteManager database,
                                              sqlite_manager::JobFuture<T> (*read)(sqlite_manager::Transaction&)) {
    auto acquiring = database.acquire();
    auto transaction = co_await std::move(acquiring);
    if (!transaction) co_return std::unexpected(std::move(transaction.error()));
    // `read` borrows the transaction, so its result is awaited here while this frame still holds
    // it. Nothing commits: pass only functions that read.
    auto reading = read(*transaction);
    auto done = co_await std::move(reading);
    co_return done;
}

// One watch for the whole process, with no lock: it is to be set before a decode starts and
// cleared after it has ended.
std::function<void()>& project_decode_watch() {
    static std::function<void()> watch;
    return watch;
}

}  // namespace

ScopedProjectDecodeWatch::ScopedProjectDecodeWatch(std::function<void()> watch) { project_decode_watch() = std::move(watch); }
// Clears the watch and does not restore an earlier one, so these scopes do not nest: the end of an
// inner one also silences the outer.
ScopedProjectDecodeWatch::~ScopedProjectDecodeWatch() { project_decode_watch() = nullptr; }

rt::Task<base::Result<store_persistence::ProjectRows>> read_project_rows(sqlite_manager::SqliteManager database) {
    return read_in_transaction(std::move(database), &store_persistence::read_project_rows);
}

rt::Task<base::Result<store::Project>> decode_project(store_persistence::ProjectRows rows) {
    // The rows are moved into the job, which then needs nothing from this coroutine's frame.
    auto decoding = rt::spawn_blocking([rows = std::move(rows)] {
        if (const std::function<void()>& watch = project_decode_watch(); watch) watch();
        return store_persistence::decode_project_rows(rows);
    });
    auto decoded = co_await std::move(decoding);
    // This is the failure of the blocking job itself; a parse error is inside the result handed on
    // below.
    if (!decoded) co_return std::unexpected(decoded.error().to_error());
    co_return std::move(*decoded);
}

// Sets no bound of its own: the copy, rename and delete of a project reach it through load_bundle
// and wrap that whole step in within_bound.
rt::Task<base::Result<store::Project>> load_project(sqlite_manager::SqliteManager database) {
    return read_in_transaction(std::move(database), &store_persistence::load_project_tree);
}

}  // namespace quenda::process::main::runtime::actors::project

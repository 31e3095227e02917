/*
 * Turns a path into an open project: a folder in the map of open projects and a project in the
 * store. The path is first settled to a folder, with its resolved form and identity, which are
 * compared with those of the projects already open. A match is focused and answered from its own
 * database; otherwise the bundle is loaded, or created from a template, then its handle enters the
 * map and a create command goes to the store. Work on the drive runs under a time bound and never
 * while the map's lock is held. The lookups by folder also serve requests other than an open.
 */
#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/folder_calls.hpp"
#include "process/main/runtime/actors/project/operations.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "process/main/runtime/actors/queue.hpp"

#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/store_persistence/project.hpp>

#include <functional>
#include <system_error>
#include <utility>
#include <variant>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

namespace K = store::variants::CommandKind;

// The project folder a path means: the path itself when it is a folder (or missing and a
// creation is asked for), the parent of a "project.qdproj"-style file.
base::Result<fs::path> settle_project_directory(const fs::path& project_path, bool create_if_missing) {
    std::error_code ec;
    const fs::file_status status = fs::status(project_path, ec);
    // A path whose status cannot be read, for example for lack of permission, counts as missing:
    // it fails without a creation and is handed on unchanged with one.
    if (ec || !fs::exists(status)) {
        if (!create_if_missing) return base::fail("Project does not exist in path: " + log::loggable_link(project_path.native()));
        return project_path;
    }
    if (fs::is_directory(status)) return project_path;
    // Only files get here, since a folder was accepted above whatever its name.
    // "/p/A/project.qdproj" yields "/p/A", while "/p/A/notes.txt" is refused.
    if (project_path.extension() != ".qdproj") {
        return base::fail("Project path must be a directory or a file with the .qdproj extension");
    }
    // A bare "project.qdproj" has no parent part, and an empty path must not go on as the folder.
    if (!project_path.has_parent_path()) return base::fail("Project path must be a directory");
    return project_path.parent_path();
}

// Copies of a map entry's values rather than a reference to it, so they stay usable once the lock
// is released and the entry may be erased.
struct OpenProject {
    std::string id;
    fs::path medias_path;
    sqlite_manager::SqliteManager database;
};

// The open project whose folder is `folder`, however spelled, if any.
std::optional<OpenProject> find_open_project(const ProjectHandleMap& handles, const ResolvedFolder& folder) {
    const auto it = find_open_project_in(handles, folder.resolved, folder.identity);
    if (it == handles.end()) return std::nullopt;
    return OpenProject{it->first, it->second.medias_path, it->second.database};
}

// A project that exists (its rows, parsed once the bound is over), or, when asked, one created
// from its template.
struct Loaded {
    ProjectHandle handle;
    // Rows are replaced in place by the decoded project before anything reads the second
    // alternative, which is why the later std::get cannot throw.
    std::variant<store_persistence::ProjectRows, store::Project> project;
};

rt::Task<base::Result<Loaded>> create_missing(fs::path directory, std::optional<std::string> template_name) {
    auto creating = create_project_directory(directory);
    auto handle = co_await std::move(creating);
    if (!handle) co_return std::unexpected(handle.error().to_error());
    QLOG_INFO(kLogTarget, "Project did not exist, creating new project from template: {}", debug_template(template_name));
    auto project = create_project_from_template(template_name.value_or(kDefaultTemplate));
    if (!project) co_return std::unexpected(std::move(project.error()));
    auto writing = store_persistence::save_project_tree(handle->database, *project);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    // The database now holds exactly this project, so the auto-save tick passes it over until a
    // store update flags it.
    handle->dirty = false;
    co_return Loaded{std::move(*handle), std::move(*project)};
}

// `opened` (the links' bundle_opened), when set, is told once an existing bundle's database is open.
rt::Task<base::Result<Loaded>> load_or_create(fs::path directory, std::optional<std::optional<std::string>> create_if_not_exist,
                                              std::function<void(const fs::path&)> opened) {
    auto opening = open_project_directory(directory);
    auto handle = co_await std::move(opening);
    if (handle) {
        // Told before the rows are read, so a bundle whose reading then fails has been announced
        // all the same; a newly created one is not announced here.
        if (opened) opened(directory);
        auto reading = read_project_rows(handle->database);
        auto rows = co_await std::move(reading);
        if (!rows) co_return std::unexpected(std::move(rows.error()));
        co_return Loaded{std::move(*handle), std::move(*rows)};
    }
    // Only ProjectNotFound leads on to a creation. Any other failure to open is returned, so a
    // template is not written over a bundle that exists but cannot be opened.
    if (handle.error().kind != OpenProjectDirectoryError::Kind::ProjectNotFound) co_return std::unexpected(handle.error().to_error());
    // The two optional layers give three cases: an empty outer one forbids creation, a set outer
    // one with an empty inner one creates from kDefaultTemplate, and a set inner one names the
    // template.
    if (!create_if_not_exist) co_return base::fail("Project does not exist in path: " + log::loggable_link(directory.native()));
    auto creating = create_missing(std::move(directory), std::move(*create_if_not_exist));
    co_return co_await std::move(creating);
}

}  // namespace

ProjectHandleMap::const_iterator find_open_project_in(const ProjectHandleMap& handles, const fs::path& resolved,
                                                      const std::optional<FolderIdentity>& identity) {
    // The map is keyed by project id, so a search by folder walks it. The iterator returned holds
    // only while the caller keeps the map locked.
    for (auto it = handles.begin(); it != handles.end(); ++it) {
        if (it->second.folder == resolved) return it;
        // The test of `identity` matters because two empty optionals compare equal: without it, a
        // folder of unknown identity could match an unrelated project that has none either.
        if (identity && it->second.identity == identity) return it;
    }
    return handles.end();
}

rt::Task<base::Result<ResolvedFolder>> resolve_open_folder(fs::path project_path, bool create_if_missing) {
    // The status, the resolving and the identity are all looked up in this one call, so they share
    // a single bound. The lambda owns its copy of the path.
    auto resolving = folder_call<ResolvedFolder>(project_path, [project_path, create_if_missing]() -> base::Result<ResolvedFolder> {
        auto settled = settle_project_directory(project_path, create_if_missing);
        if (!settled) return std::unexpected(std::move(settled.error()));
        fs::path resolved = resolved_folder(*settled);
        std::optional<FolderIdentity> identity = folder_identity(resolved);
        return ResolvedFolder{std::move(*settled), std::move(resolved), identity};
    });
    co_return co_await std::move(resolving);
}

rt::Task<base::Result<ResolvedFolder>> resolve_request_folder(fs::path project_path) {
    auto resolving = folder_call<ResolvedFolder>(project_path, [project_path]() -> base::Result<ResolvedFolder> {
        std::error_code ec;
        fs::path named = project_path;
        // A file names the folder it lies in, as a "project.qdproj" does.
        if (fs::is_regular_file(project_path, ec) && project_path.has_parent_path()) named = project_path.parent_path();
        fs::path resolved = resolved_folder(named);
        std::optional<FolderIdentity> identity = folder_identity(resolved);
        // `directory` keeps the path as requested, even a file's, while the other two describe the
        // folder. For "/p/A/project.qdproj" they come from "/p/A". A missing path is not refused
        // here, unlike in resolve_open_folder.
        return ResolvedFolder{project_path, std::move(resolved), identity};
    });
    co_return co_await std::move(resolving);
}

rt::Task<base::Result<OpenedProject>> open_project_from_path(ProjectActorState state, fs::path project_path,
                                                             std::optional<std::optional<std::string>> create_if_not_exist,
                                                             FolderResolution resolution) {
    QLOG_INFO(kLogTarget, "Opening project from path: {}", log::loggable_link(project_path.native()));
    // An empty outer optional means the path is not resolved yet; a set one holds either the
    // folder or the failure to return.
    if (!resolution) {
        auto resolving = resolve_open_folder(project_path, create_if_not_exist.has_value());
        resolution = co_await std::move(resolving);
    }
    if (!*resolution) co_return std::unexpected(std::move(resolution->error()));
    const ResolvedFolder folder = std::move(**resolution);
    // The drive is worked on, and the caller answered, with this spelling; the resolved form
    // serves only to recognise an open project.
    const fs::path directory = folder.directory;
    QLOG_INFO(kLogTarget, "Actualized project path to: {}", log::loggable_link(directory.native()));

    std::optional<OpenProject> open;
    {
        // This lock covers the lookup alone, and the insertion below takes another after the whole
        // load. What holds back a second open of the folder in between is the take described at
        // take_open, not the map's lock.
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        open = find_open_project(*handles, folder);
    }
    // The map is let go first: the name's read waits on the project's drive.
    if (open) {
        QLOG_WARN(kLogTarget, "Requested to open project that is already open, focusing it instead");
        auto focusing = send_command(state.commands, store::GenericCommand{.kind = K::ProjectFocus{},
                                                                           .scope = store::Scope(store::ProjectScope{open->id})});
        if (auto sent = co_await std::move(focusing); !sent) co_return std::unexpected(std::move(sent.error()));
        auto naming = within_bound(directory, store_persistence::get_project_name(open->database));
        auto name = co_await std::move(naming);
        if (!name) co_return std::unexpected(std::move(name.error()));
        co_return OpenedProject{std::move(open->id), directory, std::move(*name), std::move(open->medias_path)};
    }

    // One bound spans the whole load: opening and reading the rows, or creating the folder and
    // writing the template's tree.
    auto loading = within_bound(directory, load_or_create(directory, std::move(create_if_not_exist), state.links.bundle_opened));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // The parsing of what was read, outside the bound: work for the CPU alone.
    if (auto* rows = std::get_if<store_persistence::ProjectRows>(&loaded->project)) {
        auto decoding = decode_project(std::move(*rows));
        auto decoded = co_await std::move(decoding);
        if (!decoded) co_return std::unexpected(std::move(decoded.error()));
        loaded->project = std::move(*decoded);
    }
    store::Project& project = std::get<store::Project>(loaded->project);
    // Copied before the moves below: the insertion takes the handle with its medias path, and the
    // create command takes the project with its id and name.
    OpenedProject opened{project.id, directory, project.name, loaded->handle.medias_path};
    {
        // The handle goes in before the store learns of the project. An update arriving with no
        // handle in the map is only logged by flag_dirty, and its change would not be marked for
        // saving.
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        handles->insert_or_assign(project.id, std::move(loaded->handle));
    }
    auto dispatching = send_command(state.commands, store::GenericCommand{.kind = K::ProjectCreate{std::move(project)}});
    if (auto sent = co_await std::move(dispatching); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return opened;
}

}  // namespace quenda::process::main::runtime::actors::project

#pragma once

// A project on disk: a folder holding the project database "project.qdproj" and the
// "medias" folder. Making and opening such a folder yields the open project's record; the
// operations log nothing and change no state. Each looks at the folder and opens its database
// beside the actor's loop, within the bound of folder_calls.hpp.

#include "process/main/runtime/actors/project/project_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/store_persistence/project.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::process::main::runtime::actors::project {

inline constexpr std::string_view kMediasFolderName = "medias";

// Why a project folder could not be made into a new project.
struct CreateProjectDirectoryError {
    enum class Kind { ProjectAlreadyExists, Other };
    Kind kind = Kind::Other;
    base::Error error;  // Other's

    // "Project already exists", or the wrapped error's text.
    [[nodiscard]] std::string display() const;
    // "ProjectAlreadyExists", or "Other(…)" with the wrapped error's debug text.
    [[nodiscard]] std::string debug() const;
    // The display text; Other's wrapped error whole, with its causes.
    [[nodiscard]] base::Error to_error() const;
};

// Why a project folder could not be opened.
struct OpenProjectDirectoryError {
    enum class Kind { ProjectNotFound, MalformedProject, Other };
    Kind kind = Kind::Other;
    base::Error error;  // MalformedProject's and Other's

    // "Project path does not exist", "Project file is malformed: " + the error's text, or
    // the wrapped error's text.
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] base::Error to_error() const;
};

// The same failures where they are raised while a project is created or opened.
using ProjectCreationError = CreateProjectDirectoryError;
using ProjectOpenError = OpenProjectDirectoryError;

// The debug text of an error value: its full form, quoted.
[[nodiscard]] std::string debug_text(const base::Error& error);

template <class T>
using CreationResult = std::expected<T, CreateProjectDirectoryError>;
template <class T>
using OpenResult = std::expected<T, OpenProjectDirectoryError>;

// Makes "medias" in the existing folder `root` and opens (creating) its database with every
// migration applied; the database holds no project yet.
[[nodiscard]] rt::Task<CreationResult<ProjectHandle>> create_project_directory(std::filesystem::path root);

// create_project_directory, then `project` written into the new database (the handle is
// clean). Until then the bundle is being made: no open of this process finds a project in it,
// so that no other connection writes its database's first tables or reads it half written.
[[nodiscard]] rt::Task<base::Result<ProjectHandle>> create_project_bundle(std::filesystem::path root,
                                                                          store::Project project);

// Whether a creation of this process is writing the bundle `root` (spelled as it was made).
[[nodiscard]] bool being_made(const std::filesystem::path& root);

// Opens the project in `root`, applying the migrations its database lacks; a bundle being
// made is not found.
[[nodiscard]] rt::Task<OpenResult<ProjectHandle>> open_project_directory(std::filesystem::path root);

// The project stored in an open project's database.
[[nodiscard]] rt::Task<base::Result<store::Project>> load_project(sqlite_manager::SqliteManager database);

// The same in two steps: the rows read on a pooled connection (what the project's drive answers,
// within the bound about its folder), then parsed on the blocking pool, outside that bound (work
// for the CPU alone, which a slow machine takes long over).
[[nodiscard]] rt::Task<base::Result<store_persistence::ProjectRows>> read_project_rows(sqlite_manager::SqliteManager database);
[[nodiscard]] rt::Task<base::Result<store::Project>> decode_project(store_persistence::ProjectRows rows);

// While one lives, each decode_project calls `watch` on its thread as it begins (tests: the time
// a slow machine's parsing takes, on the manual clock).
class ScopedProjectDecodeWatch {
public:
    explicit ScopedProjectDecodeWatch(std::function<void()> watch);
    ~ScopedProjectDecodeWatch();
    ScopedProjectDecodeWatch(const ScopedProjectDecodeWatch&) = delete;
    ScopedProjectDecodeWatch& operator=(const ScopedProjectDecodeWatch&) = delete;
};

}  // namespace quenda::process::main::runtime::actors::project

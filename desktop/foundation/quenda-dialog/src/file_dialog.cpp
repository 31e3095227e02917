/*
 * Turns a filled-in FileDialog into a running dialog and its raw paths into the caller's answer.
 * Each operation first builds its FileDialogSetup on the calling thread, then starts a thread
 * whose job owns that setup and a share of the backend, so the job needs nothing from the builder.
 * The three single-path operations share start_single; pick_files has its own job.
 */
#include <quenda/dialog/backend.hpp>
#include <quenda/dialog/file_dialog.hpp>

namespace quenda::dialog {

namespace {

using Paths = std::optional<std::vector<std::filesystem::path>>;

// An empty list becomes an absent answer, so callers only test for absence; first() relies on this
// when it takes front().
Paths run(DialogBackend& backend, const FileDialogSetup& setup) {
    Paths paths = backend.show_file_dialog(setup);
    if (paths && paths->empty()) return std::nullopt;
    return paths;
}

FileAnswer first(Paths paths) {
    if (!paths) return std::nullopt;
    return FileHandle(std::move(paths->front()));
}

ThreadFuture<FileAnswer> start_single(std::shared_ptr<DialogBackend> backend, FileDialogSetup setup) {
    return ThreadFuture<FileAnswer>::start([backend = std::move(backend), setup = std::move(setup)]() -> FileAnswer {
        FileAnswer chosen = first(run(*backend, setup));
        // A saved name without an extension gets the first filter's first one.
        if (chosen && setup.mode == FileDialogMode::SaveFile && setup.default_extension &&
            !chosen->path().has_extension()) {
            // With default "mp4", "clip" becomes "clip.mp4", while "clip.mov" and "v1.2" stay as
            // they are, since ".2" counts as an extension.
            std::filesystem::path path = chosen->path();
            path += "." + *setup.default_extension;
            chosen.emplace(std::move(path));
        }
        return chosen;
    });
}

}  // namespace

// Filters add up in call order, and the order matters: setup() takes the default extension from
// the first one.
FileDialog& FileDialog::add_filter(std::string_view name, std::span<const std::string> extensions) {
    filters_.push_back({std::string(name), std::vector<std::string>(extensions.begin(), extensions.end())});
    return *this;
}

FileDialog& FileDialog::set_directory(std::filesystem::path directory) {
    if (directory.empty())
        directory_.reset();
    else
        directory_ = std::move(directory);
    return *this;
}

FileDialogSetup FileDialog::setup(FileDialogMode mode) const {
    FileDialogSetup setup;
    setup.mode = mode;
    setup.directory = directory_;
    setup.title = title_;
    if (mode == FileDialogMode::PickFolder) return setup;
    setup.file_name = file_name_;
    // Only the first filter counts: if it lists no extensions, the default stays absent even when
    // a later filter has some.
    if (!filters_.empty() && !filters_.front().extensions.empty())
        setup.default_extension = filters_.front().extensions.front();
    for (const FileFilter& filter : filters_) {
        FileTypeFilter type{filter.name, {}};
        for (const std::string& extension : filter.extensions) type.patterns.push_back("*." + extension);
        setup.filters.push_back(std::move(type));
    }
    return setup;
}

ThreadFuture<FileAnswer> FileDialog::pick_file(std::shared_ptr<DialogBackend> backend) && {
    return start_single(std::move(backend), setup(FileDialogMode::PickFile));
}

ThreadFuture<FileAnswer> FileDialog::pick_folder(std::shared_ptr<DialogBackend> backend) && {
    return start_single(std::move(backend), setup(FileDialogMode::PickFolder));
}

ThreadFuture<FileAnswer> FileDialog::save_file(std::shared_ptr<DialogBackend> backend) && {
    return start_single(std::move(backend), setup(FileDialogMode::SaveFile));
}

ThreadFuture<FilesAnswer> FileDialog::pick_files(std::shared_ptr<DialogBackend> backend) && {
    // The initializer calls the member function before the thread starts; inside the body, `setup`
    // is the captured value, so `this` is not needed there.
    return ThreadFuture<FilesAnswer>::start(
        [backend = std::move(backend), setup = setup(FileDialogMode::PickFiles)]() -> FilesAnswer {
            Paths paths = run(*backend, setup);
            if (!paths) return std::nullopt;
            std::vector<FileHandle> handles;
            for (auto& path : *paths) handles.emplace_back(std::move(path));
            return handles;
        });
}

}  // namespace quenda::dialog

#pragma once

// File dialogs: one file to open, several, a folder, or a path to save to. A caller fills a
// FileDialog and calls one of the four operations; each runs the dialog on a thread of its
// own and returns at once a future of the chosen path or paths, empty when nothing was
// chosen (cancelled, or the dialog could not open).

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quenda/dialog/thread_future.hpp>

namespace quenda::dialog {

class DialogBackend;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the leading dot: "mp4"
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// One chosen file-system path.
class FileHandle {
public:
    explicit FileHandle(std::filesystem::path path) : path_(std::move(path)) {}
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    friend bool operator==(const FileHandle&, const FileHandle&) = default;

private:
    std::filesystem::path path_;
};

enum class FileDialogMode : std::uint8_t { PickFile, PickFiles, PickFolder, SaveFile };

// A file type as the dialog offers it: its name and one pattern per extension ("*.mp4").
struct FileTypeFilter {
    std::string name;
    std::vector<std::string> patterns;
    friend bool operator==(const FileTypeFilter&, const FileTypeFilter&) = default;
};

// What a backend shows, prepared from the builder for one operation.
struct FileDialogSetup {
    FileDialogMode mode = FileDialogMode::PickFile;
    std::vector<FileTypeFilter> filters{};
    // The first extension of the first filter: appended to a saved name that has none.
    std::optional<std::string> default_extension{};
    std::optional<std::filesystem::path> directory{};
    std::optional<std::string> file_name{};
    std::optional<std::string> title{};
    friend bool operator==(const FileDialogSetup&, const FileDialogSetup&) = default;
};

using FileAnswer = std::optional<FileHandle>;
using FilesAnswer = std::optional<std::vector<FileHandle>>;

class FileDialog {
public:
    FileDialog& add_filter(std::string_view name, std::span<const std::string> extensions);
    FileDialog& add_filter(std::string_view name, std::initializer_list<std::string> extensions) {
        return add_filter(name, std::span<const std::string>(extensions.begin(), extensions.size()));
    }
    // An empty path clears an earlier directory.
    FileDialog& set_directory(std::filesystem::path directory);
    FileDialog& set_title(std::string title) {
        title_ = std::move(title);
        return *this;
    }
    FileDialog& set_file_name(std::string file_name) {
        file_name_ = std::move(file_name);
        return *this;
    }

    [[nodiscard]] const std::vector<FileFilter>& filters() const { return filters_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& directory() const { return directory_; }

    // The set-up of one operation: the folder picker takes neither filters nor file name.
    [[nodiscard]] FileDialogSetup setup(FileDialogMode mode) const;

    [[nodiscard]] ThreadFuture<FileAnswer> pick_file(std::shared_ptr<DialogBackend> backend) &&;
    [[nodiscard]] ThreadFuture<FilesAnswer> pick_files(std::shared_ptr<DialogBackend> backend) &&;
    [[nodiscard]] ThreadFuture<FileAnswer> pick_folder(std::shared_ptr<DialogBackend> backend) &&;
    [[nodiscard]] ThreadFuture<FileAnswer> save_file(std::shared_ptr<DialogBackend> backend) &&;

private:
    std::vector<FileFilter> filters_;
    std::optional<std::filesystem::path> directory_;
    std::optional<std::string> file_name_;
    std::optional<std::string> title_;
};

}  // namespace quenda::dialog

#pragma once

// The current user's registry keys: a small file-backed store of keys (backslash-separated
// paths such as "Software\Classes\.qdproj"), each holding named text values; the value with
// the empty name is the key's default. Every change reads the whole store, applies itself
// and writes the store back under an exclusive lock on the file, so writers in other
// processes never lose each other's keys, and by replacing the file, so a reader never sees
// half of it. Keys keep the place where they were first created and values the place where
// they were first set.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::platform {

struct StoredValue {
    std::string name;
    std::string data;
    friend bool operator==(const StoredValue&, const StoredValue&) = default;
};

struct StoredKey {
    std::string path;
    std::vector<StoredValue> values;
    friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

class KeyStore;

// A key that exists in its store.
class OpenKey {
public:
    [[nodiscard]] const std::string& path() const { return path_; }

    // Creates the key below this one ("shell\open\command") unless it exists.
    [[nodiscard]] base::Result<OpenKey> create_subkey(std::string_view relative) const;
    // Sets a text value, replacing one of the same name.
    [[nodiscard]] base::Status set_string(std::string_view name, std::string_view data) const;

private:
    friend class KeyStore;
    OpenKey(std::filesystem::path file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

    std::filesystem::path file_;
    std::string path_;
};

class KeyStore {
public:
    // The store in `file`; a missing file is an empty store, created with the first change.
    explicit KeyStore(std::filesystem::path file) : file_(std::move(file)) {}

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

    // Creates the key unless it exists; fails with "Failed to create key <path>" and the
    // cause (the store cannot be opened, read or written).
    [[nodiscard]] base::Result<OpenKey> create_key(std::string_view path) const;
    // Every key in creation order, or why the store cannot be read.
    [[nodiscard]] base::Result<std::vector<StoredKey>> read() const;

private:
    std::filesystem::path file_;
};

// Replaces the file's contents at once: the text goes into a new file beside it (mode
// 0600 unless `mode` says otherwise), which then takes the file's name.
base::Status replace_file(const std::filesystem::path& file, std::string_view contents, unsigned mode = 0600);

}  // namespace quenda::platform

/*
 * Keeps the store as a JSON array of keys in one file and holds nothing of it in memory between
 * calls. A change goes through update: it takes the lock, reads and parses the text, lets a
 * callback edit the vector, and hands the new text to replace_file before the lock is dropped.
 * OpenKey carries just the file and a path, so it looks its key up again at each use. Reading
 * takes no lock and relies on the rename in replace_file to meet a whole file.
 */
#include <quenda/platform/key_store.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include <quenda/base/fd.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/json/json.hpp>

// The quoted names are those of the stored JSON: renaming one changes the file format, while
// renaming the C++ member does not.
template <>
struct quenda::json::Describe<quenda::platform::StoredValue> {
    static constexpr auto desc =
        record<quenda::platform::StoredValue>("StoredValue", field<&quenda::platform::StoredValue::name>("name"),
                                              field<&quenda::platform::StoredValue::data>("data"));
};

template <>
struct quenda::json::Describe<quenda::platform::StoredKey> {
    static constexpr auto desc =
        record<quenda::platform::StoredKey>("StoredKey", field<&quenda::platform::StoredKey::path>("path"),
                                            field<&quenda::platform::StoredKey::values>("values"));
};

namespace quenda::platform {
namespace {

namespace fs = std::filesystem;

base::Error store_error(const fs::path& file, std::string_view what, base::Error cause) {
    return base::Error(std::string(what) + " key store " + base::quoted_path(file), std::move(cause));
}

// Reads from the descriptor's current position until read returns 0; a read interrupted by a
// signal is repeated, and text gathered before a real error is dropped.
base::Result<std::string> read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error());
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

base::Result<std::vector<StoredKey>> parse_store(const fs::path& file, std::string_view text) {
    // open_locked creates a missing file with no contents, so empty text has to mean no keys
    // rather than malformed JSON.
    if (text.empty()) return std::vector<StoredKey>{};
    auto keys = json::from_text<std::vector<StoredKey>>(text);
    if (!keys) return std::unexpected(store_error(file, "Failed to read", base::Error(keys.error().message())));
    return std::move(*keys);
}

// Opens the store file locked for this process alone. A writer replaces the file while a
// waiter may already have the old one open, so the waiter checks, once it holds the lock,
// that its file still has the name, and opens again otherwise.
base::Result<int> open_locked(const fs::path& file) {
    // The error is ignored here because the open below fails, and reports why, if the folder is
    // still missing.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    for (;;) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(store_error(file, "Failed to open", base::last_os_error()));
        // Closes the descriptor, and with it gives up the lock, on the error returns and before
        // another turn of the loop; only success releases it to the caller.
        base::UniqueFd guard(fd);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(store_error(file, "Failed to lock", base::last_os_error()));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0) return std::unexpected(store_error(file, "Failed to read", base::last_os_error()));
        // Device and inode together identify the file. A failed stat, as when the name was removed
        // meanwhile, also leads to another turn, where the open creates the file anew.
        if (::stat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return guard.release();
    }
}

// Reads the store, lets `change` edit its keys, and writes it back when it says it did.
base::Status update(const fs::path& file, const std::function<bool(std::vector<StoredKey>&)>& change) {
    // The lock lasts as long as this descriptor, so it covers reading, changing and the rename.
    // `change` must not call update on the same file: that would open it a second time and wait
    // for the lock held here.
    auto opened = open_locked(file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const base::UniqueFd fd(*opened);
    auto text = read_all(fd.get());
    if (!text) return std::unexpected(store_error(file, "Failed to read", std::move(text.error())));
    auto keys = parse_store(file, *text);
    if (!keys) return std::unexpected(std::move(keys.error()));
    // Returning false leaves the file untouched, which spares a rewrite when nothing differs.
    if (!change(*keys)) return {};
    if (auto written = replace_file(file, json::to_pretty_text(*keys) + "\n"); !written)
        return std::unexpected(store_error(file, "Failed to write", std::move(written.error())));
    return {};
}

// Compares paths exactly, case included. The pointer goes into the vector and is invalid once a
// key is added to it.
StoredKey* find_key(std::vector<StoredKey>& keys, std::string_view path) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const StoredKey& key) { return key.path == path; });
    return it == keys.end() ? nullptr : &*it;
}

}  // namespace

base::Result<OpenKey> OpenKey::create_subkey(std::string_view relative) const {
    // A path is one flat string: "shell\open" below "Software\App" becomes the key
    // "Software\App\shell\open", and no entry is made for "Software\App\shell".
    return KeyStore(file_).create_key(path_ + "\\" + std::string(relative));
}

base::Status OpenKey::set_string(std::string_view name, std::string_view data) const {
    auto set = update(file_, [&](std::vector<StoredKey>& keys) {
        StoredKey* key = find_key(keys, path_);
        // A key removed by hand since it was opened comes back, as a fresh one would.
        if (key == nullptr) key = &keys.emplace_back(StoredKey{path_, {}});
        auto it = std::find_if(key->values.begin(), key->values.end(),
                               [&](const StoredValue& value) { return value.name == name; });
        if (it == key->values.end()) {
            key->values.push_back(StoredValue{std::string(name), std::string(data)});
            return true;
        }
        if (it->data == data) return false;
        it->data = std::string(data);
        return true;
    });
    if (!set) {
        const std::string shown = name.empty() ? std::string("(default)") : std::string(name);
        return std::unexpected(base::Error("Failed to set value " + shown + " of key " + path_, std::move(set.error())));
    }
    return {};
}

base::Result<OpenKey> KeyStore::create_key(std::string_view path) const {
    auto created = update(file_, [&](std::vector<StoredKey>& keys) {
        // An existing key keeps its values, so creating it again is harmless and writes nothing.
        if (find_key(keys, path) != nullptr) return false;
        keys.push_back(StoredKey{std::string(path), {}});
        return true;
    });
    if (!created) return std::unexpected(base::Error("Failed to create key " + std::string(path), std::move(created.error())));
    return OpenKey(file_, std::string(path));
}

base::Result<std::vector<StoredKey>> KeyStore::read() const {
    const base::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A store not yet written reads as empty, without creating the file.
        if (errno == ENOENT) return std::vector<StoredKey>{};
        return std::unexpected(store_error(file_, "Failed to open", base::last_os_error()));
    }
    auto text = read_all(fd.get());
    if (!text) return std::unexpected(store_error(file_, "Failed to read", std::move(text.error())));
    return parse_store(file_, *text);
}

base::Status replace_file(const fs::path& file, std::string_view contents, unsigned mode) {
    // The temporary file lies in the same folder because rename replaces a name in one step only
    // within a file system. mkostemp writes the chosen name over the X's, and the rename and
    // unlink below use it.
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::last_os_error());
    base::Status done = [&]() -> base::Status {
        const base::UniqueFd owned(fd);
        // fchmod sets the mode exactly, without the umask, and before the file takes its final
        // name.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return std::unexpected(base::last_os_error());
        if (auto written = base::write_all(fd, contents); !written) return written;
        if (::rename(temporary.c_str(), file.c_str()) != 0) return std::unexpected(base::last_os_error());
        return {};
    }();
    if (!done) ::unlink(temporary.c_str());
    return done;
}

}  // namespace quenda::platform

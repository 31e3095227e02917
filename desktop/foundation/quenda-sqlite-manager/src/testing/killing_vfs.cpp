#include <quenda/sqlite_manager/testing/killing_vfs.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>

namespace quenda::sqlite_manager::testing {

namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;
std::uint64_t g_kill_at = 0;
std::atomic<std::uint64_t> g_count{0};
// Installed to hold syncs rather than to kill: every operation is passed on.
bool g_passes_syncs = false;
std::mutex g_hold_mutex;
// The files armed, each by a part of its path: a time holds its next sync, none all of them.
struct Hold {
    std::string path_part;
    std::optional<std::chrono::milliseconds> hold;
};
std::vector<Hold> g_holds;
// The files whose every open is late, and whether it then fails.
struct OpenRule {
    std::string path_part;
    std::chrono::milliseconds delay;
    bool fails;
};
std::vector<OpenRule> g_open_rules;
// Counts the releases: a sync held for good waits for the next one.
std::uint64_t g_releases = 0;
// The syncs held for good now.
std::size_t g_held_for_good = 0;

// Never destroyed: a process may end with a sync still held, and destroying a condition that a
// thread waits on waits for that thread.
std::condition_variable& released() {
    static auto* const condition = new std::condition_variable;
    return *condition;
}

// Our file record; the real file system's record follows it in the same allocation.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    // Valid until the file is closed (SQLite keeps it); empty for a temporary file.
    const char* name;
};

void hold_if_armed(const char* name) {
    std::unique_lock lock(g_hold_mutex);
    if (name == nullptr) return;
    const auto armed = std::find_if(g_holds.begin(), g_holds.end(),
                                    [name](const Hold& h) { return std::strstr(name, h.path_part.c_str()) != nullptr; });
    if (armed == g_holds.end()) return;
    const std::optional<std::chrono::milliseconds> hold = armed->hold;
    // A slow flush holds one sync; a drive that stopped answering holds them all.
    if (hold) {
        g_holds.erase(armed);
        lock.unlock();
        std::this_thread::sleep_for(*hold);
        return;
    }
    const std::uint64_t releases = g_releases;
    ++g_held_for_good;
    released().wait(lock, [releases] { return g_releases != releases; });
    --g_held_for_good;
}

// Waits as the file's rule says, if any: whether the open then fails.
bool delay_open_if_armed(const char* name) {
    std::unique_lock lock(g_hold_mutex);
    if (name == nullptr) return false;
    const auto armed = std::find_if(g_open_rules.begin(), g_open_rules.end(), [name](const OpenRule& rule) {
        return std::strstr(name, rule.path_part.c_str()) != nullptr;
    });
    if (armed == g_open_rules.end()) return false;
    const OpenRule rule = *armed;
    lock.unlock();
    std::this_thread::sleep_for(rule.delay);
    return rule.fails;
}

void count_one() {
    if (++g_count == g_kill_at) std::raise(SIGKILL);
}

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    count_one();
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    count_one();
    return real(f)->pMethods->xTruncate(real(f), size);
}
// Counted but, when killing, not passed on: a killed process loses nothing the kernel already
// holds, so the real flush would only make the tests slow.
int x_sync(sqlite3_file* f, int flags) {
    count_one();
    if (!g_passes_syncs) return SQLITE_OK;
    hold_if_armed(reinterpret_cast<File*>(f)->name);
    return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->name = name;
    if (g_passes_syncs && delay_open_if_armed(name)) {
        file->base.pMethods = nullptr;
        return SQLITE_IOERR;
    }
    const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
    file->base.pMethods = file->real->pMethods != nullptr ? &g_methods : nullptr;
    return rc;
}

// The folder is not synced after a delete, for the reason syncs are not passed on.
int x_delete(sqlite3_vfs*, const char* name, int sync_folder) {
    count_one();
    return g_real->xDelete(g_real, name, g_passes_syncs ? sync_folder : 0);
}

}  // namespace

void install_killing_vfs(std::uint64_t kill_at) {
    g_kill_at = kill_at;
    // Installed already (each of two suites of one program installs it): the one in place stays,
    // forwarding to the system's, rather than being wrapped in itself.
    if (g_real != nullptr) {
        sqlite3_vfs_register(&g_vfs, 1);
        return;
    }
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr) std::abort();
    g_vfs = *g_real;
    g_vfs.zName = "quenda-killing";
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_methods = sqlite3_io_methods{3,
                                   x_close,
                                   x_read,
                                   x_write,
                                   x_truncate,
                                   x_sync,
                                   x_file_size,
                                   x_lock,
                                   x_unlock,
                                   x_check_reserved,
                                   x_file_control,
                                   x_sector_size,
                                   x_device,
                                   x_shm_map,
                                   x_shm_lock,
                                   x_shm_barrier,
                                   x_shm_unmap,
                                   x_fetch,
                                   x_unfetch};
    sqlite3_vfs_register(&g_vfs, 1);
}

void install_sync_holding_vfs() {
    g_passes_syncs = true;
    install_killing_vfs(0);
}

void hold_syncs(std::string path_part, std::optional<std::chrono::milliseconds> hold) {
    const std::lock_guard lock(g_hold_mutex);
    std::erase_if(g_holds, [&path_part](const Hold& h) { return h.path_part == path_part; });
    g_holds.push_back(Hold{std::move(path_part), hold});
}

void delay_opens(std::string path_part, std::chrono::milliseconds delay, bool fails) {
    const std::lock_guard lock(g_hold_mutex);
    std::erase_if(g_open_rules, [&path_part](const OpenRule& rule) { return rule.path_part == path_part; });
    g_open_rules.push_back(OpenRule{std::move(path_part), delay, fails});
}

void release_held_syncs() {
    {
        const std::lock_guard lock(g_hold_mutex);
        g_holds.clear();
        g_open_rules.clear();
        ++g_releases;
    }
    released().notify_all();
}

std::size_t syncs_held_for_good() {
    const std::lock_guard lock(g_hold_mutex);
    return g_held_for_good;
}

std::uint64_t counted_file_operations() { return g_count; }

}  // namespace quenda::sqlite_manager::testing

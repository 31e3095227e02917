#include <quenda/sqlite_manager/testing/killing_vfs.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

namespace quenda::sqlite_manager::testing {

namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;
std::uint64_t g_kill_at = 0;
std::atomic<std::uint64_t> g_count{0};

// Our file record; the real file system's record follows it in the same allocation.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
};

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
// Counted but not passed on: a killed process loses nothing the kernel already holds, so
// the real flush would only make the tests slow.
int x_sync(sqlite3_file*, int) {
    count_one();
    return SQLITE_OK;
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
    const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
    file->base.pMethods = file->real->pMethods != nullptr ? &g_methods : nullptr;
    return rc;
}

// The folder is not synced after a delete, for the reason syncs are not passed on.
int x_delete(sqlite3_vfs*, const char* name, int) {
    count_one();
    return g_real->xDelete(g_real, name, 0);
}

}  // namespace

void install_killing_vfs(std::uint64_t kill_at) {
    g_kill_at = kill_at;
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

std::uint64_t counted_file_operations() { return g_count; }

}  // namespace quenda::sqlite_manager::testing

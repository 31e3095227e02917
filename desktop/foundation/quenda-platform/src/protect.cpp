/*
 * Encrypts and decrypts small strings with AES-256-GCM under a key kept in a file. protect gets
 * the key through obtain_key, which makes one if the file is absent, while unprotect goes straight
 * to read_key, since a fresh key could open nothing sealed before. Both share one layout: nonce,
 * ciphertext, tag. Nothing is cached, so the key file is opened and checked again on each call.
 */
#include <quenda/platform/protect.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quenda::platform {

namespace {

// These sizes are part of the stored format: with a different one, existing key files or sealed
// strings no longer read back.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// Closes its descriptor on whichever return is taken; -1, a failed open, is left alone.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

base::Error key_error(const std::filesystem::path& key_file, std::string what) {
    return base::Error("Key file " + key_file.string() + ": " + std::move(what));
}

// Reads an existing key, refusing a link, a file of another user or one others can read.
base::Result<Key> read_key(const std::filesystem::path& key_file) {
    Fd f{::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(base::last_os_error().context(key_error(key_file, "cannot open").message()));
    // The checks ask the open descriptor, not the name, so they hold for the very file whose bytes
    // are read next, even if the name is changed meanwhile.
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(base::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(key_error(key_file, "not a regular file"));
    if (st.st_uid != ::geteuid()) return std::unexpected(key_error(key_file, "not owned by the user"));
    // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 and 0400 give 0.
    if ((st.st_mode & 077) != 0) return std::unexpected(key_error(key_file, "readable or writable by others"));
    Key key{};
    std::size_t got = 0;
    while (got < kKeySize) {
        const ssize_t n = ::read(f.fd, key.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(base::last_os_error());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // One more read tells a longer file from an exact one: 31 bytes stop the loop with got at 31,
    // and 33 fill the key but leave a byte here.
    char extra = 0;
    if (got != kKeySize || ::read(f.fd, &extra, 1) != 0) return std::unexpected(key_error(key_file, "wrong size"));
    return key;
}

// Writes all of `key` to `fd` and flushes it.
bool write_key(int fd, const Key& key) {
    std::size_t put = 0;
    while (put < kKeySize) {
        // A write may take only part: after 20 of 32 bytes, the next starts at offset 20 and asks
        // for 12.
        const ssize_t n = ::write(fd, key.data() + put, kKeySize - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// The existing key, or a fresh one. A fresh key is written whole into a private file of its
// own first and then linked under the key file's name, so the name never shows a partly
// written key (not even after a crash), and an existing name, link or not, is never
// replaced: when another process got there first, its key is used.
base::Result<Key> obtain_key(const std::filesystem::path& key_file) {
    // lstat does not follow a link, so even a dangling one counts as an existing name and goes to
    // read_key, which refuses it.
    struct stat st {};
    if (::lstat(key_file.c_str(), &st) == 0) return read_key(key_file);
    if (errno != ENOENT) {
        return std::unexpected(base::last_os_error().context(key_error(key_file, "cannot open").message()));
    }
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return base::fail("no random bytes for a key");
    // Placed in the key file's own folder, because a hard link cannot cross file systems.
    std::string fresh = key_file.string() + ".XXXXXX";
    Fd f{::mkostemp(fresh.data(), O_CLOEXEC)};  // created exclusively, mode 0600
    if (f.fd < 0) {
        return std::unexpected(base::last_os_error().context(key_error(key_file, "cannot create").message()));
    }
    const bool written = write_key(f.fd, key);
    // link fails with EEXIST where rename would replace the name, and this is what settles a race
    // between two first starts.
    const int linked = written ? ::link(fresh.c_str(), key_file.c_str()) : -1;
    // Kept before unlink, which may overwrite errno. Removing the temporary name leaves the key
    // reachable under its linked one.
    const int link_errno = errno;
    ::unlink(fresh.c_str());
    if (!written) return std::unexpected(key_error(key_file, "cannot write"));
    if (linked != 0) {
        if (link_errno == EEXIST) return read_key(key_file);
        errno = link_errno;
        return std::unexpected(base::last_os_error().context(key_error(key_file, "cannot create").message()));
    }
    return key;
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

base::Result<std::string> protect(std::string_view plain, const std::filesystem::path& key_file) {
    auto key = obtain_key(key_file);
    if (!key) return std::unexpected(std::move(key.error()));
    // GCM ciphertext is as long as its plaintext, so 5 bytes seal to 12 + 5 + 16 = 33, and an
    // empty string to 28.
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    // A new nonce for each call, written at the front of the result: repeating one under the same
    // key breaks GCM. It need not be secret, and unprotect reads it from there.
    if (RAND_bytes(bytes(out), static_cast<int>(kNonceSize)) != 1) return base::fail("no random bytes for a nonce");
    Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    int tail = 0;
    // The order matters: the tag exists only after the final step. No nonce length is set, as 12
    // bytes is the GCM default.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes(out)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            bytes(out) + kNonceSize + plain.size()) != 1) {
        return base::fail("encryption failed");
    }
    return out;
}

base::Result<std::string> unprotect(std::string_view sealed, const std::filesystem::path& key_file) {
    // Keeps the subtraction below from wrapping around; exactly 28 bytes is valid and holds an
    // empty string.
    if (sealed.size() < kNonceSize + kTagSize) return base::fail("protected data too short");
    auto key = read_key(key_file);
    if (!key) return std::unexpected(std::move(key.error()));
    const std::size_t size = sealed.size() - kNonceSize - kTagSize;
    std::string out(size, '\0');
    std::array<unsigned char, kTagSize> tag{};
    // Copied because the call that sets the tag takes a pointer to non-const, and the sealed bytes
    // are read-only.
    std::copy_n(bytes(sealed) + kNonceSize + size, kTagSize, tag.begin());
    Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    int tail = 0;
    // Gives the cipher calls a byte to point at when there is no plaintext.
    unsigned char sink = 0;
    // The update step yields plaintext not yet verified. Only the final step compares the tag,
    // which must be set before it, so out is returned only after that succeeds; a wrong key and
    // altered data give the same error.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes(sealed)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), size == 0 ? &sink : bytes(out), &n, bytes(sealed) + kNonceSize,
                          static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), size == 0 ? &sink : bytes(out) + n, &tail) != 1) {
        return base::fail("protected data does not decrypt");
    }
    return out;
}

}  // namespace quenda::platform

/*
 * Computes the SHA-256 of a file's content as lowercase hex. The path version opens the file and
 * passes its descriptor to the descriptor version, which reads it piece by piece; two guard types
 * release the descriptor and the digest context on every return path.
 */
#include "process/main/runtime/helpers/file_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quenda::process::main::runtime::helpers {

namespace {

constexpr std::size_t kReadSize = 8192;

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

base::Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::last_os_error());
    const FileCloser closer{fd};
    return hash_descriptor_sha256(fd);
}

// The descriptor stays the caller's and is not closed here.
base::Result<std::string> hash_descriptor_sha256(int fd) {
    DigestContext digest;
    if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
        return base::fail("Failed to initialise the SHA-256 digest");
    }
    std::array<unsigned char, kReadSize> buffer{};
    for (off_t offset = 0;;) {
        // pread takes an explicit offset, so hashing starts at byte 0 wherever the descriptor
        // stands and leaves its position alone. It needs a seekable file; a pipe fails.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            // Interrupted by a signal before reading anything: the same offset is tried again.
            if (errno == EINTR) continue;
            return base::fail(base::last_os_error());
        }
        if (n == 0) break;
        EVP_DigestUpdate(digest.ctx, buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.ctx, value.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3a becomes "3", then "a".
        hex.push_back(kHex[value[i] >> 4]);
        hex.push_back(kHex[value[i] & 0x0f]);
    }
    return hex;
}

}  // namespace quenda::process::main::runtime::helpers

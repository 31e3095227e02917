/*
 * Replaces a file in one step: the contents go to a temporary file beside it, which is then
 * renamed over the name, so a reader opening it finds the old file or the complete new one.
 */
#include <quenda/platform/replace_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <quenda/base/fd.hpp>

namespace quenda::platform {

namespace fs = std::filesystem;

base::Status replace_file(const fs::path& file, std::string_view contents, unsigned mode) {
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::last_os_error());
    base::Status done = [&]() -> base::Status {
        const base::UniqueFd owned(fd);
        // mkostemp creates with 0600; fchmod sets the exact mode, unaffected by the umask, before
        // the name is switched.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return std::unexpected(base::last_os_error());
        if (auto written = base::write_all(fd, contents); !written) return written;
        if (::rename(temporary.c_str(), file.c_str()) != 0) return std::unexpected(base::last_os_error());
        return {};
    }();
    // After a successful rename the temporary name no longer exists.
    if (!done) ::unlink(temporary.c_str());
    return done;
}

}  // namespace quenda::platform

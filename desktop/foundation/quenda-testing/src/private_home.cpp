// Part of every test program (quenda_add_test links it in): the test's private home.
//
// ctest runs each test with HOME, the XDG base folders and the runtime folder inside a root of
// its own (cmake/QuendaTestEnvironment.cmake), named by QUENDA_TEST_HOME. ctest has no step
// before or after a test, so the program makes those folders before any test code runs and
// removes the root when it ends: a test keeps nothing behind. A root that a killed program
// left is emptied by the next run of the same test.
//
// The variable is taken out of the environment at once, so the children a test starts (the
// program itself in another role, the quenda executable) share the folders but neither make
// nor remove them; a forked child that exits leaves them to the process that made them.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Marks a root as one this code made, so that nothing else named by mistake is ever removed.
constexpr std::string_view kMarker = ".quenda-test-home";

[[noreturn]] void refuse(const fs::path& root, std::string_view why) {
    std::fprintf(stderr, "test home %s: %.*s\n", root.c_str(), static_cast<int>(why.size()), why.data());
    std::_Exit(2);
}

bool inside(const fs::path& path, const fs::path& root) {
    const auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

class PrivateHome {
public:
    PrivateHome() {
        const char* named = std::getenv("QUENDA_TEST_HOME");
        if (named == nullptr || *named == '\0') return;
        root_ = named;
        ::unsetenv("QUENDA_TEST_HOME");
        if (!root_.is_absolute()) refuse(root_, "not an absolute path");
        std::error_code ec;
        if (fs::exists(root_, ec)) {
            if (!fs::exists(root_ / kMarker, ec)) refuse(root_, "exists and was not made for a test; left alone");
            fs::remove_all(root_, ec);
            if (ec) refuse(root_, "cannot empty what an earlier run left: " + ec.message());
        }
        make(root_);
        if (std::FILE* marker = std::fopen((root_ / kMarker).c_str(), "we")) std::fclose(marker);
        constexpr std::array kFolders{"HOME",          "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                      "XDG_CACHE_HOME", "XDG_STATE_HOME",  "XDG_RUNTIME_DIR"};
        for (const char* variable : kFolders) {
            const char* value = std::getenv(variable);
            if (value != nullptr && inside(value, root_)) make(value);
        }
        owner_ = ::getpid();
    }

    ~PrivateHome() {
        if (root_.empty() || ::getpid() != owner_) return;
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

private:
    // The owner's only, as a runtime folder must be and a home should be.
    void make(const fs::path& folder) const {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || ::chmod(folder.c_str(), 0700) != 0) refuse(root_, "cannot make " + folder.string());
    }

    fs::path root_;
    pid_t owner_ = -1;
};

const PrivateHome private_home;

}  // namespace

// Test helper: named_lock_holder <name> simple|multithreaded
// Takes the lock, writes "held" (or the error's message) and a line end to standard
// output, then waits until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <quenda/named_lock/named_lock.hpp>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto lock = quenda::named_lock::NamedLock::create(argv[1], std::string_view(argv[2]) == "multithreaded");
    if (!lock) {
        std::printf("%s\n", lock.error().message().c_str());
        return 1;
    }
    auto guard = quenda::named_lock::NamedLock::try_lock(*lock);
    if (!guard) {
        std::printf("%s\n", guard.error().message().c_str());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

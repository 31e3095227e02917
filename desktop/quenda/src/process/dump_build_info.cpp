#include "process/dump_build_info.hpp"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <quenda/base/json_escape.hpp>

namespace quenda::process::dump_build_info {
namespace {

// The search path; the variable's name is matched without regard to case. The environment
// here may hold several spellings at once ("path" beside "PATH"), and only "PATH" is the
// one programs are looked up in, so an exact match wins over the others.
std::string search_path() {
    if (const char* exact = std::getenv("PATH")) return exact;
    for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
        std::string_view entry(*env);
        const auto eq = entry.find('=');
        if (eq == 4 && ::strncasecmp(entry.data(), "PATH", 4) == 0) return std::string(entry.substr(eq + 1));
    }
    return {};
}

}  // namespace

std::string build_info_document() { return "{\n  \"Path\": " + base::json_quote(search_path()) + "\n}\n"; }

void run_dump_build_info() {
    const std::string doc = build_info_document();
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quenda::process::dump_build_info

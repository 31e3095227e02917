#pragma once

// Outside readers of a written document: libxml2's xmllint (well-formed, and valid against
// the element table's DTD) and Python's XML and URL parsers (ids, links, file URLs).

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenda::export_timeline::testing {

inline const std::filesystem::path& xmeml_test_dir() {
    static const std::filesystem::path dir(QUENDA_XMEML_TEST_DIR);
    return dir;
}

// Empty when every reader accepts the document; otherwise what they said.
inline std::string outside_check(const std::filesystem::path& document,
                                 const std::optional<std::filesystem::path>& medias = std::nullopt) {
    namespace qt = quenda::testing;
    std::string said;
    const auto run = [&said](const std::vector<std::string>& argv) {
        const qt::ChildResult r = qt::run_child(argv);
        if (r.status != 0) said += argv[1] + " " + argv[2] + ": " + std::to_string(r.status) + " " + r.out + r.err;
    };
    run({"/usr/bin/env", "xmllint", "--noout", document.string()});
    run({"/usr/bin/env", "xmllint", "--noout", "--dtdvalid", (xmeml_test_dir() / "data/xmeml.dtd").string(),
         document.string()});
    std::vector<std::string> python{"/usr/bin/env", "python3", (xmeml_test_dir() / "check_xmeml.py").string(),
                                    document.string()};
    if (medias) python.push_back(medias->string());
    run(python);
    return said;
}

}  // namespace quenda::export_timeline::testing

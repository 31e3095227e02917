/*
 * Merges overrides into a copy of the process's environment and lays out the null-terminated envp
 * and argument arrays that exec-style calls take.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quenda::testing::detail {

// The argument and environment arrays of a spawned child: this process's environment with
// the overrides applied (a nullopt value removes the variable).
struct SpawnArgs {
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    std::vector<char*> args;

    SpawnArgs(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v) vars[k] = *v;
            else vars.erase(k);
        }
        for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
        // Pointers are taken only once env_strings has stopped growing: a later push_back could
        // move the strings and leave envp dangling.
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        // These point into the caller's argv, which must therefore outlive this object.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
    }
    // A copied envp would still point into the first object's env_strings.
    SpawnArgs(const SpawnArgs&) = delete;
    SpawnArgs& operator=(const SpawnArgs&) = delete;
};

}  // namespace quenda::testing::detail

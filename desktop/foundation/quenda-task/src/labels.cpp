/*
 * Copies pairs of views into maps that own their strings, and tests by lookup whether one map
 * contains another.
 */
#include <quenda/task/labels.hpp>

namespace quenda::task {

Labels labels_from_pairs(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    Labels out;
    for (const auto& [key, value] : pairs) out.insert_or_assign(std::string(key), std::string(value));
    return out;
}

bool labels_match(const Labels& task, const Labels& query) {
    // An empty query skips the loop and matches any task, even one without labels.
    for (const auto& [key, value] : query) {
        const auto it = task.find(key);
        if (it == task.end() || it->second != value) return false;
    }
    return true;
}

}  // namespace quenda::task

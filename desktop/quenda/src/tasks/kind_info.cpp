/*
 * Copies the kinds table once into the rows the task manager reads, and answers lookups by kind
 * name or argument type with pointers into static tables.
 */
#include "tasks/kind_info.hpp"

#include <array>

namespace quenda::tasks {
namespace {

using KindInfos = std::array<task::TaskKindInfo, 13>;

const KindInfos& kind_infos() {
    // Built on the first call, once even when threads race, and const afterwards, so pointers to
    // its rows can be kept.
    static const KindInfos infos = [] {
        KindInfos out{};
        const std::span<const TaskKind> kinds = task_kinds();
        for (std::size_t i = 0; i < out.size(); ++i) {
            const TaskKind& k = kinds[i];
            // Filled by position: the values must follow the order of TaskKindInfo's fields. The
            // runner is not carried over.
            out[i] = task::TaskKindInfo{k.name,        k.result_type, k.profile,      k.poisonous,
                                        k.max_concurrency, k.cacheable, k.request_hash, k.labels,
                                        k.worker_ended_when_cancel_stalls, k.after_ended_worker,
                                        k.leftovers_folder, k.held_by, k.reads};
        }
        return out;
    }();
    return infos;
}

}  // namespace

const task::TaskKindInfo* find_task_kind_info(std::string_view kind) {
    for (const task::TaskKindInfo& info : kind_infos())
        if (info.name == kind) return &info;
    return nullptr;
}

const task::TaskKindInfo* find_task_worker_kind_info(std::string_view kind) {
    // The worker registry only decides whether the kind counts; the row itself comes from the same
    // table.
    return find_task_worker(kind) != nullptr ? find_task_kind_info(kind) : nullptr;
}

const TaskKind* find_task_kind_by_args(std::string_view args_type) {
    for (const TaskKind& k : task_kinds())
        if (k.args_type == args_type) return &k;
    return nullptr;
}

}  // namespace quenda::tasks

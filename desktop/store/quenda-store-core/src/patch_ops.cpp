/*
 * Words the error check_list_ops returns. Field and operation are printed without a separator, and
 * the length is the one reached at that step.
 */
#include <quenda/store_core/patch_ops.hpp>

#include <fmt/format.h>

namespace quenda::store_core {

base::Error list_index_error(std::string_view field, std::string_view operation, std::uint32_t index,
                             std::size_t length) {
    return base::Error(fmt::format("Patch list index out of range: {}{} index {} for a list of length {}", field,
                                   operation, index, length));
}

}  // namespace quenda::store_core

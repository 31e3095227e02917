#pragma once

#include <quenda/store/model/types.hpp>

#include <algorithm>
#include <span>

namespace quenda::store {

// Whether `specs` holds a spec equal to `spec`: the same source id (bytes) and an equal
// configuration (a camera's frame rate compared as a float, so a NaN rate matches nothing).
[[nodiscard]] inline bool contains(std::span<const SourceSpec> specs, const SourceSpec& spec) {
    return std::ranges::find(specs, spec) != specs.end();
}

}  // namespace quenda::store

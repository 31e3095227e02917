/*
 * Returns the passthrough program's path from a macro defined outside this code.
 */
#include <quenda/testing/fuse_mount.hpp>

namespace quenda::testing {

std::filesystem::path FuseMount::passthrough_program() { return QUENDA_FUSE_PASSTHROUGH; }

}  // namespace quenda::testing

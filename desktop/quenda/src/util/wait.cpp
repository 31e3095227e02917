/*
 * Builds the error that wait_for_condition returns once its time-out has passed.
 */
#include "util/wait.hpp"

namespace quenda::util::wait {

base::Error timed_out() { return base::Error("Unable to wait for condition, timed out"); }

}  // namespace quenda::util::wait

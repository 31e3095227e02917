#pragma once

// A system call that fails as a file system without it answers, for a test to put in the
// place of the system's (base::PlacingCalls): `fails_with<EPERM>` takes the form of whichever
// call it stands for.

#include <cerrno>

namespace quenda::testing {

template <int Error, class... Args>
int fails_with(Args...) {
    errno = Error;
    return -1;
}

}  // namespace quenda::testing

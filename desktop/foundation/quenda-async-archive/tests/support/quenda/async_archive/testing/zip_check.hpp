#pragma once

// The archive checks under the library's testing path, for the tests of other components (the
// library's own tests include them beside them).
#include "../../../../zip_check.hpp"

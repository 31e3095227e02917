#pragma once

// The outside readers' checks of written documents under the library's testing path, for the
// tests of other components (the library's own tests include them beside them).
#include "../../../../xmeml_check.hpp"

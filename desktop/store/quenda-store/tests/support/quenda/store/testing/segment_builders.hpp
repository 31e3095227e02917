#pragma once

// The segment builders under the store's testing path, for the tests of other components (the
// store's own tests include them beside them).
#include "../../../../segment_builders.hpp"

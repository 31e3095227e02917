#pragma once

// The reduce fixture under the store's testing path, for the tests of other components (the
// store's own tests include it beside them).
#include "../../../../reduce_fixture.hpp"

#pragma once

// The scripted capture sources under the library's testing path, for the tests of other
// components (the library's own tests include them beside them).
#include "../../../../scripted_sources.hpp"

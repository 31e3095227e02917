#pragma once

// The test model writer under its testing path, for the tests of other components (the library's
// own tests include it by its plain name).
#include "../../../test_model.hpp"

#pragma once

// The speech fixture under its testing path, for the tests of other components (the library's own
// tests include it by its plain name).
#include "../../../speech_fixture.hpp"

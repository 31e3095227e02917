#pragma once

// The session writer process under the logger's testing path, for the tests of other components
// (the logger's own tests include it beside them).
#include "../../../../writer.hpp"

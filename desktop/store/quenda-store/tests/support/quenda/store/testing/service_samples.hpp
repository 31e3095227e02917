#pragma once

// The service message samples under the store's testing path, for the tests of other components
// (the store's own tests include them beside them).
#include "../../../../service_messages/service_samples.hpp"

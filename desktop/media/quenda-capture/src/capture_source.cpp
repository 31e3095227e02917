// The source interface is header-only; this unit keeps its vtable in one place.
#include <quenda/capture/capture_source.hpp>

#include <quenda/capture/capture_source.hpp>

namespace quenda::capture {

// Out of line so that the interface's type information lives in one unit, which the
// conversions back to a concrete source rely on across libraries.
CaptureSource::~CaptureSource() = default;

}  // namespace quenda::capture

#pragma once

#include <quenda/log/log.hpp>

namespace quenda::log {

// One output of the logger. Each applies its own level filter in log(); failures stay
// inside the output.
class LogOutput {
public:
    virtual ~LogOutput() = default;
    virtual bool enabled(Level level) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

}  // namespace quenda::log

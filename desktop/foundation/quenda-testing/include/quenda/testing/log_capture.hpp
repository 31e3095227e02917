#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <quenda/log/log.hpp>

namespace quenda::testing {

struct CapturedLog {
    quenda::log::Level level;
    std::string target;
    std::string text;
    friend bool operator==(const CapturedLog&, const CapturedLog&) = default;
};
void PrintTo(const CapturedLog& entry, std::ostream* os);

// Records every log line written while it lives, at every level (the global maximum is
// raised to Trace for its lifetime and restored afterwards).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLog> entries() const;
    bool contains(quenda::log::Level level, std::string_view target, std::string_view text) const;
    // Entries whose text contains the fragment.
    std::vector<CapturedLog> matching(std::string_view fragment) const;
    void clear();

private:
    class CaptureSink;
    std::shared_ptr<CaptureSink> sink_;
    quenda::log::LevelFilter previous_level_;
};

}  // namespace quenda::testing

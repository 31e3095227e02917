/*
 * Reads one line of JSON text as a log header or a log record; text that does not parse comes back
 * as the parser's error.
 */
#include <quenda/json/json.hpp>
#include <quenda/log/lines.hpp>

namespace quenda::log {

base::Result<LogHeader> read_log_header(std::string_view line) {
    auto header = json::from_text<LogHeader>(line);
    if (!header) return base::fail(header.error());
    return std::move(*header);
}

base::Result<LogRecord> read_log_record(std::string_view line) {
    auto record = json::from_text<LogRecord>(line);
    if (!record) return base::fail(record.error());
    return std::move(*record);
}

}  // namespace quenda::log

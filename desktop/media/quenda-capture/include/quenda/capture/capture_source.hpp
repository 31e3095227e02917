#pragma once

// Everything that can be captured is a shared, immutable source object answering one
// interface; a SourceEntry adds whether it is connected and whether its kind may be captured.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/capture/source_types.hpp>

namespace quenda::capture {

class CaptureSource {
public:
    virtual ~CaptureSource();

    // Unique among the current sources; two objects are the same source when their ids are
    // equal byte for byte.
    [[nodiscard]] virtual std::string id() const = 0;
    [[nodiscard]] virtual std::string name() const = 0;
    [[nodiscard]] virtual SourceKind kind() const = 0;
    [[nodiscard]] virtual std::vector<SupportedSourceConfiguration> supported_configurations() const = 0;
    [[nodiscard]] virtual bool is_default() const = 0;
    [[nodiscard]] virtual std::optional<SourceTransport> transport() const = 0;
};

using SourceRef = std::shared_ptr<const CaptureSource>;

// The concrete source behind a shared object, or `message` when it is of another type.
template <class T>
base::Result<std::shared_ptr<const T>> downcast_source(const SourceRef& source, const char* message) {
    auto concrete = std::dynamic_pointer_cast<const T>(source);
    if (!concrete) return base::fail(message);
    return concrete;
}

struct SourceEntry {
    SourceRef source;
    SourceStatus status = SourceStatus::Connected;
    // Whether the capture permission of the source's kind was granted when the entry was made.
    bool authorized = false;
};

}  // namespace quenda::capture

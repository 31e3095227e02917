#pragma once

// The record the source detection service reports for one entry of the source manager.

#include <quenda/capture/capture_source.hpp>
#include <quenda/store/model/services.hpp>

namespace quenda::service::services {

// Copies everything it takes: the record shares nothing with the entry or its source.
[[nodiscard]] store::SourceMetadata metadata_from_entry(const capture::SourceEntry& entry);

}  // namespace quenda::service::services

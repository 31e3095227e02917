// The capture node: sources ready to record, capture errors and synchronisation adjustments.

#include <quenda/store/reducers.hpp>

#include <algorithm>

namespace quenda::store {

void apply_capture_command(const Capture& capture, const GenericCommand& command, PatchList& patches) {
    using K = CommandKind;
    CapturePatchBuilder builder;
    const auto& kind = command.kind;
    if (kind.is<K::CaptureReset>()) {
        builder.set_ready_sources({}).set_errors({}).set_sync_adjustments({});
    } else if (const auto* c = kind.get_if<K::CaptureErrorsAdd>()) {
        // The same category (with the same message for Other) for the same source is kept once.
        if (std::find(capture.errors.begin(), capture.errors.end(), c->error) == capture.errors.end()) {
            auto errors = capture.errors;
            errors.push_back(c->error);
            builder.set_errors(std::move(errors));
        }
    } else if (const auto* c = kind.get_if<K::CaptureReadySourcesAdd>()) {
        if (std::find(capture.ready_sources.begin(), capture.ready_sources.end(), c->source) ==
            capture.ready_sources.end()) {
            auto ready = capture.ready_sources;
            ready.push_back(c->source);
            builder.set_ready_sources(std::move(ready));
        }
    } else if (const auto* c = kind.get_if<K::CaptureSyncAdjustmentsUpdate>()) {
        builder.set_sync_adjustments(c->sync_adjustments);
    }
    builder.commit(patches);
}

}  // namespace quenda::store

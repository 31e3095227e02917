// The feedback dialog, the report being written and the state of sending it.

#include <quenda/store/reducers.hpp>

#include <algorithm>

namespace quenda::store {

namespace {

// A draft holds at most this many attachments.
constexpr std::size_t kMaxAttachments = 10;

}  // namespace

// Turns one feedback command into a patch of the feedback node. Commands that edit part of the
// draft copy it, change the copy and set it whole, because the node is read-only here.
void apply_feedback_reporting_command(const FeedbackReporting& feedback, const GenericCommand& command,
                                      PatchList& patches) {
    using K = CommandKind;
    FeedbackReportingPatchBuilder builder;
    const auto& kind = command.kind;
    // The draft a command edits: the current one, or an empty one when there is none.
    auto base = [&] { return feedback.draft.value_or(FeedbackReportDraft{}); };
    if (const auto* c = kind.get_if<K::FeedbackReportingDialogOpen>()) {
        // Opening again keeps the text and attachments of an unfinished draft and changes only its
        // kind.
        FeedbackReportDraft draft = base();
        draft.kind = c->initial_kind;
        builder.set_is_dialog_open(true).set_draft(std::move(draft));
    } else if (kind.is<K::FeedbackReportingDialogClose>()) {
        // The draft is left in place, so closing the dialog does not lose what was written.
        builder.set_is_dialog_open(false);
    } else if (const auto* c = kind.get_if<K::FeedbackReportingDraftUpdate>()) {
        builder.set_draft(c->draft);
    } else if (const auto* c = kind.get_if<K::FeedbackReportingDraftKindUpdate>()) {
        FeedbackReportDraft draft = base();
        draft.kind = c->report_kind;
        builder.set_draft(std::move(draft));
    } else if (const auto* c = kind.get_if<K::FeedbackReportingDraftDescriptionUpdate>()) {
        FeedbackReportDraft draft = base();
        draft.description = c->description;
        builder.set_draft(std::move(draft));
    } else if (const auto* c = kind.get_if<K::FeedbackReportingDraftEmailUpdate>()) {
        FeedbackReportDraft draft = base();
        draft.email = c->email;
        builder.set_draft(std::move(draft));
    } else if (const auto* c = kind.get_if<K::FeedbackReportingStatusUpdate>()) {
        builder.set_status(c->status);
        const bool sent = c->status && c->status->is<FeedbackReportingStatus::Success>();
        // The draft is dropped only once sending has succeeded. Any other status, or none, keeps
        // it so that the report can be sent again.
        builder.set_draft(sent ? std::nullopt : feedback.draft);
    } else if (const auto* c = kind.get_if<K::FeedbackReportingAttachmentAdd>()) {
        FeedbackReportDraft draft = base();
        auto& paths = draft.attachment_paths;
        for (const auto& path : c->paths) {
            // Looks in the growing list, so a path repeated within one command is also added once.
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
        }
        // Cuts from the end, so earlier attachments win: 8 present and 4 new ones make 12, and the
        // last 2 are dropped.
        if (paths.size() > kMaxAttachments) paths.resize(kMaxAttachments);
        builder.set_draft(std::move(draft));
    } else if (const auto* c = kind.get_if<K::FeedbackReportingAttachmentRemove>()) {
        FeedbackReportDraft draft = base();
        // Paths that the draft does not hold are ignored.
        std::erase_if(draft.attachment_paths, [&](const std::string& path) {
            return std::find(c->paths.begin(), c->paths.end(), path) != c->paths.end();
        });
        builder.set_draft(std::move(draft));
    }
    builder.commit(patches);
}

}  // namespace quenda::store

/*
 * Starts from the store's default project and replaces its id, name and sources. Both accepted
 * template names reach the same builder, and the result is only returned, so putting it into the
 * store is left to the caller.
 */
#include "process/main/runtime/actors/project/templates.hpp"

#include <quenda/base/uuid.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store_core/sequence.hpp>

#include <array>
#include <utility>

namespace quenda::process::main::runtime::actors::project {
namespace {

struct SourceSlot {
    const char* name;
    store::SourceKind kind;
};

}  // namespace

store::Project build_empty_project() {
    store::Project project = store::default_project();
    project.id = base::new_uuid_v4();
    project.name = "Untitled";
    project.sources = {};
    const std::array<SourceSlot, 3> slots{{
        {"Camera", store::SourceKind::Camera{}},
        {"Microphone", store::SourceKind::Microphone{}},
        {"Screen", store::SourceKind::Screen{.is_window = false}},
    }};
    store::LSeq key = store::LSeq::initial();
    for (const SourceSlot& slot : slots) {
        // With no upper bound, each key sorts after the one before it, so the array's order
        // becomes the sources' order. The map is keyed by random ids and cannot carry that order
        // itself.
        key = store_core::lseq_between(key, std::nullopt);
        store::ProjectSource source{.id = base::new_uuid_v4(), .seq = key, .name = slot.name, .kind = slot.kind, .enabled = true};
        // The id is copied out first because the source holding it is moved in the same call.
        std::string id = source.id;
        project.sources.insert_or_assign(std::move(id), std::move(source));
    }
    return project;
}

base::Result<store::Project> create_project_from_template(const std::string& template_name) {
    // "example" has no content of its own yet: it is the empty project too.
    if (template_name == kDefaultTemplate || template_name == "example") return build_empty_project();
    return base::fail("Unknown project template: " + template_name);
}

}  // namespace quenda::process::main::runtime::actors::project

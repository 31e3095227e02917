/*
 * Checks scopes, builds buffer references and derives the names under which producers and
 * consumers find the same section and lock.
 */
#include <quenda/shared_pool/packet.hpp>

namespace quenda::shared_pool {

base::Status check_scope(std::string_view scope) {
    if (scope.find(':') != std::string_view::npos) return base::fail("Scope cannot contain ':'");
    if (scope.find('_') != std::string_view::npos) return base::fail("Scope cannot contain '_'");
    return {};
}

base::Result<SharedBufferRef> SharedBufferRef::create(std::string scope, std::uint64_t size, std::uint64_t index,
                                                      std::uint32_t version) {
    if (auto ok = check_scope(scope); !ok) return base::fail(std::move(ok.error()));
    return SharedBufferRef{std::move(scope), size, index, version};
}

// The version is left out, so references that differ only in it name one buffer: scope "cam", size
// 4096, index 2 gives "cam_4096_2". A checked scope has no "_", so the parts stay distinct.
std::string buffer_name(std::string_view scope, std::uint64_t size, std::uint64_t index) {
    return std::string(scope) + "_" + std::to_string(size) + "_" + std::to_string(index);
}

std::string buffer_name(const SharedBufferRef& ref) { return buffer_name(ref.scope, ref.size, ref.index); }

std::string_view format_name(VideoSampleFormat format) {
    switch (format) {
        case VideoSampleFormat::BGRA: return "BGRA";
        case VideoSampleFormat::RGBA: return "RGBA";
        case VideoSampleFormat::NV12: return "NV12";
    }
    // Reached only by a value that matches no case.
    return "BGRA";
}

}  // namespace quenda::shared_pool

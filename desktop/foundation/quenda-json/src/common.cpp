/*
 * Resolves a written variant name to its position in a large enumeration, and builds the texts
 * that reading errors use to say what was expected. A lookup first probes a shared table of sorted
 * indexes without locking; on a miss it builds and publishes one under a mutex, or falls back to a
 * plain scan when the table has no free slot. The text helpers keep no state and build on one
 * another: the length text extends the expecting text, and the variant list goes through the
 * general name list.
 */
#include "common.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quenda::json::detail {

namespace {

// A large enumeration's variant positions ordered by written name: shorter first, then byte
// order, equal names by position (so that a search finds the first, as a scan would).
struct WrittenIndex {
    const VariantDesc* variants;
    // A permutation: order[k] is the declared position of the k-th name in sorted order.
    std::vector<std::uint16_t> order;
};

// Sorting and searching both go through this order; if they differed, the binary search would miss
// names that are present.
bool written_before(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// The indexes made so far, by the address of their enumeration's variants (descriptors are
// constant data that lives as long as the program). An index is never removed or changed
// once published, so readers take no lock; a full table leaves the scan.
constexpr std::size_t kIndexSlots = 1024;
std::array<std::atomic<const WrittenIndex*>, kIndexSlots> index_slots{};
std::mutex index_mutex;  // held by whoever makes an index

std::size_t first_slot(const VariantDesc* variants) {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(variants));
    // The shift is tied to kIndexSlots: 64 - 54 leaves 10 bits, so 0 to 1023. Resizing the table
    // means changing both.
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> 54);  // the top 10 bits
}

const WrittenIndex* find_index(const VariantDesc* variants) {
    std::size_t slot = first_slot(variants);
    for (std::size_t probe = 0; probe < kIndexSlots; ++probe) {
        const WrittenIndex* index = index_slots[slot].load(std::memory_order_acquire);
        // Linear probing may stop at the first free slot because slots are never emptied again.
        if (index == nullptr) return nullptr;
        if (index->variants == variants) return index;
        slot = (slot + 1) % kIndexSlots;
    }
    return nullptr;
}

const WrittenIndex* make_index(const DescView& v) {
    std::lock_guard lock(index_mutex);
    // Another thread may have published this index between the caller's unlocked miss and taking
    // the lock, so look again before building a second one.
    if (const WrittenIndex* found = find_index(v.variants)) return found;
    std::size_t slot = first_slot(v.variants);
    for (std::size_t probe = 0; probe < kIndexSlots; ++probe, slot = (slot + 1) % kIndexSlots) {
        if (index_slots[slot].load(std::memory_order_relaxed) != nullptr) continue;
        auto* index = new WrittenIndex{v.variants, std::vector<std::uint16_t>(v.variant_count)};  // kept for good
        for (std::uint16_t i = 0; i < v.variant_count; ++i) index->order[i] = i;
        std::sort(index->order.begin(), index->order.end(), [&v](std::uint16_t a, std::uint16_t b) {
            const std::string_view x = v.variants[a].written;
            const std::string_view y = v.variants[b].written;
            if (x == y) return a < b;
            return written_before(x, y);
        });
        // Publish only once the order is fully sorted: the release store pairs with the acquire
        // load in find_index, so a reader that sees the pointer also sees the finished contents.
        index_slots[slot].store(index, std::memory_order_release);
        return index;
    }
    return nullptr;
}

}  // namespace

// Finds the first name not ordered before the one sought. Declared as Stop, Go, Run, the order is
// {1, 2, 0}; searching Run narrows to low = 1, and order[1] gives position 2.
int match_indexed_variant(const DescView& v, std::string_view name) {
    const WrittenIndex* index = find_index(v.variants);
    if (index == nullptr) index = make_index(v);
    if (index == nullptr) return scan_variants(v, name);
    const std::uint16_t* order = index->order.data();
    std::size_t low = 0;
    std::size_t high = v.variant_count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (written_before(v.variants[order[middle]].written, name)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // low equals the count when the name sorts after the rest, so the bound is checked before the
    // read.
    if (low < v.variant_count && same(v.variants[order[low]].written, name)) return order[low];
    return -1;
}

// A variant called Circle of enumeration Shape in struct form gives "struct variant
// Shape::Circle"; without an enumeration name the "::" part is left out.
std::string expecting_text(const DescView& v) {
    std::string out;
    switch (v.form) {
        case RecordForm::Struct: out = "struct "; break;
        case RecordForm::VariantStruct: out = "struct variant "; break;
        case RecordForm::Tuple: out = "tuple variant "; break;
        case RecordForm::Unit: out = "unit struct "; break;
    }
    if (!v.enum_name.empty()) {
        out += v.enum_name;
        out += "::";
    }
    out += v.name;
    return out;
}

std::string length_text(const DescView& v) {
    std::string out = expecting_text(v);
    if (v.field_count == 1) {
        out += " with 1 element";
    } else {
        out += " with ";
        out += std::to_string(v.field_count);
        out += " elements";
    }
    return out;
}

// Three or more names read "one of `A`, `B`, `C`", with no "or"; no names give an empty text,
// which Error::unknown_variant takes as none.
std::string name_list(std::span<const std::string_view> names) {
    const std::size_t n = names.size();
    if (n == 0) return {};
    if (n == 1) return "`" + std::string(names[0]) + "`";
    if (n == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// Lists names in declaration order, not in the index's sorted order.
std::string variant_list(const DescView& en) {
    std::vector<std::string_view> names;
    names.reserve(en.variant_count);
    for (std::size_t i = 0; i < en.variant_count; ++i) names.push_back(en.variants[i].written);
    return name_list(names);
}

std::string variant_range(std::size_t count) { return "variant index 0 <= i < " + std::to_string(count); }

// Setting enum_name makes expecting_text qualify the variant with its enumeration.
DescView empty_variant_record(const DescView& en, const VariantDesc& variant) {
    DescView v;
    v.kind = DescKind::Record;
    v.form = RecordForm::VariantStruct;
    v.name = variant.name;
    v.enum_name = en.name;
    return v;
}

}  // namespace quenda::json::detail

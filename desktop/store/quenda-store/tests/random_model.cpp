/*
 * Builds random values by recursing over type descriptors: fill looks at the kind of the current
 * node, writes scalars through a cast pointer, and for containers asks that kind's own operations
 * for the address of the next child. Each draw comes from the one generator in the object, so the
 * values depend on the seed and on the order of calls. The depth passed down grows by one per step
 * and stops lists, maps and optionals from growing, so a type that refers to itself through them
 * stays finite.
 */
#include "random_model.hpp"

#include <array>
#include <limits>

namespace model_test {

using namespace quenda::json::detail;

// Three in ten strings are plain ones such as "t4711"; the rest come from a table of texts that
// need escaping, are empty or hold multi-byte characters.
std::string Random::text() {
    static const std::array<const char*, 12> texts = {
        "",      "a",      "p1",         "Scene \"one\"", "back\\slash", "line\nbreak\r\t",
        "é ü ß", "日本語", "del \x7f x", "nul \x01",      "emoji 🎬",    "{\"kind\": 1}"};
    if (chance(30)) return "t" + std::to_string(rng_() % 100000);
    return texts[below(texts.size())];
}

double Random::number() {
    static const std::array<double, 11> numbers = {0.0,   0.5,  1.0,   -2.25, 1e-5, 0.0001, 123456.789,
                                                   1e16, 1.5e20, -0.0, 3.141592653589793};
    if (chance(40)) return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    return numbers[below(numbers.size())];
}

void Random::fill(const TypeOps* ops, void* p, int depth) {
    // From depth 4 on this is 0, and below(1) can give nothing but 0, so no items are added.
    const std::size_t max_items = depth < 4 ? 3 : 0;
    switch (ops->kind) {
    case Kind::Bool: *static_cast<bool*>(p) = chance(50); return;
    // The cast comes before the subtraction so that it is signed: remainders 0 to 4000 become
    // -2000 to 2000.
    case Kind::I32:
        *static_cast<std::int32_t*>(p) = chance(20) ? std::numeric_limits<std::int32_t>::min()
                                                    : static_cast<std::int32_t>(rng_() % 4001) - 2000;
        return;
    case Kind::U32:
        *static_cast<std::uint32_t*>(p) = chance(20) ? std::numeric_limits<std::uint32_t>::max()
                                                     : static_cast<std::uint32_t>(rng_() % 1000);
        return;
    case Kind::U64:
        *static_cast<std::uint64_t*>(p) = chance(20) ? std::numeric_limits<std::uint64_t>::max() : rng_() % 100000;
        return;
    case Kind::Usize:
        *static_cast<quenda::json::Usize*>(p) = chance(20) ? std::numeric_limits<std::uint64_t>::max() : rng_() % 100000;
        return;
    case Kind::F64: *static_cast<double*>(p) = number(); return;
    case Kind::String: *static_cast<std::string*>(p) = text(); return;
    case Kind::Optional: {
        const auto* o = static_cast<const OptionalOps*>(ops->container);
        if (depth < 5 && chance(60))
            fill(ops->inner, o->emplace(p), depth + 1);
        else
            o->reset(p);
        return;
    }
    case Kind::List: {
        const auto* l = static_cast<const ListOps*>(ops->container);
        const std::size_t n = below(max_items + 1);
        // Each item is filled before the next push, so no address is used after the list has
        // grown.
        for (std::size_t i = 0; i < n; ++i) fill(ops->inner, l->push(p), depth + 1);
        return;
    }
    case Kind::Map: {
        const auto* m = static_cast<const MapOps*>(ops->container);
        const std::size_t n = below(max_items + 1);
        // There are just eight possible keys, so one map can draw the same key twice.
        for (std::size_t i = 0; i < n; ++i) fill(ops->inner, m->slot(p, id()), depth + 1);
        return;
    }
    case Kind::Pair: {
        const auto* pr = static_cast<const PairOps*>(ops->container);
        fill(ops->inner, pr->first(p), depth + 1);
        fill(ops->inner2, pr->second(p), depth + 1);
        return;
    }
    case Kind::Boxed: fill(ops->inner, static_cast<const BoxedOps*>(ops->container)->get(p), depth + 1); return;
    case Kind::Described: {
        const DescView* d = ops->desc();
        switch (d->kind) {
        case DescKind::Record:
            for (std::size_t i = 0; i < d->field_count; ++i) fill(d->fields[i].ops, d->fields[i].at(p), depth + 1);
            return;
        case DescKind::Enum: {
            const std::size_t v = below(d->variant_count);
            void* payload = d->emplace(p, v);
            // A variant without a payload is complete once emplace has selected it.
            if (payload != nullptr && d->variants[v].ops != nullptr) fill(d->variants[v].ops, payload, depth + 1);
            return;
        }
        case DescKind::Newtype: fill(d->inner, d->inner_at(p), depth + 1); return;
        default: return;
        }
    }
    default: return;  // kinds the model does not use
    }
}

}  // namespace model_test

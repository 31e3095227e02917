#include "common.hpp"

#include <vector>

namespace quenda::json::detail {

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

std::string variant_list(const DescView& en) {
    std::vector<std::string_view> names;
    names.reserve(en.variant_count);
    for (std::size_t i = 0; i < en.variant_count; ++i) names.push_back(en.variants[i].written);
    return name_list(names);
}

std::string variant_range(std::size_t count) { return "variant index 0 <= i < " + std::to_string(count); }

DescView empty_variant_record(const DescView& en, const VariantDesc& variant) {
    DescView v;
    v.kind = DescKind::Record;
    v.form = RecordForm::VariantStruct;
    v.name = variant.name;
    v.enum_name = en.name;
    return v;
}

}  // namespace quenda::json::detail

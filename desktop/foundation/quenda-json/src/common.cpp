#include "common.hpp"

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

std::string variant_list(const DescView& en) {
    std::string out;
    const std::size_t n = en.variant_count;
    if (n == 0) return out;
    if (n == 1) return "`" + std::string(en.variants[0].written) + "`";
    if (n == 2) {
        return "`" + std::string(en.variants[0].written) + "` or `" + std::string(en.variants[1].written) + "`";
    }
    out = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += en.variants[i].written;
        out += '`';
    }
    return out;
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

#include <quenda/json/error.hpp>

#include "text_util.hpp"

namespace quenda::json {
namespace {

void describe_into(std::string& out, const Unexpected& u, bool erased) {
    switch (u.kind) {
        case Unexpected::Kind::Unit: out += erased ? "unit value" : "null"; return;
        case Unexpected::Kind::Bool: out += u.boolean ? "boolean `true`" : "boolean `false`"; return;
        case Unexpected::Kind::Unsigned:
            out += "integer `";
            detail::append_u64(out, u.u);
            out += '`';
            return;
        case Unexpected::Kind::Signed:
            out += "integer `";
            detail::append_i64(out, u.i);
            out += '`';
            return;
        case Unexpected::Kind::Float:
            out += "floating point `";
            if (erased)
                detail::append_plain_float(out, u.f);
            else
                detail::append_debug_float(out, u.f, -5);
            out += '`';
            return;
        case Unexpected::Kind::Str:
            out += "string ";
            detail::append_debug_quoted(out, u.text);
            return;
        case Unexpected::Kind::Seq: out += "sequence"; return;
        case Unexpected::Kind::Map: out += "map"; return;
        case Unexpected::Kind::Other: out += u.text; return;
    }
}

}  // namespace

std::string Unexpected::describe() const {
    std::string out;
    describe_into(out, *this, false);
    return out;
}

std::string Unexpected::describe_erased() const {
    std::string out;
    describe_into(out, *this, true);
    return out;
}

Error Error::syntax(std::string message) {
    Error e;
    e.kind_ = Kind::Syntax;
    e.subject_ = std::move(message);
    return e;
}

Error Error::custom(std::string message) {
    Error e;
    e.kind_ = Kind::Custom;
    e.subject_ = std::move(message);
    return e;
}

Error Error::invalid_type(Unexpected found, std::string expected) {
    Error e;
    e.kind_ = Kind::InvalidType;
    e.found_ = std::move(found);
    e.expected_ = std::move(expected);
    return e;
}

Error Error::invalid_value(Unexpected found, std::string expected) {
    Error e;
    e.kind_ = Kind::InvalidValue;
    e.found_ = std::move(found);
    e.expected_ = std::move(expected);
    return e;
}

Error Error::invalid_length(std::uint64_t length, std::string expected) {
    Error e;
    e.kind_ = Kind::InvalidLength;
    e.length_ = length;
    e.expected_ = std::move(expected);
    return e;
}

Error Error::unknown_variant(std::string name, std::string expected) {
    Error e;
    e.kind_ = Kind::UnknownVariant;
    e.subject_ = std::move(name);
    e.expected_ = std::move(expected);
    return e;
}

Error Error::missing_field(std::string_view key) {
    Error e;
    e.kind_ = Kind::MissingField;
    e.subject_ = std::string(key);
    return e;
}

Error Error::duplicate_field(std::string_view key) {
    Error e;
    e.kind_ = Kind::DuplicateField;
    e.subject_ = std::string(key);
    return e;
}

std::string Error::render(bool erased) const {
    std::string out;
    switch (kind_) {
        case Kind::Syntax:
        case Kind::Custom: out = subject_; break;
        case Kind::InvalidType:
        case Kind::InvalidValue:
            out = kind_ == Kind::InvalidType ? "invalid type: " : "invalid value: ";
            describe_into(out, found_, erased);
            out += ", expected ";
            out += expected_;
            break;
        case Kind::InvalidLength:
            out = "invalid length ";
            detail::append_u64(out, length_);
            out += ", expected ";
            out += expected_;
            break;
        case Kind::UnknownVariant:
            out = "unknown variant `";
            out += subject_;
            out += '`';
            if (expected_.empty()) {
                out += ", there are no variants";
            } else {
                out += ", expected ";
                out += expected_;
            }
            break;
        case Kind::MissingField:
            out = "missing field `";
            out += subject_;
            out += '`';
            break;
        case Kind::DuplicateField:
            out = "duplicate field `";
            out += subject_;
            out += '`';
            break;
    }
    return out;
}

std::string Error::bare_message() const { return render(false); }

std::string Error::erased_message() const { return render(true); }

std::string Error::message() const {
    std::string out = render(false);
    if (line_ != 0) {
        out += " at line ";
        detail::append_u64(out, line_);
        out += " column ";
        detail::append_u64(out, column_);
    }
    return out;
}

}  // namespace quenda::json

// The debug text: one grammar for every described type.
//   Name { a: 1, b: "x" }   Name   Variant(value)   Some(..) / None   [a, b]   {"k": v}   (a, b)
// The multi-line form puts each member and element on its own line, indented by four.

#include "common.hpp"
#include "text_util.hpp"

#include <quenda/json/json.hpp>

namespace quenda::json::detail {
namespace {

class DebugWriter {
public:
    DebugWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    void write(const TypeOps* ops, const void* in) {
        switch (ops->kind) {
            case Kind::Bool:
            case Kind::I8:
            case Kind::I16:
            case Kind::I32:
            case Kind::I64:
            case Kind::U8:
            case Kind::U16:
            case Kind::U32:
            case Kind::U64:
            case Kind::Usize: append_bool_or_integer(out_, ops->kind, in); return;
            case Kind::F32: {
                append_debug_float(out_, widen_shortest(*static_cast<const float*>(in)), -4);
                return;
            }
            case Kind::F64: append_debug_float(out_, *static_cast<const double*>(in), -4); return;
            case Kind::String: append_debug_quoted(out_, *static_cast<const std::string*>(in)); return;
            case Kind::Path: append_debug_quoted(out_, static_cast<const std::filesystem::path*>(in)->native()); return;
            case Kind::Value: write_value(*static_cast<const Value*>(in)); return;
            case Kind::Content: write_value(to_value(Content(*static_cast<const Content*>(in)))); return;
            case Kind::Optional: {
                const auto* o = static_cast<const OptionalOps*>(ops->container);
                if (!o->has(in)) {
                    out_ += "None";
                    return;
                }
                open("Some", '(');
                item(ops->inner, o->get(in), true);
                close(')');
                return;
            }
            case Kind::List: {
                const auto* l = static_cast<const ListOps*>(ops->container);
                const std::size_t n = l->size(in);
                out_ += '[';
                if (n == 0) {
                    out_ += ']';
                    return;
                }
                ++depth_;
                for (std::size_t i = 0; i < n; ++i) {
                    separator(i == 0);
                    write(ops->inner, l->at(in, i));
                }
                close(']');
                return;
            }
            case Kind::Map: {
                const auto* m = static_cast<const MapOps*>(ops->container);
                const std::size_t n = m->size(in);
                out_ += '{';
                if (n == 0) {
                    out_ += '}';
                    return;
                }
                ++depth_;
                for (std::size_t i = 0; i < n; ++i) {
                    separator(i == 0);
                    append_debug_quoted(out_, *m->key_at(in, i));
                    out_ += ": ";
                    write(ops->inner, m->value_at(in, i));
                }
                close('}');
                return;
            }
            case Kind::Pair: {
                const auto* p = static_cast<const PairOps*>(ops->container);
                auto* mut = const_cast<void*>(in);
                out_ += '(';
                ++depth_;
                separator(true);
                write(ops->inner, p->first(mut));
                separator(false);
                write(ops->inner2, p->second(mut));
                close(')');
                return;
            }
            case Kind::Boxed:
                write(ops->inner, static_cast<const BoxedOps*>(ops->container)->view(in));
                return;
            case Kind::Described: write_described(*ops->desc(), in); return;
        }
    }

    const TypeOps* proxy_ = nullptr;

private:
    void write_described(const DescView& v, const void* in) {
        switch (v.kind) {
            case DescKind::Record: write_record(v.name, v, in); return;
            case DescKind::Enum: {
                const std::size_t index = v.index(in);
                const VariantDesc& var = v.variants[index];
                const void* payload = v.payload(in);
                switch (var.kind) {
                    case VariantKind::Unit: out_ += var.name; return;
                    case VariantKind::Struct:
                        if (var.ops == nullptr) {
                            out_ += var.name;
                            return;
                        }
                        write_record(var.name, *var.ops->desc(), payload);
                        return;
                    case VariantKind::Tuple: write_record(var.name, *var.ops->desc(), payload); return;
                    case VariantKind::Newtype:
                        open(var.name, '(');
                        item(var.ops, payload, true);
                        close(')');
                        return;
                }
                return;
            }
            case DescKind::Newtype:
                open(v.name, '(');
                item(v.inner, v.inner_at(const_cast<void*>(in)), true);
                close(')');
                return;
            case DescKind::Poly: {
                const PolyRegistry* reg = v.registry();
                const PolyEntry* entry = reg->entry_of(in);
                if (entry == nullptr) {
                    out_ += "None";
                    return;
                }
                write(entry->ops, reg->value_of(in));
                return;
            }
            case DescKind::Custom:
                if (v.custom->debug != nullptr) {
                    v.custom->debug(in, out_);
                    return;
                }
                {
                    const TypeOps* saved = proxy_;
                    proxy_ = v.inner;
                    v.custom->write(in, this, [](void* self, const void* proxy) {
                        auto* w = static_cast<DebugWriter*>(self);
                        w->write(w->proxy_, proxy);
                    });
                    proxy_ = saved;
                }
                return;
        }
    }

    void write_record(std::string_view name, const DescView& v, const void* in) {
        if (v.field_count == 0) {
            out_ += name;
            return;
        }
        if (v.form == RecordForm::Tuple) {
            open(name, '(');
            for (int i = 0; i < v.field_count; ++i) item(v.fields[i].ops, v.fields[i].at(const_cast<void*>(in)), i == 0);
            close(')');
            return;
        }
        out_ += name;
        out_ += pretty_ ? " {" : " { ";
        ++depth_;
        for (int i = 0; i < v.field_count; ++i) {
            const FieldDesc& f = v.fields[i];
            if (pretty_) {
                newline();
            } else if (i > 0) {
                out_ += ", ";
            }
            out_ += f.key;
            out_ += ": ";
            write(f.ops, f.at(const_cast<void*>(in)));
            if (pretty_) out_ += ',';
        }
        --depth_;
        if (pretty_) {
            newline();
            out_ += '}';
        } else {
            out_ += " }";
        }
    }

    void open(std::string_view name, char bracket) {
        out_ += name;
        out_ += bracket;
        ++depth_;
    }
    // One element of a parenthesised or bracketed list.
    void item(const TypeOps* ops, const void* in, bool first) {
        separator(first);
        write(ops, in);
    }
    void separator(bool first) {
        if (pretty_) {
            if (!first) out_ += ',';
            newline();
        } else if (!first) {
            out_ += ", ";
        }
    }
    void close(char bracket) {
        --depth_;
        if (pretty_) {
            out_ += ',';
            newline();
        }
        out_ += bracket;
    }
    void newline() {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
    }

    // A JSON value prints as the variant it holds: Null, Bool(true), Number(1.5),
    // String("x"), Array [..], Object {..}.
    void write_value(const Value& v) {
        switch (v.type()) {
            case Value::Type::Null: out_ += "Null"; return;
            case Value::Type::Bool: out_ += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
            case Value::Type::Unsigned:
                out_ += "Number(";
                append_u64(out_, v.as_unsigned());
                out_ += ')';
                return;
            case Value::Type::Signed:
                out_ += "Number(";
                append_i64(out_, v.as_signed());
                out_ += ')';
                return;
            case Value::Type::Float:
                out_ += "Number(";
                append_debug_float(out_, v.as_float(), -5);
                out_ += ')';
                return;
            case Value::Type::String:
                out_ += "String(";
                append_debug_quoted(out_, v.as_string());
                out_ += ')';
                return;
            case Value::Type::Array: {
                out_ += "Array [";
                if (v.as_array().empty()) {
                    out_ += ']';
                    return;
                }
                ++depth_;
                bool first = true;
                for (const auto& e : v.as_array()) {
                    separator(first);
                    first = false;
                    write_value(e);
                }
                close(']');
                return;
            }
            case Value::Type::Object: {
                out_ += "Object {";
                if (v.as_object().empty()) {
                    out_ += '}';
                    return;
                }
                ++depth_;
                bool first = true;
                for (const auto& [k, e] : v.as_object()) {
                    separator(first);
                    first = false;
                    append_debug_quoted(out_, k);
                    out_ += ": ";
                    write_value(e);
                }
                close('}');
                return;
            }
        }
    }

    std::string& out_;
    bool pretty_;
    int depth_ = 0;
};

}  // namespace

void debug_text(const TypeOps* ops, const void* in, std::string& out, bool pretty) {
    DebugWriter w(out, pretty);
    w.write(ops, in);
}

}  // namespace quenda::json::detail

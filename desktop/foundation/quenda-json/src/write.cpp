// Writers: compact text in declaration order, and Values (whose objects sort their keys).

#include "common.hpp"
#include "text_util.hpp"
#include "tree_source.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/json/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quenda::json::detail {
namespace {

void append_f32(std::string& out, float x) {
    // JSON has no spelling for NaN or the infinities, so they become null.
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // A plain cast to double would make 0.1f into 0.10000000149011612. ValueWriter widens with the
    // same function, so text and tree start from the same double.
    append_debug_float(out, widen_shortest(x), -5);
}

// An edit list or map of a node patch that holds nothing is not written.
bool empty_container(const TypeOps* ops, const void* member) {
    if (ops->kind == Kind::List) return static_cast<const ListOps*>(ops->container)->size(member) == 0;
    if (ops->kind == Kind::Map) return static_cast<const MapOps*>(ops->container)->size(member) == 0;
    // Any other kind counts as holding something, so its member gets written.
    return false;
}

// Also serves the floats inside Values and Contents, which therefore follow the same null rule.
void append_f64(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    append_debug_float(out, x, -5);
}

// --- text ---------------------------------------------------------------------------

class TextWriter {
public:
    // Appends to the caller's string without clearing it, and keeps a reference, so the string
    // must outlive the writer.
    explicit TextWriter(std::string& out) : out_(out) {}

    // ops->kind alone decides what in is cast to and which operations ops->container is cast to.
    // The two arguments must describe the same object; nothing here can detect a mismatch. Nested
    // types come back through this method with ops->inner.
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
            case Kind::F32: append_f32(out_, *static_cast<const float*>(in)); return;
            case Kind::F64: append_f64(out_, *static_cast<const double*>(in)); return;
            case Kind::String: append_json_quoted(out_, *static_cast<const std::string*>(in)); return;
            case Kind::Path: {
                const std::string& text = static_cast<const std::filesystem::path*>(in)->native();
                // Only noted, not a stop: the text is still written, and write_text_checked
                // reports the flag once everything is done.
                if (!base::is_valid_utf8(text)) bad_path_ = true;
                append_json_quoted(out_, text);
                return;
            }
            case Kind::Value: write_value(*static_cast<const Value*>(in)); return;
            case Kind::Content: write_content(*static_cast<const Content*>(in)); return;
            case Kind::Optional: {
                const auto* o = static_cast<const OptionalOps*>(ops->container);
                // An empty optional and an optional holding an empty optional both come out as
                // null, so the text does not tell them apart.
                if (o->has(in))
                    write(ops->inner, o->get(in));
                else
                    out_ += "null";
                return;
            }
            case Kind::List: {
                const auto* l = static_cast<const ListOps*>(ops->container);
                const std::size_t n = l->size(in);
                out_ += '[';
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0) out_ += ',';
                    write(ops->inner, l->at(in, i));
                }
                out_ += ']';
                return;
            }
            case Kind::Map: {
                // Sorted by key, so equal maps give equal text (and equal hashes).
                const auto* m = static_cast<const MapOps*>(ops->container);
                const std::size_t n = m->size(in);
                // Sorts places, because the map is const and reached only through key_at and
                // value_at. With keys "b", "a" at places 0 and 1, order becomes {1, 0}. The
                // comparison is bytewise, the same order that Object keeps, so a map has its keys
                // in one order whether written directly or by way of a Value.
                std::vector<std::size_t> order(n);
                std::iota(order.begin(), order.end(), std::size_t{0});
                std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                    return std::string_view(*m->key_at(in, a)) < std::string_view(*m->key_at(in, b));
                });
                out_ += '{';
                for (std::size_t k = 0; k < n; ++k) {
                    if (k > 0) out_ += ',';
                    append_json_quoted(out_, *m->key_at(in, order[k]));
                    out_ += ':';
                    write(ops->inner, m->value_at(in, order[k]));
                }
                out_ += '}';
                return;
            }
            case Kind::Pair: {
                const auto* p = static_cast<const PairOps*>(ops->container);
                // The pair's accessors take a mutable pointer; the members are only read through
                // it.
                auto* mut = const_cast<void*>(in);
                out_ += '[';
                write(ops->inner, p->first(mut));
                out_ += ',';
                write(ops->inner2, p->second(mut));
                out_ += ']';
                return;
            }
            case Kind::Boxed:
                // The box leaves no trace in the text: its content is written as if held directly.
                write(ops->inner, static_cast<const BoxedOps*>(ops->container)->view(in));
                return;
            case Kind::Described: write_described(*ops->desc(), in); return;
        }
    }

    void write_described(const DescView& v, const void* in) {
        switch (v.kind) {
            case DescKind::Record:
                if (v.form == RecordForm::Unit) {
                    out_ += "null";
                } else if (v.form == RecordForm::Tuple) {
                    // Fields go by position, so each one is written, whatever its presence
                    // setting; leaving one out would shift those after it.
                    out_ += '[';
                    for (int i = 0; i < v.field_count; ++i) {
                        if (i > 0) out_ += ',';
                        write(v.fields[i].ops, v.fields[i].at(const_cast<void*>(in)));
                    }
                    out_ += ']';
                } else {
                    out_ += '{';
                    bool first = true;
                    // The record's own tag goes in before the fields. first is then false, so the
                    // first field puts a comma ahead of itself.
                    if (!v.tag_key.empty()) write_tag(v.tag_key, v.tag_value, first);
                    write_fields(v, in, first);
                    out_ += '}';
                }
                return;
            case DescKind::Enum: write_enum(v, in); return;
            // A newtype adds no layer of its own; the text is that of the inner value.
            case DescKind::Newtype: write(v.inner, v.inner_at(const_cast<void*>(in))); return;
            case DescKind::Poly: {
                const PolyRegistry* reg = v.registry();
                const PolyEntry* entry = reg->entry_of(in);
                // With no registry entry there is neither a name to tag the value with nor
                // operations to write it by, so the whole value becomes null.
                if (entry == nullptr) {
                    out_ += "null";
                    return;
                }
                out_ += '{';
                bool first = true;
                write_tag(reg->tag, entry->name, first);
                // The value's members join the object that already holds the tag. write_inline
                // adds no braces of its own, so they are opened and closed here.
                write_inline(entry->ops, reg->value_of(in), first);
                out_ += '}';
                return;
            }
            case DescKind::Custom: {
                // The proxy may itself contain a custom type, which would overwrite proxy_.
                // Restoring it afterwards lets the outer custom writer call back again with the
                // right type.
                const TypeOps* saved = proxy_;
                proxy_ = v.inner;
                // The lambda captures nothing; the writer travels as self, and the type of the
                // proxy is read from proxy_, which must be set before this call.
                v.custom->write(in, this, [](void* self, const void* proxy) {
                    auto* w = static_cast<TextWriter*>(self);
                    w->write(w->proxy_, proxy);
                });
                proxy_ = saved;
                return;
            }
        }
    }

    // Type of the object that a custom writer hands to its callback; set while such a writer runs.
    const TypeOps* proxy_ = nullptr;
    bool bad_path_ = false;  // a path that is not UTF-8 was written (lossily)

private:
    // first is shared by everything that writes into the same object: whoever writes a member
    // clears it, and the next one then knows to put a comma.
    void write_tag(std::string_view key, std::string_view value, bool& first) {
        if (!first) out_ += ',';
        first = false;
        append_json_quoted(out_, key);
        out_ += ':';
        append_json_quoted(out_, value);
    }

    void write_fields(const DescView& v, const void* in, bool& first) {
        for (int i = 0; i < v.field_count; ++i) {
            const FieldDesc& f = v.fields[i];
            const void* member = f.at(const_cast<void*>(in));
            // A patch field must be an optional. Empty means the key is left out altogether;
            // otherwise the inner value is written without the optional layer. If that inner value
            // is an empty optional, the key appears with null, which keeps "set to nothing" apart
            // from "untouched".
            if (f.presence == Presence::Patch) {
                const auto* o = static_cast<const OptionalOps*>(f.ops->container);
                if (!o->has(member)) continue;  // untouched
                put_key(f.key, first);
                write(f.ops->inner, o->get(member));
                continue;
            }
            // Leaves out an empty list or map only for companion fields. An ordinary field always
            // gets its key, with [], {} or null when it is empty.
            if (f.presence == Presence::Companion && empty_container(f.ops, member)) continue;
            put_key(f.key, first);
            write(f.ops, member);
        }
    }

    // The key is copied without escaping, so field keys and variant names passed here must hold no
    // quote, backslash or control character.
    void put_key(std::string_view key, bool& first) {
        if (!first) out_ += ',';
        first = false;
        out_ += '"';
        out_ += key;  // keys are plain names
        out_ += "\":";
    }

    // The entries of a record (or map) written beside a tag in the same object.
    void write_inline(const TypeOps* ops, const void* in, bool& first) {
        if (ops->kind == Kind::Described) {
            const DescView& v = *ops->desc();
            // Only a record with named fields has members that can be merged. Its own tag_key is
            // not looked at here; the caller has written a tag already.
            if (v.kind == DescKind::Record && v.form != RecordForm::Unit && v.form != RecordForm::Tuple) {
                write_fields(v, in, first);
                return;
            }
            // Newtypes here, and boxes below, are peeled off until something with members turns
            // up.
            if (v.kind == DescKind::Newtype) {
                write_inline(v.inner, v.inner_at(const_cast<void*>(in)), first);
                return;
            }
        }
        if (ops->kind == Kind::Boxed) {
            write_inline(ops->inner, static_cast<const BoxedOps*>(ops->container)->view(in), first);
            return;
        }
        if (write_inline_other(ops, in, first)) return;
        // A list, a number or a tuple has no named members to put beside the tag. Reaching this
        // depends on how the types are described, not on the input text.
        base::fatal("json: a variant held beside a tag must be a record");
    }

    // A unit struct, or an externally tagged enumeration, merged beside a registry tag:
    // the unit struct adds nothing, a variant adds one member named after it (null for a
    // unit variant).
    bool write_inline_other(const TypeOps* ops, const void* in, bool& first) {
        if (ops->kind != Kind::Described) return false;
        const DescView& v = *ops->desc();
        if (v.kind == DescKind::Record && v.form == RecordForm::Unit) return true;
        // An internally tagged enumeration would bring a second tag into the object, so it is
        // refused, which sends the caller to its fatal error.
        if (v.kind != DescKind::Enum || v.encoding.kind == EncodingKind::Internal) return false;
        if (v.variant_count == 0) return true;  // no value of it exists
        const VariantDesc& var = v.variants[v.index(in)];
        put_key(var.written, first);
        // The key is already out, so each branch has to write exactly one value. A variant with a
        // payload kind but no operations counts as an empty record.
        if (var.kind == VariantKind::Unit)
            out_ += "null";
        else if (var.ops == nullptr)
            out_ += "{}";
        else
            write(var.ops, v.payload(in));
        return true;
    }

    // Take a variant "Move" with payload {"x":1}. External encoding gives {"Move":{"x":1}};
    // internal encoding with the tag "kind" gives {"kind":"Move","x":1}. A unit variant is the
    // bare string "Move" in the first case and {"kind":"Move"} in the second.
    void write_enum(const DescView& en, const void* in) {
        if (en.variant_count == 0) {  // no value of it exists
            out_ += "null";
            return;
        }
        const std::size_t index = en.index(in);
        const VariantDesc& var = en.variants[index];
        const void* payload = en.payload(in);
        if (en.encoding.kind == EncodingKind::Internal) {
            out_ += '{';
            bool first = true;
            write_tag(en.encoding.tag, var.written, first);
            // A variant without operations adds nothing, leaving an object with just the tag.
            if (var.kind != VariantKind::Unit && var.ops != nullptr) write_inline(var.ops, payload, first);
            out_ += '}';
            return;
        }
        if (var.kind == VariantKind::Unit) {
            append_json_quoted(out_, var.written);
            return;
        }
        out_ += '{';
        append_json_quoted(out_, var.written);
        out_ += ':';
        if (var.ops == nullptr)
            out_ += "{}";
        else
            write(var.ops, payload);
        out_ += '}';
    }

    // Recursive, one call for each level of nesting, so stack use grows with the depth of the
    // tree.
    void write_value(const Value& v) {
        switch (v.type()) {
            case Value::Type::Null: out_ += "null"; return;
            case Value::Type::Bool: out_ += v.as_bool() ? "true" : "false"; return;
            case Value::Type::Unsigned: append_u64(out_, v.as_unsigned()); return;
            case Value::Type::Signed: append_i64(out_, v.as_signed()); return;
            case Value::Type::Float: append_f64(out_, v.as_float()); return;
            case Value::Type::String: append_json_quoted(out_, v.as_string()); return;
            case Value::Type::Array: {
                out_ += '[';
                bool first = true;
                for (const auto& e : v.as_array()) {
                    if (!first) out_ += ',';
                    first = false;
                    write_value(e);
                }
                out_ += ']';
                return;
            }
            case Value::Type::Object: {
                out_ += '{';
                bool first = true;
                // No sorting is needed: Object keeps its entries ordered by key.
                for (const auto& [k, e] : v.as_object()) {
                    if (!first) out_ += ',';
                    first = false;
                    append_json_quoted(out_, k);
                    out_ += ':';
                    write_value(e);
                }
                out_ += '}';
                return;
            }
        }
    }

    void write_content(const Content& c) {
        switch (c.type()) {
            case Content::Type::Unit: out_ += "null"; return;
            case Content::Type::Bool: out_ += c.as_bool() ? "true" : "false"; return;
            case Content::Type::Unsigned: append_u64(out_, c.as_unsigned()); return;
            case Content::Type::Signed: append_i64(out_, c.as_signed()); return;
            case Content::Type::Float: append_f64(out_, c.as_float()); return;
            case Content::Type::String: append_json_quoted(out_, c.as_string()); return;
            case Content::Type::Seq: {
                out_ += '[';
                bool first = true;
                for (const auto& e : c.as_seq()) {
                    if (!first) out_ += ',';
                    first = false;
                    write_content(e);
                }
                out_ += ']';
                return;
            }
            case Content::Type::Map: {
                out_ += '{';
                bool first = true;
                // Entries go out in the order they are held, neither sorted nor merged; a key held
                // twice is written twice. This is where the text of a Content can differ from that
                // of a Value.
                for (const auto& [k, e] : c.as_map()) {
                    if (!first) out_ += ',';
                    first = false;
                    append_json_quoted(out_, k);
                    out_ += ':';
                    write_content(e);
                }
                out_ += '}';
                return;
            }
        }
    }

    std::string& out_;
};

// --- values -------------------------------------------------------------------------

Value f64_value(double x) { return std::isfinite(x) ? Value(x) : Value(); }

// Builds the same shapes as TextWriter, case by case, so a change to one has to be made in the
// other. Objects are gathered as a list of entries and then handed to Object::from_entries, which
// sorts them and keeps the last of equal keys.
class ValueWriter {
public:
    Value make(const TypeOps* ops, const void* in) {
        switch (ops->kind) {
            case Kind::Bool: return Value(*static_cast<const bool*>(in));
            // Every integer is brought to long or unsigned long before Value sees it, so narrow
            // types are stored as numbers just like wide ones. This counts on a 64-bit long for
            // the widest kinds.
            case Kind::I8: return Value(static_cast<long>(*static_cast<const std::int8_t*>(in)));
            case Kind::I16: return Value(static_cast<long>(*static_cast<const std::int16_t*>(in)));
            case Kind::I32: return Value(static_cast<long>(*static_cast<const std::int32_t*>(in)));
            case Kind::I64: return Value(static_cast<long>(*static_cast<const std::int64_t*>(in)));
            case Kind::U8: return Value(static_cast<unsigned long>(*static_cast<const std::uint8_t*>(in)));
            case Kind::U16: return Value(static_cast<unsigned long>(*static_cast<const std::uint16_t*>(in)));
            case Kind::U32: return Value(static_cast<unsigned long>(*static_cast<const std::uint32_t*>(in)));
            case Kind::U64: return Value(static_cast<unsigned long>(*static_cast<const std::uint64_t*>(in)));
            case Kind::Usize: return Value(static_cast<unsigned long>(static_cast<const Usize*>(in)->value));
            case Kind::F32: {
                const float f = *static_cast<const float*>(in);
                // Same rule as append_f32: what JSON cannot spell becomes a null Value.
                if (!std::isfinite(f)) return Value();
                return Value(widen_shortest(f));
            }
            case Kind::F64: return f64_value(*static_cast<const double*>(in));
            case Kind::String: return Value(*static_cast<const std::string*>(in));
            case Kind::Path: {
                const std::string& text = static_cast<const std::filesystem::path*>(in)->native();
                // As in TextWriter, the Value is built all the same and the flag is reported by
                // to_value_checked.
                if (!base::is_valid_utf8(text)) bad_path_ = true;
                return Value(text);
            }
            case Kind::Value: return *static_cast<const Value*>(in);
            // value_from_content uses up its argument and in is const, so it gets a copy.
            case Kind::Content: return value_from_content(Content(*static_cast<const Content*>(in)));
            case Kind::Optional: {
                const auto* o = static_cast<const OptionalOps*>(ops->container);
                return o->has(in) ? make(ops->inner, o->get(in)) : Value();
            }
            case Kind::List: {
                const auto* l = static_cast<const ListOps*>(ops->container);
                const std::size_t n = l->size(in);
                Value::Array arr;
                arr.reserve(n);
                for (std::size_t i = 0; i < n; ++i) arr.push_back(make(ops->inner, l->at(in, i)));
                return Value(std::move(arr));
            }
            case Kind::Map: {
                const auto* m = static_cast<const MapOps*>(ops->container);
                const std::size_t n = m->size(in);
                // Entries may come in any order here; from_entries sorts them, so the index sort
                // of TextWriter is not needed.
                std::vector<Object::Entry> entries;
                entries.reserve(n);
                for (std::size_t i = 0; i < n; ++i) entries.emplace_back(*m->key_at(in, i), make(ops->inner, m->value_at(in, i)));
                return Value(Object::from_entries(std::move(entries)));
            }
            case Kind::Pair: {
                const auto* p = static_cast<const PairOps*>(ops->container);
                auto* mut = const_cast<void*>(in);
                Value::Array arr;
                arr.reserve(2);
                arr.push_back(make(ops->inner, p->first(mut)));
                arr.push_back(make(ops->inner2, p->second(mut)));
                return Value(std::move(arr));
            }
            case Kind::Boxed:
                return make(ops->inner, static_cast<const BoxedOps*>(ops->container)->view(in));
            case Kind::Described: return make_described(*ops->desc(), in);
        }
        // Reached only when kind is none of the cases above; gives null.
        return Value();
    }

    const TypeOps* proxy_ = nullptr;
    // The callback of a custom writer returns nothing, so it leaves its result here for the Custom
    // case to pick up.
    Value proxy_result_;
    bool bad_path_ = false;  // a path that is not UTF-8 was written (lossily)

private:
    Value make_described(const DescView& v, const void* in) {
        switch (v.kind) {
            case DescKind::Record: {
                if (v.form == RecordForm::Unit) return Value();
                if (v.form == RecordForm::Tuple) {
                    Value::Array arr;
                    for (int i = 0; i < v.field_count; ++i)
                        arr.push_back(make(v.fields[i].ops, v.fields[i].at(const_cast<void*>(in))));
                    return Value(std::move(arr));
                }
                std::vector<Object::Entry> entries;
                // One more than the fields, for the tag. Fields left out merely leave room unused.
                entries.reserve(static_cast<std::size_t>(v.field_count) + 1);
                if (!v.tag_key.empty()) entries.emplace_back(std::string(v.tag_key), Value(v.tag_value));
                add_fields(v, in, entries);
                // Sorting means the tag need not come first, unlike in the text. If a field had
                // the tag's key, the field would win, being the later entry.
                return Value(Object::from_entries(std::move(entries)));
            }
            case DescKind::Enum: return make_enum(v, in);
            case DescKind::Newtype: return make(v.inner, v.inner_at(const_cast<void*>(in)));
            case DescKind::Poly: {
                const PolyRegistry* reg = v.registry();
                const PolyEntry* entry = reg->entry_of(in);
                // No entry means no name and no operations: null, as in the text.
                if (entry == nullptr) return Value();
                std::vector<Object::Entry> entries;
                entries.emplace_back(std::string(reg->tag), Value(entry->name));
                add_inline(entry->ops, reg->value_of(in), entries);
                return Value(Object::from_entries(std::move(entries)));
            }
            case DescKind::Custom: {
                // Saved for the same reason as in TextWriter: the proxy may contain another custom
                // type.
                const TypeOps* saved = proxy_;
                proxy_ = v.inner;
                v.custom->write(in, this, [](void* self, const void* proxy) {
                    auto* w = static_cast<ValueWriter*>(self);
                    // The assignment happens after make has returned, so a custom type nested in
                    // the proxy has already had its own result taken out of proxy_result_. Should
                    // the writer call back twice, the last result stands.
                    w->proxy_result_ = w->make(w->proxy_, proxy);
                });
                proxy_ = saved;
                // A member is not moved on return by itself; without std::move the whole tree
                // would be copied.
                return std::move(proxy_result_);
            }
        }
        return Value();
    }

    // Counterpart of TextWriter::write_fields with the same rules for leaving fields out. The two
    // must agree, or text and Value would differ in their keys.
    void add_fields(const DescView& v, const void* in, std::vector<Object::Entry>& entries) {
        for (int i = 0; i < v.field_count; ++i) {
            const FieldDesc& f = v.fields[i];
            const void* member = f.at(const_cast<void*>(in));
            if (f.presence == Presence::Patch) {
                const auto* o = static_cast<const OptionalOps*>(f.ops->container);
                if (!o->has(member)) continue;
                entries.emplace_back(std::string(f.key), make(f.ops->inner, o->get(member)));
                continue;
            }
            if (f.presence == Presence::Companion && empty_container(f.ops, member)) continue;
            entries.emplace_back(std::string(f.key), make(f.ops, member));
        }
    }

    // Adds to entries that already hold the caller's tag; the caller builds the object afterwards.
    // Unwraps newtypes and boxes as write_inline does.
    void add_inline(const TypeOps* ops, const void* in, std::vector<Object::Entry>& entries) {
        if (ops->kind == Kind::Described) {
            const DescView& v = *ops->desc();
            if (v.kind == DescKind::Record && v.form != RecordForm::Unit && v.form != RecordForm::Tuple) {
                add_fields(v, in, entries);
                return;
            }
            if (v.kind == DescKind::Newtype) {
                add_inline(v.inner, v.inner_at(const_cast<void*>(in)), entries);
                return;
            }
        }
        if (ops->kind == Kind::Boxed) {
            add_inline(ops->inner, static_cast<const BoxedOps*>(ops->container)->view(in), entries);
            return;
        }
        if (add_inline_other(ops, in, entries)) return;
        base::fatal("json: a variant held beside a tag must be a record");
    }

    // As TextWriter::write_inline_other.
    bool add_inline_other(const TypeOps* ops, const void* in, std::vector<Object::Entry>& entries) {
        if (ops->kind != Kind::Described) return false;
        const DescView& v = *ops->desc();
        if (v.kind == DescKind::Record && v.form == RecordForm::Unit) return true;
        if (v.kind != DescKind::Enum || v.encoding.kind == EncodingKind::Internal) return false;
        if (v.variant_count == 0) return true;
        const VariantDesc& var = v.variants[v.index(in)];
        Value payload;
        // payload starts as null, which is what a unit variant keeps. A variant with no operations
        // gets an empty object.
        if (var.kind != VariantKind::Unit) payload = var.ops == nullptr ? Value(Object{}) : make(var.ops, v.payload(in));
        entries.emplace_back(std::string(var.written), std::move(payload));
        return true;
    }

    // Gives the same three shapes as write_enum: tagged object, bare string, or object with one
    // member.
    Value make_enum(const DescView& en, const void* in) {
        if (en.variant_count == 0) return Value();  // no value of it exists
        const std::size_t index = en.index(in);
        const VariantDesc& var = en.variants[index];
        const void* payload = en.payload(in);
        if (en.encoding.kind == EncodingKind::Internal) {
            std::vector<Object::Entry> entries;
            entries.emplace_back(std::string(en.encoding.tag), Value(var.written));
            // The tag is already in entries, so the payload's members are merged into the same
            // object.
            if (var.kind != VariantKind::Unit && var.ops != nullptr) add_inline(var.ops, payload, entries);
            return Value(Object::from_entries(std::move(entries)));
        }
        if (var.kind == VariantKind::Unit) return Value(var.written);
        Object o;
        // A single member needs no sorting, so insert is used in place of from_entries.
        o.insert(std::string(var.written), var.ops == nullptr ? Value(Object{}) : make(var.ops, payload));
        return Value(std::move(o));
    }
};

}  // namespace

// Does not look at bad_path_: a path that is not UTF-8 goes unreported here. Callers that need to
// know use write_text_checked.
void write_text(const TypeOps* ops, const void* in, std::string& out) {
    TextWriter w(out);
    w.write(ops, in);
}

Value to_value(const TypeOps* ops, const void* in) {
    ValueWriter w;
    return w.make(ops, in);
}

// On false, out already holds the full text, appended to whatever was there; the caller has to
// discard it.
bool write_text_checked(const TypeOps* ops, const void* in, std::string& out) {
    TextWriter w(out);
    w.write(ops, in);
    return !w.bad_path_;
}

// out is assigned even when the result is false.
bool to_value_checked(const TypeOps* ops, const void* in, Value& out) {
    ValueWriter w;
    out = w.make(ops, in);
    return !w.bad_path_;
}

// The kind selects the exact type to read through in, so each width has its own case. Going
// through append_i64 and append_u64 makes an 8-bit integer come out as digits, not as a character.
// Any other kind adds nothing.
void append_bool_or_integer(std::string& out, Kind kind, const void* in) {
    switch (kind) {
        case Kind::Bool: out += *static_cast<const bool*>(in) ? "true" : "false"; return;
        case Kind::I8: append_i64(out, *static_cast<const std::int8_t*>(in)); return;
        case Kind::I16: append_i64(out, *static_cast<const std::int16_t*>(in)); return;
        case Kind::I32: append_i64(out, *static_cast<const std::int32_t*>(in)); return;
        case Kind::I64: append_i64(out, *static_cast<const std::int64_t*>(in)); return;
        case Kind::U8: append_u64(out, *static_cast<const std::uint8_t*>(in)); return;
        case Kind::U16: append_u64(out, *static_cast<const std::uint16_t*>(in)); return;
        case Kind::U32: append_u64(out, *static_cast<const std::uint32_t*>(in)); return;
        case Kind::U64: append_u64(out, *static_cast<const std::uint64_t*>(in)); return;
        case Kind::Usize: append_u64(out, static_cast<const Usize*>(in)->value); return;
        default: return;
    }
}

}  // namespace quenda::json::detail

namespace quenda::json {

// Uses the typed writer with the operations of Value, so a Value on its own and one held in a
// field give the same text.
void write_text(const Value& value, std::string& out) { detail::write_text(&detail::ops_for<Value>, &value, out); }

std::string to_text(const Value& value) {
    std::string out;
    write_text(value, out);
    return out;
}

namespace {

// indent is the nesting level, two spaces each. The caller has already placed the cursor, so a
// value starts without a line break. {"a":[1]} takes five lines: the brace, "a": [ at two spaces,
// 1 at four, ] at two, and the closing brace at none.
void pretty(const Value& v, std::string& out, int indent) {
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (v.type()) {
        case Value::Type::Array: {
            // An empty array or object stays on one line; the general path would put a line break
            // between its brackets.
            if (v.as_array().empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v.as_array()) {
                // The comma goes before the line break, so it ends the previous element's line.
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                pretty(e, out, indent + 1);
            }
            newline(indent);
            out += ']';
            return;
        }
        case Value::Type::Object: {
            if (v.as_object().empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.as_object()) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                detail::append_json_quoted(out, k);
                out += ": ";
                pretty(e, out, indent + 1);
            }
            newline(indent);
            out += '}';
            return;
        }
        // Scalars have no layout, so they use the compact writer and keep its number format and
        // escaping.
        default: write_text(v, out); return;
    }
}

}  // namespace

// The text ends at the last bracket or scalar, with no final line break.
std::string to_pretty_text(const Value& value) {
    std::string out;
    pretty(value, out, 0);
    return out;
}

}  // namespace quenda::json

// The typed reader: one walk over the descriptors, instantiated for the three sources
// (text, Value, buffered Content). What differs between them is the source's business
// (tree_source.hpp, text_source.hpp); the order of checks and the error texts are here.

#include "common.hpp"
#include "text_source.hpp"
#include "tree_source.hpp"

#include <quenda/json/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quenda::json::detail {
namespace {

// Reads JSON into objects of known type by following their type descriptors. The entry points at
// the end wrap their input in a source and hand it to a Reader, whose read picks a method by kind
// and calls itself for nested values. False stops the whole walk, and the reason lies in the one
// Error that reader and source share. Tagged values need the tag before their body can be read:
// the body is read in place where that gives the same result, and otherwise buffered as Content,
// over which the two functions declared here run a second Reader.
bool read_tagged_body(const DescView& en, std::size_t index, Content&& rest, void* out, Error* error);
bool read_poly_body(const PolyEntry* entry, Content&& rest, void* out, Error* error);

// A set of up to 256 field positions.
class Seen {
public:
    // i >> 6 picks the word and i & 63 the bit in it: position 70 is bit 6 of word 1. No range is
    // checked here, so i must lie in 0 to 255.
    bool test(int i) const { return (bits_[static_cast<std::size_t>(i) >> 6] >> (i & 63)) & 1U; }
    void set(int i) { bits_[static_cast<std::size_t>(i) >> 6] |= std::uint64_t{1} << (i & 63); }

private:
    std::array<std::uint64_t, 4> bits_{};
};

// These names are the "expected" part of error texts, so changing one changes messages. Usize has
// no case of its own and is served by the default.
const char* int_name(Kind k) {
    switch (k) {
        case Kind::I8: return "i8";
        case Kind::I16: return "i16";
        case Kind::I32: return "i32";
        case Kind::I64: return "i64";
        case Kind::U8: return "u8";
        case Kind::U16: return "u16";
        case Kind::U32: return "u32";
        case Kind::U64: return "u64";
        default: return "usize";
    }
}

template <class Src>
class Reader {
public:
    // The source must have been given the same Error pointer, and it must not be null, since it is
    // written through without a check.
    Reader(Src& src, Error* error) : src_(src), error_(error) {}

    // out must point to a live object of exactly the type that ops describes; the casts below rely
    // on that and check nothing. After a failure the object may be partly filled, because members
    // and elements are read in place.
    bool read(const TypeOps* ops, void* out) {
        switch (ops->kind) {
            case Kind::Bool: return read_bool(*static_cast<bool*>(out));
            case Kind::I8: return read_int<std::int8_t>(ops->kind, out);
            case Kind::I16: return read_int<std::int16_t>(ops->kind, out);
            case Kind::I32: return read_int<std::int32_t>(ops->kind, out);
            case Kind::I64: return read_int<std::int64_t>(ops->kind, out);
            case Kind::U8: return read_int<std::uint8_t>(ops->kind, out);
            case Kind::U16: return read_int<std::uint16_t>(ops->kind, out);
            case Kind::U32: return read_int<std::uint32_t>(ops->kind, out);
            case Kind::U64: return read_int<std::uint64_t>(ops->kind, out);
            // Usize wraps a 64-bit number, so its inner value is read as a u64. Only the kind
            // passed along differs, which makes errors say "usize".
            case Kind::Usize: return read_int<std::uint64_t>(ops->kind, &static_cast<Usize*>(out)->value);
            case Kind::F32: {
                // Going through double lets one method handle integers, floats and null for both
                // widths; a null arrives here as NaN and is narrowed to a float NaN.
                double d = 0;
                if (!read_float(d, "f32")) return false;
                *static_cast<float*>(out) = static_cast<float>(d);
                return true;
            }
            case Kind::F64: return read_float(*static_cast<double*>(out), "f64");
            case Kind::String: return read_string(*static_cast<std::string*>(out), "a string");
            case Kind::Path: {
                // The text goes into a local first, so a failed read leaves the path as it was.
                std::string s;
                if (!read_string(s, "path string")) return false;
                *static_cast<std::filesystem::path*>(out) = std::move(s);
                return true;
            }
            case Kind::Value: return src_.take_value(*static_cast<Value*>(out));
            case Kind::Content: return src_.take_content(*static_cast<Content*>(out));
            case Kind::Optional: {
                // Null is consumed without touching out, so the optional stays as it was passed
                // in: empty if the object is fresh. For anything else the inner value is created
                // first and then read in place.
                if (src_.peek() == Tok::Null) return src_.take_null();
                const auto* o = static_cast<const OptionalOps*>(ops->container);
                return read(ops->inner, o->emplace(out));
            }
            case Kind::List: return read_list(ops, out);
            case Kind::Map: return read_map(ops, out);
            case Kind::Pair: return read_pair(ops, out);
            case Kind::Boxed: return read(ops->inner, static_cast<const BoxedOps*>(ops->container)->get(out));
            case Kind::Described: return read_described(*ops->desc(), out);
        }
        return false;
    }

    bool read_described(const DescView& v, void* out) {
        switch (v.kind) {
            case DescKind::Record: return read_record(v, out);
            case DescKind::Enum:
                // Only the Internal encoding has its own route; every other encoding kind is read
                // as externally tagged.
                return v.encoding.kind == EncodingKind::Internal ? read_internal(v, out) : read_external(v, out);
            // A newtype leaves no trace in the JSON: the inner value is read directly, with the
            // pointer moved to where it sits in out.
            case DescKind::Newtype: return read(v.inner, v.inner_at(out));
            case DescKind::Poly: return read_poly(v, out);
            case DescKind::Custom: return read_custom(v, out);
        }
        return false;
    }

    bool read_record(const DescView& v, void* out) {
        // Unit and tuple forms are settled before the token is looked at, because they have their
        // own rules for what they accept. Of the remaining records, the array form is positional
        // and is refused when objects_only is set.
        if (v.form == RecordForm::Unit) return read_unit_record(v);
        if (v.form == RecordForm::Tuple) return read_tuple_record(v, out);
        const Tok t = src_.peek();
        if (t == Tok::Object) return read_record_object(v, out);
        if (t == Tok::Array && !v.objects_only) return read_record_array(v, out);
        return invalid_type(expecting_text(v));
    }

private:
    // --- failures ---------------------------------------------------------------------

    bool invalid_type(std::string expected) {
        Unexpected u;
        // The offending value is consumed so that it can be described in the message. If it is
        // itself malformed, its syntax error stands instead: where a string is expected, the text
        // 12 gives an invalid type, but 01 gives "invalid number".
        if (!src_.take_unexpected(u)) return false;
        return src_.fail(Error::invalid_type(std::move(u), std::move(expected)));
    }
    static Unexpected num_unexpected(const Num& n) {
        Unexpected u;
        TextSource::set_unexpected(u, n);
        return u;
    }

    // --- scalars ----------------------------------------------------------------------

    bool read_bool(bool& out) {
        if (src_.peek() == Tok::Bool) return src_.take_bool(out);
        return invalid_type("a boolean");
    }

    // Separates two failures: a number of the wrong sort is an invalid type, an integer out of
    // range an invalid value. For i8, 127 is stored, 200 and -129 are invalid values, and 1.0 is
    // an invalid type even though it is whole. The text -0 is scanned as a float, so it is an
    // invalid type too.
    template <class I>
    bool read_int(Kind kind, void* out) {
        if (src_.peek() != Tok::Number) return invalid_type(int_name(kind));
        Num n;
        if (!src_.take_number(n)) return false;
        switch (n.kind) {
            case Num::Kind::Unsigned:
                // The largest value of any integer type is not negative, so the cast to 64
                // unsigned bits keeps it and the comparison is exact.
                if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                    *static_cast<I*>(out) = static_cast<I>(n.u);
                    return true;
                }
                break;
            case Num::Kind::Signed:
                if constexpr (std::is_signed_v<I>) {
                    if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                        *static_cast<I*>(out) = static_cast<I>(n.i);
                        return true;
                    }
                }
                break;
            case Num::Kind::Float: return src_.fail(Error::invalid_type(num_unexpected(n), int_name(kind)));
        }
        return src_.fail(Error::invalid_value(num_unexpected(n), int_name(kind)));
    }

    // Any number; null is NaN, since writers write non-finite floats as null.
    bool read_float(double& out, const char* expected) {
        const Tok t = src_.peek();
        if (t == Tok::Number) {
            Num n;
            if (!src_.take_number(n)) return false;
            // Integers are accepted as floats and rounded to the nearest double where needed:
            // above 2^53 not every integer is exact, so 9007199254740993 becomes 9007199254740992.
            out = n.kind == Num::Kind::Float      ? n.f
                  : n.kind == Num::Kind::Unsigned ? static_cast<double>(n.u)
                                                  : static_cast<double>(n.i);
            return true;
        }
        if (t == Tok::Null) {
            out = std::numeric_limits<double>::quiet_NaN();
            return src_.take_null();
        }
        return invalid_type(expected);
    }

    bool read_string(std::string& out, const char* expected) {
        if (src_.peek() == Tok::String) return src_.take_string(out);
        return invalid_type(expected);
    }

    // --- containers -------------------------------------------------------------------

    static std::size_t reserve_cap(std::size_t element_size) {
        // At most 1 MiB worth of elements, and at least one. With 48-byte elements that is 1048576
        // / 48 = 21845; a size of 0 counts as 1 to avoid dividing by zero. Longer containers still
        // read in full, as this limits only the memory set aside in advance.
        return std::max<std::size_t>(1, (std::size_t{1} << 20) / std::max<std::size_t>(1, element_size));
    }

    bool read_list(const TypeOps* ops, void* out) {
        if (src_.peek() != Tok::Array) return invalid_type("a sequence");
        const auto* l = static_cast<const ListOps*>(ops->container);
        typename Src::ArrIter it;
        if (!src_.enter_array(it)) return false;
        // Text does not reveal the number of elements until they have been read, so only trees can
        // reserve.
        if constexpr (!Src::kFromText) {
            const std::size_t n = src_.size(it);
            if (n > 0) l->reserve(out, std::min(n, reserve_cap(l->element_size)));
        }
        for (;;) {
            bool has = false;
            if (!src_.next_element(it, has)) return false;
            if (!has) return true;
            // The element is added first and filled in place. Its pointer is used up before the
            // next push, so it does not matter if growth moves the elements.
            if (!read(ops->inner, l->push(out))) return false;
        }
    }

    bool read_map(const TypeOps* ops, void* out) {
        if (src_.peek() != Tok::Object) return invalid_type("a map");
        const auto* m = static_cast<const MapOps*>(ops->container);
        typename Src::ObjIter it;
        if (!src_.enter_object(it)) return false;
        if constexpr (!Src::kFromText) {
            const std::size_t n = src_.size(it);
            if (n > 0) m->reserve(out, std::min(n, reserve_cap(m->entry_size)));
        }
        for (;;) {
            bool has = false;
            std::string_view key;
            if (!src_.next_key(it, key, has)) return false;
            if (!has) return true;
            // The key must be owned before the value is read: on text the view may point into the
            // scanner's scratch buffer, which the next string with an escape overwrites.
            std::string owned;
            src_.take_key(it, key, owned);
            if (!read(ops->inner, m->slot(out, std::move(owned)))) return false;
        }
    }

    bool read_pair(const TypeOps* ops, void* out) {
        static constexpr const char* kExpected = "a tuple of size 2";
        if (src_.peek() != Tok::Array) return invalid_type(kExpected);
        const auto* p = static_cast<const PairOps*>(ops->container);
        typename Src::ArrIter it;
        if (!src_.enter_array(it)) return false;
        // Both elements are required, and a short array reports how many it had: [] is length 0
        // and [1] is length 1. A third element is left to extra_elements to refuse.
        bool has = false;
        if (!src_.next_element(it, has)) return false;
        if (!has) return src_.fail(Error::invalid_length(0, kExpected));
        if (!read(ops->inner, p->first(out))) return false;
        if (!src_.next_element(it, has)) return false;
        if (!has) return src_.fail(Error::invalid_length(1, kExpected));
        if (!read(ops->inner2, p->second(out))) return false;
        return src_.extra_elements(it, 2, 2);
    }

    // --- records ----------------------------------------------------------------------

    bool read_field(const FieldDesc& f, void* record) {
        void* member = f.at(record);
        // The ops of a Patch member describe an optional around the real type, which keeps "not
        // given" apart from a given value. With an i32 inside, null changes nothing while 5
        // creates the inner value and stores 5.
        if (f.presence == Presence::Patch) {
            // Null leaves a member untouched unless its own reader takes null: a clearable
            // member is cleared, a float is set to NaN.
            const Kind inner = f.ops->inner->kind;
            if (src_.peek() == Tok::Null && inner != Kind::Optional && inner != Kind::F64 && inner != Kind::F32)
                return src_.take_null();
            const auto* o = static_cast<const OptionalOps*>(f.ops->container);
            return read(f.ops->inner, o->emplace(member));
        }
        return read(f.ops, member);
    }

    bool read_record_object(const DescView& v, void* out) {
        typename Src::ObjIter it;
        if (!src_.enter_object(it)) return false;
        // The empty tag means that no key gets special treatment: this object is not the body of a
        // tagged value.
        return read_record_entries(v, out, it, {});
    }

    // The entries of an open object read as the record v. An entry under `tag` (the tag of
    // the tagged value being read straight from its object) stops the read on text (the
    // caller then reads the value again the buffered way) and is passed over in a Value.
    bool read_record_entries(const DescView& v, void* out, typename Src::ObjIter& it, std::string_view tag) {
        Seen seen;
        // After each match the hint moves one past the field found, which is the next one wanted
        // when keys come in declared order.
        int hint = 0;
        for (;;) {
            bool has = false;
            std::string_view key;
            if (!src_.next_key(it, key, has)) return false;
            if (!has) break;
            // On text the caller has already consumed the tag as the first key, so meeting it here
            // means it occurs twice. The plain false sets no error; the buffered reading that
            // follows reports the duplicate through split_tag. A Value is walked from its start,
            // so there the one tag turns up normally.
            if (!tag.empty() && same(key, tag)) {
                if constexpr (Src::kFromText) return false;
                continue;
            }
            const int f = match_field(v, key, hint);
            // Unknown keys are allowed, but their value must still be stepped over to reach the
            // next key. On text that also checks its syntax, so a malformed value under an unknown
            // key fails the read.
            if (f < 0) {
                if (!src_.skip_value()) return false;
                continue;
            }
            // Checked before the value is read, so a second occurrence cannot overwrite the first.
            // The error is placed at the key, not at the value.
            if (seen.test(f)) return src_.fail_at_key(it, Error::duplicate_field(v.fields[f].key));
            seen.set(f);
            hint = f + 1;
            if (!read_field(v.fields[f], out)) return false;
        }
        // Only Required fields are missed; others keep what out already held. The first gap in
        // descriptor order is reported, whatever the order of keys: {} for required a and b names
        // a.
        for (int i = 0; i < v.field_count; ++i)
            if (!seen.test(i) && v.fields[i].presence == Presence::Required)
                return src_.fail(Error::missing_field(v.fields[i].key));
        return true;
    }

    bool read_record_array(const DescView& v, void* out) {
        typename Src::ArrIter it;
        if (!src_.enter_array(it)) return false;
        // Elements are matched to fields by position alone. read_field is used here too, so null
        // in a Patch position behaves as it does in an object.
        for (int i = 0; i < v.field_count; ++i) {
            bool has = false;
            if (!src_.next_element(it, has)) return false;
            if (!has) {
                // Members that may be absent take their default; any other needs its element.
                for (int j = i; j < v.field_count; ++j) {
                    // This is stricter than the object form, where an Optional field may simply be
                    // left out. With fields a (Required) and b (Optional), {"a":1} is accepted but
                    // [1] fails with length 1; b has to be written as null.
                    const Presence p = v.fields[j].presence;
                    if (p == Presence::Required || p == Presence::Optional)
                        return src_.fail(Error::invalid_length(static_cast<std::uint64_t>(i), length_text(v)));
                }
                return true;
            }
            if (!read_field(v.fields[i], out)) return false;
        }
        return src_.extra_elements(it, v.field_count, v.field_count);
    }

    bool read_tuple_record(const DescView& v, void* out) {
        // A tuple record has no object form and no absent members: every position needs its
        // element, whatever the field's presence says. A single field is still wrapped in an
        // array.
        if (src_.peek() != Tok::Array) return invalid_type(expecting_text(v));
        typename Src::ArrIter it;
        if (!src_.enter_array(it)) return false;
        for (int i = 0; i < v.field_count; ++i) {
            bool has = false;
            if (!src_.next_element(it, has)) return false;
            if (!has) return src_.fail(Error::invalid_length(static_cast<std::uint64_t>(i), length_text(v)));
            if (!read(v.fields[i].ops, v.fields[i].at(out))) return false;
        }
        return src_.extra_elements(it, v.field_count, v.field_count);
    }

    bool read_unit_record(const DescView& v) {
        if (src_.peek() == Tok::Null) return src_.take_null();
        // The rules are asked first because take_empty_object consumes what it matches. When it
        // does not match, the value is still there for invalid_type to describe.
        if (src_.content_rules() && src_.take_empty_object()) return true;
        return invalid_type(expecting_text(v));
    }

    // --- enumerations -----------------------------------------------------------------

    // Reads the tag (or the externally tagged name) as a variant of en.
    bool read_variant_id(const DescView& en, std::size_t& index) {
        // The source must stand on the identifier, which is consumed. Under the content rules a
        // position also works: with 3 variants, 0 to 2 are taken, 3 is an invalid value, and -1 or
        // 1.0 is an invalid type. Without those rules only a name is accepted.
        const Tok t = src_.peek();
        if (t == Tok::String) {
            std::string_view name;
            if (!src_.take_string(name)) return false;
            const int i = match_variant(en, name);
            if (i < 0) return src_.fail(Error::unknown_variant(std::string(name), variant_list(en)));
            index = static_cast<std::size_t>(i);
            return true;
        }
        if (src_.content_rules()) {
            if (t == Tok::Number) {
                Num n;
                if (!src_.take_number(n)) return false;
                if (n.kind == Num::Kind::Unsigned) {
                    if (n.u < en.variant_count) {
                        index = static_cast<std::size_t>(n.u);
                        return true;
                    }
                    return src_.fail(Error::invalid_value(num_unexpected(n), variant_range(en.variant_count)));
                }
                return src_.fail(Error::invalid_type(num_unexpected(n), "variant identifier"));
            }
        }
        return invalid_type("variant identifier");
    }

    // Internally tagged: the tag anywhere in the object (or first in the array); the rest
    // is buffered and read as the variant's body.
    template <class Identify>
    bool split_tag(std::string_view tag, const std::string& expected, Identify&& identify, Content& rest,
                   bool objects_only = false) {
        // identify is called with the source on the tag's value; it must consume that value and
        // keeps its finding in variables of the caller. With the tag "type",
        // {"a":1,"type":"x","b":2} leaves {"a":1,"b":2} in rest, and ["x",1,2] leaves [1,2].
        const Tok t = src_.peek();
        if (t == Tok::Object) {
            typename Src::ObjIter it;
            if (!src_.enter_object(it)) return false;
            Content::Map kept;
            // The count comes from the input, so what is reserved for it is capped; a larger
            // object still fits, as the list grows.
            if constexpr (!Src::kFromText) kept.reserve(std::min<std::size_t>(src_.size(it), 16384));
            bool found = false;
            for (;;) {
                bool has = false;
                std::string_view key;
                if (!src_.next_key(it, key, has)) return false;
                if (!has) break;
                if (same(key, tag)) {
                    // The whole object is walked even after the tag is found, which is how a
                    // second tag comes to light.
                    if (found) return src_.fail_at_key(it, Error::duplicate_field(tag));
                    if (!identify()) return false;
                    found = true;
                    continue;
                }
                // Entries are kept in input order and repeated keys are not merged, so the body's
                // reader can still report a duplicate field. The key is copied before the content
                // is taken, since its view may not survive the next string.
                auto& entry = kept.emplace_back();
                src_.take_key(it, key, entry.first);
                if (!src_.take_content(entry.second)) return false;
            }
            // Only the end of the object proves that the tag is absent, so on text a syntax error
            // or duplicate before it is reported first.
            if (!found) return src_.fail(Error::missing_field(tag));
            rest = Content::map(std::move(kept));
            return true;
        }
        if (t == Tok::Array && !objects_only) {
            typename Src::ArrIter it;
            if (!src_.enter_array(it)) return false;
            bool has = false;
            if (!src_.next_element(it, has)) return false;
            if (!has) return src_.fail(Error::missing_field(tag));
            if (!identify()) return false;
            Content::Seq elements;
            if constexpr (!Src::kFromText) elements.reserve(std::min<std::size_t>(src_.size(it), 32768));
            for (;;) {
                if (!src_.next_element(it, has)) return false;
                if (!has) break;
                if (!src_.take_content(elements.emplace_back())) return false;
            }
            rest = Content::seq(std::move(elements));
            return true;
        }
        return invalid_type(expected);
    }

    // `direct` on an object in the text; when it fails, the text is back where it was and
    // there is no error, for the buffered reading to begin again.
    bool read_tag_first(bool (Reader::*direct)(const DescView&, void*), const DescView& v, void* out) {
        // An array also ends here with false, untouched, since its tag is left to the buffered
        // reading.
        if (src_.peek() != Tok::Object) return false;
        const auto mark = src_.mark();
        if ((this->*direct)(v, out)) return true;
        // The nesting depth goes back along with the position. A failed attempt may stop inside
        // open containers, and their levels would otherwise count against the depth limit in the
        // second reading.
        src_.reset(mark);
        *error_ = Error();
        return false;
    }

    // Into the object at hand, whose first key must be `tag`.
    bool enter_at_tag(typename Src::ObjIter& it, std::string_view tag) {
        // False may come without an error, for {} or for another first key. That is enough for
        // read_tag_first, which discards any error anyway. The key is compared only when there is
        // one.
        if (!src_.enter_object(it)) return false;
        bool has = false;
        std::string_view key;
        return src_.next_key(it, key, has) && has && same(key, tag);
    }

    // `read` under the content rules, as a body read from buffered content is; the rules as
    // they were afterwards.
    template <class Read>
    bool with_content_rules(Read read) {
        // The former setting is restored rather than switched off, because tagged values nest:
        // after an inner one ends, the rest of the outer body must still follow the content rules.
        // It is restored on failure too, which the second reading of the same text relies on.
        const bool saved = src_.content_rules();
        src_.set_content_rules(true);
        const bool ok = read();
        src_.set_content_rules(saved);
        return ok;
    }

    bool read_internal(const DescView& en, void* out) {
        if constexpr (Src::kFromText) {
            // Values written by this system have their tag first: read their body straight
            // from the text. Anything else, errors included, is read again the buffered way,
            // so results and errors are exactly those of the buffered reading.
            if (read_tag_first(&Reader::read_internal_direct, en, out)) return true;
        } else if constexpr (std::is_same_v<Src, ValueSource>) {
            // A Value holds each key once, so reading the body in place is exact.
            if (src_.peek() == Tok::Object) return read_internal_in_place(en, out);
        }
        // Content takes this route even for objects: its map is a list of entries that can hold a
        // key twice, and split_tag is what notices a repeated tag. Arrays come here from every
        // source.
        return read_internal_buffered(en, out);
    }

    // The body of variant `var` from the entries of the open object `it`.
    bool read_body_entries(const DescView& en, const VariantDesc& var, void* payload, typename Src::ObjIter& it) {
        const std::string_view tag = en.encoding.tag;
        return with_content_rules([&] {
            const DescView* record = nullptr;
            // Declared outside the branch below because record may point to it until the entries
            // have been read.
            DescView empty;
            if (var.kind == VariantKind::Struct) {
                if (var.ops == nullptr) {
                    empty = empty_variant_record(en, var);
                    record = &empty;
                } else {
                    record = var.ops->desc();
                }
            } else if (var.kind == VariantKind::Newtype) {
                // This also moves payload from the variant's own storage, through boxes and
                // newtypes, to the record that the entries fill.
                record = inline_record(var.ops, &payload);
            }
            // A unit variant has no fields, but the object must still be walked to its closing
            // brace. Extra keys are ignored, as unknown keys of a record are.
            if (var.kind == VariantKind::Unit) {
                for (;;) {
                    bool has = false;
                    std::string_view key;
                    if (!src_.next_key(it, key, has)) return false;
                    if (!has) return true;
                    if (same(key, tag)) {
                        if constexpr (Src::kFromText) return false;
                        continue;
                    }
                    if (!src_.skip_value()) return false;
                }
            }
            return record != nullptr && read_record_entries(*record, payload, it, tag);
        });
    }

    // The record whose keys stand beside the tag, for a newtype variant, looking through
    // boxes and newtypes (and moving `target` to the record); null when the variant holds
    // something else.
    static const DescView* inline_record(const TypeOps* ops, void** target = nullptr) {
        // Each turn peels off one layer: for a box around a newtype around a plain record, target
        // moves twice and ends on the record. Without a target only the types are examined, so the
        // question can be asked before any object exists. Unit and tuple records are refused
        // because they have no keys to put beside a tag.
        while (ops != nullptr) {
            if (ops->kind == Kind::Boxed) {
                if (target) *target = static_cast<const BoxedOps*>(ops->container)->get(*target);
                ops = ops->inner;
                continue;
            }
            if (ops->kind != Kind::Described) return nullptr;
            const DescView* v = ops->desc();
            if (v->kind == DescKind::Newtype) {
                if (target) *target = v->inner_at(*target);
                ops = v->inner;
                continue;
            }
            if (v->kind != DescKind::Record || v->form == RecordForm::Unit || v->form == RecordForm::Tuple) return nullptr;
            return v;
        }
        return nullptr;
    }

    bool read_internal_direct(const DescView& en, void* out) {
        typename Src::ObjIter it;
        if (!enter_at_tag(it, en.encoding.tag)) return false;
        std::size_t index = 0;
        if (!read_variant_id(en, index)) return false;
        const VariantDesc& var = en.variants[index];
        // Tested before emplace, so a variant that cannot be read directly is turned down while
        // out is still untouched.
        if (var.kind == VariantKind::Newtype && inline_record(var.ops) == nullptr) return false;
        return read_body_entries(en, var, en.emplace(out, index), it);
    }

    bool read_internal_in_place(const DescView& en, void* out) {
        // find_key moves the source onto the tag's value, so the object is remembered here and
        // made current again once the variant is known. Both the buffered fallback and
        // enter_object need the source on the whole object.
        auto* object = src_.current();
        if (!src_.find_key(en.encoding.tag)) return src_.fail(Error::missing_field(en.encoding.tag));
        std::size_t index = 0;
        if (!read_variant_id(en, index)) return false;
        src_.set_current(object);
        const VariantDesc& var = en.variants[index];
        if (var.kind == VariantKind::Newtype && inline_record(var.ops) == nullptr) return read_internal_buffered(en, out);
        typename Src::ObjIter it;
        src_.enter_object(it);
        return read_body_entries(en, var, en.emplace(out, index), it);
    }

    bool read_internal_buffered(const DescView& en, void* out) {
        std::size_t index = 0;
        Content rest;
        const std::string expected = "internally tagged enum " + std::string(en.name);
        if (!split_tag(en.encoding.tag, expected, [&] { return read_variant_id(en, index); }, rest)) return false;
        // The body's reader writes into the same Error. fail_keep preserves that message and, on
        // text, adds a position only if it has none: the end of the tagged value, as all of it has
        // been consumed by then.
        if (!read_tagged_body(en, index, std::move(rest), out, error_)) return src_.fail_keep();
        return true;
    }

    bool read_external(const DescView& en, void* out) {
        // Two forms are accepted: the bare name for a unit variant, and an object with the name as
        // its single key for any variant, with null as the payload of a unit.
        const Tok t = src_.peek();
        if (t == Tok::String) {
            std::size_t index = 0;
            if (!read_variant_id(en, index)) return false;
            const VariantDesc& var = en.variants[index];
            switch (var.kind) {
                case VariantKind::Unit: en.emplace(out, index); return true;
                case VariantKind::Newtype: return unit_for_payload("newtype variant");
                case VariantKind::Struct: return unit_for_payload("struct variant");
                case VariantKind::Tuple: return unit_for_payload("tuple variant");
            }
            return false;
        }
        if (t == Tok::Object) {
            typename Src::ObjIter it;
            if (!src_.enter_object(it)) return false;
            if constexpr (!Src::kFromText) {
                // A tree knows its size, so a wrong number of keys is refused before the name is
                // examined. Text learns of a second key only after the first payload, so for
                // {"a":1,"b":2} an unknown name or a bad payload under "a" is reported first.
                if (src_.size(it) != 1) return single_key();
            }
            bool has = false;
            std::string_view key;
            if (!src_.next_key(it, key, has)) return false;
            if (!has) return single_key();
            const int i = match_variant(en, key);
            if (i < 0) return src_.fail_at_key(it, Error::unknown_variant(std::string(key), variant_list(en)));
            const auto index = static_cast<std::size_t>(i);
            const VariantDesc& var = en.variants[index];
            void* payload = en.emplace(out, index);
            if (!read_external_payload(en, var, payload)) return false;
            if constexpr (Src::kFromText) {
                bool closed = false;
                // The result tells whether the text was well formed, closed whether the object
                // ended after one entry. They are separate because a comma is valid JSON but the
                // wrong shape here.
                if (!src_.close_single(closed)) return false;
                if (!closed) return single_key();
            }
            return true;
        }
        // Straight from text the enumeration names itself; a tree names the two forms.
        if (Src::kFromText && !src_.content_rules()) return invalid_type("enum " + std::string(en.name));
        return invalid_type("string or map");
    }

    // For a bare name whose variant needs a payload. The name has been consumed, so the message is
    // built from fixed text instead of from the source.
    bool unit_for_payload(const char* expected) {
        Unexpected u;
        u.kind = Unexpected::Kind::Other;
        u.text = "unit variant";
        return src_.fail(Error::invalid_type(std::move(u), expected));
    }
    bool single_key() {
        Unexpected u;
        u.kind = Unexpected::Kind::Map;
        return src_.fail(Error::invalid_value(std::move(u), "map with a single key"));
    }

    bool read_external_payload(const DescView& en, const VariantDesc& var, void* payload) {
        switch (var.kind) {
            case VariantKind::Unit: {
                if (src_.peek() == Tok::Null) return src_.take_null();
                if (src_.content_rules() && src_.take_empty_object()) return true;
                return invalid_type("unit");
            }
            case VariantKind::Newtype: return read(var.ops, payload);
            case VariantKind::Struct:
                // A struct variant without ops has no fields to fill. Reading it as an empty
                // record still checks the shape of the payload, so a number there is an error.
                if (var.ops == nullptr) return read_record(empty_variant_record(en, var), payload);
                return read(var.ops, payload);
            case VariantKind::Tuple: return read(var.ops, payload);
        }
        return false;
    }

    bool read_poly(const DescView& v, void* out) {
        if constexpr (Src::kFromText) {
            // As for internally tagged enumerations: a value with its tag first has its body
            // read straight from the text (a big result need not be buffered first); anything
            // else, errors included, is read again the buffered way.
            if (read_tag_first(&Reader::read_poly_direct, v, out)) return true;
        }
        // Trees come straight here; unlike internally tagged enumerations, a Value has no in-place
        // route.
        return read_poly_buffered(v, out);
    }

    bool read_poly_direct(const DescView& v, void* out) {
        const PolyRegistry* reg = v.registry();
        typename Src::ObjIter it;
        if (!enter_at_tag(it, reg->tag)) return false;
        // Entries are found by name only, so an integer tag is not accepted here even though the
        // content rules allow one for enumerations.
        if (src_.peek() != Tok::String) return false;
        std::string_view name;
        if (!src_.take_string(name)) return false;
        const PolyEntry* entry = reg->find(name);
        // An unknown name, or a type whose keys cannot stand beside the tag, is turned down before
        // make, so there is nothing to destroy yet.
        if (entry == nullptr || inline_record(entry->ops) == nullptr) return false;
        void* value = entry->make();
        // target moves on to the record inside the new object while value keeps the pointer that
        // make returned; destroy and assign need that original pointer.
        void* target = value;
        const DescView* record = inline_record(entry->ops, &target);
        const bool ok = with_content_rules([&] { return read_record_entries(*record, target, it, reg->tag); });
        if (!ok) {
            entry->destroy(value);
            return false;
        }
        // Until this point the object belongs to this method, so the failure path above destroys
        // it. out changes only after a complete read, so the buffered attempt that may follow a
        // failure finds it as it was.
        reg->assign(out, entry, value);
        return true;
    }

    bool read_poly_buffered(const DescView& v, void* out) {
        const PolyRegistry* reg = v.registry();
        const PolyEntry* entry = nullptr;
        Content rest;
        const std::string expected = "internally tagged enum " + std::string(v.name);
        auto identify = [&]() -> bool {
            if (src_.peek() != Tok::String) return invalid_type("variant identifier");
            std::string_view name;
            if (!src_.take_string(name)) return false;
            entry = reg->find(name);
            if (entry == nullptr) return src_.fail(Error::unknown_variant(std::string(name), reg->names()));
            return true;
        };
        // Success means that identify has run and found an entry, since split_tag fails on a
        // missing tag. That is why entry is used below without a null check.
        if (!split_tag(reg->tag, expected, identify, rest, reg->objects_only)) return false;
        void* value = entry->make();
        if (!read_poly_body(entry, std::move(rest), value, error_)) {
            entry->destroy(value);
            return src_.fail_keep();
        }
        reg->assign(out, entry, value);
        return true;
    }

    bool read_custom(const DescView& v, void* out) {
        // The custom reader takes a plain function pointer, which cannot capture anything, so this
        // reader and the type of the proxy travel through the void pointer. The callback reads the
        // JSON at hand into a proxy of that type.
        struct Ctx {
            Reader* self;
            const TypeOps* proxy;
        } ctx{this, v.inner};
        std::string message;
        const bool ok = v.custom->read(
            out, &ctx,
            [](void* c, void* proxy) {
                auto* x = static_cast<Ctx*>(c);
                return x->self->read(x->proxy, proxy);
            },
            &message);
        if (ok) return true;
        // A message from the custom reader replaces any error set so far. An empty one means that
        // the error of the nested read, with its position, is the one to keep.
        if (!message.empty()) return src_.fail(Error::custom(std::move(message)));
        return false;
    }

    Src& src_;
    // The same object that src_ reports to: read_tag_first clears through this pointer what the
    // source wrote during a failed attempt.
    Error* error_;
};

bool read_tagged_body(const DescView& en, std::size_t index, Content&& rest, void* out, Error* error) {
    const VariantDesc& var = en.variants[index];
    // The variant is made active before its body is read, so after a failure out already holds the
    // new variant, not its former value.
    void* payload = en.emplace(out, index);
    ContentSource src(rest, error);
    Reader<ContentSource> reader(src, error);
    switch (var.kind) {
        case VariantKind::Unit:
            // Elements left after the tag are an error, while left-over keys of an object are
            // ignored: with a unit variant "a", ["a",1] fails with length 1, but
            // {"type":"a","x":1} passes when the tag is "type".
            if (rest.type() == Content::Type::Seq && !rest.as_seq().empty())
                return src.fail(Error::invalid_length(rest.as_seq().size(), "0 elements in sequence"));
            return true;
        case VariantKind::Struct:
            if (var.ops == nullptr) return reader.read_record(empty_variant_record(en, var), payload);
            return reader.read(var.ops, payload);
        case VariantKind::Newtype:
        case VariantKind::Tuple: return reader.read(var.ops, payload);
    }
    return false;
}

bool read_poly_body(const PolyEntry* entry, Content&& rest, void* out, Error* error) {
    // out is already the object made for this entry, and the caller still owns it: on false the
    // caller destroys it.
    ContentSource src(rest, error);
    Reader<ContentSource> reader(src, error);
    return reader.read(entry->ops, out);
}

}  // namespace

bool read_text(const TypeOps* ops, void* out, std::string_view text, Error* error) {
    TextSource src(text, error);
    Reader<TextSource> reader(src, error);
    // finish runs only after a successful read, so it cannot replace an earlier error. It is what
    // refuses text such as "1 2", where a complete value is followed by something else.
    return reader.read(ops, out) && src.finish();
}

bool read_value(const TypeOps* ops, void* out, Value&& value, Error* error) {
    ValueSource src(value, error);
    Reader<ValueSource> reader(src, error);
    // A tree is one whole value, so there is nothing that could follow it and no counterpart to
    // finish.
    return reader.read(ops, out);
}

bool read_content(const TypeOps* ops, void* out, Content&& content, Error* error) {
    ContentSource src(content, error);
    // This is the same reader that buffered bodies of tagged values go through, so a change to how
    // Content is read affects both.
    Reader<ContentSource> reader(src, error);
    return reader.read(ops, out);
}

}  // namespace quenda::json::detail

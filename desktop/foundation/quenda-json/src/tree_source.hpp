/*
 * Walks a tree with one cursor, cur_, which marks the node the next call acts on. NodeTraits gives
 * both node types the same access to arrays and entries, so one template serves them. The caller
 * peeks at the kind and then calls the matching take or enter; next_element and next_key move the
 * cursor to a child, while the place within a container stays in the caller's iterator. Owned
 * strings, keys and subtrees are moved out, so reading uses up the tree. A failure is stored in
 * the caller's Error and returned as false.
 */
#pragma once

// Reading a tree already held in memory: a parsed Value (keys sorted and unique) or
// buffered Content (entries as they came). The typed reader walks both with the same calls
// as it walks text; the differences between the routes live here.

#include "text_source.hpp"

#include <quenda/json/content.hpp>
#include <quenda/json/error.hpp>
#include <quenda/json/value.hpp>

#include <string>
#include <string_view>

namespace quenda::json::detail {

Content content_from_value(Value&& v);
Value value_from_content(Content&& c);

// Node access shared by Value and Content (their kinds come in the same order).
template <class Node>
struct NodeTraits;

template <>
struct NodeTraits<Value> {
    using Seq = Value::Array;
    static Seq& seq(Value& v) { return v.as_array(); }
    static auto& entries(Value& v) { return v.as_object(); }
    static constexpr bool kIntegerTags = false;
};

template <>
struct NodeTraits<Content> {
    using Seq = Content::Seq;
    static Seq& seq(Content& c) { return c.as_seq(); }
    static Content::Map& entries(Content& c) { return c.as_map(); }
    static constexpr bool kIntegerTags = true;
};

template <class Node>
class TreeSource {
    using Traits = NodeTraits<Node>;
    using Entries = std::remove_reference_t<decltype(Traits::entries(std::declval<Node&>()))>;

public:
    static constexpr bool kIntegerTags = Traits::kIntegerTags;
    static constexpr bool kFromText = false;

    // Both are borrowed and must outlive the source; root is left partly moved from once strings,
    // keys or subtrees have been taken.
    TreeSource(Node& root, Error* error) : cur_(&root), error_(error) {}

    // Kept by the caller, one for each open array, so nesting needs no stack here. There is no
    // leave step either: the outer iterator's next call sets cur_ afresh.
    struct ArrIter {
        typename Traits::Seq* seq = nullptr;
        std::size_t i = 0;
    };
    struct ObjIter {
        Entries* entries = nullptr;
        std::size_t i = 0;
    };

    bool fail(Error e) {
        *error_ = std::move(e);
        return false;
    }
    // Leaves *error_ as it is, so an error stored earlier stands.
    bool fail_keep() { return false; }
    bool fail_at_key(const ObjIter&, Error e) { return fail(std::move(e)); }

    Tok peek() const {
        // The numbers are positions in the Type enumeration of Value and of Content: 2, 3 and 4
        // are unsigned, signed and float. Reordering either one breaks this switch and those in
        // take_number and take_unexpected without a compile error.
        switch (static_cast<int>(cur_->type())) {
            case 0: return Tok::Null;
            case 1: return Tok::Bool;
            case 2:
            case 3:
            case 4: return Tok::Number;
            case 5: return Tok::String;
            case 6: return Tok::Array;
            default: return Tok::Object;
        }
    }
    bool bad_value() { return false; }

    bool take_null() { return true; }
    bool take_bool(bool& out) {
        out = cur_->as_bool();
        return true;
    }
    // Call after peek has said Number: any type other than 2 or 3 is read as a float.
    bool take_number(Num& out) {
        switch (static_cast<int>(cur_->type())) {
            case 2:
                out.kind = Num::Kind::Unsigned;
                out.u = cur_->as_unsigned();
                break;
            case 3:
                out.kind = Num::Kind::Signed;
                out.i = cur_->as_signed();
                break;
            default:
                out.kind = Num::Kind::Float;
                out.f = cur_->as_float();
                break;
        }
        return true;
    }
    // The view borrows the node's text, so it must be used before that string is moved out.
    bool take_string(std::string_view& out) {
        out = cur_->as_string();
        return true;
    }
    bool take_string(std::string& out) {
        out = std::move(cur_->as_string());
        return true;
    }
    // Nothing to do: the iterator's index went past this child when it was handed out.
    bool skip_value() { return true; }

    bool enter_array(ArrIter& it) {
        it.seq = &Traits::seq(*cur_);
        it.i = 0;
        return true;
    }
    bool next_element(ArrIter& it, bool& has) {
        // At the end cur_ stays where it was, so the caller must look at has before taking
        // anything. The return value is true either way, since the tree is already parsed.
        has = it.i < it.seq->size();
        if (has) cur_ = &(*it.seq)[it.i++];
        return true;
    }
    [[nodiscard]] std::size_t size(const ArrIter& it) const { return it.seq->size(); }

    bool enter_object(ObjIter& it) {
        it.entries = &Traits::entries(*cur_);
        it.i = 0;
        return true;
    }
    bool next_key(ObjIter& it, std::string_view& key, bool& has, bool = true) {
        has = it.i < it.entries->size();
        if (has) {
            auto& e = *(it.entries->begin() + static_cast<std::ptrdiff_t>(it.i++));
            key = e.first;
            // The cursor goes straight to the entry's value, so the next take reads that and not
            // the key.
            cur_ = &e.second;
        }
        return true;
    }
    [[nodiscard]] std::size_t size(const ObjIter& it) const { return it.entries->size(); }
    // The key just read, owned.
    void take_key(ObjIter& it, std::string_view, std::string& out) {
        // it.i already stands one past the entry, hence the - 1; valid only after next_key has set
        // has. The move also spoils the view next_key gave out.
        out = std::move((it.entries->begin() + static_cast<std::ptrdiff_t>(it.i - 1))->first);
    }

    // Elements left after a record's last field.
    bool extra_elements(ArrIter& it, std::size_t /*taken*/, std::size_t fields) {
        const std::size_t total = it.seq->size();
        // it.i counts the elements handed out. With 3 fields read from an array of 5, 3 < 5 and
        // the error gives length 5; for Content it also says "3 elements in sequence".
        if (it.i >= total) return true;
        if constexpr (std::is_same_v<Node, Value>) {
            return fail(Error::invalid_length(total, "fewer elements in array"));
        } else {
            return fail(Error::invalid_length(total, elements_in_sequence(fields)));
        }
    }

    // Describes the node for an error message: scalars and strings bring their value, arrays and
    // objects just their kind.
    bool take_unexpected(Unexpected& u) {
        switch (static_cast<int>(cur_->type())) {
            case 0: u.kind = Unexpected::Kind::Unit; break;
            case 1:
                u.kind = Unexpected::Kind::Bool;
                u.boolean = cur_->as_bool();
                break;
            case 2:
                u.kind = Unexpected::Kind::Unsigned;
                u.u = cur_->as_unsigned();
                break;
            case 3:
                u.kind = Unexpected::Kind::Signed;
                u.i = cur_->as_signed();
                break;
            case 4:
                u.kind = Unexpected::Kind::Float;
                u.f = cur_->as_float();
                break;
            case 5:
                u.kind = Unexpected::Kind::Str;
                u.text = cur_->as_string();
                break;
            case 6: u.kind = Unexpected::Kind::Seq; break;
            default: u.kind = Unexpected::Kind::Map; break;
        }
        return true;
    }

    // Moves the whole subtree out, converting it only when the tree is of the other node type.
    bool take_content(Content& out) {
        if constexpr (std::is_same_v<Node, Content>)
            out = std::move(*cur_);
        else
            out = content_from_value(std::move(*cur_));
        return true;
    }
    bool take_value(Value& out) {
        if constexpr (std::is_same_v<Node, Value>)
            out = std::move(*cur_);
        else
            out = value_from_content(std::move(*cur_));
        return true;
    }

    static std::string elements_in_sequence(std::size_t n) {
        return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
    }

private:
    Node* cur_;
    Error* error_;
};

using ValueSource = TreeSource<Value>;
using ContentSource = TreeSource<Content>;

}  // namespace quenda::json::detail

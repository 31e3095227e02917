// Untyped reading: text to Value and to buffered Content, and the conversions between them.

#include "text_source.hpp"
#include "tree_source.hpp"

#include <quenda/json/json.hpp>

#include <cstddef>
#include <iterator>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quenda::json {
namespace detail {

bool TextSource::take_content(Content& out) {
    switch (peek()) {
        case Tok::Null:
            out = Content();
            return take_null();
        case Tok::Bool: {
            bool b = false;
            if (!take_bool(b)) return false;
            out = Content::boolean(b);
            return true;
        }
        case Tok::Number: {
            Num n;
            if (!take_number(n)) return false;
            out = n.kind == Num::Kind::Unsigned ? Content::unsigned_int(n.u)
                  : n.kind == Num::Kind::Signed ? Content::signed_int(n.i)
                                                : Content::floating(n.f);
            return true;
        }
        case Tok::String: {
            std::string s;
            if (!take_string(s)) return false;
            out = Content::string(std::move(s));
            return true;
        }
        case Tok::Array: {
            ArrIter it;
            if (!enter_array(it)) return false;
            Content::Seq seq;
            for (;;) {
                bool has = false;
                if (!next_element(it, has)) return false;
                if (!has) break;
                if (!take_content(seq.emplace_back())) return false;
            }
            out = Content::seq(std::move(seq));
            return true;
        }
        case Tok::Object: {
            ObjIter it;
            if (!enter_object(it)) return false;
            Content::Map map;
            for (;;) {
                bool has = false;
                std::string_view key;
                if (!next_key(it, key, has)) return false;
                if (!has) break;
                auto& e = map.emplace_back();
                e.first.assign(key.data(), key.size());
                if (!take_content(e.second)) return false;
            }
            out = Content::map(std::move(map));
            return true;
        }
        case Tok::Bad: return bad_value();
    }
    return false;
}

namespace {

// Drops what a container left on a scratch stack above `base`, on success and failure alike.
template <class T>
class StackTop {
public:
    explicit StackTop(std::vector<T>& stack) : stack_(stack), base_(stack.size()) {}
    StackTop(const StackTop&) = delete;
    StackTop& operator=(const StackTop&) = delete;
    ~StackTop() { stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end()); }

    [[nodiscard]] std::span<T> range() { return std::span<T>(stack_).subspan(base_); }

private:
    std::vector<T>& stack_;
    std::size_t base_;
};

// Where a value read in place goes: a fixed place, or a place on a stack that may move.
struct FixedSlot {
    Value& value;
    Value& operator()() const { return value; }
};
template <class T>
struct StackSlot {
    std::vector<T>& stack;
    std::size_t index;
    Value& operator()() const {
        if constexpr (std::is_same_v<T, Value>)
            return stack[index];
        else
            return stack[index].second;
    }
};

}  // namespace

// Elements and entries gather on stacks shared by every level of nesting, so a container's
// storage is allocated once, at its exact size, when it closes. Each value is read in
// place on its stack; `slot` finds it again after nested containers have grown the stack.
template <class Slot>
bool TextSource::take_value_in(Slot slot) {
    using ElementSlot = StackSlot<Value>;
    using EntrySlot = StackSlot<Object::Entry>;
    switch (peek()) {
        case Tok::Null:
            slot() = Value();
            return take_null();
        case Tok::Bool: {
            bool b = false;
            if (!take_bool(b)) return false;
            slot() = Value(b);
            return true;
        }
        case Tok::Number: {
            Num n;
            if (!take_number(n)) return false;
            slot() = n.kind == Num::Kind::Unsigned ? Value(n.u) : n.kind == Num::Kind::Signed ? Value(n.i) : Value(n.f);
            return true;
        }
        case Tok::String: {
            std::string_view s;
            if (!take_string(s)) return false;
            slot() = Value(std::string(s));
            return true;
        }
        case Tok::Array: {
            ArrIter it;
            if (!enter_array(it)) return false;
            StackTop<Value> top(elements_);
            for (;;) {
                bool has = false;
                if (!next_element(it, has)) return false;
                if (!has) break;
                const std::size_t index = elements_.size();
                elements_.emplace_back();
                if (!take_value_in(ElementSlot{elements_, index})) return false;
            }
            const auto range = top.range();
            slot() = Value(Value::Array(std::make_move_iterator(range.begin()), std::make_move_iterator(range.end())));
            return true;
        }
        case Tok::Object: {
            ObjIter it;
            if (!enter_object(it)) return false;
            StackTop<Object::Entry> top(entries_);
            for (;;) {
                bool has = false;
                std::string_view key;
                if (!next_key(it, key, has)) return false;
                if (!has) break;
                // The key is owned before the value is read: its view may point into scratch.
                const std::size_t index = entries_.size();
                entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
                if (!take_value_in(EntrySlot{entries_, index})) return false;
            }
            slot() = Value(Object::from_entries(top.range()));
            return true;
        }
        case Tok::Bad: return bad_value();
    }
    return false;
}

bool TextSource::take_value(Value& out) {
    return take_value_in(FixedSlot{out});
}

Content content_from_value(Value&& v) {
    switch (v.type()) {
        case Value::Type::Null: return Content();
        case Value::Type::Bool: return Content::boolean(v.as_bool());
        case Value::Type::Unsigned: return Content::unsigned_int(v.as_unsigned());
        case Value::Type::Signed: return Content::signed_int(v.as_signed());
        case Value::Type::Float: return Content::floating(v.as_float());
        case Value::Type::String: return Content::string(std::move(v.as_string()));
        case Value::Type::Array: {
            Content::Seq seq;
            seq.reserve(v.as_array().size());
            for (auto& e : v.as_array()) seq.push_back(content_from_value(std::move(e)));
            return Content::seq(std::move(seq));
        }
        case Value::Type::Object: {
            Content::Map map;
            map.reserve(v.as_object().size());
            for (auto& e : v.as_object()) map.emplace_back(std::move(e.first), content_from_value(std::move(e.second)));
            return Content::map(std::move(map));
        }
    }
    return Content();
}

Value value_from_content(Content&& c) {
    switch (c.type()) {
        case Content::Type::Unit: return Value();
        case Content::Type::Bool: return Value(c.as_bool());
        case Content::Type::Unsigned: return Value(c.as_unsigned());
        case Content::Type::Signed: return Value(c.as_signed());
        case Content::Type::Float: return Value(c.as_float());
        case Content::Type::String: return Value(std::move(c.as_string()));
        case Content::Type::Seq: {
            Value::Array arr;
            arr.reserve(c.as_seq().size());
            for (auto& e : c.as_seq()) arr.push_back(value_from_content(std::move(e)));
            return Value(std::move(arr));
        }
        case Content::Type::Map: {
            std::vector<Object::Entry> entries;
            entries.reserve(c.as_map().size());
            for (auto& e : c.as_map()) entries.emplace_back(std::move(e.first), value_from_content(std::move(e.second)));
            return Value(Object::from_entries(std::move(entries)));
        }
    }
    return Value();
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
    Error error;
    detail::TextSource src(text, &error);
    Value out;
    if (!src.take_value(out) || !src.finish()) return std::unexpected(std::move(error));
    return out;
}

Result<Content> parse_content(std::string_view text) {
    Error error;
    detail::TextSource src(text, &error);
    Content out;
    if (!src.take_content(out) || !src.finish()) return std::unexpected(std::move(error));
    return out;
}

Content to_content(Value value) { return detail::content_from_value(std::move(value)); }

Value to_value(Content content) { return detail::value_from_content(std::move(content)); }

}  // namespace quenda::json

"""Emits the JSON descriptors of every model type (the contract of quenda-json)."""

from __future__ import annotations

from cpp import HEADER_NOTE, NAMESPACE, member, variant_fields
from model import STORE, Decl, Model

# Patch members by how they are read and written (see the contract of quenda-json).
PATCH_PRESENCE = {
    "set": "Presence::Patch", "clear": "Presence::Patch", "map": "Presence::Patch", "list": "Presence::Patch",
    # Companions: empty when absent, left out when empty; null is an error.
    "minsert": "Presence::Companion", "mremove": "Presence::Companion", "linsert": "Presence::Companion",
    "lremove": "Presence::Companion", "lappend": "Presence::Companion",
}


def q(name: str) -> str:
    return f"::{NAMESPACE}::{name}"


def _quote(text: str) -> str:
    return '"' + text + '"'


class Describe:
    def __init__(self, model: Model, order: list[Decl], library: str = STORE):
        self.m = model
        self.order = order
        self.library = library
        self.externals = [d for d in model.decls.values() if d.kind == "external" and d.library == library]

    def only(self, names: set[str]) -> "Describe":
        """The descriptors of the named types alone."""
        part = Describe(self.m, [d for d in self.order if d.name in names], self.library)
        part.externals = [d for d in self.externals if d.name in names]
        return part

    def without(self, names: set[str]) -> "Describe":
        return self.only({d.name for d in self.order + self.externals} - names)

    def spec(self, cpp_type: str, builder: str) -> list[str]:
        return ["template <>", f"struct Describe<{cpp_type}> {{", f"    using T = {cpp_type};",
                f"    static constexpr auto desc = {builder};", "};", ""]

    @staticmethod
    def fields(fields, presence=None) -> str:
        parts = []
        for f in fields:
            extra = f", {presence(f)}" if presence else ""
            parts.append(f"\n        field<&T::{member(f.name)}>({_quote(f.wire)}{extra})")
        return "".join("," + p for p in parts)

    def decl(self, d: Decl) -> list[str]:
        if d.kind == "external":
            if d.newtype_member:
                return self.spec("::" + d.cpp, f"newtype<&T::{d.newtype_member}>({_quote(d.name)})")
            return []
        if d.kind == "enum":
            out = []
            written = d.written_name or d.name
            for v in d.variants:
                cpp_type = q(f"variants::{d.name}::{v.name}")
                if v.tuple:
                    members = "".join(f",\n        positional<&T::{f.name}>()" for f in variant_fields(v))
                    out += self.spec(cpp_type, f"tuple_record<T>({_quote(written)}, {_quote(v.name)}{members})")
                elif v.fields or (v.fields == [] and d.external):
                    only = ".only_objects()" if d.objects else ""
                    out += self.spec(cpp_type, f"variant_record<T>({_quote(written)}, {_quote(v.name)}"
                                               f"{self.fields(v.fields)}){only}")
            entries = []
            for v in d.variants:
                kind = "newtype_variant" if v.wraps or v.holds else "struct_variant" if v.fields is not None else "unit"
                if v.tuple:
                    kind = "tuple_variant"
                if v.fields == [] and not d.external:
                    kind = "unit"  # a variant written with braces but no fields is still a unit variant
                wire = f", {_quote(v.wire)}" if v.wire != v.name else ""
                entries.append(f"{kind}({_quote(v.name)}{wire})")
            if d.large:
                return out + self.large_enum(d)
            target = f"T" if d.unit_only else "&T::value"
            body = f"enumeration<{target}>({_quote(written)}, {self.encoding(d)}" + "".join(
                f",\n        {e}" for e in entries) + ")"
            return out + self.spec(q(d.name), body)
        if d.derived and d.name.endswith("Patch"):
            node = self.m.decls[d.name[:-len("Patch")]]
            parts = "".join(f",\n        field<&T::{member(pf.name)}>({_quote(pf.name)}, {PATCH_PRESENCE[pf.op]})"
                            for pf in self.m.patch_fields(node))
            return self.spec(q(d.name), f"record<T>({_quote(d.name)}{parts})")
        written = d.written_name or d.name
        return self.spec(q(d.name), f"record<T>({_quote(written)}{self.fields(d.fields)}){self.constant_tag(d)}")

    @staticmethod
    def encoding(d: Decl) -> str:
        if d.bare:
            return "bare_string()"
        return "external()" if d.external else f"tagged({_quote(d.tag)})"

    @staticmethod
    def constant_tag(d: Decl) -> str:
        return f".tag({_quote(d.constant_tag[0])}, {_quote(d.constant_tag[1])})" if d.constant_tag else ""

    def large_enum(self, d: Decl) -> list[str]:
        # No std::variant behind it (cpp.py): the descriptor names its hooks and the type of
        # every payload itself.
        entries = []
        for v in d.variants:
            if v.fields:
                entries.append(f"VariantDesc{{{_quote(v.name)}, {_quote(v.wire)}, VariantKind::Struct, "
                               f"&detail::ops_for<{q(f'variants::{d.name}::{v.name}')}>}}")
            else:
                entries.append(f"VariantDesc{{{_quote(v.name)}, {_quote(v.wire)}, VariantKind::Unit, nullptr}}")
        body = (f"detail::EnumDesc<{len(d.variants)}>{{{_quote(d.name)}, {self.encoding(d)}, {{{{" +
                "".join(f"\n        {e}," for e in entries) +
                "\n    }}, &T::index_of, &T::emplace, &T::payload_of}")
        return self.spec(q(d.name), body)

    # The descriptors are compiled once, in describe.cpp. describe.hpp only declares their
    # lookups, so a file that reads or writes the model neither parses nor instantiates the
    # tables of the whole tree; descriptors.hpp holds the tables for the few that inspect them.

    def specs(self) -> list[str]:
        out = []
        for d in self.externals:
            out += self.decl(d)
        for d in self.order:
            out += self.decl(d)
        return out

    def described(self) -> list[str]:
        """The C++ types that get a descriptor, in the order of their specialisations."""
        head = "struct Describe<"
        return [line[len(head):-len("> {")] for line in self.specs() if line.startswith(head)]

    def declarations(self, types: list[str]) -> list[str]:
        out = []
        for t in types:
            out += ["template <>", f"const DescView* desc_of<{t}>();"]
        return out

    def split(self, heavy: set[str]) -> tuple[list[str], list[str]]:
        """The described types a library's header declares, and those of the variants of its
        types that hold the state (declared only where those are: the tables)."""
        inner = [f"::{NAMESPACE}::variants::{name}::" for name in heavy]
        later = [t for t in self.described() if any(t.startswith(p) for p in inner)]
        return [t for t in self.described() if t not in later], later

    def header(self, includes: list[str], heavy: set[str] = frozenset()) -> str:
        out = ["#pragma once", "", HEADER_NOTE.rstrip(),
               "// How every model type is read and written as JSON and printed as debug text: the",
               "// descriptor of each, defined in the model library (the tables: descriptors.hpp).", "",
               "#include <quenda/json/describe.hpp>"]
        out += [f"#include <{i}>" for i in includes]
        out += ["", "namespace quenda::json::detail {", ""]
        out += self.declarations(self.split(heavy)[0])
        out.append("")
        out.append("}  // namespace quenda::json::detail")
        return "\n".join(out) + "\n"

    def tables(self, header: str, includes: list[str], heavy: set[str] = frozenset()) -> str:
        out = ["#pragma once", "", HEADER_NOTE.rstrip(),
               "// The descriptor tables of every model type.", "",
               f"#include <{header}>"]
        out += [f"#include <{i}>" for i in includes]
        later = self.split(heavy)[1]
        if later:
            out += ["", "namespace quenda::json::detail {", ""] + self.declarations(later) + [
                "", "}  // namespace quenda::json::detail"]
        out += ["", "namespace quenda::json {", ""]
        out += self.specs()
        out.append("}  // namespace quenda::json")
        return "\n".join(out) + "\n"

    def source(self, tables: str) -> str:
        out = [HEADER_NOTE.rstrip(), "", f"#include <{tables}>", "",
               "namespace quenda::json::detail {", ""]
        for t in self.described():
            out += ["template <>", f"const DescView* desc_of<{t}>() {{", f"    return &desc_view<{t}>;", "}", ""]
        out.append("}  // namespace quenda::json::detail")
        return "\n".join(out) + "\n"

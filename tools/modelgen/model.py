"""Reads the model description and derives everything the emitters need.

The description is a small line-based language (see the head of state.model). Parsing is
strict: every error names the file and line, and the build stops.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

PRIMITIVES = ("bool", "i32", "u32", "u64", "usize", "f64", "string", "json", "f32", "i64", "u8", "path")


class ModelError(Exception):
    pass


# The library of the state, persisted and command models (and of everything the generator
# derives); a model file given as a library of its own declares into one named after it.
STORE = "store"


@dataclass(frozen=True)
class Type:
    """A field type: a primitive, a named type, or optional/list/map of a type."""

    kind: str  # "prim", "named", "optional", "list", "map", "pair"
    name: str | None = None
    inner: "Type | None" = None
    second: "Type | None" = None  # pairs: the second element (inner is the first)

    def __str__(self) -> str:
        if self.kind in ("prim", "named"):
            return self.name
        if self.kind == "optional":
            return f"{self.inner}?"
        if self.kind == "pair":
            return f"pair<{self.inner},{self.second}>"
        return f"{self.kind}<{self.inner}>"

    def named_parts(self):
        """Yields (name, strong) for every named type inside; list and map elements are weak."""
        if self.kind == "named":
            yield self.name, True
        elif self.kind == "optional":
            yield from self.inner.named_parts()
        elif self.kind in ("list", "map"):
            for name, _ in self.inner.named_parts():
                yield name, False
        elif self.kind == "pair":
            yield from self.inner.named_parts()
            yield from self.second.named_parts()


@dataclass
class Field:
    name: str
    type: Type
    singular: str | None = None
    ordered_by: str | None = None
    where: str = ""
    key: str | None = None  # the JSON key when it is not the field's name
    doc: list[str] = field(default_factory=list)  # the comment lines written just above it

    @property
    def wire(self) -> str:
        return self.key or self.name


@dataclass
class Variant:
    name: str
    wire: str
    fields: list[Field] | None = None  # named fields, or None
    wraps: str | None = None  # a record whose fields stand beside the tag
    boxed: bool = False  # the wrapped record lives in its own allocation
    holds: Type | None = None  # externally tagged one-value variants: the value's type
    tuple: list[Type] | None = None  # externally tagged tuple variants: the elements' types
    doc: list[str] = field(default_factory=list)  # the comment lines written just above it

    @property
    def is_unit(self) -> bool:
        return self.fields is None and self.wraps is None and self.holds is None and self.tuple is None


@dataclass
class Decl:
    kind: str  # "record", "enum", "node", "external"
    name: str
    where: str
    fields: list[Field] = field(default_factory=list)
    variants: list[Variant] = field(default_factory=list)
    tag: str = "kind"
    scope: list[str] = field(default_factory=list)
    parent: tuple[str, str] | None = None
    cpp: str | None = None  # external types: the C++ type
    newtype_member: str | None = None  # external types described as a newtype of this member
    include: str | None = None  # external types: the header that declares (and describes) them
    holds: str | None = None  # external types: a model type they hold (and so need complete)
    bare: bool = False  # enums: written as the bare variant name (unit variants only)
    constant_tag: tuple[str, str] | None = None  # records: a constant entry written first
    derived: bool = False  # made by the generator (scopes, patches), not written in the description
    external: bool = False  # enums: externally tagged ({"Name": payload})
    large: bool = False  # enums: many variants; held by position and payload pointer, with a name table
    builder: bool = False  # records: a <Name>Builder whose build() checks the required fields
    doc: list[str] = field(default_factory=list)  # the comment lines written just above it
    written_name: str | None = None  # records and enums: the name in JSON texts when not the C++ name
    objects: bool = False  # enums: the content of a variant with named fields is read from objects only
    library: str = STORE  # the generated library that declares it: the store's, or a model file's own

    @property
    def unit_only(self) -> bool:
        return self.kind == "enum" and all(v.is_unit for v in self.variants)


# ---------------------------------------------------------------------------- parsing

_IDENT = r"[A-Za-z_][A-Za-z0-9_]*"


def split_top(text: str) -> list[str]:
    """Splits at the commas outside angle brackets ("a: pair<i32,i32>, b: f32" in two)."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def parse_type(text: str, where: str) -> Type:
    text = text.strip()
    if text.endswith("?"):
        inner = parse_type(text[:-1], where)
        if inner.kind == "optional":
            raise ModelError(f"{where}: optional of optional is not a field type")
        return Type("optional", inner=inner)
    m = re.fullmatch(r"(list|map)<(.+)>", text)
    if m:
        return Type(m.group(1), inner=parse_type(m.group(2), where))
    m = re.fullmatch(r"pair<(.+)>", text)
    if m:
        parts = split_top(m.group(1))
        if len(parts) != 2:
            raise ModelError(f"{where}: a pair has two element types: {text!r}")
        return Type("pair", inner=parse_type(parts[0], where), second=parse_type(parts[1], where))
    if text in PRIMITIVES:
        return Type("prim", name=text)
    if re.fullmatch(_IDENT, text):
        return Type("named", name=text)
    raise ModelError(f"{where}: cannot read the type {text!r}")


_FIELD_RE = re.compile(
    rf"^({_IDENT})\s+(\S+)(?:\s+as\s+({_IDENT}))?(?:\s+ordered\s+by\s+({_IDENT}))?"
    rf'(?:\s+key\s+"([^"]+)")?$')
_VARIANT_RE = re.compile(rf'^({_IDENT})\s*(?:\{{(.*)\}}|\(([^()"]+)\))?\s*(?:"([^"]+)")?$')
# A variant named by its wire name alone; its declared name is derived (upper_camel).
_WIRE_VARIANT_RE = re.compile(r'^"([a-z][a-z0-9_.]*)"\s*(?:\{(.*)\})?$')
_NODE_RE = re.compile(rf"^node\s+({_IDENT})(?:\s+scope\(([^)]*)\))?(?:\s+in\s+({_IDENT})\.({_IDENT}))?$")
_RECORD_RE = re.compile(rf'^record\s+({_IDENT})(?:\s+tag\s+"([^"]+)"\s*=\s*"([^"]+)")?(\s+builder)?'
                        rf'(?:\s+name\s+"({_IDENT})")?$')
_ENUM_RE = re.compile(rf'^enum\s+({_IDENT})(?:\s+tag\s+"([^"]+)"|\s+(bare)|\s+(external))?(\s+large)?(\s+objects)?'
                      rf'(?:\s+name\s+"({_IDENT})")?$')
_EXTERNAL_RE = re.compile(
    rf"^external\s+({_IDENT})\s*=\s*(\S+)(?:\s+newtype\s+({_IDENT}))?(?:\s+include\s+(\S+))?"
    rf"(?:\s+holds\s+({_IDENT}))?$")


def upper_camel(wire: str) -> str:
    """The declared name of a variant named by a dotted wire name: every piece between "."
    and "_" with its first character in upper case, joined ("request.undo" -> RequestUndo)."""
    return "".join(p[:1].upper() + p[1:] for p in re.split(r"[._]", wire))


def _parse_field(text: str, where: str) -> Field:
    m = _FIELD_RE.match(text)
    if not m:
        raise ModelError(f"{where}: cannot read the field line {text!r}")
    return Field(m.group(1), parse_type(m.group(2), where), m.group(3), m.group(4), where, m.group(5))


def _parse_variant(text: str, where: str, external: bool = False) -> Variant:
    if w := _WIRE_VARIANT_RE.match(text):
        name, body, wraps, wire = upper_camel(w.group(1)), w.group(2), None, w.group(1)
    elif m := _VARIANT_RE.match(text):
        name, body, wraps, wire = m.groups()
    else:
        raise ModelError(f"{where}: cannot read the variant line {text!r}")
    fields = None
    if body is not None:
        fields = []
        for part in split_top(body):
            fm = re.fullmatch(rf"({_IDENT})\s*:\s*(\S+)", part)
            if not fm:
                raise ModelError(f"{where}: cannot read the variant field {part!r}")
            fields.append(Field(fm.group(1), parse_type(fm.group(2), where), where=where))
    if wraps is not None:
        wraps = wraps.strip()
        elements = split_top(wraps)
        if len(elements) > 1:
            # Several unnamed values: {"Name": [a, b]} in an externally tagged enumeration.
            return Variant(name, wire or name, fields, tuple=[parse_type(e, where) for e in elements])
        if wraps in PRIMITIVES or external or not re.fullmatch(_IDENT, wraps):
            # One value of any type: {"Name": value} in an externally tagged enumeration.
            return Variant(name, wire or name, fields, holds=parse_type(wraps, where))
    return Variant(name, wire or name, fields, wraps)


def parse_file(path: Path) -> list[Decl]:
    decls: list[Decl] = []
    current: Decl | None = None
    # The comment lines just above a declaration, field or variant document it; a blank line
    # or a section rule ("# ----") in between detaches them.
    doc: list[str] = []
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        where = f"{path.name}:{number}"
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            comment = raw.strip()
            if comment.startswith("#") and not comment.startswith("# --"):
                doc.append(comment[1:].strip())
            else:
                doc = []
            continue
        if line[0] in " \t":
            if current is None or current.kind == "external":
                raise ModelError(f"{where}: an indented line outside a declaration")
            text = line.strip()
            if current.kind == "enum":
                current.variants.append(_parse_variant(text, where, current.external))
                current.variants[-1].doc = doc
            else:
                current.fields.append(_parse_field(text, where))
                current.fields[-1].doc = doc
            doc = []
            continue
        if m := _NODE_RE.match(line):
            scope = [s.strip() for s in (m.group(2) or "").split(",") if s.strip()]
            parent = (m.group(3), m.group(4)) if m.group(3) else None
            current = Decl("node", m.group(1), where, scope=scope, parent=parent)
        elif m := _RECORD_RE.match(line):
            current = Decl("record", m.group(1), where,
                           constant_tag=(m.group(2), m.group(3)) if m.group(2) else None, builder=bool(m.group(4)),
                           written_name=m.group(5))
        elif m := _ENUM_RE.match(line):
            current = Decl("enum", m.group(1), where, tag=m.group(2) or "kind", bare=bool(m.group(3)),
                           external=bool(m.group(4)), large=bool(m.group(5)), objects=bool(m.group(6)),
                           written_name=m.group(7))
        elif m := _EXTERNAL_RE.match(line):
            current = Decl("external", m.group(1), where, cpp=m.group(2), newtype_member=m.group(3),
                           include=m.group(4), holds=m.group(5))
        else:
            raise ModelError(f"{where}: cannot read {line!r}")
        current.doc = doc
        doc = []
        decls.append(current)
    return decls


# ---------------------------------------------------------------------------- the model


@dataclass
class PatchField:
    """One member of a node patch."""

    name: str
    op: str  # "set" (plain or child), "clear" (clearable), "map", "minsert", "mremove",
    #          "linsert", "lremove", "lappend", "list"
    field: Field  # the node field it belongs to
    element: Type | None = None  # for map/list members: the element type


class Model:
    def __init__(self, decls: list[Decl]):
        self.decls: dict[str, Decl] = {}
        for d in decls:
            if d.name in self.decls:
                raise ModelError(f"{d.where}: {d.name} is declared twice (first at {self.decls[d.name].where})")
            self.decls[d.name] = d
        self.nodes = [d for d in decls if d.kind == "node"]
        if not self.nodes or self.nodes[0].name != "Root":
            raise ModelError("the first node of the description must be Root")
        self._derive()
        self._check()
        self._check_libraries()

    # The derived types: one scope record per node, the Scope and PatchKind variants,
    # and one patch record per node.
    def _derive(self):
        for n in self.nodes:
            rec = Decl("record", f"{n.name}Scope", n.where, derived=True,
                       fields=[Field(i, Type("prim", name="string"), where=n.where) for i in n.scope])
            self._add(rec)
        self._add(Decl("enum", "Scope", "derived", derived=True,
                       variants=[Variant(n.name, n.name, wraps=f"{n.name}Scope") for n in self.nodes]))
        for n in self.nodes:
            self._add(Decl("record", f"{n.name}Patch", n.where, derived=True))
        # Boxed: a patch kind is as large as its largest patch otherwise (a whole root), and
        # undo histories hold many small ones.
        self._add(Decl("enum", "PatchKind", "derived", tag="__patch_kind", derived=True,
                       variants=[Variant(n.name, n.name, wraps=f"{n.name}Patch", boxed=True) for n in self.nodes]))

    def _add(self, d: Decl):
        if d.name in self.decls:
            raise ModelError(f"{self.decls[d.name].where}: {d.name} is a name the generator derives")
        self.decls[d.name] = d

    def is_node(self, name: str) -> bool:
        d = self.decls.get(name)
        return d is not None and d.kind == "node"

    def patch_fields(self, node: Decl) -> list[PatchField]:
        out = []
        for f in node.fields:
            t = f.type
            if t.kind == "map":
                out += [PatchField(f.name, "map", f, t.inner), PatchField(f"{f.name}_minsert", "minsert", f, t.inner),
                        PatchField(f"{f.name}_mremove", "mremove", f, t.inner)]
            elif t.kind == "list":
                out += [PatchField(f"{f.name}_linsert", "linsert", f, t.inner),
                        PatchField(f"{f.name}_lremove", "lremove", f, t.inner),
                        PatchField(f"{f.name}_lappend", "lappend", f, t.inner), PatchField(f.name, "list", f, t.inner)]
            elif t.kind == "optional":
                out.append(PatchField(f.name, "clear", f))
            else:
                out.append(PatchField(f.name, "set", f))
        return out

    def fields_of(self, d: Decl) -> list[Field]:
        return d.fields

    def _check(self):
        self._check_wire_forms()
        for d in list(self.decls.values()):
            if d.holds and d.holds not in self.decls:
                raise ModelError(f"{d.where}: {d.name} holds an unknown type {d.holds}")
            for f in self._all_fields(d):
                for name, _ in f.type.named_parts():
                    if name not in self.decls:
                        raise ModelError(f"{f.where}: unknown type {name}")
            if d.kind in ("record", "node"):
                seen = set()
                for f in d.fields:
                    if f.name in seen:
                        raise ModelError(f"{f.where}: field {f.name} appears twice in {d.name}")
                    seen.add(f.name)
            if d.kind == "enum":
                # An enumeration without variants has no values; only the external
                # form (whose readers then refuse everything) makes sense of it.
                if not d.variants and not d.external:
                    raise ModelError(f"{d.where}: enum {d.name} has no variants")
                names = [v.name for v in d.variants]
                wires = [v.wire for v in d.variants]
                if len(set(names)) != len(names) or len(set(wires)) != len(wires):
                    raise ModelError(f"{d.where}: enum {d.name} repeats a variant")
                for v in d.variants:
                    if v.wraps and (v.wraps not in self.decls or self.decls[v.wraps].kind not in ("record",)):
                        raise ModelError(f"{d.where}: variant {v.name} wraps {v.wraps}, which is no record")
                    if (v.holds or v.tuple) and not d.external:
                        raise ModelError(f"{d.where}: variant {v.name} holds a value, which only an external enum can")
                    if not (d.external or d.bare) and v.fields is not None and any(f.name == d.tag for f in v.fields):
                        raise ModelError(f"{d.where}: a field of {d.name}::{v.name} has the tag's name")
                self._check_enum_options(d)
            if d.objects and not (d.kind == "enum" and d.external):
                raise ModelError(f"{d.where}: only external enums take `objects`")
            if d.builder and d.kind != "record":
                raise ModelError(f"{d.where}: only records take `builder`")
        for n in self.nodes:
            for f in n.fields:
                if f.type.kind == "map":
                    if not f.singular:
                        raise ModelError(f"{f.where}: map field {f.name} needs `as <singular>`")
                elif f.singular:
                    raise ModelError(f"{f.where}: only map fields take `as`")
                if f.ordered_by:
                    el = f.type.inner if f.type.kind == "map" else None
                    if el is None or el.kind != "named" or f.ordered_by not in [
                            x.name for x in self.decls[el.name].fields]:
                        raise ModelError(f"{f.where}: cannot order {f.name} by {f.ordered_by}")
            if n.name == "Root":
                if n.parent or n.scope:
                    raise ModelError(f"{n.where}: Root has no parent and no scope ids")
                continue
            if not n.parent:
                raise ModelError(f"{n.where}: node {n.name} needs `in <Parent>.<field>`")
            pname, pfield = n.parent
            if not self.is_node(pname):
                raise ModelError(f"{n.where}: the parent {pname} of {n.name} is no node")
            pf = next((x for x in self.decls[pname].fields if x.name == pfield), None)
            t = pf.type if pf else None
            if t is None or not ((t.kind == "named" and t.name == n.name) or
                                 (t.kind == "map" and t.inner.kind == "named" and t.inner.name == n.name)):
                raise ModelError(f"{n.where}: {pname}.{pfield} does not hold {n.name}")
            if len(set(n.scope)) != len(n.scope):
                raise ModelError(f"{n.where}: scope of {n.name} repeats an id")
        for n in self.nodes:
            # Every node-typed field of a node is a child that names it as parent.
            for f in n.fields:
                inner = f.type.inner if f.type.kind == "map" else f.type
                if inner.kind == "named" and self.is_node(inner.name):
                    if self.decls[inner.name].parent != (n.name, f.name):
                        raise ModelError(f"{f.where}: {n.name}.{f.name} holds node {inner.name}, "
                                         f"which names another parent")

    # The description's few departures from the default JSON form: keys other than the
    # field's name, a constant tag in front of a record's keys, enums written as bare names.
    def _check_wire_forms(self):
        for d in self.decls.values():
            keys = [f.wire for f in d.fields]
            if d.constant_tag:
                keys.append(d.constant_tag[0])
            if len(set(keys)) != len(keys):
                raise ModelError(f"{d.where}: {d.name} writes one JSON key twice")
            if d.kind == "node" and any(f.key for f in d.fields):
                raise ModelError(f"{d.where}: node {d.name} cannot rename a key (its patch keys follow the names)")
            if d.bare and not all(v.is_unit for v in d.variants):
                raise ModelError(f"{d.where}: bare enum {d.name} has a variant with fields")

    def references(self, d: Decl):
        """Every model type d names: in fields of any form, wrapped by a variant, held by an external."""
        for f in self._all_fields(d):
            for name, _ in f.type.named_parts():
                yield name
        for v in d.variants:
            if v.wraps:
                yield v.wraps
        if d.holds:
            yield d.holds

    # A library of its own stands on the store's, never the other way round, and on no other
    # library: its types may name the store's, the store's never name its.
    def _check_libraries(self):
        for d in self.decls.values():
            for name in self.references(d):
                lib = self.decls[name].library
                if lib not in (d.library, STORE):
                    raise ModelError(f"{d.where}: {d.name} names {name}, a type of the {lib} library")

    def state_holders(self) -> set[str]:
        """The types that are, or name in any form, a node or a type the generator derives:
        those that cannot be declared without the state tree."""
        held = {d.name for d in self.decls.values() if d.kind == "node" or d.derived}
        grew = True
        while grew:
            grew = False
            for d in self.decls.values():
                if d.name not in held and any(n in held for n in self.references(d)):
                    held.add(d.name)
                    grew = True
        return held

    def _check_enum_options(self, d: Decl):
        if d.large and d.unit_only:
            raise ModelError(f"{d.where}: `large` is for enums with data")
        if d.large and (any(v.wraps for v in d.variants) or not any(v.is_unit or v.fields == [] for v in d.variants)):
            raise ModelError(f"{d.where}: a large enum has no wrapping variants and at least one without fields")

    def _all_fields(self, d: Decl):
        yield from d.fields
        for v in d.variants:
            if v.fields:
                yield from v.fields
            # The values of one-value and tuple variants count as fields for the checks and
            # the declaration order.
            for t in ([v.holds] if v.holds else []) + (v.tuple or []):
                yield Field(v.name, t, where=d.where)

    # Declaration order of the types for C++: every type after the types it holds directly
    # or in an optional (a list or map element may come later). Starts from the
    # description's order so related types stay together.
    def cpp_order(self) -> list[Decl]:
        order: list[Decl] = []
        state: dict[str, int] = {}

        def deps(d: Decl):
            for f in self._all_fields(d):
                for name, strong in f.type.named_parts():
                    if strong:
                        yield name
            for v in d.variants:
                if v.wraps:
                    yield v.wraps
            if d.name.endswith("Patch") and d.derived:
                node = self.decls[d.name[:-len("Patch")]]
                for f in node.fields:
                    for name, _ in f.type.named_parts():
                        yield name  # patches come after every type they hold
                    yield node.name

        def visit(d: Decl, chain: list[str]):
            s = state.get(d.name)
            if s == 2:
                return
            if s == 1:
                raise ModelError(f"{d.where}: {' -> '.join(chain + [d.name])} holds itself by value")
            state[d.name] = 1
            for name in deps(d):
                if self.decls[name].kind != "external":
                    visit(self.decls[name], chain + [d.name])
            state[d.name] = 2
            order.append(d)

        for d in self.decls.values():
            if d.kind != "external":
                visit(d, [])
        return order

    def depends_on(self, d: Decl, target: str, memo=None) -> bool:
        """Whether d holds target directly or through optionals and records (strongly)."""
        memo = {} if memo is None else memo
        if d.name in memo:
            return memo[d.name]
        memo[d.name] = False
        result = False
        for f in self._all_fields(d):
            for name, strong in f.type.named_parts():
                held = self.decls[name]
                if held.kind == "external":
                    held = self.decls.get(held.holds) if held.holds else None
                if name == target or (held is not None and (held.name == target or
                                                            self.depends_on(held, target, memo))):
                    result = True
        for v in d.variants:
            if v.wraps and (v.wraps == target or self.depends_on(self.decls[v.wraps], target, memo)):
                result = True
        memo[d.name] = result
        return result


def load(paths: list[Path], libraries: list[Path] = ()) -> Model:
    """The model of the store's files (`paths`) and of the files that are libraries of their
    own (`libraries`), named by their file's stem."""
    decls: list[Decl] = []
    for p in paths:
        decls += parse_file(p)
    for p in libraries:
        if p.stem == STORE:
            raise ModelError(f"{p.name}: a library cannot take the store's name")
        own = parse_file(p)
        for d in own:
            d.library = p.stem
        decls += own
    return Model(decls)

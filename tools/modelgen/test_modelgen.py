"""Tests of the generator itself: determinism and the errors a bad description gets.

What the generated code does is tested by the C++ tests of the store component.
"""

import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

sys.dont_write_bytecode = True

import cpp  # noqa: E402
import model  # noqa: E402

MODEL_DIR = Path(__file__).resolve().parents[2] / "desktop/store/quenda-store/model"
STORE_MODELS = [MODEL_DIR / "state.model", MODEL_DIR / "persisted.model", MODEL_DIR / "commands.model"]
LIBRARIES = [MODEL_DIR / "tasks.model", MODEL_DIR / "services.model"]


def load_models() -> model.Model:
    return model.load(STORE_MODELS, LIBRARIES)

GOOD = """
node Root
    things      map<Thing>  as thing
    child       Child
node Thing  scope(thing_id)  in Root.things
    id          string
    tags        list<string>
node Child  in Root.child
    value       f64?
"""


def load_text(text: str, **libraries: str) -> model.Model:
    """A model of the store's text and of libraries of their own, by name."""
    with tempfile.TemporaryDirectory() as d:
        p = Path(d) / "test.model"
        p.write_text(textwrap.dedent(text), encoding="utf-8")
        libs = []
        for name, lib_text in libraries.items():
            libs.append(Path(d) / f"{name}.model")
            libs[-1].write_text(textwrap.dedent(lib_text), encoding="utf-8")
        return model.load([p], libs)


class Generator(unittest.TestCase):
    def test_output_is_deterministic(self):
        for library in ("store", "tasks", "services"):
            with self.subTest(library=library):
                first = cpp.Cpp(load_models(), library).files()
                second = cpp.Cpp(load_models(), library).files()
                self.assertEqual(first, second)
        self.assertIn("include/quenda/store/model/describe.hpp", cpp.Cpp(load_models()).files())

    def test_patch_members_follow_the_fields(self):
        m = load_text(GOOD)
        names = {n.name: [pf.name for pf in m.patch_fields(n)] for n in m.nodes}
        self.assertEqual(names["Root"], ["things", "things_minsert", "things_mremove", "child"])
        self.assertEqual(names["Thing"], ["id", "tags_linsert", "tags_lremove", "tags_lappend", "tags"])
        self.assertEqual([pf.op for pf in m.patch_fields(m.decls["Child"])], ["clear"])

    def test_wire_forms_reach_the_descriptors(self):
        m = load_text('''
            node Root
            record V  tag "kind" = "V"
                x_ratio     f64     key "xRatio"
                n           usize
            enum S  bare
                Fill    "fill"
                Contain "contain"
            ''')
        files = cpp.Cpp(m).files()
        text = files["include/quenda/store/model/descriptors.hpp"]
        # Users see only the lookup; its one definition is compiled in the model library.
        self.assertIn("const DescView* desc_of<::quenda::store::V>();", files["include/quenda/store/model/describe.hpp"])
        self.assertNotIn("struct Describe<", files["include/quenda/store/model/describe.hpp"])
        self.assertIn("return &desc_view<::quenda::store::V>;", files["src/describe.cpp"])
        self.assertIn('field<&T::x_ratio>("xRatio")', text)
        self.assertIn('.tag("kind", "V")', text)
        self.assertIn('enumeration<T>("S", bare_string(),', text)
        self.assertIn('unit("Fill", "fill")', text)
        types = cpp.Cpp(m).files()["include/quenda/store/model/types.hpp"]
        self.assertIn("::quenda::json::Usize n{};", types)

    def test_bad_descriptions_are_reported_with_their_line(self):
        cases = [
            ("node Root\n    x  Nope\n", "test.model:2: unknown type Nope"),
            ("node Root\n    xs  map<string>\n", "test.model:2: map field xs needs `as <singular>`"),
            ("node Root\n    x  string  as y\n", "test.model:2: only map fields take `as`"),
            ("node Root\n    x  X\nnode X\n    a  bool\n", "test.model:3: node X needs `in <Parent>.<field>`"),
            ("node Root\n    x  bool\nnode X  in Root.x\n    a  bool\n", "test.model:3: Root.x does not hold X"),
            ("node Root\nrecord A\nrecord A\n", "test.model:3: A is declared twice (first at test.model:2)"),
            ("node Root\nrecord RootPatch\n", "RootPatch is a name the generator derives"),
            ("node Root\nrecord A\n    b  B\nrecord B\n    a  A?\n", "holds itself by value"),
            ("node Root\nrecord A\n    b  list<A>\n", None),  # through a list is fine
            ("node Root\n  what is this\n", "test.model:2: cannot read the field line"),
            ("node Root\nenum E\n    A\n    A\n", "test.model:2: enum E repeats a variant"),
            ("node Root\nenum E\n    A  { kind: bool }\n", "a field of E::A has the tag's name"),
            ("record A\n", "the first node of the description must be Root"),
            ("node Root\nenum E  large\n    A\n", "test.model:2: `large` is for enums with data"),
            ("node Root\nenum E  large\n    A  { x: bool }\n", "at least one without fields"),
            ("node Root\nenum E  external\n    A  { kind: bool }\n", None),  # no tag to collide with
            ("node Root\nenum E builder\n    A\n", "cannot read"),
            ("node Root\nexternal X = a::B  holds Nope\n", "X holds an unknown type Nope"),
            ('node Root\nrecord A\n    x  f64  key "y"\n    y  f64\n', "test.model:2: A writes one JSON key twice"),
            ('node Root\nrecord A  tag "x" = "A"\n    x  f64\n', "test.model:2: A writes one JSON key twice"),
            ('node Root\n    x  f64  key "y"\n', "node Root cannot rename a key"),
            ("node Root\nenum E  bare\n    A  { x: bool }\n", "test.model:2: bare enum E has a variant with fields"),
            ("node Root\nenum E\n", "test.model:2: enum E has no variants"),
            ("node Root\nenum E  external\n", None),  # a type without values
            ("node Root\nenum E  external\n    P  (nope)\n", "test.model:2: unknown type nope"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                if expected is None:
                    load_text(text).cpp_order()
                    continue
                with self.assertRaises(model.ModelError) as raised:
                    load_text(text).cpp_order()
                self.assertIn(expected, str(raised.exception))


class TaskValueSyntax(unittest.TestCase):
    def test_task_value_forms_reach_the_types_and_descriptors(self):
        m = load_text("""
            node Root
            record R  name "Shown"
                a   f32
                b   i64
                c   list<u8>
                d   path
            enum U  external
                Progress    (f32)
                Other       { x: f64 }
            enum Never  external
            """)
        files = cpp.Cpp(m).files()
        types = files["include/quenda/store/model/types.hpp"]
        self.assertIn("float a{};", types)
        self.assertIn("std::int64_t b{};", types)
        self.assertIn("std::vector<std::uint8_t> c{};", types)
        self.assertIn("std::filesystem::path d{};", types)
        self.assertIn("using Variant = std::variant<float, Other>;", types)
        self.assertIn("enum class Never : std::uint8_t {  };", types)
        text = files["include/quenda/store/model/descriptors.hpp"]
        self.assertIn('record<T>("Shown",', text)
        self.assertIn('newtype_variant("Progress")', text)
        self.assertIn('enumeration<T>("Never", external())', text)


class CommandSyntax(unittest.TestCase):
    def test_wire_named_variants_get_upper_camel_names(self):
        m = load_text("""
            node Root
            enum K  large
                "request.undo"
                "settings.win32_use_hardware_decoding.update"  { value: bool }
                "exit"
            """)
        self.assertEqual([(v.name, v.wire) for v in m.decls["K"].variants],
                         [("RequestUndo", "request.undo"),
                          ("SettingsWin32UseHardwareDecodingUpdate", "settings.win32_use_hardware_decoding.update"),
                          ("Exit", "exit")])

    def test_large_enums_have_no_std_variant_and_a_name_table(self):
        files = cpp.Cpp(load_models()).files()
        types = files["include/quenda/store/model/types.hpp"]
        start = types.index("struct CommandKind {")
        body = types[start:types.index("\n};", start)]
        self.assertNotIn("std::variant", body)
        self.assertIn("static constexpr std::array<std::string_view, 262> kNames{", body)
        self.assertIn("CommandKind::index_of", files["src/large_enums.cpp"])

    def test_builders_check_required_fields(self):
        m = load_text("""
            node Root
            record R  builder
                a   string
                b   u32?
            """)
        text = "\n".join(cpp.Cpp(m).record_builders_cpp())
        self.assertIn('if (!a_)', text)
        self.assertNotIn('if (!b_)', text)
        self.assertIn('"` must be initialized"', text)

    def test_one_value_variants_hold_their_value_directly(self):
        m = load_text("""
            node Root
            enum E  external
                One(u32)
                Two(json)
                Three(json)
                Four
            """)
        files = cpp.Cpp(m).files()
        types = files["include/quenda/store/model/types.hpp"]
        self.assertIn("std::variant<std::uint32_t, ::quenda::json::Value, ::quenda::json::Value, Four>", types)
        # Two variants hold a Value: neither gets a converting constructor.
        self.assertIn("E(std::uint32_t v)", types)
        self.assertNotIn("E(::quenda::json::Value v)", types)
        self.assertIn("static constexpr std::size_t kThree = 2;", types)
        describe = files["include/quenda/store/model/descriptors.hpp"]
        self.assertIn('newtype_variant("One")', describe)
        self.assertIn('unit("Four")', describe)

    def test_service_message_forms_reach_the_types_and_descriptors(self):
        m = load_text("""
            node Root
            record R
                size        pair<u32,i32>
            enum M  external objects  name "Message"
                Start       (list<string>, R)
                Sources     (list<R>)
                Seek        { time: f64, at: pair<i32,i32> }
                Empty       {}
                Stop
            enum Plain  external
                Empty       {}
                Held        (M)
            """)
        files = cpp.Cpp(m).files()
        types = files["include/quenda/store/model/types.hpp"]
        self.assertIn("std::pair<std::uint32_t, std::int32_t> size{};", types)
        self.assertIn("std::vector<std::string> _0{};", types)
        self.assertIn("std::pair<std::int32_t, std::int32_t> at{};", types)
        self.assertIn("std::variant<Start, std::vector<::quenda::store::R>, Seek, Empty, Stop>", types)
        # M is declared before the enumeration that holds it.
        self.assertLess(types.index("struct M {"), types.index("struct Plain {"))
        describe = files["include/quenda/store/model/descriptors.hpp"]
        self.assertIn('tuple_record<T>("Message", "Start",\n        positional<&T::_0>(),\n        positional<&T::_1>())',
                      describe)
        self.assertIn('tuple_variant("Start")', describe)
        self.assertIn('newtype_variant("Sources")', describe)
        self.assertIn('enumeration<&T::value>("Message", external()', describe)
        self.assertIn('field<&T::at>("at")).only_objects()', describe)
        # An empty record variant of an external enumeration is a struct variant.
        self.assertIn('variant_record<T>("Plain", "Empty")', describe)
        self.assertIn('variant_record<T>("Message", "Empty").only_objects()', describe)
        self.assertNotIn('unit("Empty")', describe)

    def test_objects_and_tuples_need_an_external_enum(self):
        with self.assertRaisesRegex(model.ModelError, "only external enums take `objects`"):
            load_text("node Root\nenum E  objects\n    A { x: f64 }\n")
        with self.assertRaisesRegex(model.ModelError, "only an external enum"):
            load_text("node Root\nenum E\n    A (u32, u32)\n")
        with self.assertRaisesRegex(model.ModelError, "a pair has two element types"):
            load_text("node Root\nrecord R\n    p  pair<u32,u32,u32>\n")

    def test_one_value_variants_need_an_external_enum(self):
        with self.assertRaisesRegex(model.ModelError, "only an external enum"):
            load_text("""
                node Root
                enum E
                    One(u32)
                """)


class Routing(unittest.TestCase):
    ROUTED = """
        node Root
            things      map<Thing>  as thing
            child       Child
        node Thing  scope(thing_id)  in Root.things
            parts       map<Part>  as part
        node Part  scope(part_id, thing_id)  in Thing.parts
            id          string
        node Child  in Root.child
            value       f64?
        """

    def routing(self, text: str) -> str:
        return cpp.Cpp(load_text(text)).files()["include/quenda/store/model/routing.hpp"]

    def body(self, text: str, node: str) -> str:
        start = text.index(f"struct NodeOf<{node}Patch> {{")
        return text[start:text.index("\n};", start)]

    def test_nodes_are_found_along_their_parents(self):
        text = self.routing(self.ROUTED)
        self.assertIn("return &root;", self.body(text, "Root"))
        child = self.body(text, "Child")
        self.assertIn("Root* parent = NodeOf<RootPatch>::find(root, scope);", child)
        self.assertIn("return &parent->child;", child)
        part = self.body(text, "Part")
        self.assertIn("Thing* parent = NodeOf<ThingPatch>::find(root, scope);", part)
        self.assertIn("const std::string* id = routing::part_id(scope);", part)
        self.assertIn("const auto it = parent->parts.find(*id);", part)

    def test_an_id_is_read_from_every_scope_that_holds_it(self):
        text = self.routing(self.ROUTED)
        start = text.index("inline const std::string* thing_id(const Scope& scope) {")
        accessor = text[start:text.index("\n}", start)]
        # Thing and Part are the nodes 1 and 2, in description order.
        self.assertIn("case 1: return &std::get<1>(scope.value).thing_id;", accessor)
        self.assertIn("case 2: return &std::get<2>(scope.value).thing_id;", accessor)
        self.assertNotIn("case 0:", accessor)

    def test_a_map_node_needs_one_id_of_its_own(self):
        for text in ("node Root\n    things  map<Thing>  as thing\nnode Thing  in Root.things\n    id  string\n",
                     "node Root\n    things  map<Thing>  as thing\nnode Thing  scope(a, b)  in Root.things\n"):
            with self.subTest(text=text):
                with self.assertRaises(model.ModelError) as raised:
                    self.routing(text)
                self.assertIn("needs exactly one scope id its parent lacks", str(raised.exception))

    def test_the_state_model_routes_every_node(self):
        text = cpp.Cpp(load_models()).files()["include/quenda/store/model/routing.hpp"]
        self.assertEqual(text.count("template <>\nstruct NodeOf<"), 29)
        # A take's patch reaches the take under a clip's scope too.
        start = text.index("inline const std::string* take_id(const Scope& scope) {")
        self.assertEqual(text[start:text.index("\n}", start)].count("case "), 2)


class Libraries(unittest.TestCase):
    STORE = """
        node Root
            projects    map<Project>  as project
        node Project  scope(project_id)  in Root.projects
            name        string
            stats       Stats
        record Stats
            peak        f64
            unit        Unit
        enum Unit
            Db
            Lufs
        record Unused
            x           bool
        """
    TASKS = """
        record Measure
            stats       Stats
        record Export
            project     Project
            fps         u32
        enum Update  external
            Progress    { measure: Measure }
        """

    def files(self, library: str) -> dict[str, str]:
        return cpp.Cpp(load_text(self.STORE, tasks=self.TASKS), library).files()

    def test_a_library_names_the_store_s_values_without_the_state_tree(self):
        store, tasks = self.files("store"), self.files("tasks")
        shared = store["include/quenda/store/model/shared_types.hpp"]
        # What the library names, and what that holds; nothing else of the store.
        self.assertIn("struct Stats {", shared)
        self.assertIn("enum class Unit : std::uint8_t { Db, Lufs };", shared)
        self.assertNotIn("Unused", shared)
        self.assertNotIn("struct Project", shared)
        types = store["include/quenda/store/model/types.hpp"]
        self.assertIn("#include <quenda/store/model/shared_types.hpp>", types)
        self.assertNotIn("struct Stats {", types)
        self.assertIn("struct Project {", types)
        light = tasks["include/quenda/store/model/tasks.hpp"]
        self.assertIn("#include <quenda/store/model/shared_types.hpp>", light)
        self.assertNotIn("<quenda/store/model/types.hpp>", light)
        self.assertIn("struct Measure {", light)
        self.assertIn("struct Export;", light)  # declared only: it holds a project
        self.assertIn("using Variant = std::variant<Progress>;", light)
        state = tasks["include/quenda/store/model/tasks_state.hpp"]
        self.assertIn("#include <quenda/store/model/tasks.hpp>", state)
        self.assertIn("#include <quenda/store/model/types.hpp>", state)
        self.assertIn("struct Export {\n    Project project{};", state)
        self.assertNotIn("struct Measure {", state)

    def test_each_library_describes_and_compares_its_own_types(self):
        store, tasks = self.files("store"), self.files("tasks")
        self.assertEqual(set(tasks), {
            "include/quenda/store/model/tasks.hpp", "include/quenda/store/model/tasks_state.hpp",
            "include/quenda/store/model/tasks_describe.hpp", "include/quenda/store/model/tasks_descriptors.hpp",
            "src/tasks_describe.cpp", "src/tasks.cpp"})
        for text in store.values():
            self.assertNotIn("Measure", text)
            self.assertNotIn("Export", text)
        self.assertIn("const DescView* desc_of<::quenda::store::Stats>();",
                      store["include/quenda/store/model/shared_describe.hpp"])
        self.assertNotIn("desc_of<::quenda::store::Stats>();", store["include/quenda/store/model/describe.hpp"])
        self.assertIn("#include <quenda/store/model/shared_describe.hpp>", store["include/quenda/store/model/describe.hpp"])
        fwd = store["include/quenda/store/model/fwd.hpp"]
        self.assertIn("struct Project;", fwd)
        self.assertIn("enum class Unit : std::uint8_t;", fwd)
        declared = tasks["include/quenda/store/model/tasks_describe.hpp"]
        self.assertIn("#include <quenda/store/model/tasks.hpp>", declared)
        # The store's values the library names are described beside its own types.
        self.assertIn("#include <quenda/store/model/shared_describe.hpp>", declared)
        self.assertIn("const DescView* desc_of<::quenda::store::Export>();", declared)
        self.assertNotIn("Stats", declared)
        tables = tasks["include/quenda/store/model/tasks_descriptors.hpp"]
        self.assertIn('field<&T::project>("project")', tables)
        self.assertIn("#include <quenda/store/model/describe.hpp>", tables)
        self.assertIn("return &desc_view<::quenda::store::Measure>;", tasks["src/tasks_describe.cpp"])
        self.assertIn("bool operator==(const Export&, const Export&) = default;", tasks["src/tasks.cpp"])

    def test_the_store_names_no_library_type(self):
        with self.assertRaises(model.ModelError) as raised:
            load_text("node Root\n    m  Measure\n", tasks="record Measure\n    x  bool\n")
        self.assertIn("test.model:1: Root names Measure, a type of the tasks library", str(raised.exception))
        with self.assertRaisesRegex(model.ModelError, "a library cannot take the store's name"):
            load_text("node Root\n", store="record A\n")

    def test_the_service_messages_keep_the_pool_out_of_the_store(self):
        store = cpp.Cpp(load_models()).files()
        services = cpp.Cpp(load_models(), "services").files()
        for text in store.values():
            self.assertNotIn("shared_pool", text)
            self.assertNotIn("PlayerServiceMessage", text)
        self.assertIn("#include <quenda/shared_pool/packet.hpp>", services["include/quenda/store/model/services.hpp"])
        # The playback service's replica of the store is the one message that needs the tree.
        self.assertIn("struct PlaybackMainMessage;", services["include/quenda/store/model/services.hpp"])
        self.assertIn("struct PlaybackMainMessage {", services["include/quenda/store/model/services_state.hpp"])
        self.assertIn("#include <quenda/store/model/patches.hpp>", services["include/quenda/store/model/services_state.hpp"])
        # Its variants' records are declared there too, and described where the tables are.
        variant = "desc_of<::quenda::store::variants::PlaybackMainMessage::Seek>();"
        self.assertIn("desc_of<::quenda::store::PlaybackMainMessage>();",
                      services["include/quenda/store/model/services_describe.hpp"])
        self.assertNotIn(variant, services["include/quenda/store/model/services_describe.hpp"])
        self.assertIn(variant, services["include/quenda/store/model/services_descriptors.hpp"])


class Comments(unittest.TestCase):
    def test_comments_above_declarations_fields_and_variants_are_carried(self):
        m = load_text("""
            # ---------------------------------------------------------------- section

            # Detached by the blank line.

            # The root.
            # Two lines.
            node Root
                # How far.
                value       f64
                plain       bool
            # A choice.
            enum E
                # The first.
                A  { x: bool }
                B
            """)
        types = cpp.Cpp(m).files()["include/quenda/store/model/types.hpp"]
        self.assertIn("// The root.\n// Two lines.\nstruct Root {\n    // How far.\n    double value{};\n    bool plain{};",
                      types)
        self.assertIn("// A choice.\nnamespace variants::E {\n// The first.\nstruct A {", types)
        self.assertNotIn("Detached", types)
        self.assertNotIn("section", types)


if __name__ == "__main__":
    unittest.main()

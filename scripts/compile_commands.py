"""What the build's compile_commands.json says of each compile: shared by scripts/check-*."""

import pathlib
import re

UNITY_PART = re.compile(r'^\s*#\s*include\s*"(/[^"]+)"')


def include_dirs(arguments, angled_only=False):
    """The include folders of one compile command, in the order the compiler searches them for
    a quoted name (after the including file's own folder), or for an angled one: the -iquote
    folders are searched for quoted names only."""
    quoted, angled = [], []
    i = 0
    while i < len(arguments):
        arg = arguments[i]
        for flag, into in (("-iquote", quoted), ("-isystem", angled), ("-I", angled)):
            if arg == flag and i + 1 < len(arguments):
                into.append(pathlib.Path(arguments[i + 1]))
                i += 1
                break
            if arg.startswith(flag) and len(arg) > len(flag):
                into.append(pathlib.Path(arg[len(flag):]))
                break
        i += 1
    return angled if angled_only else quoted + angled


def sources_of(entry):
    """The files one compile command compiles: a unity batch's parts, or the file itself."""
    path = pathlib.Path(entry["directory"], entry["file"])
    if "/Unity/unity_" not in path.as_posix():
        return [path.resolve()]
    parts = []
    for line in path.read_text(errors="replace").splitlines():
        match = UNITY_PART.match(line)
        if match:
            parts.append(pathlib.Path(match.group(1)).resolve())
    return parts

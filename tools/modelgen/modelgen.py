#!/usr/bin/env python3
"""The model code generator.

    modelgen.py --out <dir> <model files...> [--library <model file>]...

Reads the model description and writes the generated C++ under <dir>: the store's library
(the model files given first) in <dir>, each --library file's own in <dir>/<its stem>. A
library's types may name the store's; the store's never name a library's. A file whose
content did not change is left alone, so the build recompiles only what changed. The
output depends on nothing but the input files: no dates, no paths, no ordering of sets.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.dont_write_bytecode = True

import cpp  # noqa: E402
import model  # noqa: E402


def write_if_changed(path: Path, text: str) -> None:
    if path.exists() and path.read_text(encoding="utf-8") == text:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(path.suffix + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--library", action="append", default=[], type=Path)
    parser.add_argument("models", nargs="+", type=Path)
    args = parser.parse_args()
    try:
        m = model.load(args.models, args.library)
        outputs = {args.out: cpp.Cpp(m).files()}
        for lib in args.library:
            outputs[args.out / lib.stem] = cpp.Cpp(m, lib.stem).files()
    except model.ModelError as e:
        print(f"modelgen: {e}", file=sys.stderr)
        return 1
    for out, files in outputs.items():
        for rel, text in sorted(files.items()):
            write_if_changed(out / rel, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

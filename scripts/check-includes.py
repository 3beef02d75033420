#!/usr/bin/env python3
"""The include rules of src/: each folder includes only the folders before it in LAYERS (and
itself), and no two source units (a .h with its .cpp) include each other, directly or around a
loop. Prints each breach and exits 1; silent and 0 when the tree keeps the rules."""

import pathlib
import re
import sys

LAYERS = ["util", "platform", "driver", "state", "output", "commands", "conn", "status", "server"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    edges, problems = {}, []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src)
        unit = str(rel.with_suffix(""))
        edges.setdefault(unit, set())
        folder = rel.parts[0] if len(rel.parts) > 1 else None
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if not (src / target).is_file():
                continue  # a test or system header named in quotes
            other = str(pathlib.Path(target).with_suffix(""))
            if other != unit:
                edges[unit].add(other)
            there = pathlib.Path(target).parts[0]
            if folder in LAYERS and there in LAYERS and LAYERS.index(there) > LAYERS.index(folder):
                problems.append(f"{rel}: includes {target}, a later layer ({there} after {folder})")
    # A loop between units: depth-first search with the path on the stack.
    state, stack = {}, []

    def visit(unit):
        state[unit] = 1
        stack.append(unit)
        for other in sorted(edges.get(unit, ())):
            if state.get(other) == 1:
                loop = stack[stack.index(other):] + [other]
                problems.append("include cycle: " + " -> ".join(loop))
            elif other not in state:
                visit(other)
        stack.pop()
        state[unit] = 2

    for unit in sorted(edges):
        if unit not in state:
            visit(unit)
    for line in problems:
        print("check-includes: " + line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when the project's own includes under a source folder form a cycle. A header and the
source file of the same name count as one file (dispatcher.h and dispatcher.cpp are the
dispatcher), so a cycle through a .cpp counts too: each one named makes the files it joins
impossible to read, build or test one at a time.

    scripts/check-include-cycles.py src
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def graph(root):
    edges = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            node = os.path.splitext(os.path.relpath(path, root))[0]
            with open(path, encoding="utf-8", errors="replace") as f:
                targets = {os.path.splitext(t)[0] for t in INCLUDE.findall(f.read())}
            edges.setdefault(node, set()).update(t for t in targets if t != node)
    return edges


def cycles(edges):
    state, stack, found = {}, [], []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for target in sorted(edges.get(node, ())):
            if state.get(target) == "open":
                found.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    found = cycles(graph(root))
    for cycle in found:
        print("include cycle: " + " -> ".join(cycle))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when the project's own includes under a source folder form a cycle, or when a folder
includes one that comes after it in LAYERS (the reading order of the README's source table). A header and the
source file of the same name count as one file (dispatcher.h and dispatcher.cpp are the
dispatcher), so a cycle through a .cpp counts too: each one named makes the files it joins
impossible to read, build or test one at a time.

    scripts/check-include-cycles.py src
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LAYERS = ["util", "platform", "driver", "state", "output", "commands", "conn", "status", "server"]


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


def upward(edges):
    """Includes that reach down the table: a folder naming one listed after it."""
    found = []
    for node, targets in sorted(edges.items()):
        here = node.split(os.sep)[0]
        for target in sorted(targets):
            there = target.split("/")[0]
            if here in LAYERS and there in LAYERS and LAYERS.index(there) > LAYERS.index(here):
                found.append("%s includes %s, a folder listed after its own" % (node, target))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    edges = graph(root)
    found = cycles(edges)
    for cycle in found:
        print("include cycle: " + " -> ".join(cycle))
    wrong = upward(edges)
    for line in wrong:
        print("include order: " + line)
    return 1 if found or wrong else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a source file reaches a part of the tree its own part may not use.

usage: scripts/check-includes.py [ROOT]

Reads the table scripts/part-dependencies.txt (under ROOT, the repository by
default), then follows every quoted #include of every .h/.cpp file of each
part listed there, through the headers it reaches, and reports each file of a
part not in that part's line, with the chain of includes that got there.
Includes that name no file of the tree (generated headers, system headers in
quotes) are left alone. Exit status 0 when nothing breaks the table, 1
otherwise, 2 for a table it cannot read or a part of imaging it lacks.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def refuse_table(text):
    print(text, file=sys.stderr)
    sys.exit(2)


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if ":" not in line:
                refuse_table(f"{path}:{number}: expected 'part: parts'")
            part, uses = line.split(":", 1)
            table[part.strip()] = set(uses.split())
    for part, uses in table.items():
        for used in uses:
            if used not in table:
                refuse_table(f"{path}: {part} uses {used}, which has no line of its own")
    return table


def part_of(relative, parts):
    """The longest listed part that holds the file, or None."""
    best = None
    for part in parts:
        if relative.startswith(part + "/") and (best is None or len(part) > len(best)):
            best = part
    return best


def includes_of(root, relative, cache):
    if relative not in cache:
        found = []
        try:
            with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        here = os.path.dirname(relative)
        for name in INCLUDE.findall(text):
            for candidate in (os.path.normpath(os.path.join(here, name)), os.path.normpath(name)):
                if os.path.isfile(os.path.join(root, candidate)):
                    found.append(candidate)
                    break
        cache[relative] = found
    return cache[relative]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    table = read_table(os.path.join(root, "scripts", "part-dependencies.txt"))
    # A part of imaging without a line would go unchecked, and so would
    # every include of it.
    imaging = os.path.join(root, "imaging")
    if os.path.isdir(imaging):
        for name in sorted(os.listdir(imaging)):
            folder = os.path.join(imaging, name)
            if (os.path.isdir(folder) and f"imaging/{name}" not in table and
                    any(n.endswith((".h", ".cpp")) for n in os.listdir(folder))):
                print(f"check-includes: imaging/{name} has no line in scripts/part-dependencies.txt",
                      file=sys.stderr)
                return 2
    cache = {}
    breaches = []
    for part in sorted(table):
        folder = os.path.join(root, part)
        for directory, _, names in os.walk(folder):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                start = os.path.relpath(os.path.join(directory, name), root)
                if part_of(start, table) != part:
                    continue  # a file of a part nested inside this one
                allowed = table[part] | {part}
                # Every file the start reaches, with the chain that reached it first.
                chains = {start: [start]}
                pending = [start]
                while pending:
                    current = pending.pop()
                    for reached in includes_of(root, current, cache):
                        if reached in chains:
                            continue
                        chains[reached] = chains[current] + [reached]
                        owner = part_of(reached, table)
                        if owner is not None and owner not in allowed:
                            breaches.append((part, owner, chains[reached]))
                            continue
                        pending.append(reached)
    for part, owner, chain in breaches:
        print(f"{chain[0]}: {part} may not use {owner}: " + " -> ".join(chain), file=sys.stderr)
    if breaches:
        print(f"check-includes: {len(breaches)} include(s) break scripts/part-dependencies.txt", file=sys.stderr)
        return 1
    print("check-includes: every include keeps to scripts/part-dependencies.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())

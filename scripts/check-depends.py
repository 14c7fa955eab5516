#!/usr/bin/env python3
"""Checks an installed package's dependencies against what its programs load.

Every library that ldd lists for the package's programs must come from a
package it depends on directly (for the libraries a program names itself,
its NEEDED entries), from a package those depend on in turn (for the
libraries the libraries load), or from an Essential package.

    check-depends.py PACKAGE
"""
import os
import re
import subprocess
import sys


def query(*args):
    return subprocess.run(["dpkg-query", *args], capture_output=True, text=True)


def names(relations):
    """Package names in a Depends field (versions, alternatives and architectures dropped)."""
    found = set()
    for part in re.split(r"[,|]", relations):
        name = part.strip().split(" ")[0].split(":")[0]
        if name:
            found.add(name)
    return found


def depends(package):
    result = query("-W", "-f=${Depends},${Pre-Depends}", package)
    return names(result.stdout) if result.returncode == 0 else set()


def closure(packages):
    seen, todo = set(), list(packages)
    while todo:
        package = todo.pop()
        if package not in seen:
            seen.add(package)
            todo.extend(depends(package) - seen)
    return seen


def owner(path):
    """The package that installed a library; Debian 12 merges /lib into /usr/lib,
    and dpkg knows each file under one of the two names only."""
    candidates = [path]
    if path.startswith("/usr/"):
        candidates.append(path[len("/usr"):])
    else:
        candidates.append("/usr" + path)
    for candidate in candidates:
        result = query("-S", candidate)
        if result.returncode == 0:
            return result.stdout.split(":")[0].strip()
    return None


def essential(package):
    return query("-W", "-f=${Essential}", package).stdout.strip() == "yes"


def loaded(program):
    """soname -> path for every library ldd lists."""
    libraries = {}
    for line in subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout.splitlines():
        match = re.match(r"\s*(\S+)\s+=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)\s+\(", line)
        if match:
            path = match.group(match.lastindex)
            libraries[os.path.basename(match.group(1))] = path
    return libraries


def needed(program):
    output = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", output))


def main():
    package = sys.argv[1]
    direct = depends(package)
    indirect = closure(direct)
    files = query("-L", package).stdout.splitlines()
    programs = [f for f in files if f.startswith("/usr/bin/") and os.path.isfile(f)]
    if not programs:
        print(f"{package} installs no programs", file=sys.stderr)
        return 1
    failures = 0
    for program in programs:
        own = needed(program)
        for soname, path in sorted(loaded(program).items()):
            source = owner(path)
            if source is None:
                verdict, ok = "owned by no package", False
            elif soname in own:
                ok = source in direct or essential(source)
                verdict = "in Depends" if source in direct else ("Essential" if ok else "NOT in Depends")
            else:
                ok = source in indirect or essential(source)
                verdict = "through Depends" if source in indirect else ("Essential" if ok else "NOT reached")
            failures += not ok
            print(f"{program}: {soname} ({source}) {verdict}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

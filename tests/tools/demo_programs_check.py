#!/usr/bin/env python3
"""`make demo` builds only the target demo_programs, not the whole tree. Every
program the demo's scripts run through xenhost, or take from its bin folder,
must be among that target's dependencies, or the demo fails on a fresh clone
while it passes in a tree built for the tests.

Usage: demo_programs_check.py <source root>
"""
import os
import re
import sys

# `run`, its options (--as PATH, --bg, --bits N), then the program's name.
RUN = re.compile(r"""\brun((?:\s+--as\s+(?:"[^"]*"|'[^']*'|\S+)|\s+--bg|\s+--bits\s+\d+)*)\s+([A-Za-z_][A-Za-z0-9_]*)""")
BIN = re.compile(r'\$BIN/([A-Za-z_][A-Za-z0-9_]*)')
DEPENDS = re.compile(r'add_dependencies\(\s*demo_programs\s+([^)]*)\)')


def programs_run(root):
    scripts = [os.path.join(root, "tools", "demo.sh")]
    folder = os.path.join(root, "tools", "demo.d")
    scripts += [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith(".sh")]
    found = {}
    for path in scripts:
        with open(path) as f:
            for number, line in enumerate(f, 1):
                if line.lstrip().startswith("#"):
                    continue
                for m in RUN.finditer(line):
                    found.setdefault(m.group(2), f"{os.path.relpath(path, root)}:{number}")
                for m in BIN.finditer(line):
                    found.setdefault(m.group(1), f"{os.path.relpath(path, root)}:{number}")
    return found


def demo_targets(root):
    with open(os.path.join(root, "tools", "CMakeLists.txt")) as f:
        text = f.read()
    return {name for m in DEPENDS.finditer(text) for name in m.group(1).split()}


def main():
    root = sys.argv[1]
    built = demo_targets(root)
    run = programs_run(root)
    missing = sorted((where, name) for name, where in run.items() if name not in built)
    for where, name in missing:
        print(f"{where}: the demo runs {name}, which demo_programs does not build")
    if not run:
        print("no program found in the demo's scripts")
        return 1
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())

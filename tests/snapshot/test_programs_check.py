#!/usr/bin/env python3
"""A test program of this folder that runs one of our programs (through
sim::host::native_program, itself or through a function of a library of this
folder) must depend on that program's target, or building the test target
alone runs it against a program that is missing or out of date.

Usage: test_programs_check.py <folder>   (its CMakeLists.txt and sources)
"""
import os
import re
import sys

CALL = re.compile(r'\bgt_test\(\s*(\w+)(.*?)\)\s*$|\badd_library\(\s*(\w+)\s+(?:STATIC\s+)?(.*?)\)', re.S | re.M)
DEPENDS = re.compile(r'\badd_dependencies\(\s*(\w+)\s+([^)]*)\)')
NATIVE = re.compile(r'native_program\(\s*"([^"]+)"')
# The start of a function defined at the start of a line: its name.
DEFINITION = re.compile(r'(?!namespace|struct|class|using|typedef|return)[A-Za-z_][^;{}()=]*?\b(\w+)\s*\(')
KEYWORDS = {"SOURCES", "LIBS", "LABELS", "STATIC"}


def words_after(args, keyword):
    """The words of a cmake argument list that follow `keyword`, up to the next keyword."""
    out, taking = [], False
    for w in args.split():
        if w in KEYWORDS:
            taking = w == keyword
        elif taking:
            out.append(w)
    return out


def source_files(folder, names):
    files = []
    for n in names:
        if "${" in n:
            continue  # a file of another folder runs nothing of ours
        files.append(os.path.join(folder, n))
        header = os.path.splitext(files[-1])[0] + ".h"
        if os.path.exists(header):
            files.append(header)
    return files


def functions(source):
    """(name, body) of each function defined at the start of a line; the body
    runs to the brace that closes the first one opened."""
    lines = source.splitlines()
    i = 0
    while i < len(lines):
        m = DEFINITION.match(lines[i])
        if not m or lines[i].rstrip().endswith(";"):
            i += 1
            continue
        depth, opened, body = 0, False, []
        while i < len(lines):
            body.append(lines[i])
            depth += lines[i].count("{") - lines[i].count("}")
            opened = opened or "{" in lines[i]
            i += 1
            if opened and depth <= 0:
                break
        yield m.group(1), "\n".join(body)


def program(name):
    return name[:-3] if name.endswith(".so") else name


def main(folder):
    with open(os.path.join(folder, "CMakeLists.txt")) as f:
        cmake = re.sub(r'#.*', '', f.read())
    tests, libraries = {}, {}
    for m in CALL.finditer(cmake):
        if m.group(1):
            tests[m.group(1)] = (source_files(folder, words_after(m.group(2), "SOURCES")), words_after(m.group(2), "LIBS"))
        else:
            libraries[m.group(3)] = source_files(folder, m.group(4).split())
    depends = {}
    for m in DEPENDS.finditer(cmake):
        depends.setdefault(m.group(1), set()).update(m.group(2).split())

    def text(path):
        with open(path) as f:
            return f.read()

    # Functions of this folder's libraries that run a program.
    runners = {}
    for files in libraries.values():
        for path in files:
            for function, body in functions(text(path)):
                for name in NATIVE.findall(body):
                    runners.setdefault(function, set()).add(program(name))

    failures = []
    for test, (files, libs) in sorted(tests.items()):
        runs = {}
        reachable = [f for lib in libs for f in libraries.get(lib, [])]
        for path in files:
            body = text(path)
            for name in NATIVE.findall(body):
                runs.setdefault(program(name), path)
            if not reachable:
                continue
            for function, programs in runners.items():
                if re.search(r'\b%s\s*\(' % function, body):
                    for p in programs:
                        runs.setdefault(p, f"{path} ({function})")
        for p, where in sorted(runs.items()):
            if p not in depends.get(test, set()):
                failures.append(f"{test} runs {p} ({os.path.relpath(where, folder)}) but does not depend on it")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

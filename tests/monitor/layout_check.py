#!/usr/bin/env python3
"""The monitor's calls run one way: entry and service control, then start-up,
then the main loop and the reporting thread, then the requests, then the
reports, then the ground (logging, shared state, process start and lookup,
worker threads, string helpers). A file includes only headers of its own layer
or of a layer below it, no files include each other in a circle, and the
folders read in the same order: a file includes only headers of its own folder
or of a folder further down.

Usage: layout_check.py <source root>
"""
import os
import re
import sys

# Files of monitor/service/ by layer; the other folders take their layer whole.
SERVICE = {
    "entry": 0, "service_control": 0, "service_dispatch": 0, "service_recovery": 0, "watchdog": 0, "platform_check": 0, "crash_dump": 0,
    "startup": 1,
    "main_loop": 2, "heartbeat": 2, "timing_monitor": 2, "request_watchdog": 2,
    "self_monitoring": 3,
}
LAYERS = {"requests": 3, "time": 3, "disks": 3, "reports": 4, "network": 4, "upgrade": 4, "base": 5}
NAMES = ["entry and service control", "start-up", "main loop and reporting thread", "requests",
         "reports", "the ground"]
# The folders from the top down. w2k/ is the Windows 2000 build's own entry,
# start-up and loops over the shared folders, so it stands above service/.
FOLDER_ORDER = [["w2k"], ["service"], ["requests", "time", "disks"], ["reports", "network", "upgrade"], ["base"]]
FOLDER_RANK = {f: rank for rank, group in enumerate(FOLDER_ORDER) for f in group}
INCLUDE = re.compile(r'^\s*#\s*include\s+"monitor/([^"]+)\.h"', re.M)


def unit_of(rel):
    return os.path.splitext(rel)[0]


def layer_of(unit):
    folder, _, name = unit.partition("/")
    if folder == "service":
        return SERVICE.get(name)
    return LAYERS.get(folder)


def folder_of(unit):
    return unit.partition("/")[0]


def main(root):
    monitor = os.path.join(root, "monitor")
    edges = {}
    problems = []
    for dirpath, _, files in os.walk(monitor):
        for f in files:
            if not f.endswith((".cpp", ".h")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, f), monitor).replace(os.sep, "/")
            unit = unit_of(rel)
            rank = FOLDER_RANK.get(folder_of(unit))
            if "/" not in unit or rank is None:
                problems.append(f"monitor/{rel}: no folder rank; give its folder one in {os.path.basename(__file__)}")
                continue
            with open(os.path.join(dirpath, f), encoding="utf-8") as src:
                targets = INCLUDE.findall(src.read())
            for target in targets:
                to_rank = FOLDER_RANK.get(folder_of(target))
                if to_rank is not None and to_rank < rank:
                    problems.append(f"monitor/{rel} (folder {folder_of(unit)}/) includes monitor/{target}.h "
                                    f"(folder {folder_of(target)}/, further up)")
            if rel.startswith("w2k/"):
                continue  # the Windows 2000 build's own start-up and loop
            layer = layer_of(unit)
            if layer is None:
                problems.append(f"monitor/{rel}: no layer; give it one in {os.path.basename(__file__)}")
                continue
            for target in targets:
                if target == unit:
                    continue
                edges.setdefault(unit, set()).add(target)
                to = layer_of(target)
                if to is not None and to < layer:
                    problems.append(f"monitor/{rel} ({NAMES[layer]}) includes monitor/{target}.h "
                                    f"({NAMES[to]}): a call running up")
    # Circles between units (a header and its source count as one).
    state = {}

    def visit(unit, path):
        state[unit] = 1
        for nxt in sorted(edges.get(unit, ())):
            if state.get(nxt) == 1:
                problems.append("circle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, path + [nxt])
        state[unit] = 2

    for unit in sorted(edges):
        if unit not in state:
            visit(unit, [unit])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

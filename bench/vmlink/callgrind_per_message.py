#!/usr/bin/env python3
"""Instructions per message of each vmlink process, from two callgrind runs
of vmlink_bench that differ only in how many messages they carry:

    vmlink_bench --callgrind A "tput 64 1000 200"
    vmlink_bench --callgrind B "tput 64 1000 1200"
    callgrind_per_message.py A 200 B 1200

The difference of the two runs divided by the difference of the counts is
what one more message costs: start-up (pool zeroing, loading, the handshake)
drops out. Printed per process: the cost by where the code lives, and the
functions that cost most (self cost, and inclusive cost of chosen entries).
"""
import collections
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+(.*)$")

# Where a function's own instructions are counted, by the file it is in.
PLACES = [
    ("driver", "sharedmem/driver/"),
    ("library", "sharedmem/library/"),
    ("sim kernel", "sim/kernel/"),
    ("sim win32/core", "sim/win32/"),
    ("sim win32/core", "sim/core/"),
    ("json (sim)", "nlohmann/"),
    ("allocator", "/malloc/"),
    ("dynamic linker", "/elf/"),
    ("dynamic linker", "ld-linux"),
    ("benchmark", "bench/vmlink/"),
]

# Inclusive costs worth seeing on their own.
ENTRIES = [
    "DeviceIoControlSync", "PrintLog", "vmlinkMalloc", "vmlinkSend", "vmlinkRecv", "vmlinkFreeMem",
    "EvtChn_Notify_Export", "append_record", "start_worker", "do_ioctl", "evtDeviceIoCtl",
    "ioCtlGetFreeBuf", "ioCtlTx", "ioCtlRx", "ioCtlNotifyPeerPutFreeBuf", "vGPU_RxBufferCheck",
    "vGPU_TxBufferGC", "CreateEventW", "KernelDevice::ioctl", "report_completion",
]


def place(fn):
    for name, mark in PLACES:
        if mark in fn:
            return name
    if "libc.so" in fn:
        return "libc"
    if "libstdc++" in fn:
        return "libstdc++"
    return "other"


def costs(path, inclusive):
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100",
                          "--inclusive=" + ("yes" if inclusive else "no"), path],
                         capture_output=True, text=True, check=True).stdout
    c = collections.Counter()
    started = False
    for line in out.splitlines():
        if "file:function" in line:
            started = True
            continue
        if started and line.startswith("---"):
            continue
        if started and not line.strip() and c:
            break
        m = LINE.match(line) if started else None
        if m:
            c[m.group(2)] += int(m.group(1).replace(",", ""))
    return c


def roles(d):
    r = {}
    with open(d + "/processes.txt") as f:
        for line in f:
            pid, role = line.strip().split(" ", 1)
            r[role] = "%s/callgrind.out.%s" % (d, pid)
    return r


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    a, na, b, nb = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    n = nb - na
    ra, rb = roles(a), roles(b)
    total = 0
    for role in ra:
        selfa, selfb = costs(ra[role], False), costs(rb[role], False)
        delta = {k: (selfb[k] - selfa[k]) / n for k in set(selfa) | set(selfb)}
        by_place = collections.Counter()
        for k, v in delta.items():
            by_place[place(k)] += v
        whole = sum(by_place.values())
        total += whole
        print("%s: %.0f instructions per message" % (role, whole))
        for p, v in by_place.most_common():
            if abs(v) >= 0.5:
                print("    %-16s %10.0f" % (p, v))
        others = sorted(((v, k) for k, v in delta.items() if place(k) == "other"), reverse=True)[:3]
        if others:
            print("  of which other: " + "; ".join("%.0f %s" % (v, k[:80]) for v, k in others))
        print("  costliest functions (self):")
        for k, v in sorted(delta.items(), key=lambda kv: -kv[1])[:12]:
            print("    %10.0f  %s" % (v, k[:150]))
        inca, incb = costs(ra[role], True), costs(rb[role], True)
        # A function may be listed more than once (recursion, clones): its
        # largest inclusive cost is the one of its outermost calls.
        shown = collections.Counter()
        for k in set(inca) | set(incb):
            short = k.split(":", 1)[-1].split("(")[0].split(" [")[0].split("'")[0]
            if any(short == e or short.endswith("::" + e) for e in ENTRIES):
                shown[short] = max(shown[short], (incb[k] - inca[k]) / n)
        if shown:
            print("  inclusive:")
            for k, v in shown.most_common():
                if v >= 0.5:
                    print("    %10.0f  %s" % (v, k))
    print("all four processes: %.0f instructions per message" % total)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Holds a worker's strace -f log against what its unit allows.

    package_syscalls.py TRACE PROGRAM

From the trace line where PROGRAM was executed on: every system call must be in the unit's
SystemCallFilter= (@system-service without @privileged and @resources, as systemd-analyze
lists them), every socket family in RestrictAddressFamilies=, and no mapping may be writable
and executable at once (MemoryDenyWriteExecute=), and no file of /proc but the process's own
may be opened (ProcSubset=pid, ProtectProc=invisible). Prints a summary, or exits non-zero naming
each fault. Without a running systemd this is how the package test knows the hardened unit
would not stop the worker's work.
"""
import re
import subprocess
import sys

FAMILIES = {"AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"}


def group(name, seen):
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                         text=True, check=True).stdout
    calls = set()
    for line in out.splitlines():
        word = line.strip()
        if not line.startswith("    ") or not word or word.startswith("#"):
            continue
        calls |= group(word, seen) if word.startswith("@") else {word}
    return calls


def main(trace, program):
    allowed = group("@system-service", set()) - group("@privileged", set()) - group(
        "@resources", set())
    used, families, wx, proc = set(), set(), [], set()
    started = False
    execve = re.compile(r'execve\("%s"' % re.escape(program))
    call = re.compile(r"\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]")
    with open(trace, errors="replace") as f:
        for line in f:
            if not started:
                started = bool(execve.search(line)) and line.rstrip().endswith("= 0")
                continue
            m = call.match(line)
            if m:
                used.add(m.group(1))
            fam = re.search(r"socket\((AF_[A-Z0-9]+)", line)
            if fam:
                families.add(fam.group(1))
            opened = re.search(r'open(?:at)?\((?:[A-Z_]+, )?"(/proc/[^"]*)"', line)
            if opened and not re.match(r"/proc/(self|thread-self|\d+)(/|$)", opened.group(1)):
                proc.add(opened.group(1))
            if re.search(r"(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC", line) and "= -1" not in line:
                wx.append(line.strip())
    if not started:
        sys.exit(f"the trace never shows {program} being executed")
    faults = []
    if used - allowed:
        faults.append("system calls outside SystemCallFilter=: " + " ".join(sorted(used - allowed)))
    if families - FAMILIES:
        faults.append("socket families outside RestrictAddressFamilies=: " +
                      " ".join(sorted(families - FAMILIES)))
    if wx:
        faults.append("a writable executable mapping (MemoryDenyWriteExecute=): " + wx[0])
    if proc:
        faults.append("files of /proc that ProcSubset=pid hides: " + " ".join(sorted(proc)))
    if faults:
        sys.exit("\n".join(faults))
    print(f"{len(used)} system calls, socket families {' '.join(sorted(families))}: "
          "all within the unit's filters")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

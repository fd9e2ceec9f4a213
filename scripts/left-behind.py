#!/usr/bin/env python3
"""Lists the processes that still run with PTT_TEST_RUN=<mark> in their
environment, but for this one and its ancestors; exits 1 when there is one.
scripts/test.sh marks every process it starts so, and runs this at its end
(as root: another user's environment is readable only to root).
  scripts/left-behind.py MARK
"""
import os
import sys


def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def main():
    mark = b"PTT_TEST_RUN=" + sys.argv[1].encode()
    own, pid = set(), os.getpid()
    while pid > 1:
        own.add(pid)
        pid = parent(pid)
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in own:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{entry}/status") as f:
                user = next(line.split()[1] for line in f if line.startswith("Uid:"))
            left.append(f"{entry} uid {user} parent {parent(entry)}: {command}")
        except (OSError, StopIteration):
            continue  # gone meanwhile
    for line in left:
        print(line)
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())

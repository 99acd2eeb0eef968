#!/usr/bin/env python3
"""Runs one command and prints, per stage line of its standard error
("[grid]", "[seed]", "[relax]", "[tess]" ... the first line of each), the
stage's wall time and the processor time (user + system, every thread) the
process spent since the previous stage line, read from /proc when the line
arrives; then the whole run's wall and processor time and its peak resident
set; for the relaxation also its processor and wall time per node and
iteration. Usage: stage_times.py LABEL COMMAND...; KOR_STAGE_LOG=path keeps
the command's standard error."""
import os
import re
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def main():
    label, cmd = sys.argv[1], sys.argv[2:]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    stages, seen, last_cpu, lines = [], set(), 0.0, []
    for line in proc.stderr:
        lines.append(line)
        m = re.match(r"^\[(\w+)\]\s", line)
        if not m or m.group(1) in seen or "iter " in line:
            continue
        cpu = cpu_of(proc.pid)
        ms = re.search(r"\((\d+) ms", line)
        if cpu is None:
            continue
        seen.add(m.group(1))
        stages.append((m.group(1), float(ms.group(1)) / 1000 if ms else float("nan"), cpu - last_cpu, line.strip()))
        last_cpu = cpu
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    cpu = ru.ru_utime + ru.ru_stime
    if os.environ.get("KOR_STAGE_LOG"):
        with open(os.environ["KOR_STAGE_LOG"], "w") as f:
            f.writelines(lines)
    if status != 0:
        print(f"{label} failed (status {status})")
        sys.stdout.writelines("    " + l for l in lines[-3:])
        return 1
    print(f"{label:<44} {wall:8.1f} s wall {cpu:8.1f} s CPU  x{cpu / max(wall, 1e-9):4.1f}  {ru.ru_maxrss / 1024:6.0f} MB")
    nodes = None
    for name, swall, scpu, text in stages:
        print(f"    {name:<6} {swall:8.2f} s wall {scpu:8.2f} s CPU  x{scpu / swall if swall > 0 else float('nan'):4.1f}"
              f"   {text[:150]}")
        m = re.search(r"\[seed\]\s+(\d+) nodes", text)
        nodes = int(m.group(1)) if m else nodes
        m = re.search(r"\[relax\] (\d+) iterations", text)
        if m and nodes:
            per = float(m.group(1)) * nodes
            print(f"    relax per node and iteration: {scpu / per * 1e6:.2f} us CPU, {swall / per * 1e6:.2f} us wall")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Two builds of korvane on one input, run alternately (A B A B ...) so that
both see the same spells of a shared machine's load, with KOR_GRID_PROFILE:
per grid stage the median milliseconds of each side and their ratio B / A,
the peak resident set of the whole run (GNU time), the "[grid]" line of
each side (its time cut off), and whether the written files (the -o output
and a --dump-grid given among the options) are the same bytes (a .jmsh:
the same decoded arrays, bench/pipeline/jmsh_arrays_equal.py).
Usage: grid_pair.py KORVANE_A KORVANE_B ROUNDS OUT_DIR korvane-options...
(the options name their output files inside OUT_DIR as {side}.*; "{side}"
is replaced by A or B)."""
import os
import re
import statistics
import subprocess
import sys

STAGES = ["bricks+slots", "smooth-curv", "sizing", "thickness", "interface", "limiting"]


def run(exe, args, side):
    args = [a.replace("{side}", side) for a in args]
    env = dict(os.environ, KOR_GRID_PROFILE="1")
    p = subprocess.run(["/usr/bin/time", "-f", "peak_kb %M", exe] + args, env=env, capture_output=True, text=True)
    prof = {m.group(1): float(m.group(2)) for m in re.finditer(r"\[gridprof\] (\S+)\s+(\d+) ms", p.stderr)}
    grid = re.search(r"^\[grid\].*?(?= \(\d+ ms\))", p.stderr, re.M)
    peak = re.search(r"peak_kb (\d+)", p.stderr)
    if p.returncode != 0:
        sys.exit(f"{exe} failed ({p.returncode}):\n{p.stderr}")
    return prof, grid.group(0) if grid else "(no [grid] line)", int(peak.group(1)) if peak else 0


def main():
    a, b, rounds, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    args = sys.argv[5:]
    times = {"A": {s: [] for s in STAGES}, "B": {s: [] for s in STAGES}}
    peaks, grids = {"A": [], "B": []}, {}
    for r in range(rounds):
        for side, exe in (("A", a), ("B", b)) if r % 2 == 0 else (("B", b), ("A", a)):
            load = open("/proc/loadavg").read().split()[:3]
            prof, grids[side], peak = run(exe, args, side)
            peaks[side].append(peak)
            for s in STAGES:
                times[side][s].append(prof.get(s, float("nan")))
            print(f"round {r + 1} {side}: load {' '.join(load)}; " +
                  ", ".join(f"{s} {prof.get(s, float('nan')):.0f}" for s in STAGES) + f"; peak {peak / 1024:.0f} MB")
    print(f"{'stage':14} {'A ms':>8} {'B ms':>8} {'B/A':>6}   (medians of {rounds})")
    ta = tb = 0.0
    for s in STAGES:
        ma, mb = statistics.median(times["A"][s]), statistics.median(times["B"][s])
        ta, tb = ta + ma, tb + mb
        print(f"{s:14} {ma:8.0f} {mb:8.0f} {mb / ma if ma > 0 else float('nan'):6.2f}")
    print(f"{'grid total':14} {ta:8.0f} {tb:8.0f} {tb / ta if ta > 0 else float('nan'):6.2f}")
    pa, pb = statistics.median(peaks["A"]), statistics.median(peaks["B"])
    print(f"peak RSS       {pa / 1024:8.0f} {pb / 1024:8.0f} {pb / pa:6.2f}")
    print(f"[grid] A: {grids['A']}\n[grid] B: {grids['B']}\n[grid] lines {'equal' if grids['A'] == grids['B'] else 'DIFFER'}")
    here = os.path.dirname(os.path.abspath(__file__))
    for f in sorted(os.listdir(out)):
        if not f.startswith("A."):
            continue
        mine, other = os.path.join(out, f), os.path.join(out, "B." + f[2:])
        if f.endswith(".jmsh") and os.path.exists(other):
            # the header names the files; the arrays are what was meshed
            cmp = subprocess.run([os.path.join(here, "../pipeline/jmsh_arrays_equal.py"), mine, other],
                                 capture_output=True, text=True)
            print(f"{f[2:]}: " + cmp.stdout.strip().replace("\n", "; "))
            continue
        same = os.path.exists(other) and open(mine, "rb").read() == open(other, "rb").read()
        print(f"{f[2:]}: {'same bytes' if same else 'DIFFERENT'}")


if __name__ == "__main__":
    main()

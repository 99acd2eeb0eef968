#!/usr/bin/python3
"""The grid's wide slot smoothing (the "smooth-curv" stage of KOR_GRID_PROFILE,
sigma_size 2, radius 6) beside scipy's ndimage.gaussian_filter applied to
every label's indicator of the whole volume with the same width and
truncation (truncate 3: radius 6; constant border, 1 for label 0 and 0 for
the others), run alternately (korvane on every core, korvane on one thread
(KOR_THREADS=1), scipy) so that all see the same load. Prints the medians,
the ratios host / scipy, the memory the host stage keeps (its slots: 2 KiB
each, from the "[grid]" line) and scipy's peak working set above the loaded
volume (two float32 volumes: the indicator and the result). With
--cl GRID_SMOOTH_CL (bench/device/grid_smooth_cl) also the same smoothing
as the kernel g_smooth on the OpenCL device (PoCL's CPU device here), the
median of ROUNDS launches, and whether its slots equal the host's bit for bit.
Usage: smooth_scipy_run.py KORVANE ROUNDS [--cl GRID_SMOOTH_CL] IMAGE..."""
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

SCIPY = r'''
import resource, sys, time
import nibabel as nib, numpy as np
from scipy import ndimage
L = np.asarray(nib.load(sys.argv[1]).dataobj).round().astype(np.int64)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
for l in np.unique(L):
    ind = (L == l).astype(np.float32)
    out = ndimage.gaussian_filter(ind, 2.0, truncate=3.0, mode="constant", cval=1.0 if l == 0 else 0.0)
    del ind, out
ms = (time.perf_counter() - t0) * 1e3
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{ms:.1f} {len(np.unique(L))} {(after - before) / 1024:.1f}")
'''


def korvane(exe, image, threads):
    env = dict(os.environ, KOR_GRID_PROFILE="1")
    if threads:
        env["KOR_THREADS"] = str(threads)
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([exe, "-i", image, "--mode", "points", "--iters", "1", "-o", os.path.join(d, "n.jmsh")],
                           env=env, capture_output=True, text=True)
    ms = re.search(r"\[gridprof\] smooth-curv\s+(\d+) ms", p.stderr)
    slots = re.search(r"\[grid\]\s+(\d+) slots", p.stderr)
    if p.returncode != 0 or not ms:
        sys.exit(f"korvane failed:\n{p.stderr}")
    return float(ms.group(1)), int(slots.group(1))


def main():
    exe, rounds, images = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    cl = None
    if images[:1] == ["--cl"]:
        cl, images = images[1], images[2:]
    for image in images:
        host, host1, scipy = [], [], []
        for _ in range(rounds):
            ms, slots = korvane(exe, image, 0)
            host.append(ms)
            host1.append(korvane(exe, image, 1)[0])
            out = subprocess.run(["/usr/bin/python3", "-c", SCIPY, image], capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(out.stderr)
            sms, labels, smb = out.stdout.split()
            scipy.append(float(sms))
        h, h1, s = statistics.median(host), statistics.median(host1), statistics.median(scipy)
        print(f"{os.path.basename(image)}: {labels} labels, {slots} slots; load {open('/proc/loadavg').read().split()[0]}")
        print(f"  smooth-curv every core {h:.0f} ms, one thread {h1:.0f} ms; scipy gaussian_filter per label "
              f"{s:.0f} ms (one thread); ratios {h / s:.3f} / {h1 / s:.3f} (medians of {rounds})")
        if cl:
            p = subprocess.run([cl, image, str(rounds)], capture_output=True, text=True)
            m = re.search(r"slots (\d+) host_ms (\S+) device_ms (\S+) same_bits (\S+)", p.stdout)
            if m:
                d = float(m.group(3))
                print(f"  g_smooth on the device {d:.0f} ms (launch, medians of {rounds}; host smooth_slots in the "
                      f"same process {float(m.group(2)):.0f} ms); ratio to scipy {d / s:.3f}; "
                      f"slots the same bits: {m.group(4)}")
            else:
                print(f"  g_smooth: {(p.stdout + p.stderr).strip()}")
        print(f"  memory: host slots {slots * 2048 / 2**20:.0f} MB; scipy working set above the volume {float(smb):.0f} MB")


if __name__ == "__main__":
    main()

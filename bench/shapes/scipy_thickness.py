#!/usr/bin/python3
"""The local thickness of every label of a raster by scipy: per label the
Euclidean distance transform of its mask, doubled, then a maximum filter
over the cube of half-width r. Usage: scipy_thickness.py LABELS.u16 NX NY NZ R
Prints: seconds peak_MiB labels."""
import resource
import sys
import time

import numpy as np
import scipy.ndimage as nd


def main():
    path, nx, ny, nz, r = sys.argv[1], *map(int, sys.argv[2:6])
    lab = np.fromfile(path, np.uint16).reshape(nz, ny, nx)
    t0 = time.perf_counter()
    out = np.full(lab.shape, 1e30, np.float32)
    present = [int(v) for v in np.unique(lab) if v != 0]
    for L in present:
        m = lab == L
        d = nd.distance_transform_edt(m)
        t = nd.maximum_filter(np.where(m, 2 * d, -1e30), size=2 * r + 1)
        out[m] = t[m]
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("%.6f %.1f %d" % (seconds, peak, len(present)))


if __name__ == "__main__":
    main()

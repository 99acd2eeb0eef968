#!/usr/bin/python3
"""The boundary faces of a label set of a tet mesh by numpy, the same job
as tet_adjacency + region_tets + tet_boundary for a set without side or
exclusions: every tet face as a sorted node triple packed into one int64
key, np.unique over all faces to pair the faces (the face neighbours), the
set's tets, up to 5 cleaning passes (a tet with at most one neighbour in
the region leaves, one with three or more joins), then the region faces
whose neighbour is missing or outside.
Usage: regions_numpy.py TETS.i32 LABELS.i32 NODES L1,L2,..
Prints: seconds peak_MiB boundary_faces."""
import resource
import sys
import time

import numpy as np

FACES = np.array([[1, 2, 3], [0, 3, 2], [0, 1, 3], [0, 2, 1]])


def main():
    tets = np.fromfile(sys.argv[1], np.int32).reshape(-1, 4).astype(np.int64)
    labels = np.fromfile(sys.argv[2], np.int32)
    n = int(sys.argv[3])
    wanted = np.array([int(v) for v in sys.argv[4].split(",")], np.int32)
    t0 = time.process_time()
    f = np.sort(tets[:, FACES].reshape(-1, 3), axis=1)
    keys = (f[:, 0] * n + f[:, 1]) * n + f[:, 2]
    order = np.argsort(keys, kind="stable")
    k = keys[order]
    pair = np.flatnonzero(k[1:] == k[:-1])  # positions i with k[i] == k[i + 1]
    nbr = np.full(len(keys), -1, np.int64)  # per face: the tet across it
    nbr[order[pair]] = order[pair + 1] // 4
    nbr[order[pair + 1]] = order[pair] // 4
    region = np.isin(labels, wanted)
    has = nbr >= 0
    for _ in range(5):
        inside = np.zeros(len(keys), bool)
        inside[has] = region[nbr[has]]
        count = inside.reshape(-1, 4).sum(axis=1)
        flip = np.where(region, count <= 1, count >= 3)
        if not flip.any():
            break
        region ^= flip
    inside = np.zeros(len(keys), bool)
    inside[has] = region[nbr[has]]
    boundary = int(np.count_nonzero(np.repeat(region, 4) & ~inside))
    seconds = time.process_time() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("%.6f %.1f %d" % (seconds, peak, boundary))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Closed-form signed distances of single primitives at raster voxel centres,
turned into soft fields phi = clip(s / w + 0.5, 0, 1), w = 1.5 v, and compared
with the rasterizer's channel. Usage: shape_fields_reference.py DIR; DIR holds
NAME.txt (kind, parameters, v, origin, nx ny nz) and NAME.f32 (the channel).
Prints one line per case: NAME voxels max_abs_difference."""
import pathlib
import sys

import numpy as np


def grid(v, origin, n):
    axes = [origin[k] + np.arange(n[k]) * v for k in range(3)]
    z, y, x = np.meshgrid(axes[2], axes[1], axes[0], indexing="ij")
    return np.stack([x, y, z], axis=-1)  # z, y, x order: x fastest when flattened


def sphere(p, c, r):
    return r - np.linalg.norm(p - c, axis=-1)


def box(p, lo, hi):
    c, e = (lo + hi) / 2, np.abs(hi - lo) / 2
    q = np.abs(p - c) - e
    outside = np.linalg.norm(np.maximum(q, 0), axis=-1)
    inside = np.minimum(q.max(axis=-1), 0)
    return -(outside + inside)


def capped_cylinder(p, a, b, r):
    axis = b - a
    length = np.linalg.norm(axis)
    u = axis / length
    t = (p - a) @ u
    radial = np.linalg.norm((p - a) - t[..., None] * u, axis=-1) - r
    along = np.abs(t - length / 2) - length / 2
    outside = np.hypot(np.maximum(radial, 0), np.maximum(along, 0))
    return -(outside + np.minimum(np.maximum(radial, along), 0))


def torus(p, c, n, big, small):
    d = p - c
    h = d @ n
    q = np.linalg.norm(d - h[..., None] * n, axis=-1) - big
    return small - np.hypot(q, h)


def main():
    folder = pathlib.Path(sys.argv[1])
    for meta in sorted(folder.glob("*.txt")):
        f = meta.read_text().split()
        kind, values = f[0], np.array([float(x) for x in f[1:]])
        v, origin, n = values[-7], values[-6:-3], values[-3:].astype(int)
        q = values[:-7]
        p = grid(v, origin, n)
        if kind == "sphere":
            s = sphere(p, q[0:3], q[3])
        elif kind == "box":
            s = box(p, q[0:3], q[3:6])
        elif kind == "cylinder":
            s = capped_cylinder(p, q[0:3], q[3:6], q[6])
        elif kind == "torus":
            s = torus(p, q[0:3], q[3:6], q[6], q[7])
        else:
            raise SystemExit("unknown kind " + kind)
        w = 1.5 * v
        phi = np.clip(s / w + 0.5, 0, 1).ravel()
        got = np.fromfile(meta.with_suffix(".f32"), dtype=np.float32)
        if got.size != phi.size:
            raise SystemExit(f"{meta.stem}: {got.size} values, want {phi.size}")
        print(meta.stem, phi.size, float(np.abs(got - phi).max()))


if __name__ == "__main__":
    main()

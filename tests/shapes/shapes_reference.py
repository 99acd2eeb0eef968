"""Independent numpy evaluation of the built-in test shapes.

Usage: shapes_reference.py OUT_DIR N [N ...]
       shapes_reference.py --time NAME N   (prints seconds and peak MiB)

Writes, per shape and dimension, OUT_DIR/<name>-<n>.labels (uint16, x
fastest), OUT_DIR/<name>-<n>.close (uint8: 1 where some comparison of the
rule lies within 1e-9 of its bound, so either answer is right),
OUT_DIR/<name>-<n>.gray (float32, gray shapes only) and a line of
OUT_DIR/index.txt: name n nx ny nz max_label thresholds...
"""
import math
import os
import sys

import numpy as np

TIE = 1e-9


class Rule:
    """Comparisons that remember where they were too close to call."""

    def __init__(self, shape, track=True):
        self.close = np.zeros(shape, dtype=bool) if track else None

    def lt(self, a, b):
        if self.close is not None:
            self.close |= np.abs(np.asarray(a, dtype=np.float64) - b) < TIE
        return a < b

    def ge(self, a, b):
        return ~self.lt(a, b)

    def gt(self, a, b):
        return self.lt(b, a)

    def le(self, a, b):
        return ~self.lt(b, a)


def axes(n, planar):
    c = (np.arange(n, dtype=np.float64) + 0.5) * 2.0 / n - 1.0
    if planar:
        y, x = np.meshgrid(c, c, indexing="ij")
        return x[None], y[None], np.zeros_like(x)[None]
    z, y, x = np.meshgrid(c, c, c, indexing="ij")  # arrays indexed [k, j, i]: x fastest in memory
    return x, y, z


def pick(*pairs, default=0):
    """Label of the first (condition, label) pair that holds."""
    out = np.full(pairs[0][0].shape, default, dtype=np.int64)
    done = np.zeros(pairs[0][0].shape, dtype=bool)
    for cond, lab in pairs:
        take = cond & ~done
        out[take] = lab if np.isscalar(lab) else lab[take]
        done |= cond
    return out


def gyroid_s(k, x, y, z):
    return np.sin(k * x) * np.cos(k * y) + np.sin(k * y) * np.cos(k * z) + np.sin(k * z) * np.cos(k * x)


def holes(R, x, y, d):
    """Points of the z = const plane that lie in a hole of 'holeysheet'."""
    ci = np.floor(x / 0.2).astype(np.int64)
    cj = np.floor(y / 0.2).astype(np.int64)
    hit = np.zeros(x.shape, dtype=bool)
    for di in (-1, 0, 1):
        for dj in (-1, 0, 1):
            i, j = ci + di, cj + dj
            h = ((i * 73856093) & 0xFFFFFFFF) ^ ((j * 19349663) & 0xFFFFFFFF)
            jit = lambda v: ((v & 1023) / 1023.0 - 0.5) * 0.1
            hx = (i + 0.5) * 0.2 + jit(h)
            hy = (j + 0.5) * 0.2 + jit(h >> 10)
            rad = (((h >> 20) & 1023) / 1023.0 + 0.5) * d
            hit |= R.lt((x - hx) ** 2 + (y - hy) ** 2, rad * rad)
    return hit


def label_shapes():
    def sphere(R, x, y, z, n):
        return pick((R.lt(x * x + y * y + z * z, 0.49), 1))

    def twoballs(R, x, y, z, n):
        a = R.lt((x + 0.3) ** 2 + y * y + z * z, 0.45 * 0.45)
        b = R.lt((x - 0.3) ** 2 + y * y + z * z, 0.45 * 0.45)
        left = R.lt(x, 0)
        return pick((a & b & left, 1), (a & b, 2), (a, 1), (b, 2))

    def corrsphere(R, x, y, z, n):
        r = np.sqrt(x * x + y * y + z * z)
        with np.errstate(invalid="ignore", divide="ignore"):
            theta = np.arccos(np.clip(z / np.where(r > 0, r, 1), -1, 1))
        phi = np.arctan2(y, x)
        bump = 0.6 * (1 + 0.12 * np.sin(6 * theta) * np.sin(6 * phi))
        return pick((R.lt(r, 1e-9), 1), (R.lt(r, bump), 1))

    def gyroid(R, x, y, z, n):
        s = gyroid_s(2.4 * math.pi, x, y, z)
        return pick((R.lt(np.abs(s), 0.5) & R.lt(x * x + y * y + z * z, 0.85 * 0.85), 1))

    def torus(R, x, y, z, n):
        return pick((R.lt((np.sqrt(x * x + y * y) - 0.55) ** 2 + z * z, 0.22 * 0.22), 1))

    def ushape(R, x, y, z, n):
        block = R.lt(np.abs(x), 0.7) & R.lt(np.abs(y), 0.7) & R.lt(np.abs(z), 0.35)
        notch = R.lt(np.abs(x), 0.3) & R.gt(y, -0.3)
        return pick((block & ~notch, 1))

    def tjunction(R, x, y, z, n):
        out = R.ge(x * x + y * y + z * z, 0.75 * 0.75)
        return pick((out, 0), (R.lt(z, 0), 1), (R.lt(x, 0), 2), (~out, 3))

    def helix3(R, x, y, z, n):
        t = 0.8 * z
        pairs = [(R.gt(np.abs(z), 0.8), 0)]
        for m in range(3):
            a = 2 * math.pi * (t + m / 3.0)
            pairs.append((R.lt((x - 0.35 * np.cos(a)) ** 2 + (y - 0.35 * np.sin(a)) ** 2, 0.17 * 0.17), m + 1))
        return pick(*pairs)

    def boxhemi(R, x, y, z, n):
        box = R.lt(np.abs(x), 0.4) & R.lt(np.abs(y), 0.4) & R.lt(np.abs(z), 0.4)
        rho2 = x * x + y * y
        top = R.ge(z, 0.4) & R.lt(rho2 + (z - 0.4) ** 2, 0.35 * 0.35)
        bottom = R.le(z, -0.4) & R.lt(rho2 + (z + 0.4) ** 2, 0.35 * 0.35)
        return pick((box, 1), (top, 2), (bottom, 3))

    def sandwich(R, x, y, z, n):
        out = R.lt(z, -0.6) | R.ge(x * x + y * y + (z + 0.6) ** 2, 1.0816)
        return pick((out, 0), (R.lt(z, -0.25), 1), (R.lt(z, 0.1), 2), (~out, 3))

    def shells(R, x, y, z, n):
        r = np.sqrt(x * x + y * y + z * z)
        return pick((R.lt(r, 0.35), 3), (R.lt(r, 0.55), 2), (R.lt(r, 0.75), 1))

    def hollow(R, x, y, z, n):
        r = np.sqrt(x * x + y * y + z * z)
        return pick((R.lt(0.45, r) & R.lt(r, 0.75), 1))

    def slab(R, x, y, z, n):
        return pick((R.lt(np.abs(z), 0.06) & R.lt(np.abs(x), 0.7) & R.lt(np.abs(y), 0.7), 1))

    def wedge(R, x, y, z, n):
        out = R.ge(x * x + y * y + z * z, 0.75 * 0.75)
        top = np.maximum((2.0 / n) * 3 * (x + 0.5), 0.0)
        return pick((out, 0), (R.lt(z, 0), 1), (R.lt(z, top), 2), (~out, 3))

    def holeysheet(R, x, y, z, n):
        d = 2.0 / n
        out = R.ge(x * x + y * y + z * z, 0.75 * 0.75)
        hole = holes(R, x, y, d)
        below = R.lt(z, 0)
        return pick((out, 0), (R.lt(z, -d), 1), (R.ge(z, d), 3), (~hole, 2), (below, 1), (~out, 3))

    def disk2d(R, x, y, z, n):
        out = R.ge(x * x + y * y, 0.7 * 0.7)
        return pick((out, 0), (R.gt(y, 0.15), 3), (R.gt(x, 0), 2), (~out, 1))

    return [("sphere", sphere), ("twoballs", twoballs), ("corrsphere", corrsphere), ("gyroid", gyroid),
            ("torus", torus), ("ushape", ushape), ("tjunction", tjunction), ("helix3", helix3),
            ("boxhemi", boxhemi), ("sandwich", sandwich), ("shells", shells), ("hollow", hollow),
            ("slab", slab), ("wedge", wedge), ("holeysheet", holeysheet), ("disk2d", disk2d)]


GRAY = {
    "graysphere": (lambda x, y, z: 0.8 - np.sqrt(x * x + y * y + z * z), [0.0, 0.2, 0.45]),
    "graygyroid": (lambda x, y, z: np.minimum(3 * (0.75 - np.sqrt(x * x + y * y + z * z)),
                                              0.5 - np.abs(gyroid_s(3 * math.pi, x, y, z))), [0.0, 0.25]),
    "gray2d": (lambda x, y, z: 0.8 - np.sqrt(x * x + y * y), [0.0, 0.3]),
}


def write(out, name, n, labels, close, gray=None, thresholds=(), max_label=None, index=None):
    nz, ny, nx = labels.shape
    labels.astype(np.uint16).tofile(os.path.join(out, "%s-%d.labels" % (name, n)))
    close.astype(np.uint8).tofile(os.path.join(out, "%s-%d.close" % (name, n)))
    if gray is not None:
        gray.astype(np.float32).tofile(os.path.join(out, "%s-%d.gray" % (name, n)))
    top = int(labels.max()) if max_label is None else max_label
    index.write("%s %d %d %d %d %d %s\n" % (name, n, nx, ny, nz, top, " ".join("%.9g" % t for t in thresholds)))


def timed(name, n):
    """One shape evaluated as a plain label (or gray) volume, no tie tracking."""
    import resource
    import time
    t0 = time.perf_counter()
    rules = dict(label_shapes())
    x, y, z = axes(n, name in ("disk2d", "gray2d"))
    if name in rules:
        labels = rules[name](Rule(x.shape, track=False), x, y, z, n).astype(np.uint16)
    else:
        rule, thresholds = GRAY[name]
        g = rule(x, y, z).astype(np.float32)
        labels = (g[..., None] >= np.sort(np.array(thresholds, dtype=np.float32))).sum(axis=-1).astype(np.uint16)
    top = int(labels.max())
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("%.6f %.1f %d" % (seconds, peak, top))


def main():
    if sys.argv[1] == "--time":
        timed(sys.argv[2], int(sys.argv[3]))
        return
    out = sys.argv[1]
    with open(os.path.join(out, "index.txt"), "w") as index:
        for n in [int(v) for v in sys.argv[2:]]:
            for name, rule in label_shapes():
                planar = name == "disk2d"
                x, y, z = axes(n, planar)
                R = Rule(x.shape)
                labels = rule(R, x, y, z, n)
                write(out, name, n, labels, R.close, max_label=3 if planar else None, index=index)
            for name, (rule, thresholds) in GRAY.items():
                x, y, z = axes(n, name == "gray2d")
                g64 = rule(x, y, z)
                g = g64.astype(np.float32)
                t = np.sort(np.array(thresholds, dtype=np.float32))
                labels = (g[..., None] >= t).sum(axis=-1)
                close = (np.abs(g64[..., None] - t.astype(np.float64)) < TIE).any(axis=-1)
                write(out, name, n, labels, close, gray=g, thresholds=t, index=index)


if __name__ == "__main__":
    main()

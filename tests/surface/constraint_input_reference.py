#!/usr/bin/env python3
"""Independent reference for the constraint input preparation.

Reads "V n" then n lines of three hex floats, "T m" then m lines of three
0-based ids; writes the distinct vertices ("v x y z") and the kept
triangles ("t x0 y0 z0 x1 y1 z1 x2 y2 z2", corners in input order), both as
hex floats with -0.0 written as 0.0, sorted. A triangle is kept when its
corners are not collinear in all three coordinate projections, decided
exactly with fractions.Fraction; triangles repeating the same corners in the
same order are kept once. The Fractions of one file share a power-of-two
denominator, so the tests run on their exact integer numerators.
"""
import sys
from fractions import Fraction


def hexf(x):
    return (x + 0.0).hex()


def collinear(p, q, r, u, v):
    return (q[u] - p[u]) * (r[v] - p[v]) - (q[v] - p[v]) * (r[u] - p[u]) == 0


def main():
    lines = open(sys.argv[1]).read().split("\n")
    n = int(lines[0].split()[1])
    pts = [tuple(float.fromhex(w) for w in lines[1 + i].split()) for i in range(n)]
    m = int(lines[1 + n].split()[1])
    tris = [tuple(int(w) for w in lines[2 + n + i].split()) for i in range(m)]
    keys = {tuple(c + 0.0 for c in p) for p in pts}  # -0.0 and 0.0 are one vertex
    fractions = {k: tuple(Fraction(c) for c in k) for k in keys}
    denominator = max((f.denominator for k in fractions.values() for f in k), default=1)
    exact = {}
    for k, f in fractions.items():
        scaled = tuple(c * denominator for c in f)
        assert all(c.denominator == 1 for c in scaled)
        exact[k] = tuple(c.numerator for c in scaled)
    kept = set()
    for t in tris:
        corners = [tuple(c + 0.0 for c in pts[i]) for i in t]
        f = [exact[c] for c in corners]
        if all(collinear(f[0], f[1], f[2], u, v) for u, v in ((0, 1), (1, 2), (0, 2))):
            continue
        kept.add(tuple(corners))
    out = ["v " + " ".join(hexf(c) for c in p) for p in sorted(exact)]
    out += ["t " + " ".join(hexf(c) for p in t for c in p) for t in sorted(kept)]
    sys.stdout.write("\n".join(out) + "\n")


main()

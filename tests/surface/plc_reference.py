"""Exact checks of triangulated PLC facets, independent of korvane.

Usage: plc_reference.py PLC TRIANGLES [PLC TRIANGLES ...]

PLC is a .poly or .smesh file (points from the .node file of the same name
when its node section lists none); TRIANGLES is the surface read from it:
a line "n t", n lines of x y z as hexadecimal floats, then t lines of three
0-based node ids, the triangles facet after facet in file order.

Per facet, with exact fractions: the area of its polygons projected along
the dominant axis of the Newell normal, the outer loop's minus the loops
holding a facet hole point, must equal the summed projected areas of the
next triangles; every triangle corner must lie exactly in the facet's
plane. Prints "compared F facets, T triangles" per file; exits 1 on the
first mismatch.
"""
import os
import sys
from fractions import Fraction


def token_lines(path):
    out = []
    with open(path) as f:
        for line in f:
            toks = line.split("#", 1)[0].split()
            if toks:
                out.append(toks)
    return out


def read_plc(path):
    lines = token_lines(path)
    cur = 0
    ids = {}
    pts = []

    def nodes_from(lines, cur):
        count = int(lines[cur][0])
        cur += 1
        for _ in range(count):
            t = lines[cur]
            ids[int(t[0])] = len(pts)
            pts.append(tuple(Fraction(float(x)) for x in t[1:4]))
            cur += 1
        return cur

    if int(lines[0][0]) == 0:
        nodes_from(token_lines(os.path.splitext(path)[0] + ".node"), 0)
        cur = 1
    else:
        cur = nodes_from(lines, 0)
    smesh = path.lower().endswith(".smesh")
    nfacets = int(lines[cur][0])
    cur += 1
    facets = []

    def polygon(cur):
        toks = list(lines[cur])
        cur += 1
        n = int(toks[0])
        while len(toks) <= n:
            toks += lines[cur]
            cur += 1
        return [ids[int(t)] for t in toks[1:n + 1]], cur

    for _ in range(nfacets):
        if smesh:
            poly, cur = polygon(cur)
            facets.append(([poly], []))
            continue
        head = lines[cur]
        cur += 1
        npoly = int(head[0])
        nholes = int(head[1]) if len(head) > 1 else 0
        polys, holes = [], []
        for _ in range(npoly):
            poly, cur = polygon(cur)
            polys.append(poly)
        for _ in range(nholes):
            holes.append(tuple(Fraction(float(x)) for x in lines[cur][1:4]))
            cur += 1
        facets.append((polys, holes))
    return pts, facets


def newell(pts, polys):
    n = [Fraction(0)] * 3
    for poly in polys:
        if len(poly) < 3:
            continue
        for i in range(len(poly)):
            a, b = pts[poly[i]], pts[poly[(i + 1) % len(poly)]]
            n[0] += (a[1] - b[1]) * (a[2] + b[2])
            n[1] += (a[2] - b[2]) * (a[0] + b[0])
            n[2] += (a[0] - b[0]) * (a[1] + b[1])
    return n


def uv_axes(n):
    ax, ay, az = (abs(c) for c in n)
    if ax >= ay and ax >= az:
        return 1, 2
    if ay >= az:
        return 2, 0
    return 0, 1


def loop_area(loop, u, v):
    s = Fraction(0)
    for i in range(len(loop)):
        a, b = loop[i], loop[(i + 1) % len(loop)]
        s += a[u] * b[v] - b[u] * a[v]
    return abs(s) / 2


def inside(p, loop, u, v):
    odd = False
    for i in range(len(loop)):
        a, b = loop[i], loop[(i + 1) % len(loop)]
        if (a[v] > p[v]) != (b[v] > p[v]):
            x = a[u] + (p[v] - a[v]) * (b[u] - a[u]) / (b[v] - a[v])
            if x > p[u]:
                odd = not odd
    return odd


def det3(a, b, c, d):
    u = [b[k] - a[k] for k in range(3)]
    v = [c[k] - a[k] for k in range(3)]
    w = [d[k] - a[k] for k in range(3)]
    return (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0])
            + u[2] * (v[0] * w[1] - v[1] * w[0]))


def plane_points(loop):
    """Three corners of the loop that span its plane."""
    a = loop[0]
    for i in range(1, len(loop)):
        for j in range(i + 1, len(loop)):
            b, c = loop[i], loop[j]
            cr = [(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                  (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                  (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])]
            if any(cr):
                return a, b, c
    return None


def read_triangles(path):
    with open(path) as f:
        n, t = (int(x) for x in f.readline().split())
        nodes = [tuple(Fraction(float.fromhex(x)) for x in f.readline().split()) for _ in range(n)]
        tris = [tuple(int(x) for x in f.readline().split()) for _ in range(t)]
    return nodes, tris


def check(plc, tri_file):
    pts, facets = read_plc(plc)
    nodes, tris = read_triangles(tri_file)
    at = 0
    compared = 0
    for k, (polys, holes) in enumerate(facets):
        loops = [[pts[i] for i in p] for p in polys if len(p) >= 3]
        if not loops:
            continue
        n = newell(pts, polys)
        if not any(n):
            continue
        u, v = uv_axes(n)
        want = loop_area(loops[0], u, v)
        for loop in loops[1:]:
            if any(inside(h, loop, u, v) for h in holes):
                want -= loop_area(loop, u, v)
        plane = plane_points(loops[0])
        got = Fraction(0)
        while got < want:
            if at >= len(tris):
                sys.exit(f"{plc}: facet {k}: the triangles end at area {float(got)} of {float(want)}")
            corners = [nodes[i] for i in tris[at]]
            for c in corners:
                if det3(*plane, c) != 0:
                    sys.exit(f"{plc}: facet {k}: triangle {at} leaves the facet's plane")
            area = loop_area(corners, u, v)
            if area == 0:
                sys.exit(f"{plc}: facet {k}: triangle {at} has no area")
            got += area
            at += 1
        if got != want:
            sys.exit(f"{plc}: facet {k}: triangles cover {float(got)}, the facet {float(want)}")
        compared += 1
    if at != len(tris):
        sys.exit(f"{plc}: {len(tris) - at} triangles beyond the last facet")
    print(f"compared {compared} facets, {at} triangles")


def main():
    args = sys.argv[1:]
    for i in range(0, len(args) - 1, 2):
        check(args[i], args[i + 1])


if __name__ == "__main__":
    main()

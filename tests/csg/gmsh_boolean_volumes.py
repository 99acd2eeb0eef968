#!/usr/bin/python3
"""Region volumes of a shape scene by gmsh's OpenCASCADE booleans.

Usage: gmsh_boolean_volumes.py PRIMITIVES
PRIMITIVES holds one primitive a line, in scene order, the first being the
domain box: "box x0 y0 z0 x1 y1 z1", "sphere cx cy cz r",
"cylinder ax ay az bx by bz r", "cone ax ay az bx by bz r0 r1" or
"torus cx cy cz R r" (axis z). A later primitive overwrites an earlier one,
so region i is primitive i inside the domain box minus every later
primitive. Prints "i volume" per primitive.
"""
import sys

import gmsh


def add(occ, w):
    v = [float(x) for x in w[1:]]
    if w[0] == "box":
        return occ.addBox(*v[:3], v[3] - v[0], v[4] - v[1], v[5] - v[2])
    if w[0] == "sphere":
        return occ.addSphere(*v)
    if w[0] == "cylinder":
        return occ.addCylinder(*v[:3], v[3] - v[0], v[4] - v[1], v[5] - v[2], v[6])
    if w[0] == "cone":
        return occ.addCone(*v[:3], v[3] - v[0], v[4] - v[1], v[5] - v[2], v[6], v[7])
    if w[0] == "torus":
        return occ.addTorus(*v)
    raise SystemExit("unknown primitive " + w[0])


def main():
    lines = [l.split() for l in open(sys.argv[1]) if l.split()]
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    for i in range(len(lines)):
        occ.remove(occ.getEntities(), recursive=True)
        region = [(3, add(occ, lines[i]))]
        if i > 0:
            region, _ = occ.intersect(region, [(3, add(occ, lines[0]))])
        later = [(3, add(occ, w)) for w in lines[i + 1:]]
        if later and region:
            region, _ = occ.cut(region, later)
        occ.synchronize()
        print(i, sum(occ.getMass(d, t) for d, t in region))
    gmsh.finalize()


main()

#!/usr/bin/python3
"""Smallest dihedral angle (degrees) of the tets of a mesh and the share of
tets whose smallest dihedral angle is under 10 degrees, one metric for every
mesh compared: the same code reads a TetGen .node/.ele pair and a korvane
JMesh file (MeshNode, MeshElem with 1-based corners).
Usage: min_dihedral.py BASE | MESH.jmsh
Prints "MIN SHARE" (degrees with two decimals, percent with three)."""
import json
import sys

import numpy as np

from surface_to_smesh import jdata_array


def rows(path):
    """The numbered rows of a TetGen file as an array of floats."""
    lines = [l.split("#")[0] for l in open(path)]
    lines = [l for l in lines if l.strip()]
    n = int(lines[0].split()[0])
    body = lines[1:1 + n]
    width = len(body[0].split())
    return np.array(" ".join(body).split(), dtype=float).reshape(n, width)


def read(arg):
    """Points (n x 3) and 0-based tet corners (t x 4)."""
    if arg.endswith(".jmsh"):
        d = json.load(open(arg))
        elem = jdata_array(d["MeshElem"])
        return jdata_array(d["MeshNode"]).astype(float), elem[:, :4].astype(np.int64) - 1
    node = rows(arg + ".node")
    ele = rows(arg + ".ele")
    return node[:, 1:4], ele[:, 1:5].astype(np.int64) - int(node[0, 0])


def smallest_dihedral_per_tet(p, t):
    worst = np.full(len(t), 180.0)
    for a, b, c, d in [(0, 1, 2, 3), (0, 2, 1, 3), (0, 3, 1, 2), (1, 2, 0, 3), (1, 3, 0, 2), (2, 3, 0, 1)]:
        # Dihedral angle at edge (a, b) between faces (a, b, c) and (a, b, d).
        pa, pb, pc, pd = p[t[:, a]], p[t[:, b]], p[t[:, c]], p[t[:, d]]
        e = pb - pa
        n1 = np.cross(e, pc - pa)
        n2 = np.cross(e, pd - pa)
        with np.errstate(invalid="ignore", divide="ignore"):
            cos = np.einsum("ij,ij->i", n1, n2) / (np.linalg.norm(n1, axis=1) * np.linalg.norm(n2, axis=1))
        cos = np.nan_to_num(cos, nan=1.0)  # a vanishing face normal counts as a flat angle
        worst = np.minimum(worst, np.degrees(np.arccos(np.clip(cos, -1, 1))))
    return worst


points, tets = read(sys.argv[1])
angles = smallest_dihedral_per_tet(points, tets)
print(f"{angles.min():.2f} {100.0 * np.count_nonzero(angles < 10) / max(1, len(angles)):.3f}")

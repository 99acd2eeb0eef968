#!/usr/bin/python3
"""Smallest dihedral angle (degrees) of the tets of a TetGen .node/.ele pair.
Usage: min_dihedral.py BASE (reads BASE.node and BASE.ele)"""
import sys

import numpy as np


def rows(path):
    lines = [l.split("#")[0].split() for l in open(path)]
    lines = [l for l in lines if l]
    n = int(lines[0][0])
    return np.array([[float(w) for w in l] for l in lines[1:1 + n]])


node = rows(sys.argv[1] + ".node")
ele = rows(sys.argv[1] + ".ele")
first = int(node[0, 0])
p = node[:, 1:4]
t = ele[:, 1:5].astype(int) - first
best = 180.0
for a, b, c, d in [(0, 1, 2, 3), (0, 2, 1, 3), (0, 3, 1, 2), (1, 2, 0, 3), (1, 3, 0, 2), (2, 3, 0, 1)]:
    # Dihedral angle at edge (a, b) between faces (a, b, c) and (a, b, d).
    pa, pb, pc, pd = p[t[:, a]], p[t[:, b]], p[t[:, c]], p[t[:, d]]
    e = pb - pa
    n1 = np.cross(e, pc - pa)
    n2 = np.cross(e, pd - pa)
    cos = np.einsum("ij,ij->i", n1, n2) / (np.linalg.norm(n1, axis=1) * np.linalg.norm(n2, axis=1))
    best = min(best, float(np.degrees(np.arccos(np.clip(cos, -1, 1))).min()))
print(f"{best:.2f}")

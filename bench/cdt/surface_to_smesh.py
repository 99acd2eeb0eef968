#!/usr/bin/python3
"""Writes the triangles of an OFF file or of a korvane JMesh surface file
(MeshNode, MeshTri with 1-based corners) as a TetGen .smesh, so that tetgen
gets exactly the nodes and triangles that korvane reads.
Usage: surface_to_smesh.py INPUT OUTPUT.smesh"""
import base64
import json
import sys
import zlib

import numpy as np


def jdata_array(a):
    dtype = {"double": np.float64, "int32": np.int32, "uint32": np.uint32}[a["_ArrayType_"]]
    raw = base64.b64decode(a["_ArrayZipData_"])
    if a.get("_ArrayZipType_") == "zlib":
        raw = zlib.decompress(raw)
    return np.frombuffer(raw, dtype=dtype).reshape(a["_ArraySize_"])


def read(path):
    if path.endswith(".jmsh"):
        d = json.load(open(path))
        nodes = jdata_array(d["MeshNode"])
        tris = jdata_array(d["MeshTri"])[:, :3] - 1
        return nodes, tris
    words = [w for line in open(path) for w in line.split("#")[0].split()]
    assert words[0] == "OFF"
    nv, nf = int(words[1]), int(words[2])
    pos = 4
    nodes = np.array(words[pos:pos + 3 * nv], dtype=float).reshape(nv, 3)
    pos += 3 * nv
    tris = []
    for _ in range(nf):
        k = int(words[pos])
        f = [int(w) for w in words[pos + 1:pos + 1 + k]]
        tris += [[f[0], f[i], f[i + 1]] for i in range(1, k - 1)]
        pos += 1 + k
    return nodes, np.array(tris)


def main():
    nodes, tris = read(sys.argv[1])
    with open(sys.argv[2], "w") as out:
        out.write(f"{len(nodes)} 3 0 0\n")
        for i, p in enumerate(nodes):
            out.write(f"{i + 1} {p[0]!r} {p[1]!r} {p[2]!r}\n")
        out.write(f"{len(tris)} 0\n")
        for t in tris:
            out.write(f"3 {t[0] + 1} {t[1] + 1} {t[2] + 1}\n")
        out.write("0\n0\n")


if __name__ == "__main__":
    main()

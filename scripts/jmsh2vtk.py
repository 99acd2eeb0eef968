#!/usr/bin/env python3
"""Writes a korvane mesh (.jmsh, JMesh JSON text) as a VTK legacy file that
ParaView and VisIt open: the tets ("MeshElem") with their label as cell data
"label", or, for a surface run, the triangles ("MeshTri") with their "inner"
and "outer" labels. Python's standard library only (json, zlib, base64).

    python3 scripts/jmsh2vtk.py head.jmsh head.vtk
"""
import base64
import json
import struct
import sys
import zlib

# JData array types and their struct codes (little-endian).
TYPES = {"double": "d", "single": "f", "int32": "i", "uint32": "I", "int16": "h",
         "uint16": "H", "int8": "b", "uint8": "B", "int64": "q", "uint64": "Q"}


def array(node):
    """The rows of a JData annotated array (compressed or not)."""
    rows, cols = node["_ArraySize_"]
    if "_ArrayZipData_" in node:
        if node.get("_ArrayZipType_", "zlib") != "zlib":
            sys.exit("jmsh2vtk: only zlib-compressed arrays are read")
        raw = zlib.decompress(base64.b64decode(node["_ArrayZipData_"]))
        code = TYPES[node["_ArrayType_"]]
        flat = struct.unpack("<%d%s" % (rows * cols, code), raw)
    else:
        flat = [v for row in node["_ArrayData_"] for v in (row if isinstance(row, list) else [row])]
    return [flat[r * cols:(r + 1) * cols] for r in range(rows)]


def write_vtk(mesh, out):
    nodes = array(mesh["MeshNode"])
    if "MeshElem" in mesh:
        cells, corners, vtk_type, names = array(mesh["MeshElem"]), 4, 10, ["label"]
    elif "MeshTri" in mesh:
        cells, corners, vtk_type, names = array(mesh["MeshTri"]), 3, 5, ["inner", "outer"]
    else:
        sys.exit("jmsh2vtk: the mesh has neither MeshElem nor MeshTri")
    with open(out, "w") as f:
        f.write("# vtk DataFile Version 3.0\nkorvane mesh\nASCII\nDATASET UNSTRUCTURED_GRID\n")
        f.write("POINTS %d double\n" % len(nodes))
        f.writelines("%.17g %.17g %.17g\n" % tuple(p[:3]) for p in nodes)
        # JMesh node numbers are 1-based; VTK's are 0-based.
        f.write("CELLS %d %d\n" % (len(cells), len(cells) * (corners + 1)))
        f.writelines("%d %s\n" % (corners, " ".join(str(v - 1) for v in c[:corners])) for c in cells)
        f.write("CELL_TYPES %d\n" % len(cells))
        f.writelines("%d\n" % vtk_type for _ in cells)
        f.write("CELL_DATA %d\n" % len(cells))
        for k, name in enumerate(names):
            f.write("SCALARS %s int 1\nLOOKUP_TABLE default\n" % name)
            f.writelines("%d\n" % c[corners + k] for c in cells)
    return len(cells)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: jmsh2vtk.py MESH.jmsh OUT.vtk")
    n = write_vtk(json.load(open(sys.argv[1])), sys.argv[2])
    print("%s: %d cells" % (sys.argv[2], n))

"""Decodes an inflated mesh file (JSON .jmsh or BJData .bmsh) with json,
zlib, base64 and bjdata only, checks its JGIFTI surfaces and prints one
line per finding for the test to compare:

  surfaces NAME,NAME,...
  surface NAME vertices=V faces=F|link=PATH meta=K:V;K:V props=NAME:N,NAME:N
  median NAME ok|BAD      (inflated surfaces: the area-weighted median of
                           SulcalDepth per component is 0)
  mesh nodes=N tets=T
  ratio MIN               (with a second file: smallest tet volume ratio against it)
"""
import base64
import json
import struct
import sys
import zlib

import bjdata.decoder
import numpy as np

# The Debian bjdata module reads the first draft's big-endian numbers; the
# file is the current draft's little-endian form, with the same markers.
for _name, _fmt in (("INT16", "h"), ("INT32", "i"), ("INT64", "q"), ("UINT16", "H"), ("UINT32", "I"),
                    ("UINT64", "Q"), ("FLOAT16", "h"), ("FLOAT32", "f"), ("FLOAT64", "d")):
    setattr(bjdata.decoder, "__UNPACK_" + _name, struct.Struct("<" + _fmt).unpack)


def load(path):
    if path.endswith(".bmsh"):
        with open(path, "rb") as f:
            return bjdata.decoder.load(f)
    with open(path) as f:
        return json.load(f)


def arr(x):
    if isinstance(x, dict) and "_ArrayType_" in x:
        dt = {"double": "<f8", "single": "<f4", "int32": "<i4", "uint32": "<u4", "uint8": "u1"}[x["_ArrayType_"]]
        if "_ArrayZipData_" in x:
            raw = x["_ArrayZipData_"]
            if isinstance(raw, str):
                raw = base64.b64decode(raw)
            elif not isinstance(raw, (bytes, bytearray)):
                raw = bytes(np.asarray(raw, dtype=np.uint8))
            if x.get("_ArrayZipType_") == "zlib":
                raw = zlib.decompress(raw)
            a = np.frombuffer(raw, dtype=dt)
        else:
            a = np.asarray(x["_ArrayData_"], dtype=dt)
        return a.reshape(x["_ArraySize_"])
    return np.asarray(x)


def tet_volumes(nodes, elem):
    t = elem[:, :4].astype(np.int64) - 1
    p = nodes[t]
    return np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0])) / 6


def components(nv, faces):
    parent = np.arange(nv)

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    for a, b, c in faces:
        for u, v in ((a, b), (b, c)):
            ru, rv = find(u), find(v)
            if ru != rv:
                parent[max(ru, rv)] = min(ru, rv)
    return np.array([find(i) for i in range(nv)])


def median_ok(depth, verts, faces):
    p = verts[faces]
    area = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)
    w = np.zeros(len(verts))
    for j in range(3):
        np.add.at(w, faces[:, j], area / 3)
    comp = components(len(verts), faces)
    for c in np.unique(comp):
        idx = np.where(comp == c)[0]
        order = np.lexsort((w[idx], depth[idx]))
        d, a = depth[idx][order], w[idx][order]
        k = np.searchsorted(np.cumsum(a), 0.5 * a.sum())
        if abs(d[min(k, len(d) - 1)]) > 1e-9:
            return False
    return True


doc = load(sys.argv[1])
gifti = doc["GIFTIData"]
print("surfaces " + ",".join(gifti.keys()))
for name, s in gifti.items():
    verts = arr(s["MeshVertex3"]["Data"])
    tri = s["MeshTri3"]["Data"]
    if isinstance(tri, dict) and "_DataLink_" in tri:
        link = tri["_DataLink_"]
        target = link.split(".")[2]
        faces = arr(gifti[target]["MeshTri3"]["Data"]) - 1
        shape = "link=" + link
    else:
        faces = arr(tri) - 1
        shape = "faces=%d" % len(faces)
    meta = s["MeshVertex3"]["_DataInfo_"]["MetaData"]
    props = s["MeshVertex3"]["Properties"]
    print("surface %s vertices=%d %s meta=%s props=%s" % (
        name, len(verts), shape, ";".join("%s:%s" % kv for kv in meta.items()),
        ",".join("%s:%d" % (k, len(arr(v))) for k, v in props.items())))
    if name.endswith("_inflated"):  # node areas on the inflated surface
        print("median %s %s" % (name, "ok" if median_ok(arr(props["SulcalDepth"]), verts, faces) else "BAD"))
nodes = arr(doc["MeshNode"]) if "MeshNode" in doc else np.zeros((0, 3))
elem = arr(doc["MeshElem"]) if "MeshElem" in doc else np.zeros((0, 5))
print("mesh nodes=%d tets=%d" % (len(nodes), len(elem)))
if len(sys.argv) > 2 and len(elem):
    before = load(sys.argv[2])
    v0 = tet_volumes(arr(before["MeshNode"]), arr(before["MeshElem"]))
    v1 = tet_volumes(nodes, elem)
    ok = v0 != 0
    print("ratio %.6g" % (v1[ok] / v0[ok]).min())

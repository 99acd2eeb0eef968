#!/usr/bin/python3
"""Decodes every JData array of two JMesh files (.jmsh compact JSON, zlib
and base64) and compares them element for element: node coordinates, tets,
labels and the other arrays. Prints one line per array and exits 1 when any
differs or is missing on one side.
Usage: jmsh_arrays_equal.py A.jmsh B.jmsh"""
import base64
import json
import sys
import zlib

import numpy as np

TYPES = {"single": np.float32, "double": np.float64, "uint8": np.uint8, "int8": np.int8, "uint16": np.uint16,
         "int16": np.int16, "uint32": np.uint32, "int32": np.int32, "uint64": np.uint64, "int64": np.int64}


def arrays(path):
    with open(path) as f:
        doc = json.load(f)
    out = {}
    for key, val in doc.items():
        if isinstance(val, dict) and "_ArrayZipData_" in val:
            raw = zlib.decompress(base64.b64decode(val["_ArrayZipData_"]))
            out[key] = np.frombuffer(raw, dtype=TYPES[val["_ArrayType_"]]).reshape(val["_ArraySize_"])
    return out


def main():
    a, b = arrays(sys.argv[1]), arrays(sys.argv[2])
    same = True
    for key in sorted(set(a) | set(b)):
        if key not in a or key not in b:
            print(f"{key}: only in {'A' if key in a else 'B'}")
            same = False
            continue
        eq = a[key].shape == b[key].shape and a[key].tobytes() == b[key].tobytes()
        print(f"{key}: {'equal' if eq else 'DIFFERENT'} {a[key].shape} / {b[key].shape}")
        same &= eq
    print("same arrays" if same else "ARRAYS DIFFER")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

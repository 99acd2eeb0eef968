// Slices for the korvane program, cut from the shared sample volumes by
// nibabel at test time, and the numpy check of every written mesh (apart
// from the mesher's own numbers).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planar/planar_oracle.h"
#include "support/kor_test_support.h"

namespace planar_slices {

// Writes slice z of a volume as a one-slice NIfTI (the affine moved to that
// slice), and beside it the label image ([i, j]; gray values labelled by the
// count of thresholds they reach) and the affine, as .npy files.
inline const char* kWriteSlice = R"(
import sys
import numpy as np, nibabel as nb
src, z, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
thresholds = sorted(float(t) for t in sys.argv[4].split(",")) if len(sys.argv) > 4 else []
img = nb.load(src)
data = np.asanyarray(img.dataobj)
sl = data[:, :, z:z + 1]
A = img.affine.copy()
A[:3, 3] += A[:3, 2] * z
nb.save(nb.Nifti1Image(sl, A, img.header), out)
labels = np.searchsorted(thresholds, sl[:, :, 0], side="right") if thresholds else sl[:, :, 0]
np.save(out + ".labels.npy", np.asarray(labels, np.int64))
np.save(out + ".affine.npy", A)
)";

// The label image of disk2d from its rule (pixel centres at
// (i + 0.5) 2 / n - 1; 0 outside radius 0.7, 3 above y = 0.15, else 2 right
// of x = 0, else 1) with the identity affine.
inline const char* kWriteDisk = R"(
import sys
import numpy as np
n, out = int(sys.argv[1]), sys.argv[2]
c = (np.arange(n) + 0.5) * 2 / n - 1
x, y = np.meshgrid(c, c, indexing="ij")
labels = np.where(x * x + y * y >= 0.49, 0, np.where(y > 0.15, 3, np.where(x > 0, 2, 1)))
np.save(out + ".labels.npy", labels.astype(np.int64))
np.save(out + ".affine.npy", np.eye(4))
)";

// Reads a written mesh and checks: labels never 0 (both columns equal),
// every triangle counter-clockwise with positive area, each directed edge in
// one triangle (conforming), the interfaces taken once from the larger label
// with both labels at both end nodes, and each label's area (regions of 18
// pixels and more) within half a pixel times its boundary length of its
// pixel area. With "x,y,tol" it also wants a node where labels 1, 2 and 3
// meet within tol of (x, y). Exit 1 and "PROBLEM" lines on failure.
inline const char* kCheckMesh = R"(
import base64, json, sys, zlib
import numpy as np

def jdata(o):
    raw = zlib.decompress(base64.b64decode(o["_ArrayZipData_"]))
    dt = {"double": "<f8", "int32": "<i4"}[o["_ArrayType_"]]
    return np.frombuffer(raw, dt).reshape(o["_ArraySize_"])

mesh_path, base = sys.argv[1], sys.argv[2]
junction = sys.argv[3] if len(sys.argv) > 3 else ""
doc = json.load(open(mesh_path))
xy = jdata(doc["MeshNode"])[:, :2]
tri = jdata(doc["MeshTri"])
v, lab = tri[:, :3] - 1, tri[:, 3]
problems = []
if (tri[:, 3] != tri[:, 4]).any(): problems.append("label columns differ")
if (lab == 0).any(): problems.append("label 0 in the mesh")
p = xy[v]
area2 = (p[:, 1, 0] - p[:, 0, 0]) * (p[:, 2, 1] - p[:, 0, 1]) - (p[:, 1, 1] - p[:, 0, 1]) * (p[:, 2, 0] - p[:, 0, 0])
if (area2 <= 0).any(): problems.append("%d triangles not counter-clockwise" % (area2 <= 0).sum())
e = np.concatenate([v[:, [0, 1]], v[:, [1, 2]], v[:, [2, 0]]]).astype(np.int64)
el = np.concatenate([lab, lab, lab])
key = e[:, 0] * len(xy) + e[:, 1]
if len(np.unique(key)) != len(key): problems.append("a directed edge in two triangles")
order = np.argsort(key)
rev = e[:, 1] * len(xy) + e[:, 0]
pos = np.minimum(np.searchsorted(key[order], rev), len(key) - 1)
twin = key[order][pos] == rev
other = np.where(twin, el[order][pos], 0)
inter = el > other
node_labels = [set() for _ in range(len(xy))]
for t in range(len(v)):
    for k in range(3): node_labels[v[t, k]].add(int(lab[t]))
for (a, b), L, Ln in zip(e[inter], el[inter], other[inter]):
    want = {int(L), int(Ln)} - {0}
    if not (want <= node_labels[a] and want <= node_labels[b]):
        problems.append("interface %d-%d lacks a label at an end" % (a, b))
        break
labels = np.load(base + ".labels.npy")
A = np.load(base + ".affine.npy")
px = abs(np.linalg.det(A[:2, :2]))
side = np.abs(A[:2, :2]).sum(axis=0)
padded = np.pad(labels, 1)
checked = 0
for L in np.unique(labels):
    if L == 0 or (labels == L).sum() < 18: continue
    m = padded == L
    boundary = (m[1:, :] != m[:-1, :]).sum() * side[1] + (m[:, 1:] != m[:, :-1]).sum() * side[0]
    pixel_area = (labels == L).sum() * px
    mesh_area = area2[lab == L].sum() / 2
    checked += 1
    if abs(mesh_area - pixel_area) > 0.5 * side.min() * boundary:
        problems.append("label %d: area %.2f, pixels %.2f, boundary %.1f" % (L, mesh_area, pixel_area, boundary))
if junction:
    jx, jy, tol = map(float, junction.split(","))
    meet = [i for i in range(len(xy)) if {1, 2, 3} <= node_labels[i]]
    d = min([np.hypot(*(xy[i] - (jx, jy))) for i in meet], default=np.inf)
    if d > tol: problems.append("no 1|2|3 node within %g of (%g, %g): %.2f" % (tol, jx, jy, d))
print("%d triangles, %d interface edges, %d label areas" % (len(v), int(inter.sum()), checked))
for q in problems[:20]: print("PROBLEM", q)
sys.exit(1 if problems else 0)
)";

// Runs a python script; false (after skipping, or failing under CI) when
// python3 with numpy and nibabel cannot run it.
inline bool python_ran(const char* script, const std::vector<std::string>& args, const kor_test::ScratchDir& dir,
                kor_test::RunResult& r) {
    r = kor_test::run_python(script, args, dir.path());
    return r.exit_code == 0;
}

// Meshes with korvane (its standard error to `err`) and checks the mesh;
// the stage line goes to the log.
inline void mesh_and_check(const kor_test::ScratchDir& dir, std::vector<std::string> args, const std::string& base,
                    std::string& err, const std::string& junction = "") {
    args.insert(args.end(), {"-o", "s.jmsh"});
    const kor_test::RunResult r = kor_test::run_korvane(args, dir.path());
    err = r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::cout << "[ info ] " << r.err.substr(0, r.err.find('\n')) << "\n";
    std::vector<std::string> check{"s.jmsh", base};
    if (!junction.empty()) check.push_back(junction);
    const kor_test::RunResult c = kor_test::run_python(kCheckMesh, check, dir.path());
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    std::cout << "[ info ] " << c.out;
}

#define PYTHON_OR_SKIP(ran, r) KOR_SKIP_UNLESS(ran, "python3 with numpy and nibabel not usable: " << (r).err)

struct SliceCase {
    const char* rel;         // under shared/data
    int z;
    const char* thresholds;  // "" for a label image
};

// Cuts, meshes and checks each case; returns how many ran.
inline void mesh_slices(const std::vector<SliceCase>& cases, int& compared) {
    compared = 0;
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.rel);
        const auto path = kor_test::shared_data(c.rel);
        KOR_REQUIRE_FILE(path);
        kor_test::ScratchDir dir;
        std::vector<std::string> write{path.string(), std::to_string(c.z), "s.nii.gz"};
        std::vector<std::string> args{"-i", "s.nii.gz"};
        if (*c.thresholds) {
            write.push_back(c.thresholds);
            args.insert(args.end(), {"--thresholds", c.thresholds});
        }
        kor_test::RunResult py;
        PYTHON_OR_SKIP(python_ran(kWriteSlice, write, dir, py), py);
        std::string err;
        mesh_and_check(dir, args, "s.nii.gz", err);
        ++compared;
    }
}

}  // namespace planar_slices

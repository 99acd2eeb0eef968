// Deviation measures: hand-made cases with distances known from the
// geometry, and the figures of real passes against a numpy recomputation.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/kor_test_support.h"
#include "tess_fixture.h"

namespace {

using tess_test::slabs;

// No two neighbouring voxels differ, so a grid filled from this has no interface except where
// label 1 meets the exterior at its outer faces.
int all_one(int, int, int) { return 1; }

// Nodes at the given x (y = z = 7) with the given label sets.
tn::Nodes nodes_at(const std::vector<std::pair<float, std::vector<int>>>& specs) {
    // The first label of a set goes to `lab` and the rest to the node's two slots in `part`, so a
    // set must hold one to three labels; `part3` stays empty.
    tn::Nodes n;
    for (const auto& [x, set] : specs) {
        n.P.insert(n.P.end(), {x, 7.0f, 7.0f});
        n.lab.push_back(uint16_t(set[0]));
        // The type is the number of labels beyond the first: {2} gives 0 (interior), {1, 2} gives
        // 1, and {1, 2, 3} gives 2 with 2 and 3 in `part`.
        n.typ.push_back(uint8_t(set.size() - 1));
        // Both slots are filled for each node, with 0xFFFF for no label, because `part` is indexed
        // by twice the node number.
        n.part.push_back(set.size() > 1 ? uint16_t(set[1]) : 0xFFFF);
        n.part.push_back(set.size() > 2 ? uint16_t(set[2]) : 0xFFFF);
    }
    return n;
}

// A face fix between labels `la` and `lb` with nodes a, b, c; the fourth entry of `v` is -1
// because a face has only three nodes.
tn::Fix face(int la, int lb, int a, int b, int c) {
    tn::Fix f;
    f.a = 0;
    f.b = -2;
    f.la = la;
    f.lb = lb;
    f.v = {a, b, c, -1};
    return f;
}

TEST(Deviation, DistancesFromTheGeometry) {
    const auto slab = tess_test::synthetic_scene(32, 16, 16, slabs);
    // With label 1 everywhere, the face case (1, 0) can find its interface only by treating what
    // lies outside the grid as label 0.
    const auto one = tess_test::synthetic_scene(16, 16, 16, all_one);
    // Nodes: 0-2 on the 1|2 interface (x 11.5), 3 interior of 2 at x 14
    // (2.5 voxels from it), 4 interior of 3 at x 25 (13.5 from it), 5 at
    // x 1 in the all-1 volume (1.5 from the grid's edge at -0.5).
    const tn::Nodes nodes = nodes_at({{11.5f, {1, 2}}, {11.5f, {2, 1}}, {11.5f, {1, 2, 3}}, {14, {2}}, {25, {3}}, {1, {1}}});
    // The faces and spanning tets hold indices into `nodes`; a spanning tet is four nodes followed
    // by the tet's label.
    struct Case {
        const char* what;
        const tess_test::Scene* scene;
        std::vector<tn::Fix> faces;
        std::vector<tn::SpanTet> spans;
        // Each array holds the median, the 95th and 99th percentiles and the maximum. A face or
        // tet counts once, with the largest distance among its nodes, so a single entry gives four
        // equal figures.
        std::array<double, 4> face_dist, span_dist;
    };
    // In the last case the sorted distances are 0, 0, 2.5, 5. The median is entry 4 / 2 = 2, and
    // both percentiles round down to entry 2 (0.95 * 3 = 2.85, 0.99 * 3 = 2.97), so only the
    // maximum reads 5. In the spanning case only node 3 lacks label 1, and it lies 2.5 from the
    // 1|2 interface.
    const Case cases[] = {
        {"empty lists", slab.get(), {}, {}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"conforming nodes", slab.get(), {face(1, 2, 0, 1, 2)}, {}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"an interior node", slab.get(), {face(2, 1, 0, 3, 2)}, {}, {2.5, 2.5, 2.5, 2.5}, {0, 0, 0, 0}},
        {"none within 4", slab.get(), {face(1, 2, 4, 0, 1)}, {}, {5, 5, 5, 5}, {0, 0, 0, 0}},
        {"exterior beyond the grid", one.get(), {face(1, 0, 5, 5, 5)}, {}, {1.5, 1.5, 1.5, 1.5}, {0, 0, 0, 0}},
        {"a spanning tet", slab.get(), {}, {{0, 1, 3, 2, 1}}, {0, 0, 0, 0}, {2.5, 2.5, 2.5, 2.5}},
        {"percentile positions", slab.get(),
         {face(1, 2, 0, 1, 2), face(1, 2, 0, 1, 2), face(2, 1, 0, 3, 2), face(1, 2, 4, 0, 1)}, {},
         {2.5, 2.5, 2.5, 5}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        tn::TetStats st;
        tn::deviation_metrics(c.scene->grid, nodes, c.faces, c.spans, st);
        for (int k = 0; k < 4; ++k) {
            // Both lists are checked in each case, so an empty one has to yield four zeros.
            EXPECT_NEAR(st.face_dist[size_t(k)], c.face_dist[size_t(k)], 1e-6) << c.what << " face " << k;
            EXPECT_NEAR(st.span_dist[size_t(k)], c.span_dist[size_t(k)], 1e-6) << c.what << " span " << k;
        }
    }
}

// The interface distance and percentiles recomputed with numpy over the
// 9 x 9 x 9 window, from the fixes and spanning tets of real passes.
const char* kNumpyDeviation = R"(
import numpy as np, sys
d = sys.argv[1]
nx, ny, nz = np.fromfile(d + '/dims.i4', '<i4')
vs = np.fromfile(d + '/vsize.f4', '<f4')
L = np.pad(np.fromfile(d + '/labels.u2', '<u2').reshape(nz, ny, nx).transpose(2, 1, 0).astype(np.int64), 8)
P = np.fromfile(d + '/P.f4', '<f4').reshape(-1, 3)
S = np.fromfile(d + '/sets.i4', '<i4').reshape(-1, 5)   # type, then up to 4 labels (-1 unused)
F = np.fromfile(d + '/faces.i4', '<i4').reshape(-1, 5)  # la lb v0 v1 v2
T = np.fromfile(d + '/spans.i4', '<i4').reshape(-1, 5)  # 4 nodes, label
vmin = float(vs.min())

def D(p, A, B):
    u = (p / vs + np.float32(0.5)).astype(np.float32)
    c = np.floor(u).astype(np.int64)
    best = None
    for own, across in ((A, B), (B, A)):
        win = L[c[0] - 5 + 8:c[0] + 6 + 8, c[1] - 5 + 8:c[1] + 6 + 8, c[2] - 5 + 8:c[2] + 6 + 8]
        core = win[1:-1, 1:-1, 1:-1]
        idx = np.argwhere(core == own)
        for axis in range(3):
            for side in (-1, 1):
                sh = [slice(1, -1)] * 3
                sh[axis] = slice(1 + side, win.shape[axis] - 1 + side)
                nb = win[tuple(sh)]
                hit = np.argwhere((core == own) & (nb == across))
                if len(hit) == 0:
                    continue
                w = hit + c - 4
                q = np.clip(u.astype(np.float64), w, w + 1)
                q[:, axis] = w[:, axis] + (1 if side > 0 else 0)
                mm = (q - 0.5) * vs
                d2 = ((mm - p.astype(np.float64)) ** 2).sum(axis=1).min()
                best = d2 if best is None else min(best, d2)
    return 5.0 if best is None else np.sqrt(best) / vmin

def labset(i):
    return [l for l in S[i, 1:] if l >= 0]

fv = []
for la, lb, *vs3 in F:
    v = 0.0
    for n in vs3:
        s = labset(n)
        if S[n, 0] == 0 or la not in s or lb not in s:
            v = max(v, D(P[n], la, lb))
    fv.append(v)
sv = []
for *ns, t in T:
    v = 0.0
    for n in ns:
        s = labset(n)
        if t in s:
            continue
        v = max(v, min([99.0] + [D(P[n], c, t) for c in s]))
    sv.append(v)

def pct(a):
    if not a:
        return [0, 0, 0, 0]
    a = sorted(a); n = len(a)
    return [a[n // 2], a[int(np.floor(0.95 * (n - 1)))], a[int(np.floor(0.99 * (n - 1)))], a[n - 1]]

print(len(fv), len(sv), ' '.join('%.9g' % x for x in pct(fv) + pct(sv)))
)";

// Writes the bare elements with no header, so the element type must match the width the script
// names for that file, and the byte order must be little-endian as its '<' codes say.
template <class T>
void write_array(const std::filesystem::path& p, const std::vector<T>& v) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Python opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

TEST(Deviation, EqualsNumpyOnRealPasses) {
    size_t compared = 0;
    for (const auto& [name, s] : {std::pair{"aal", tess_test::aal_crop()}, std::pair{"jhu", tess_test::jhu_crop()}}) {
        if (!s) {
            // A missing volume is a failure where CI is exactly "true"; elsewhere the loop goes on
            // to the other crop.
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") ADD_FAILURE() << "no sample volume";
            continue;
        }
        const tess_test::PassResult r = tess_test::fresh_pass(*s, false);
        // Empty lists would give zeros on both sides and agree without testing anything, hence a
        // minimum size for each.
        ASSERT_GT(r.face_fixes.size(), 10u);
        ASSERT_GT(r.span_tets.size(), 10u);
        tn::TetStats st;
        tn::deviation_metrics(s->grid, s->nodes, r.face_fixes, r.span_tets, st);

        kor_test::ScratchDir dir;
        write_array(dir / "dims.i4", std::vector<int32_t>{s->vol.nx, s->vol.ny, s->vol.nz});
        write_array(dir / "vsize.f4", std::vector<float>{s->grid.dims.vx, s->grid.dims.vy, s->grid.dims.vz});
        // The labels go out with x running fastest; the script reshapes them to (nz, ny, nx) and
        // transposes to index by x, y, z.
        write_array(dir / "labels.u2", s->vol.labels);
        write_array(dir / "P.f4", s->nodes.P);
        std::vector<int32_t> sets, faces, spans;
        for (size_t i = 0; i < s->nodes.lab.size(); ++i) {
            // Unused slots must be negative, since the script keeps every entry from 0 up as a
            // label, and 0 is the exterior.
            int32_t set[4] = {-1, -1, -1, -1};
            tn::node_label_set(s->nodes, i, set);
            // Each row is the type and four label slots, so an interface node of 1 and 2 is
            // written 1, 1, 2, -1, -1. The script needs the type because it measures interior
            // nodes of a face whatever their labels.
            sets.push_back(s->nodes.typ[i]);
            sets.insert(sets.end(), set, set + 4);
        }
        for (const tn::Fix& f : r.face_fixes) faces.insert(faces.end(), {f.la, f.lb, f.v[0], f.v[1], f.v[2]});
        for (const tn::SpanTet& t : r.span_tets) spans.insert(spans.end(), t.begin(), t.end());
        write_array(dir / "sets.i4", sets);
        write_array(dir / "faces.i4", faces);
        write_array(dir / "spans.i4", spans);
        const kor_test::RunResult py = kor_test::run_python(kNumpyDeviation, {dir.path().string()});
        // Stops here if the script failed, so its error text is shown instead of mismatches from
        // unread figures.
        ASSERT_EQ(py.exit_code, 0) << py.err;
        std::istringstream in(py.out);
        size_t nf = 0, ns = 0;
        in >> nf >> ns;
        // The counts show that every row reached the script, before any figures are compared.
        EXPECT_EQ(nf, r.face_fixes.size());
        EXPECT_EQ(ns, r.span_tets.size());
        for (int k = 0; k < 8; ++k) {
            // A distance is never negative, so a figure missing from the output leaves -1 here and
            // fails the comparison.
            double expect = -1;
            in >> expect;
            // The script prints four face figures and then four spanning ones; k = 5, for example,
            // is the spanning tets' 95th percentile.
            const double ours = k < 4 ? st.face_dist[size_t(k)] : st.span_dist[size_t(k - 4)];
            EXPECT_NEAR(ours, expect, 1e-5) << name << " figure " << k;
        }
        std::printf("[ compared ] %s: %zu face fixes, %zu spanning tets: faces %.2f/%.2f/%.2f/%.2f, spanning "
                    "%.2f/%.2f/%.2f/%.2f\n",
                    name, nf, ns, st.face_dist[0], st.face_dist[1], st.face_dist[2],
                    st.face_dist[3], st.span_dist[0], st.span_dist[1], st.span_dist[2], st.span_dist[3]);
        ++compared;
    }
    // One crop is enough for the test to count as run; it is skipped only when neither was
    // compared.
    KOR_SKIP_UNLESS(compared > 0, "no sample volume on this machine");
}

}  // namespace

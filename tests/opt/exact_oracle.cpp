// GCC 12 takes Mpzf's cache of limb arrays (allocated with an offset) for a
// mismatched new/delete pair when it inlines the exact determinant here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "exact_oracle.h"

#include <algorithm>

#include "kit/support/kit_oracle.h"
#include "opt_fixtures.h"

namespace kor_opt_test {

// Builds small working meshes and judges them without rounding error. build and delaunay_build
// turn points and tets into an oriented, connected mesh; check_mesh names the first broken rule it
// finds. label_volumes and region_faces give values that can be taken before and after a pass and
// compared for equality, with the volumes summed from exact_det.
tn::CoarseCDT build(const std::vector<Point>& pts, const std::vector<std::array<int32_t, 4>>& tets,
                    const std::vector<int32_t>& labels) {
    tn::CoarseCDT m;
    for (const Point& p : pts) m.xyz.insert(m.xyz.end(), p.begin(), p.end());
    for (const auto& t : tets) m.tets.insert(m.tets.end(), t.begin(), t.end());
    m.labels = labels;
    m.fixed.assign(pts.size(), 0);
    for (size_t i = 0; i < pts.size(); ++i) m.point_id.push_back(int32_t(i));
    tn::normalize_orientation(m);
    connect(m);
    return m;
}

tn::CoarseCDT delaunay_build(const std::vector<Point>& pts) {
    std::vector<double> xyz;
    for (const Point& p : pts) xyz.insert(xyz.end(), p.begin(), p.end());
    const tn::TetMesh tm = kor_test::delaunay(xyz);
    std::vector<std::array<int32_t, 4>> tets;
    // Ghost tets close the hull and lack a fourth real corner, so they are left out.
    for (uint64_t t = 0; t < tm.numTets(); ++t)
        if (!tm.isGhost(t))
            tets.push_back({int32_t(tm.tet_node[4 * t]), int32_t(tm.tet_node[4 * t + 1]),
                            int32_t(tm.tet_node[4 * t + 2]), int32_t(tm.tet_node[4 * t + 3])});
    return build(pts, tets, std::vector<int32_t>(tets.size(), 1));
}

// The order matters: labels are looked up through adj only after adj has matched the rebuild. A
// flat tet fails the first test as well, being coplanar and not negative.
std::string check_mesh(const tn::CoarseCDT& m) {
    for (size_t t = 0; t < m.num_tets(); ++t) {
        const int32_t* v = &m.tets[4 * t];
        // D > 0 is CGAL's negative orientation.
        if (CGAL::orientation(epick(m.point(v[0])), epick(m.point(v[1])), epick(m.point(v[2])),
                              epick(m.point(v[3]))) != CGAL::NEGATIVE)
            return "tet " + std::to_string(t) + " is not positive";
    }
    if (m.adj != kor_opt_test::sorted_triple_adjacency(m)) return "adjacency differs from a rebuild";
    for (size_t s = 0; s < m.adj.size(); ++s) {
        const int32_t n = m.adj[s];
        // Slot s belongs to tet s / 4, so slot 6 is a face of tet 1. A face is marked when it is
        // open or its two tets differ in label.
        if (m.face_mark[s] != (n < 0 || m.labels[size_t(n)] != m.labels[s / 4]))
            return "face marker of slot " + std::to_string(s);
    }
    return "";
}

std::map<int32_t, CGAL::Mpzf> label_volumes(const tn::CoarseCDT& m) {
    std::map<int32_t, CGAL::Mpzf> vol;
    for (size_t t = 0; t < m.num_tets(); ++t) {
        const int32_t* v = &m.tets[4 * t];
        // Signed on purpose: an inverted tet lowers the sum of its label.
        vol[m.labels[t]] += exact_det(m.point(v[0]), m.point(v[1]), m.point(v[2]), m.point(v[3]));
    }
    return vol;
}

std::map<int32_t, CGAL::Mpzf> label_volumes(const std::vector<std::pair<std::array<Point, 4>, int32_t>>& tets) {
    std::map<int32_t, CGAL::Mpzf> vol;
    for (const auto& [g, label] : tets) {
        const CGAL::Mpzf d = exact_det(g[0].data(), g[1].data(), g[2].data(), g[3].data());
        // These corners come in any order, so the sign is dropped.
        vol[label] += CGAL::sign(d) == CGAL::NEGATIVE ? -d : d;
    }
    return vol;
}

std::set<std::array<int32_t, 5>> region_faces(const tn::CoarseCDT& m) {
    std::vector<std::pair<std::array<int32_t, 3>, int32_t>> faces;  // (face, label), sorted
    for (size_t t = 0; t < m.num_tets(); ++t)
        for (int f = 0; f < 4; ++f) faces.emplace_back(tn::face_key(m, t, f), m.labels[t]);
    // Sorting brings the tets of a face together, smaller label first. A face between labels 1 and
    // 2 is stored with (1, 2), an open face of label 1 with (0, 1), and one between two tets of
    // label 1 is left out.
    std::sort(faces.begin(), faces.end());
    std::set<std::array<int32_t, 5>> out;
    for (size_t i = 0; i < faces.size();) {
        size_t j = i;
        while (j < faces.size() && faces[j].first == faces[i].first) ++j;
        // One tet: the exterior (0) is on the other side.
        const int32_t a = faces[i].second, b = j - i == 1 ? 0 : faces[j - 1].second;
        const auto& k = faces[i].first;
        if (a != b) out.insert({k[0], k[1], k[2], std::min(a, b), std::max(a, b)});
        i = j;
    }
    return out;
}

CGAL::Mpzf exact_det(const double* p0, const double* p1, const double* p2, const double* p3) {
    const double* p[3] = {p0, p1, p2};
    CGAL::Mpzf d[3][3];
    // Coordinates become Mpzf before the subtraction, since a difference taken in double could
    // already be rounded.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) d[r][c] = CGAL::Mpzf(p[r][c]) - CGAL::Mpzf(p3[c]);
    // Expansion along the first row. With p3 at the origin and p0, p1, p2 at the unit points of x,
    // y and z it gives 1, six times the volume 1/6.
    return d[0][0] * (d[1][1] * d[2][2] - d[1][2] * d[2][1]) - d[0][1] * (d[1][0] * d[2][2] - d[1][2] * d[2][0]) +
           d[0][2] * (d[1][0] * d[2][1] - d[1][1] * d[2][0]);
}

}  // namespace kor_opt_test

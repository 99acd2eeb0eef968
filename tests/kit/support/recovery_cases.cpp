#include "kit/support/recovery_cases.h"

#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "kit/support/cdt_checker.h"
#include "kit/support/kit_oracle.h"
#include "meshio/kor_meshio.h"

namespace kor_test {
namespace {

// Unique vertices (exact), triangles renumbered, degenerate ones and exact
// repeats dropped.
Plc clean(const tn::Mesh& m) {
    using K = CGAL::Exact_predicates_exact_constructions_kernel;
    Plc p;
    std::map<std::array<double, 3>, uint32_t> ids;
    std::vector<uint32_t> remap(m.nodes.size() / 3);
    for (size_t v = 0; v < remap.size(); ++v) {
        std::array<double, 3> k{m.nodes[3 * v], m.nodes[3 * v + 1], m.nodes[3 * v + 2]};
        for (double& c : k) c = c == 0.0 ? 0.0 : c;
        auto it = ids.find(k);
        if (it == ids.end()) it = ids.emplace(k, p.add(k[0], k[1], k[2])).first;
        remap[v] = it->second;
    }
    std::set<std::array<uint32_t, 3>> seen;
    auto pt = [&](uint32_t v) { return K::Point_3(p.xyz[3 * v], p.xyz[3 * v + 1], p.xyz[3 * v + 2]); };
    for (size_t i = 0; i + 2 < m.tris.size(); i += 3) {
        const std::array<uint32_t, 3> t{remap[m.tris[i]], remap[m.tris[i + 1]], remap[m.tris[i + 2]]};
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
        if (CGAL::collinear(pt(t[0]), pt(t[1]), pt(t[2]))) continue;
        if (!seen.insert(t).second) continue;
        p.face(t[0], t[1], t[2]);
    }
    return p;
}

}  // namespace

Outcome recover(const Plc& in) {
    Outcome out;
    const uint32_t n = uint32_t(in.xyz.size() / 3);
    tn::TetMesh mesh;
    mesh.init_vertices(in.xyz.data(), n);
    std::vector<bool> marks;
    try {
        mesh.tetrahedrize();
        tn::PLCx plc(mesh, n, in.tri.data(), uint32_t(in.tri.size() / 3));
        plc.initialize();
        plc.segmentRecovery(true);
        plc.faceRecovery(true);
        marks.assign(4 * mesh.numTets(), false);
        for (uint32_t f = 0; f < plc.faces.size(); ++f) plc.getTetsIntersectingFace(f, nullptr, marks);
        out.stats = plc.stats();
    } catch (const std::runtime_error& e) {
        out.thrown = e.what();
        return out;
    }
    kor_test::CdtArrays a;
    bool implicit = false;
    for (const tn::genericPoint& p : mesh.vertices) {
        a.xyz.insert(a.xyz.end(), {p.X(), p.Y(), p.Z()});
        std::vector<double> def;
        if (p.isLPI()) {
            const auto& d = mesh.implicit.lpi[p.implicitIndex()];
            for (const double* q : {d.p, d.q, d.r, d.s, d.t}) def.insert(def.end(), q, q + 3);
        } else if (p.isTPI()) {
            const auto& d = mesh.implicit.tpi[p.implicitIndex()];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) def.insert(def.end(), d.plane[i][j], d.plane[i][j] + 3);
        }
        implicit |= !def.empty();
        a.defs.push_back(def);
    }
    // The kit's oracle reads explicit coordinates; the checker decides
    // validity on exact points of every kind.
    if (!implicit) out.validity = kor_test::check_tetrahedralization(mesh);
    a.tet_node = mesh.tet_node;
    a.tet_neigh = mesh.tet_neigh;
    a.marks = marks;
    a.triangles = in.tri;
    out.conformity = kor_test::check_conformity(a);
    return out;
}

Plc read_sample(const std::string& rel) {
    return clean(tn::read_mesh(shared_data(rel).string()));
}

// Every listed sample (groups are recovered together), timed per group.
void expect_samples_recovered(const std::vector<std::vector<std::string>>& files) {
    size_t compared = 0;
    for (const auto& group : files) {
        Plc p;
        std::string name;
        for (const std::string& rel : group) {
            if (kor_test::shared_data(rel).empty()) {
                if (kor_test::under_ci()) ADD_FAILURE() << rel << ": sample file not on this machine (required under CI=true)";
                return;
            }
            p.append(read_sample(rel));
            name += rel + " ";
        }
        const Outcome o = recover(p);
        EXPECT_EQ(o.thrown, "") << name;
        EXPECT_EQ(o.validity, "") << name;
        EXPECT_EQ(o.conformity, "") << name;
        std::printf("[plcx] %s: %zu vertices, %zu triangles, %llu Steiner points, %llu flips\n", name.c_str(),
                    p.xyz.size() / 3, p.tri.size() / 3, (unsigned long long)o.stats.steiner_points,
                    (unsigned long long)o.stats.flips);
        ++compared;
    }
    EXPECT_EQ(compared, files.size());
}


}  // namespace kor_test

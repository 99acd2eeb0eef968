/*
 * Turns surface files into a Plc of vertices and triangles, recovers that surface inside a
 * Delaunay tetrahedralization and judges the result. The central step builds the mesh, lets PLCx
 * recover segments and then faces, marks the tet faces found for the input, and hands mesh and
 * marks to the oracle, the conformity checker and the compartment flood. The two expect_ functions
 * feed it cases and turn its Outcome into test expectations, where an empty string means no
 * complaint. One of them also exchanges files with the external tetgen program and compares
 * enclosed volumes in ascending order.
 */
#include "kit/support/recovery_cases.h"

#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <stdexcept>

#include "kit/support/cdt_checker.h"
#include "kit/support/kit_oracle.h"
#include "meshio/kor_meshio.h"
#include "surface/kor_cdt2d.h"
#include "support/tetgen_files.h"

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
        // Turns -0.0 into +0.0. The map treats the two as equal anyway, so this just fixes which
        // sign the stored coordinate carries.
        for (double& c : k) c = c == 0.0 ? 0.0 : c;
        auto it = ids.find(k);
        // New ids follow first appearance: if node 2 repeats node 0 among four nodes, remap
        // becomes 0, 1, 0, 2.
        if (it == ids.end()) it = ids.emplace(k, p.add(k[0], k[1], k[2])).first;
        remap[v] = it->second;
    }
    std::set<std::array<uint32_t, 3>> seen;
    auto pt = [&](uint32_t v) { return K::Point_3(p.xyz[3 * v], p.xyz[3 * v + 1], p.xyz[3 * v + 2]); };
    // Written as i + 2 < size so that an empty list or an incomplete last triple is passed over
    // without unsigned wrap-around.
    for (size_t i = 0; i + 2 < m.tris.size(); i += 3) {
        const std::array<uint32_t, 3> t{remap[m.tris[i]], remap[m.tris[i + 1]], remap[m.tris[i + 2]]};
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
        // Decided on exact numbers, so a very thin triangle with nonzero area stays in; a rounded
        // area test could drop it and open a hole in the surface.
        if (CGAL::collinear(pt(t[0]), pt(t[1]), pt(t[2]))) continue;
        // The key keeps corner order: a second 0 1 2 is dropped, but 1 2 0 or 0 2 1 counts as a
        // different triangle.
        if (!seen.insert(t).second) continue;
        p.face(t[0], t[1], t[2]);
    }
    // Vertices whose triangles were dropped stay in p, so they still become points of the
    // tetrahedralization.
    return p;
}

// Floods the finite tets across unmarked faces; returns the volume of every
// compartment that does not reach a ghost tet, ascending.
std::vector<double> compartment_volumes(const tn::TetMesh& mesh, const std::vector<bool>& marks) {
    const size_t tets = mesh.tet_node.size() / 4;
    // Ghost tets hold the infinite vertex in the fourth corner, so looking at that one slot is
    // enough.
    auto ghost = [&](size_t t) { return mesh.tet_node[4 * t + 3] == 0xFFFFFFFFu; };
    // For finite tets only, since a ghost's fourth index names no stored vertex. The determinant
    // of the three edge vectors is six times the signed volume: the unit corner tet gives 1, hence
    // 1/6.
    auto volume = [&](size_t t) {
        double p[4][3];
        for (int k = 0; k < 4; ++k) {
            const tn::genericPoint& v = mesh.vertices[mesh.tet_node[4 * t + k]];
            p[k][0] = v.X(), p[k][1] = v.Y(), p[k][2] = v.Z();
        }
        double a[3], b[3], c[3];
        for (int i = 0; i < 3; ++i) a[i] = p[1][i] - p[0][i], b[i] = p[2][i] - p[0][i], c[i] = p[3][i] - p[0][i];
        const double det = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                           a[2] * (b[0] * c[1] - b[1] * c[0]);
        return std::fabs(det) / 6.0;
    };
    std::vector<char> seen(tets, 0);
    std::vector<double> out;
    for (size_t s = 0; s < tets; ++s) {
        if (seen[s] || ghost(s)) continue;
        double sum = 0.0;
        bool outer = false;
        std::vector<size_t> stack{s};
        // Marked when pushed, not when popped, so a tet reachable through several faces is stacked
        // and summed once.
        seen[s] = 1;
        while (!stack.empty()) {
            const size_t t = stack.back();
            stack.pop_back();
            sum += volume(t);
            for (size_t f = 0; f < 4; ++f) {
                // marks is indexed like tet_neigh, by 4 * tet + face, and is read from the side
                // being left. A wall therefore has to be marked in both of its tets to stop the
                // flood in both directions.
                if (marks[4 * t + f]) continue;
                const size_t u = size_t(mesh.tet_neigh[4 * t + f] / 4);
                // Reaching a ghost does not end the flood: the remaining tets must still be marked
                // as seen, or a later seed would start in them and could report a part of the
                // outside as a compartment.
                if (ghost(u)) outer = true;
                if (ghost(u) || seen[u]) continue;
                seen[u] = 1;
                stack.push_back(u);
            }
        }
        if (!outer) out.push_back(sum);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The polygon (ids into p) as triangles: kept when a triangle, else
// triangulated by cdt2d after dropping the axis of its largest normal part.
void add_facet(Plc& p, const std::vector<uint32_t>& poly) {
    if (poly.size() == 3) return p.face(poly[0], poly[1], poly[2]);
    // Sums the polygon's normal over its edges, which also works for non-convex outlines. The unit
    // square in the xy plane gives (0, 0, 2), twice its area along z, so z is dropped.
    double n[3] = {0, 0, 0};
    for (size_t i = 0; i < poly.size(); ++i) {
        const double* a = &p.xyz[3 * poly[i]];
        const double* b = &p.xyz[3 * poly[(i + 1) % poly.size()]];
        for (int k = 0; k < 3; ++k) n[k] += (a[(k + 1) % 3] - b[(k + 1) % 3]) * (a[(k + 2) % 3] + b[(k + 2) % 3]);
    }
    int drop = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(n[k]) > std::fabs(n[drop])) drop = k;
    std::vector<double> flat;
    std::vector<int> segments;
    for (size_t i = 0; i < poly.size(); ++i) {
        for (int k = 0; k < 3; ++k)
            if (k != drop) flat.push_back(p.xyz[3 * poly[i] + k]);
        // Joins consecutive corners and closes the loop: four corners give 0-1, 1-2, 2-3, 3-0.
        // These are positions within poly, not vertex ids of p.
        segments.insert(segments.end(), {int(i), int((i + 1) % poly.size())});
    }
    std::vector<int> tris, region;
    std::vector<char> outer;
    tn::cdt2d(flat, segments, tris, region, outer);
    // Each triangle names its region and outer is kept per region, which removes the triangles
    // filling the notches of a non-convex polygon. Indexing through poly turns local corners back
    // into ids of p.
    for (size_t t = 0; t < region.size(); ++t)
        if (!outer[region[t]]) p.face(poly[tris[3 * t]], poly[tris[3 * t + 1]], poly[tris[3 * t + 2]]);
}

}  // namespace

// When a std::runtime_error is caught, only thrown is filled; the verdicts stay empty and the
// compartments too, so callers must look at thrown before trusting the rest. Other exception types
// pass through.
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
        // Sized after both recovery steps, because they can change the number of tets. The loop
        // below then collects the marks of all input faces in this one array.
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
        // Stays empty for an explicit vertex. Otherwise it lists the defining points: five for the
        // first implicit kind (15 numbers), three planes of three points for the second (27
        // numbers).
        std::vector<double> def;
        if (p.isLPI()) {
            const auto& d = mesh.implicit.lpi[p.implicitIndex()];
            for (const double* q : {d.p, d.q, d.r, d.s, d.t}) def.insert(def.end(), q, q + 3);
        } else if (p.isTPI()) {
            const auto& d = mesh.implicit.tpi[p.implicitIndex()];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) def.insert(def.end(), d.plane[i][j], d.plane[i][j] + 3);
        }
        // A single implicit vertex is enough to skip the oracle below, so an empty validity means
        // that it passed or was not run.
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
    out.compartments = compartment_volumes(mesh, marks);
    return out;
}

Plc read_sample(const std::string& rel) { return read_surface_file(shared_data(rel).string()); }

Plc read_surface_file(const std::string& path) { return clean(tn::read_mesh(path)); }

// Walks the rows with one cursor: node count, nodes, facet count, facets. The first node's number
// is taken as the base, so in a file counting from 1 corner 4 becomes id 3.
Plc read_smesh(const std::string& rel) {
    const auto rows = kor_tetgen::number_rows(shared_data(rel).string());
    Plc p;
    size_t at = 0;
    const size_t nodes = size_t(rows[at++][0]);
    const long base = nodes > 0 ? long(rows[at][0]) : 0;
    for (size_t i = 0; i < nodes; ++i, ++at) p.add(rows[at][1], rows[at][2], rows[at][3]);
    const size_t facets = size_t(rows[at++][0]);
    for (size_t f = 0; f < facets; ++f, ++at) {
        std::vector<uint32_t> poly;
        for (size_t j = 1; j <= size_t(rows[at][0]); ++j) poly.push_back(uint32_t(long(rows[at][j]) - base));
        add_facet(p, poly);
    }
    return p;
}

TetgenRegions tetgen_regions(const Plc& in, const std::string& flags, const std::string& dir) {
    const size_t n = in.xyz.size() / 3;
    {
        // The enclosing block closes and flushes this file before tetgen is started on it.
        std::ofstream f(dir + "/plc.smesh");
        // 17 significant digits bring a double back unchanged, so tetgen works on the same points
        // as recover.
        f.precision(17);
        f << n << " 3 0 0\n";
        for (size_t i = 0; i < n; ++i) f << i + 1 << ' ' << in.xyz[3 * i] << ' ' << in.xyz[3 * i + 1] << ' ' << in.xyz[3 * i + 2] << '\n';
        f << in.tri.size() / 3 << " 0\n";
        for (size_t i = 0; i < in.tri.size(); i += 3)
            f << "3 " << in.tri[i] + 1 << ' ' << in.tri[i + 1] + 1 << ' ' << in.tri[i + 2] + 1 << '\n';
        f << "0\n0\n";
    }
    TetgenRegions out;
    out.exit_code = run_command({"/usr/bin/tetgen", flags, "plc.smesh"}, dir).exit_code;
    // On failure the volumes stay empty and the Steiner count 0, and no output file is read.
    if (out.exit_code != 0) return out;
    const auto node = kor_tetgen::number_rows(dir + "/plc.1.node");
    const auto ele = kor_tetgen::number_rows(dir + "/plc.1.ele");
    const size_t count = size_t(node[0][0]);
    out.steiner_points = count - n;
    std::map<double, double> region;
    for (size_t t = 1; t < ele.size(); ++t) {
        const std::vector<double>& e = ele[t];
        double p[4][3];
        // Row 0 of the node file is its header, so node number i is found in row i without
        // subtracting 1. Corners are in columns 1 to 4 of the element row.
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 3; ++i) p[k][i] = node[size_t(e[1 + k])][1 + i];  // nodes number from 1
        double a[3], b[3], c[3];
        for (int i = 0; i < 3; ++i) a[i] = p[1][i] - p[0][i], b[i] = p[2][i] - p[0][i], c[i] = p[3][i] - p[0][i];
        const double det = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                           a[2] * (b[0] * c[1] - b[1] * c[0]);
        // Column 5 is the region attribute; rows without it are gathered under 0.
        region[e.size() > 5 ? e[5] : 0.0] += std::fabs(det) / 6.0;
    }
    for (const auto& r : region) out.volumes.push_back(r.second);
    std::sort(out.volumes.begin(), out.volumes.end());
    return out;
}

std::vector<Outcome> expect_same_compartments_as_tetgen(const std::vector<NamedPlc>& cases, bool steiner) {
    std::vector<Outcome> outcomes;
    // Without tetgen the returned list is empty, so callers must not index it by case.
    if (system_file("/usr/bin/tetgen").empty()) {
        if (under_ci()) {
            ADD_FAILURE() << "tetgen not on this machine (required under CI=true)";
        }
        return outcomes;
    }
    size_t compared = 0;
    for (const NamedPlc& c : cases) {
        ScratchDir dir;
        // Regions and Steiner points from -pQAA. Its boundary Steiner points
        // are rounded off the facets (the bunny PLC loses 1.3e-8 of its
        // enclosed volume, rotor 9e-8), so volumes come from -pYQAA to 1e-9
        // where it finds the same regions, else from -pQAA to 1e-6 (rotor:
        // -pY leaves a pocket of 7e-5 without attribute).
        TetgenRegions theirs = tetgen_regions(c.plc, "-pQAA", dir.path().string());
        const TetgenRegions kept = tetgen_regions(c.plc, "-pYQAA", dir.path().string());
        // Same regions is judged by their number alone. Only the volumes are then replaced; the
        // Steiner count still comes from the -pQAA run.
        const bool exact = kept.exit_code == 0 && kept.volumes.size() == theirs.volumes.size();
        if (exact) theirs.volumes = kept.volumes;
        const double tolerance = exact ? 1e-9 : 1e-6;
        const Outcome ours = recover(c.plc);
        EXPECT_EQ(theirs.exit_code, 0) << c.name;
        EXPECT_EQ(ours.thrown, "") << c.name;
        EXPECT_EQ(ours.conformity, "") << c.name;
        EXPECT_EQ(ours.compartments.size(), theirs.volumes.size()) << c.name;
        // Bounded by both lists, so a differing count is reported above without reading past the
        // shorter one.
        for (size_t r = 0; r < theirs.volumes.size() && r < ours.compartments.size(); ++r)
            EXPECT_NEAR(ours.compartments[r], theirs.volumes[r], tolerance * theirs.volumes[r]) << c.name << " region " << r;
        if (steiner) {
            EXPECT_LE(ours.stats.steiner_points, theirs.steiner_points) << c.name;
        }
        std::printf("[plcx vs tetgen -pQAA] %s: %zu compartments, volumes to %g of -p%sQAA's, Steiner points %llu (tetgen %zu)\n",
                    c.name.c_str(), theirs.volumes.size(), tolerance, exact ? "Y" : "", (unsigned long long)ours.stats.steiner_points,
                    theirs.steiner_points);
        ++compared;
        outcomes.push_back(ours);
    }
    EXPECT_EQ(compared, cases.size());
    return outcomes;
}

// Every listed sample (groups are recovered together), timed per group.
void expect_samples_recovered(const std::vector<std::vector<std::string>>& files) {
    size_t compared = 0;
    for (const auto& group : files) {
        Plc p;
        std::string name;
        for (const std::string& rel : group) {
            // The first absent file ends the whole run, including the groups after it.
            if (kor_test::shared_data(rel).empty()) {
                if (kor_test::under_ci()) ADD_FAILURE() << rel << ": sample file not on this machine (required under CI=true)";
                return;
            }
            // append shifts the triangle ids past the vertices already there. Vertices are unique
            // per file only, so a point shared by two files of a group occurs twice.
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

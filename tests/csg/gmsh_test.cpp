// Our crossing curves against gmsh's OpenCASCADE fragment of the same
// primitives: every curve OCC makes on the surfaces of two primitives is
// covered by our network within tol, and every chain lies on such a curve.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "csg_test_util.h"
#include "support/kor_test_support.h"

namespace {

using namespace csg_test;
using tn::csg::Chain;
using tn::csg::Edge;

using Polyline = std::vector<Vec3>;

double to_polyline(const Vec3& p, const Polyline& pl) {
    double best = pl.size() == 1 ? dist(p, pl[0]) : 1e300;
    for (size_t i = 0; i + 1 < pl.size(); ++i) best = std::min(best, Csg::seg_dist(p, pl[i], pl[i + 1]));
    return best;
}

// The primitives as the peer script reads them.
std::string peer_text(const std::vector<std::vector<float>>& codes) {
    std::ostringstream out;
    out.precision(9);
    for (const auto& c : codes) {
        out << (c[1] == 1 ? "sphere" : c[1] == 2 ? "box" : "cylinder");
        for (size_t k = 2; k < c.size(); ++k) out << " " << double(c[k]);
        out << "\n";
    }
    return out.str();
}

bool have_gmsh() { return kor_test::run_command({"/usr/bin/python3", "-c", "import gmsh"}).exit_code == 0; }

TEST(CsgPeer, CrossingCurvesMatchGmshFragment) {
    if (!have_gmsh()) KOR_SKIP_MISSING("python3-gmsh not installed");
    const struct {
        std::string name;
        std::vector<std::vector<float>> codes;
        double domain;
        bool kinks;
    } cases[] = {
        {"sphere on a box face", {box({4, 4, 4}, {16, 16, 10}), sphere({10, 10, 10}, 2)}, 20, false},
        {"cylinder through a box and its side", {box({4, 4, 4}, {16, 16, 10}), cylinder({5, 10, 2}, {5, 10, 14}, 2)},
         20, false},
        {"coplanar boxes crossing outlines", {box({4, 4, 4}, {12, 12, 10}), box({8, 6, 6}, {17, 10, 10})}, 20, false},
        {"primitives apart", {sphere({4, 4, 4}, 2), sphere({15, 15, 15}, 2)}, 20, false},
        {"random 1", random_scene(11), 10, true},
        {"random 2", random_scene(13), 10, true},   // a cylinder's cap plane crossing a box face
    };
    const std::string script = (kor_test::tests_dir() / "csg" / "gmsh_fragment_curves.py").string();
    size_t compared = 0, chains_compared = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kor_test::ScratchDir dir;
        kor_test::write_file(dir / "prims.txt", peer_text(c.codes));
        const kor_test::RunResult run = kor_test::run_command({"/usr/bin/python3", script, "prims.txt", "150"}, dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::map<std::pair<int, int>, std::vector<Polyline>> peer;
        std::istringstream in(run.out);
        Polyline* cur = nullptr;
        for (std::string line; std::getline(in, line);) {
            std::istringstream l(line);
            if (line.rfind("E ", 0) == 0) {
                std::string e;
                int i, j;
                l >> e >> i >> j;
                auto& list = peer[{i, j}];
                list.emplace_back();
                cur = &list.back();
            } else if (!line.empty()) {
                ASSERT_NE(cur, nullptr);
                Vec3 p;
                l >> p[0] >> p[1] >> p[2];
                cur->push_back(p);
            }
        }
        auto b = network(c.codes, c.domain);
        const Csg& g = *b->csg;
        // Smooth curves: tol plus the sagitta of one grid cell. Where a curve
        // turns from one box face to the next, a chain traced on the curved
        // primitive gets the corner only when import's score accepts it
        // (|X - P| + |X - Q| <= 3 |P - Q|); otherwise the chord cuts the
        // corner by up to about half a marching cell (h = scale / 96).
        const double tol = c.kinks ? g.scale / 192 : 1.25 * g.tol;
        // ours per pair: the chains, and the side edges of both primitives,
        // which carry the meeting of coplanar faces
        std::map<std::pair<int, int>, std::vector<Polyline>> ours;
        for (const Chain& ch : g.chains) {
            Polyline pl;
            for (int32_t n : ch.nodes) pl.push_back(g.node(n));
            ours[{ch.a, ch.b}].push_back(pl);
        }
        for (const auto& [pair, curves] : peer) {
            std::vector<Polyline> cover = ours[pair];
            for (const auto& p : g.patches) {
                if (p.prim != pair.first && p.prim != pair.second) continue;
                for (int32_t e : p.edges) {
                    Polyline pl;
                    for (int32_t n : g.edges[size_t(e)].nodes) pl.push_back(g.node(n));
                    cover.push_back(pl);
                }
            }
            for (const Polyline& curve : curves) {
                double worst = 0;
                for (const Vec3& q : curve) {
                    double d = 1e300;
                    for (const Polyline& pl : cover) d = std::min(d, to_polyline(q, pl));
                    worst = std::max(worst, d);
                }
                EXPECT_LE(worst, tol) << "OCC curve of " << pair.first << "-" << pair.second << " not covered";
                ++compared;
            }
        }
        for (const auto& [pair, chains] : ours) {
            const auto it = peer.find(pair);
            for (const Polyline& pl : chains) {
                ASSERT_NE(it, peer.end()) << "chain " << pair.first << "-" << pair.second << " where OCC has no curve";
                // nodes lie on the curve; chord middles within the bound above
                double node_worst = 0, mid_worst = 0;
                for (size_t i = 0; i < pl.size(); ++i) {
                    const Vec3 mid = i + 1 < pl.size() ? (pl[i] + pl[i + 1]) * 0.5 : pl[i];
                    double dn = 1e300, dm = 1e300;
                    for (const Polyline& curve : it->second)
                        dn = std::min(dn, to_polyline(pl[i], curve)), dm = std::min(dm, to_polyline(mid, curve));
                    node_worst = std::max(node_worst, dn);
                    mid_worst = std::max(mid_worst, dm);
                }
                // where two surfaces meet at a shallow angle, OCC's curve (good to
                // about 1e-5 on the surfaces) may run beside the true one by
                // that over the angle: nodes get the chord bound there
                EXPECT_LE(node_worst, c.kinks ? tol : g.tol)
                    << "chain " << pair.first << "-" << pair.second << " off OCC's curves";
                EXPECT_LE(mid_worst, tol) << "chain " << pair.first << "-" << pair.second << " off OCC's curves";
                ++chains_compared;
            }
        }
        if (c.name == "primitives apart") EXPECT_TRUE(peer.empty() && ours.empty());
    }
    // the scenes above make this many OCC crossing curves and chains
    EXPECT_GE(compared, 300u);
    EXPECT_GE(chains_compared, 100u);
    std::printf("compared %zu OCC curves and %zu chains\n", compared, chains_compared);
}

}  // namespace

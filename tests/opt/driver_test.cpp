// The optimiser driver with scripted passes: the round bookkeeping, the
// stop rule, the refinement calls, the pass limits and the write-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "opt/detail/opt_passes.h"
#include "opt_fixtures.h"

namespace {

using tn::CoarseCDT;

// A table whose every entry changes nothing and returns 0.
tn::OptPasses idle_passes() {
    // Tests replace just the entries they watch, so an entry left alone can neither change the
    // mesh nor add to a counter.
    tn::OptPasses p;
    p.refine_radius_edge = [](CoarseCDT&, double, double, double, int32_t, int32_t& done, bool) {
        // The out parameter is written too, so that the caller reads a defined count.
        done = 0;
        return int32_t(0);
    };
    p.split_big_tets = [](CoarseCDT&, double, int32_t, bool) { return int32_t(0); };
    p.remove_slivers_32 = [](CoarseCDT&, int32_t, bool) { return int32_t(0); };
    p.flatten_kites = [](CoarseCDT&, double, const tn::PointLabelSet&, bool, bool) { return int32_t(0); };
    p.flip_23 = [](CoarseCDT&, bool) { return int32_t(0); };
    p.collapse_interior = [](CoarseCDT&, bool) { return int32_t(0); };
    p.insert_steiner_slivers = [](CoarseCDT&, bool) { return int32_t(0); };
    p.move_interior_points = [](CoarseCDT&, int32_t, bool) { return int32_t(0); };
    return p;
}

// Passes that return scripted counts and log their calls: one letter per
// call (R 3-2, K kites, Q 2-3, W collapses, X Steiner, M moves, which ends
// each round's entry with a space).
struct Script {
    // Results by pass letter, in call order; a letter left out returns 0 at each call.
    std::map<char, std::vector<int32_t>> returns;
    std::string log;
    std::map<char, size_t> calls;
    // Sum of the results handed out per letter, which the driver's counters have to match.
    std::map<char, int64_t> totals;

    // Takes the next scripted result for c. With W scripted as {1, 1, 1, 0}, the first three calls
    // return 1, and the fourth and those after it return 0.
    int32_t next(char c) {
        log += c;
        if (c == 'M') log += ' ';
        const size_t i = calls[c]++;
        const auto& v = returns[c];
        const int32_t r = i < v.size() ? v[i] : 0;
        totals[c] += r;
        return r;
    }

    // The entries capture this, so the Script must outlive the table. The two refinement entries
    // stay idle and are not logged.
    tn::OptPasses passes() {
        tn::OptPasses p = idle_passes();
        p.remove_slivers_32 = [this](CoarseCDT&, int32_t passes, bool) {
            EXPECT_EQ(passes, 4);
            return next('R');
        };
        p.flatten_kites = [this](CoarseCDT&, double, const tn::PointLabelSet&, bool, bool) { return next('K'); };
        p.flip_23 = [this](CoarseCDT&, bool) { return next('Q'); };
        p.collapse_interior = [this](CoarseCDT&, bool) { return next('W'); };
        p.insert_steiner_slivers = [this](CoarseCDT&, bool) { return next('X'); };
        p.move_interior_points = [this](CoarseCDT&, int32_t passes, bool) {
            EXPECT_EQ(passes, 4);
            return next('M');
        };
        return p;
    }
};

// The two arguments the driver rewrites in place. Both hold the positions, and the tests expect
// the copies to agree again afterwards.
struct Input {
    tn::TetOut out;
    tn::Nodes nodes;
};

// The Delaunay tets of 40 random points, padded with unused points to
// `points` in all; every node interior with label 1.
Input small_input(size_t points = 40) {
    const CoarseCDT m = kor_opt_test::delaunay_mesh(40, 77);
    Input in;
    in.out.P.assign(m.xyz.begin(), m.xyz.end());
    // The padding points differ in y and appear in no tet, so they raise the point count without
    // touching the mesh.
    for (size_t i = 40; i < points; ++i) in.out.P.insert(in.out.P.end(), {9.0f, float(i), 0.0f});
    in.out.tets = m.tets;
    in.out.labels = m.labels;
    const size_t n = in.out.P.size() / 3;
    in.nodes.P = in.out.P;
    in.nodes.lab.assign(n, 1);
    in.nodes.typ.assign(n, 0);
    // part has two slots per node and part3 one; 0xFFFF marks a slot without a label. Node 3, for
    // example, owns part[6] and part[7].
    in.nodes.part.assign(2 * n, 0xFFFF);
    in.nodes.part3.assign(n, 0xFFFF);
    return in;
}

// The volume bound, the quality guard and the refinement settings keep their defaults; a test that
// needs them sets them itself.
tn::OptParams all_passes(int32_t rounds) {
    tn::OptParams p;
    p.rounds = rounds;
    p.use_flips32 = p.use_flips23 = p.use_collapse = p.use_steiner = p.use_moves = p.use_kites = true;
    p.kite_angle = 10;
    return p;
}

// One scripted run: what the passes return, and the exact call log and round count that must
// follow from it.
struct LoopCase {
    const char* name;
    size_t points;
    int32_t rounds;
    bool flips32;
    std::map<char, std::vector<int32_t>> returns;
    const char* calls;
    int32_t rounds_done;
};

TEST(PassLoop, RoundsFollowTheResultsOfThePasses) {
    // In the first case Q returns 0 in round 1 and is not called again, while W returns 1 and so
    // keeps R, W and X running. In round 4 W returns 0 and X is skipped. The moves-only case shows
    // the reverse: with no flip, kite, collapse or Steiner point in round 1, later rounds call M
    // alone until it returns 0. The last six cases pin how many moves keep the loop going: one is
    // enough for 2,000 points, 2,001 need two and 3,500 need three. These counts include the
    // padding, since the tets use only 40 points.
    const LoopCase cases[] = {
        {"2-3 flips stop for good at 0", 40, 4, true, {{'Q', {0}}, {'W', {1, 1, 1, 0}}},
         "RKQWXM RWXM RWXM RWM ", 4},
        {"a 3-2 round then an idle one", 40, 5, true, {{'R', {1}}}, "RKQWXM RM ", 2},
        {"kites run while they find kites", 40, 10, true, {{'K', {2, 1, 0}}},
         "RKQWXM RKWXM RKM ", 3},
        {"moves-only rounds", 40, 10, true, {{'M', {5, 5, 0}}}, "RKQWXM M M ", 3},
        {"round limit", 40, 2, true, {{'W', {1, 1, 1}}}, "RKQWXM RWXM ", 2},
        {"rounds 0 runs nothing", 40, 0, true, {{'W', {1}}}, "", 0},
        {"3-2 flips off", 40, 5, false, {{'K', {1}}}, "KQWXM KM ", 2},
        {"2,000 points: 0 moves stop", 2000, 2, true, {{'M', {0}}}, "RKQWXM ", 1},
        {"2,000 points: 1 move goes on", 2000, 2, true, {{'M', {1}}}, "RKQWXM M ", 2},
        {"2,001 points: 1 move stops", 2001, 2, true, {{'M', {1}}}, "RKQWXM ", 1},
        {"2,001 points: 2 moves go on", 2001, 2, true, {{'M', {2}}}, "RKQWXM M ", 2},
        {"3,500 points: 2 moves stop", 3500, 2, true, {{'M', {2}}}, "RKQWXM ", 1},
        {"3,500 points: 3 moves go on", 3500, 2, true, {{'M', {3}}}, "RKQWXM M ", 2},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver rewrites its input, so each case needs a new one.
        Input in = small_input(c.points);
        Script script;
        script.returns = c.returns;
        tn::OptParams params = all_passes(c.rounds);
        params.use_flips32 = c.flips32;
        tn::OptStats stats{};
        // An impossible time, so that the check for at least 0 below shows the driver has set it.
        stats.ms = -1;
        const int64_t sum =
            tn::optimize_mesh_with(in.out, in.nodes, params, stats, nullptr, script.passes());
        EXPECT_EQ(script.log, c.calls);
        EXPECT_EQ(stats.rounds, c.rounds_done);
        EXPECT_EQ(stats.flips32, script.totals['R']);
        EXPECT_EQ(stats.kites, script.totals['K']);
        EXPECT_EQ(stats.flips23, script.totals['Q']);
        EXPECT_EQ(stats.collapses, script.totals['W']);
        EXPECT_EQ(stats.steiner, script.totals['X']);
        EXPECT_EQ(stats.moves, script.totals['M']);
        // The return value is the total over all six kinds of change, moves included.
        EXPECT_EQ(sum, script.totals['R'] + script.totals['K'] + script.totals['Q'] +
                           script.totals['W'] + script.totals['X'] + script.totals['M']);
        EXPECT_GE(stats.ms, 0.0);
        // The padding points no tet uses are gone.
        EXPECT_EQ(in.nodes.lab.size(), 40u);
        // 40 used points with three coordinates each.
        EXPECT_EQ(in.out.P.size(), 120u);
    }
}

TEST(Driver, NegativeTetsComeBackWithCornersThreeAndFourSwapped) {
    Input in = small_input();
    const std::vector<int32_t> kit_order = in.out.tets;  // positive for the optimiser
    // Exchanging two corners reverses a tet's orientation, so each tet now enters with the sign
    // the optimiser does not work with.
    for (size_t t = 0; t < kit_order.size(); t += 4) std::swap(in.out.tets[t + 2], in.out.tets[t + 3]);
    const std::vector<int32_t> labels = in.out.labels;
    const std::vector<float> P = in.out.P;
    tn::OptStats stats{};
    // With 0 rounds no pass runs, which leaves just the conversion to the working mesh and back.
    // Floats widened to double and narrowed again keep their value, so the positions can be
    // compared exactly.
    tn::optimize_mesh(in.out, in.nodes, all_passes(0), stats, nullptr);
    EXPECT_EQ(in.out.tets, kit_order);
    EXPECT_EQ(in.out.labels, labels);
    EXPECT_EQ(in.out.P, P);
}

TEST(Driver, RefinementCallsAndTheirCounters) {
    // The expected calls are the same for 0 and 3 rounds: refinement does not depend on the pass
    // loop.
    for (int32_t rounds : {0, 3}) {
        SCOPED_TRACE(rounds);
        Input in = small_input();
        std::string calls;
        // A split that returns more than 0 is followed by another refinement, and the 0 ends the
        // sequence, which gives three r s pairs.
        std::vector<int32_t> splits = {3, 2, 0};
        size_t split_calls = 0;
        tn::OptPasses passes = idle_passes();
        passes.refine_radius_edge = [&](CoarseCDT&, double q, double maxvol, double vmax,
                                        int32_t limit, int32_t& done, bool) {
            EXPECT_EQ(q, 1.5);
            EXPECT_EQ(maxvol, 0.25);
            EXPECT_EQ(vmax, 0.25);
            EXPECT_EQ(limit, 30);
            // The volume limit of the pass loop must not be in force yet while refinement runs.
            EXPECT_EQ(tn::g_opt_vmax, 0.0);
            calls += calls.empty() ? "r" : " r";
            // calls already holds this call's letter, so length 1 means the first refinement. That
            // one reports 4 rounds and 7 points, later ones 2 and 5.
            done = calls.size() == 1 ? 4 : 2;
            return int32_t(calls.size() == 1 ? 7 : 5);
        };
        passes.split_big_tets = [&](CoarseCDT&, double maxvol, int32_t most, bool) {
            EXPECT_EQ(maxvol, 0.25);
            EXPECT_EQ(most, 40);
            calls += " s";
            // at() throws on a fourth call, so a driver that goes on after the 0 fails the test
            // instead of reading past the script.
            return splits.at(split_calls++);
        };
        tn::OptParams params = all_passes(rounds);
        params.refine_q = 1.5;
        params.maxvol = 0.25;
        params.refine_rounds = 30;
        tn::OptStats stats{};
        stats.refined = 100;  // set, not added to, by the first refinement
        stats.refine_rounds = 100;
        tn::optimize_mesh_with(in.out, in.nodes, params, stats, nullptr, passes);
        EXPECT_EQ(calls, "r s r s r s");
        // Refinements and splits add to the same counter: 7 + 3 + 5 + 2 + 5 = 22, with nothing
        // from the last split. The 100 set above must not show up in the sum.
        EXPECT_EQ(stats.refined, 7 + 3 + 5 + 2 + 5);
        // Just the refinements report rounds, so this is 8.
        EXPECT_EQ(stats.refine_rounds, 4 + 2 + 2);
    }
    // No bound asked for: no refinement call.
    Input in = small_input();
    tn::OptPasses passes = idle_passes();
    bool called = false;
    passes.refine_radius_edge = [&](CoarseCDT&, double, double, double, int32_t, int32_t&, bool) {
        called = true;
        return int32_t(0);
    };
    tn::OptStats stats{};
    tn::optimize_mesh_with(in.out, in.nodes, all_passes(1), stats, nullptr, passes);
    EXPECT_FALSE(called);
}

TEST(Driver, PassLimitsHoldOnlyDuringThePassLoop) {
    struct LimitCase {
        double maxvol, guard_q;
        bool input_volume;  // expect the input's largest tet volume
    };
    // Without a volume bound the passes are limited by the largest tet of the input; a bound of 5
    // is used as given. The guard is on exactly when guard_q is above 0.
    for (const LimitCase& c : {LimitCase{0, 0, true}, LimitCase{0, 2, true}, LimitCase{5, 0, false}}) {
        Input in = small_input();
        double largest = 0;
        for (size_t t = 0; t < in.out.tets.size(); t += 4) {
            double p[4][3];
            for (int k = 0; k < 4; ++k)
                for (int a = 0; a < 3; ++a) p[k][a] = in.out.P[3 * size_t(in.out.tets[t + size_t(k)]) + size_t(a)];
            // The absolute value makes the result independent of the corner order in the input.
            largest = std::max(largest, std::fabs(kor_opt_test::cgal_volume(p[0], p[1], p[2], p[3])));
        }
        // Start values the driver would not set, so the checks below fail if flip_23 is never
        // called.
        double vmax = -1, q = -1;
        bool guard = false;
        tn::OptPasses passes = idle_passes();
        // flip_23 serves as a probe: it reads the global limits from inside the pass loop and
        // changes nothing.
        passes.flip_23 = [&](CoarseCDT&, bool) {
            vmax = tn::g_opt_vmax;
            q = tn::g_opt_q;
            guard = tn::g_opt_guard;
            return int32_t(0);
        };
        tn::OptParams params = all_passes(1);
        params.maxvol = c.maxvol;
        params.guard_q = c.guard_q;
        tn::OptStats stats{};
        tn::optimize_mesh_with(in.out, in.nodes, params, stats, nullptr, passes);
        // The driver and this test may compute the volume in a different order of operations, so
        // that comparison allows a relative 1e-12; a given bound must arrive unchanged.
        if (c.input_volume)
            EXPECT_NEAR(vmax, largest, 1e-12 * largest);
        else
            EXPECT_EQ(vmax, c.maxvol);
        EXPECT_EQ(q, c.guard_q);
        EXPECT_EQ(guard, c.guard_q > 0);
        // The limits are globals, so values left behind would restrict the next run in the same
        // process.
        EXPECT_EQ(tn::g_opt_vmax, 0.0);
        EXPECT_EQ(tn::g_opt_q, 0.0);
        EXPECT_FALSE(tn::g_opt_guard);
    }
}

// Splits tet 0 at its centroid, as a pass that creates a point would.
int32_t split_first_tet(CoarseCDT& m) {
    // Index of the new point, taken before its coordinates are appended.
    const int32_t p = int32_t(m.num_points());
    double c[3] = {0, 0, 0};
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) c[a] += m.point(m.tets[size_t(k)])[a] / 4;
    m.xyz.insert(m.xyz.end(), c, c + 3);
    // The per-point arrays must grow along with xyz; point_id -1 marks a point that has no input
    // node.
    m.fixed.push_back(0);
    m.point_id.push_back(-1);
    // Copied first, because slot 0 is overwritten and the array grows while the children are
    // written.
    const int32_t t[4] = {m.tets[0], m.tets[1], m.tets[2], m.tets[3]};
    for (int k = 0; k < 4; ++k) {
        int32_t q[4] = {t[0], t[1], t[2], t[3]};
        // Putting the centroid in place of one corner keeps the orientation, and each child gets a
        // quarter of the volume. The child for k = 0 reuses slot 0 and the other three are
        // appended, so the mesh grows by three tets.
        q[k] = p;
        if (k == 0)
            std::copy(q, q + 4, m.tets.begin());
        else {
            m.tets.insert(m.tets.end(), q, q + 4);
            m.labels.push_back(m.labels[0]);
            m.face_mark.insert(m.face_mark.end(), 4, 0);
        }
    }
    tn::compact_dead_cpu(m, {});
    // Markers depend on neighbours and labels, so they are recomputed once the tets are in place;
    // the zeros appended above were just fillers.
    tn::recompute_face_markers(m);
    return 1;
}

// The label of the last tet that uses point p.
int32_t last_label(const tn::TetOut& out, int32_t p) {
    // Stays -1 when no tet uses p.
    int32_t l = -1;
    for (size_t t = 0; t < out.labels.size(); ++t)
        if (std::count(&out.tets[4 * t], &out.tets[4 * t + 4], p)) l = out.labels[t];
    return l;
}

TEST(WriteBack, CreatedPointsUnusedNodesAndNodeArrays) {
    Input in = small_input(42);  // nodes 40 and 41 unused
    const size_t n = 42;
    // Node 3 is a junction node (labels 1 | 5 | 0); node 7 a corner without
    // a part3 entry; nodes 39 .. 41 lie beyond the node arrays.
    in.nodes.typ[3] = 2;
    // Slots 6 and 7 belong to node 3, slots 14 and 15 to node 7. The 0 in slot 7 is the exterior,
    // a real label and not an empty slot.
    in.nodes.part[6] = 5;
    in.nodes.part[7] = 0;
    in.nodes.typ[7] = 3;
    in.nodes.part[14] = 6;
    in.nodes.part[15] = 7;
    // The arrays now end at different nodes: lab, typ and part cover nodes 0 to 38, part3 only 0
    // to 6. Node 39 is used by tets but has no entry in any of them.
    in.nodes.lab.resize(39);
    in.nodes.typ.resize(39);
    in.nodes.part.resize(78);
    in.nodes.part3.resize(7);
    std::vector<double> xyz(3 * n);
    // The small offset sets these doubles apart from the float positions, so the test can tell
    // which of the two the driver used.
    for (size_t i = 0; i < 3 * n; ++i) xyz[i] = double(in.out.P[i]) + 1e-9;  // used: lengths agree
    const std::vector<double> given = xyz;
    const int32_t label0 = in.out.labels[0];
    const size_t tets_before = in.out.labels.size();

    tn::OptPasses passes = idle_passes();
    std::vector<uint8_t> fixed;
    std::vector<tn::NodeLabels> seen;
    passes.flatten_kites = [&](CoarseCDT& m, double angle, const tn::PointLabelSet& labels, bool, bool) {
        EXPECT_EQ(angle, 10.0);
        EXPECT_EQ(m.xyz, given);  // doubles of matching length are used
        fixed = m.fixed;
        // An interior node, the junction, the corner, two nodes beyond the arrays, and 42, which
        // lies beyond the points themselves.
        for (int64_t p : {0, 3, 7, 39, 41, 42}) seen.push_back(labels(p));
        return int32_t(0);
    };
    // Runs after the kite probe, so the label sets above are read before the centroid exists.
    passes.insert_steiner_slivers = [&](CoarseCDT& m, bool) { return split_first_tet(m); };
    tn::OptStats stats{};
    tn::optimize_mesh_with(in.out, in.nodes, all_passes(1), stats, &xyz, passes);

    // Nodes of typ 2 and 3 are held in place. Interior nodes, and nodes the arrays do not reach,
    // are free.
    EXPECT_EQ(fixed[3], 1);
    EXPECT_EQ(fixed[7], 1);
    EXPECT_EQ(fixed[0], 0);
    EXPECT_EQ(fixed[40], 0);
    // In the order of the points asked for. Sets are filled up with -1, and a point without node
    // data has an empty set.
    const std::vector<tn::NodeLabels> expected_sets = {
        {1, -1, -1, -1}, {1, 5, 0, -1}, {1, 6, 7, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1},
        {-1, -1, -1, -1}};
    EXPECT_EQ(seen, expected_sets);

    // 40 used input points, then the centroid.
    ASSERT_EQ(in.nodes.lab.size(), 41u);
    ASSERT_EQ(xyz.size(), 3 * 41u);
    // Used points keep their order and their exact doubles; a detour through float would lose the
    // offset.
    EXPECT_TRUE(std::equal(xyz.begin(), xyz.begin() + 120, given.begin()));
    for (size_t i = 0; i < 3 * 41; ++i) {
        // Both float copies are narrowed from the same doubles.
        EXPECT_EQ(in.out.P[i], float(xyz[i]));
        EXPECT_EQ(in.nodes.P[i], float(xyz[i]));
    }
    EXPECT_EQ(in.nodes.typ[3], 2);
    EXPECT_EQ(in.nodes.part[6], 5);
    EXPECT_EQ(in.nodes.part[7], 0);
    EXPECT_EQ(in.nodes.part3[7], 0xFFFF);  // no part3 entry
    // A node without data takes its label from the tets around it.
    EXPECT_EQ(in.nodes.lab[39], uint16_t(last_label(in.out, 39)));  // beyond the arrays: free
    EXPECT_EQ(in.nodes.typ[39], 0);
    // The centroid was point 42 during the pass and becomes node 40 once the two unused nodes are
    // gone. All four children carry the label of tet 0, so the node does too.
    EXPECT_EQ(in.nodes.lab[40], uint16_t(label0));
    EXPECT_EQ(in.nodes.typ[40], 0);
    EXPECT_EQ(in.nodes.part[80], 0xFFFF);
    EXPECT_EQ(in.nodes.part[81], 0xFFFF);
    EXPECT_EQ(in.nodes.part3[40], 0xFFFF);
    // One tet was replaced by four.
    EXPECT_EQ(in.out.labels.size(), tets_before + 3);
    EXPECT_EQ(stats.steiner, 1);
}

// Coordinates of the wrong length are the caller's bug: refused before
// anything changes, not silently replaced by the float positions.
TEST(WriteBack, MismatchedXyzIsRefused) {
    Input in = small_input();
    // A full copy, to show that the refused call has left the input alone.
    const Input before = in;
    std::vector<double> xyz = {1, 2, 3};
    tn::OptStats stats{};
    const std::string want = "optimize_mesh: xyz holds 3 coordinates for " +
                             std::to_string(in.out.P.size() / 3) + " nodes";
    try {
        tn::optimize_mesh_with(in.out, in.nodes, all_passes(1), stats, &xyz, idle_passes());
        // Reached only if the call returns; without it a missing exception would pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), want);
    }
    EXPECT_EQ(xyz, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(in.out.P, before.out.P);
    EXPECT_EQ(in.out.tets, before.out.tets);
}

}  // namespace

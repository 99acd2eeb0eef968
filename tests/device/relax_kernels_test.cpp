// One launch of each relaxation kernel from an identical state equals the
// host bodies bit for bit: keys and sizes, the counting sort, neighbour
// lists (also against an O(n^2) search), forces, moves in every mode, the
// reductions, and the device scan against std::exclusive_scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "device_fixture.h"
#include "particles/detail/hash_build.h"
#include "particles/detail/seed_stages.h"

namespace {

using namespace device_test;
using namespace tn::device_detail;
using namespace tn::particle_host;
using tn::relax_detail::RelaxHash;

// The scene's seeds with the host's first hash build.
struct HostState {
    // This initializer runs before the constructor body, which takes the seeds, the grid and the
    // parameters from it.
    Scene scene = ball_scene();
    tn::Nodes nodes;
    std::vector<float> hn;
    RelaxHash hash;
    int32_t n = 0;

    HostState()
    {
        nodes = scene.seeds;
        n = (int32_t)nodes.lab.size();
        const tn::Grid& g = scene.grid;
        // hash_layout fills hash.H and returns the number of keys. It has to run before
        // hash_build, which works on that layout, and the node sizes hn must be ready by then too.
        hash.W = tn::relax_detail::hash_layout(g.dims, g.hmin, g.hmax, scene.prm.t, scene.prm.skin, hash.H);
        hn.resize(n);
        for (int32_t i = 0; i < n; ++i)
            hn[i] = kor_h_at(g.dims, g.hvox.data(), nodes.P[3 * i], nodes.P[3 * i + 1], nodes.P[3 * i + 2]);
        tn::relax_detail::hash_build(nodes.P, nodes.lab, nodes.typ, hn, scene.prm.t, scene.prm.skin, hash);
    }
};

HostState& host()
{
    // Built at the first call and shared by the later tests in this process. The reference is not
    // const, so a test must copy whatever it changes, or the following tests start from a
    // different state.
    static HostState s;
    return s;
}

// The relaxation program on the shared context, built once per test.
struct Program {
    tn::ClCtx& cx;
    DeviceProgram dp;
    explicit Program(tn::ClCtx& c) : cx(c), dp(c) { dp.build(tn::cl_program_text(), tn::cl_build_options()); }
};

TEST(RelaxKernels, KeysSortAndGatherMatchTheHostBuild)
{
    KOR_REQUIRE_DEVICE(cx);
    HostState& h = host();
    ASSERT_GT(h.n, 1000);
    Program pr(*cx);
    const tn::KorDims& d = h.scene.grid.dims;
    // One entry more than there are keys: after the exclusive scan the last one holds the node
    // count, so cstart[k + 1] is valid for the last key too. Counts 2, 0, 3, 0 become starts 0, 2,
    // 2, 5.
    const size_t n = h.n, keys = (size_t)h.hash.W + 1;
    DeviceProgram& dp = pr.dp;
    cl_mem hvox = dp.upload(h.scene.grid.hvox, true), P = dp.upload(h.nodes.P, false);
    cl_mem key = dp.buffer(n * 4, false), cnt = dp.buffer(keys * 4, false), hn = dp.buffer(n * 4, false);
    cl_mem cstart = dp.buffer(keys * 4, false), cursor = dp.buffer(keys * 4, false), sorted = dp.buffer(n * 4, false),
           Ps = dp.buffer(n * 16, false);
    dp.make_scan_chain(keys);
    // A new OpenCL buffer has undefined contents, so the counters must be cleared before the nodes
    // are counted into them.
    dp.zero(cnt, keys * 4);
    // The global size must be a multiple of the group size, so 1001 nodes launch 1024 work items;
    // h.n is passed along to tell the kernel where the real nodes end.
    dp.launch(kKeys, roundup(n, 128), 128, h.hash.H, d.nx, d.ny, d.nz, d.nbx, d.nby, d.nbz, d.vx, d.vy, d.vz, hvox, P,
              h.n, h.scene.prm.t, h.scene.prm.skin, key, cnt, hn);
    dp.scan(cnt, cstart, (int32_t)keys);
    // Scattering uses up its cursors while placing nodes, so it gets a copy; cstart has to keep
    // the starts for the comparison below.
    dp.copy(cstart, cursor, keys * 4);
    dp.launch(kScatter, roundup(n, 128), 128, key, h.n, cursor, sorted);
    dp.launch(kGather, roundup(n, 128), 128, sorted, P, hn, h.n, Ps);
    EXPECT_TRUE(same_bits(fetch<float>(*cx, hn, n), h.hn));
    EXPECT_EQ(fetch<int32_t>(*cx, key, n), h.hash.key);
    EXPECT_EQ(fetch<int32_t>(*cx, cstart, keys), h.hash.cstart);
    // within a key the order follows the atomics: compare each key's set
    std::vector<int32_t> ds = fetch<int32_t>(*cx, sorted, n);
    std::vector<float> dps = fetch<float>(*cx, Ps, n * 4);
    for (int32_t k = 0; k < h.hash.W; ++k) {
        // The slots of key k are cstart[k] up to, but not including, cstart[k + 1]. The host lists
        // them by rising index, so sorting the device's slice makes the two comparable.
        std::vector<int32_t> a(ds.begin() + h.hash.cstart[k], ds.begin() + h.hash.cstart[k + 1]);
        std::sort(a.begin(), a.end());
        ASSERT_TRUE(std::equal(a.begin(), a.end(), h.hash.sorted.begin() + h.hash.cstart[k])) << "key " << k;
    }
    // Ps must follow the device's own slot order, so the expected position and size are looked up
    // through ds and not taken from the host's Ps.
    for (size_t s = 0; s < n; ++s) {
        const int32_t j = ds[s];
        const float want[4] = {h.nodes.P[3 * j], h.nodes.P[3 * j + 1], h.nodes.P[3 * j + 2], h.hn[j]};
        ASSERT_EQ(std::memcmp(&dps[4 * s], want, sizeof want), 0) << "slot " << s;
    }
}

// The hash level whose bins first cover a search radius R.
int level_of(const tn::relax_detail::KorHash& H, float R)
{
    // Bin width doubles per level. With b0 = 1 and R = 3 the widths 1 and 2 are too small and 4
    // fits, so L = 2; the top level is taken when no width reaches R.
    int L = 0;
    while (L < H.nlev - 1 && H.b0 * (float)(1 << L) < R) ++L;
    return L;
}

// The neighbour list of node i by an O(n^2) search: valid candidates
// ordered by (distance, index), at most 24. The search sees the nodes of
// its own hash level and the two next to it (a node more than about twice
// as large as i sits higher up and is not seen).
std::vector<int32_t> brute_neighbours(const HostState& h, int32_t i)
{
    const float reach = h.scene.prm.t + h.scene.prm.skin;
    const int Li = level_of(h.hash.H, reach * h.hn[i]);
    std::vector<std::pair<float, int32_t>> c;
    for (int32_t j = 0; j < h.n; ++j) {
        // Leaves out the node itself and nodes more than one level away, to match what the hash
        // search can see.
        if (j == i || std::abs(level_of(h.hash.H, reach * h.hn[j]) - Li) > 1) continue;
        // Two interior nodes with different labels are no neighbours; as soon as one of the pair
        // is not interior, the labels no longer matter.
        if (h.nodes.typ[i] == 0 && h.nodes.typ[j] == 0 && h.nodes.lab[i] != h.nodes.lab[j]) continue;
        const float dx = h.nodes.P[3 * j] - h.nodes.P[3 * i], dy = h.nodes.P[3 * j + 1] - h.nodes.P[3 * i + 1],
                    dz = h.nodes.P[3 * j + 2] - h.nodes.P[3 * i + 2];
        // The radius uses the mean of the two sizes, so the test is symmetric in i and j: a reach
        // of 1.6 with sizes 2 and 1 gives 2.4. A node exactly on the radius is outside.
        const float d2 = dx * dx + dy * dy + dz * dz, r = reach * 0.5f * (h.hn[i] + h.hn[j]);
        // The root is stored because it is the sort key: two slightly different d2 can round to
        // the same root, and then the index decides.
        if (d2 < r * r) c.push_back({std::sqrt(d2), j});
    }
    // Pairs compare by distance first and then by index, which gives ties to the smaller index.
    std::sort(c.begin(), c.end());
    std::vector<int32_t> out;
    for (size_t k = 0; k < c.size() && k < 24; ++k) out.push_back(c[k].second);
    return out;
}

// Uploads the host build's hash arrays.
struct HashBuffers {
    cl_mem hn, P, lab, typ, cstart, sorted, Ps, nbr, nnb;
    HashBuffers(DeviceProgram& dp, const HostState& h)
    {
        hn = dp.upload(h.hn, false);
        P = dp.upload(h.nodes.P, false);
        lab = dp.upload(h.nodes.lab, true);
        typ = dp.upload(h.nodes.typ, false);
        cstart = dp.upload(h.hash.cstart, false);
        sorted = dp.upload(h.hash.sorted, false);
        Ps = dp.upload(h.hash.Ps, false);
        // The marker -7 cannot be a node index, so a slot that the kernel should have left alone
        // can be recognised afterwards.
        std::vector<int32_t> minus((size_t)h.n * 24, -7);
        nbr = dp.upload(minus, false);
        nnb = dp.buffer((size_t)h.n * 4, false);
    }
};

TEST(RelaxKernels, NeighbourListsEqualTheHostAndTheQuadraticSearch)
{
    KOR_REQUIRE_DEVICE(cx);
    HostState& h = host();
    Program pr(*cx);
    HashBuffers b(pr.dp, h);
    // a reversed slot order inside every key: the lists must not depend on it
    std::vector<int32_t> rev = h.hash.sorted;
    std::vector<float> revPs = h.hash.Ps;
    for (int32_t k = 0; k < h.hash.W; ++k) {
        std::reverse(rev.begin() + h.hash.cstart[k], rev.begin() + h.hash.cstart[k + 1]);
        // Ps holds position and size per slot, so it is refilled to match the reversed index list;
        // if the two disagreed, the search would measure one node and record another.
        for (int32_t s = h.hash.cstart[k]; s < h.hash.cstart[k + 1]; ++s) {
            const int32_t j = rev[s];
            const float v[4] = {h.nodes.P[3 * j], h.nodes.P[3 * j + 1], h.nodes.P[3 * j + 2], h.hn[j]};
            std::copy(v, v + 4, revPs.begin() + 4 * s);
        }
    }
    // Replaces the host order that HashBuffers uploaded; this must be done before the launch.
    cx->write(b.sorted, rev.data(), rev.size() * 4);
    cx->write(b.Ps, revPs.data(), revPs.size() * 4);
    pr.dp.launch(kNeighbors, roundup(h.n, 64), 64, h.hash.H, b.hn, b.P, b.lab, b.typ, b.cstart, b.sorted, b.Ps,
                 h.scene.prm.t, h.scene.prm.skin, h.n, b.nbr, b.nnb);
    std::vector<int32_t> nbr = fetch<int32_t>(*cx, b.nbr, (size_t)h.n * 24), nnb = fetch<int32_t>(*cx, b.nnb, h.n);
    EXPECT_EQ(nnb, h.hash.nnb);
    int full = 0;
    for (int32_t i = 0; i < h.n; ++i) {
        std::vector<int32_t> dev(nbr.begin() + 24 * i, nbr.begin() + 24 * i + nnb[i]);
        ASSERT_TRUE(std::equal(dev.begin(), dev.end(), h.hash.nbr.begin() + 24 * i)) << "node " << i;
        // The quadratic search uses no bins, so it also catches a mistake that the host and device
        // hash searches have in common.
        ASSERT_EQ(dev, brute_neighbours(h, i)) << "node " << i;
        // the unused slots keep their old values
        for (int k = nnb[i]; k < 24; ++k) ASSERT_EQ(nbr[24 * i + k], -7);
        full += nnb[i] == 24;
    }
    // At least one node must reach 24 neighbours, otherwise the limit on the list length would go
    // untested.
    EXPECT_GT(full, 0) << "some lists should be cut at 24";
}

TEST(RelaxKernels, TiesGoToTheSmallerIndex)
{
    KOR_REQUIRE_DEVICE(cx);
    // node 0 at the centre, nodes 1 and 2 at the same distance on either side,
    // listed in the bin as 2 before 1
    HostState& h = host();
    Program pr(*cx);
    // 16 and 0.5 are exact in binary, so both distances are exactly 0.5 and the tie is real, not a
    // matter of rounding.
    const float c = 16.0f, dx = 0.5f;
    std::vector<float> P = {c, c, c, c + dx, c, c, c - dx, c, c};
    std::vector<uint16_t> lab = {1, 1, 1};
    std::vector<uint8_t> typ = {0, 0, 0};
    std::vector<float> hn = {2.0f, 2.0f, 2.0f};
    tn::relax_detail::RelaxHash H;
    // The search radius is (1.3 + 0.3) * 2 = 3.2, far more than the distances of 0.5 and 1 here,
    // so the three nodes are neighbours of one another.
    H.W = tn::relax_detail::hash_layout(h.scene.grid.dims, 2.0f, 2.0f, 1.3f, 0.3f, H.H);
    tn::relax_detail::hash_build(P, lab, typ, hn, 1.3f, 0.3f, H);
    ASSERT_EQ(H.key[1], H.key[2]);
    const int32_t s0 = H.cstart[H.key[1]];
    std::vector<int32_t> sorted = H.sorted;
    std::swap(sorted[s0], sorted[s0 + 1]);
    std::vector<float> Ps = H.Ps;
    for (int q = 0; q < 4; ++q) std::swap(Ps[4 * s0 + q], Ps[4 * (s0 + 1) + q]);
    DeviceProgram& dp = pr.dp;
    cl_mem bhn = dp.upload(hn, true), bP = dp.upload(P, true), blab = dp.upload(lab, true), btyp = dp.upload(typ, true),
           bcs = dp.upload(H.cstart, true), bso = dp.upload(sorted, true), bPs = dp.upload(Ps, true),
           bnbr = dp.buffer(3 * 24 * 4, false), bnnb = dp.buffer(3 * 4, false);
    dp.launch(kNeighbors, 64, 64, H.H, bhn, bP, blab, btyp, bcs, bso, bPs, 1.3f, 0.3f, 3, bnbr, bnnb);
    std::vector<int32_t> nbr = fetch<int32_t>(*cx, bnbr, 72);
    EXPECT_EQ(fetch<int32_t>(*cx, bnnb, 3)[0], 2);
    EXPECT_EQ(nbr[0], 1);
    EXPECT_EQ(nbr[1], 2);
}

TEST(RelaxKernels, ForcesEqualTheHostBody)
{
    KOR_REQUIRE_DEVICE(cx);
    HostState& h = host();
    Program pr(*cx);
    HashBuffers b(pr.dp, h);
    // The lists come from the host, so a difference found here belongs to the force kernel and not
    // to the neighbour search.
    cx->write(b.nbr, h.hash.nbr.data(), h.hash.nbr.size() * 4);
    cx->write(b.nnb, h.hash.nnb.data(), h.hash.nnb.size() * 4);
    cl_mem F = pr.dp.buffer((size_t)h.n * 16, false);
    const tn::RelaxParams& p = h.scene.prm;
    pr.dp.launch(kForce, roundup(h.n, 128), 128, b.hn, b.P, b.typ, b.nbr, b.nnb, p.fscale, p.fsurf, h.n, F);
    // Four floats per node, matching the 16 bytes per node of F; the fourth component is compared
    // bit for bit as well.
    std::vector<float> want((size_t)h.n * 4);
    for (int32_t i = 0; i < h.n; ++i)
        kor_force(h.hn.data(), h.nodes.P.data(), h.nodes.typ.data(), h.hash.nbr.data(), h.hash.nnb.data(), p.fscale,
                  p.fsurf, i, want.data());
    EXPECT_TRUE(same_bits(fetch<float>(*cx, F, (size_t)h.n * 4), want));
}

// One k_move launch against the host body over every node, in a mode.
void check_moves(tn::ClCtx& cx, bool fire, bool voxmode)
{
    HostState& h = host();
    Program pr(cx);
    DeviceProgram& dp = pr.dp;
    const tn::Grid& g = h.scene.grid;
    const tn::KorDims& d = g.dims;
    const tn::RelaxParams& p = h.scene.prm;
    const size_t n = h.n;
    // Both sides get the forces computed on the host, which limits the comparison to the move
    // itself.
    std::vector<float> F(n * 4);
    for (int32_t i = 0; i < h.n; ++i)
        kor_force(h.hn.data(), h.nodes.P.data(), h.nodes.typ.data(), h.hash.nbr.data(), h.hash.nnb.data(), p.fscale,
                  p.fsurf, i, F.data());
    // velocities from an earlier step, some against the force
    std::vector<float> V(n * 3);
    // The fixed seed gives the same velocities in each of the modes and in repeated runs.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    for (float& v : V) v = u(rng);
    // Starts at -1 so that a run without FIRE can show that pw was not written.
    std::vector<float> pw(n, -1.0f);
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::reverse(order.begin(), order.end());  // any launch order gives the same result
    const float zero = 0.0f, fdt = 0.6f, falpha = 0.08f;
    // These uploads must precede the host loop below, which advances V and pw in place; uploaded
    // later, the device would start from velocities already stepped once.
    cl_mem L = dp.upload(g.vol->labels, true), bc = dp.upload(g.bl_cnt, true), bl = dp.upload(g.bl_lab, true),
           bs = dp.upload(g.bl_slot, true), phi = dp.upload(g.phi, true), gI = dp.buffer(4, true, &zero),
           gTW = dp.upload(g.gTW, true), hvox = dp.upload(g.hvox, true), phib = dp.upload(g.phib, true),
           bF = dp.upload(F, true),
           P = dp.upload(h.nodes.P, false), lab = dp.upload(h.nodes.lab, true), typ = dp.upload(h.nodes.typ, false),
           part = dp.upload(h.nodes.part, false), mv = dp.buffer(n * 4, false), hn = dp.upload(h.hn, false),
           ord = dp.upload(order, true), bV = dp.upload(V, false), bpw = dp.upload(pw, false);
    dp.launch(kMove, roundup(n, 256), 256, L, bc, bl, bs, phi, gI, gTW, g.gm, d.nx, d.ny, d.nz, d.nbx, d.nby, d.nbz,
              d.vx, d.vy, d.vz, hvox, phib, bF, p.dt, p.maxstep, p.snap, voxmode ? 1 : 0, h.n, P, lab, typ, part, mv,
              hn, ord,
              fire ? 1 : 0, bV, fdt, falpha, bpw);
    // The host moves a copy of the nodes, and below of the sizes, because h is the state shared
    // between tests.
    tn::Nodes want = h.nodes;
    std::vector<float> whn = h.hn, wmv(n);
    for (int32_t i = 0; i < h.n; ++i)
        wmv[i] = kor_move(KOR_GRID_FIELD(g), g.hvox.data(), tn::grid_slot_bounds(g), F.data(), p.dt, p.maxstep,
                          p.snap, voxmode ? 1 : 0, i,
                          want.P.data(), want.lab.data(), want.typ.data(), want.part.data(), whn.data(), fire ? 1 : 0,
                          V.data(), fdt, falpha, pw.data());
    EXPECT_TRUE(same_bits(fetch<float>(cx, P, n * 3), want.P));
    EXPECT_EQ(fetch<uint8_t>(cx, typ, n), want.typ);
    EXPECT_EQ(fetch<uint16_t>(cx, part, n * 2), want.part);
    EXPECT_TRUE(same_bits(fetch<float>(cx, hn, n), whn));
    EXPECT_TRUE(same_bits(fetch<float>(cx, mv, n), wmv));
    // without FIRE V and pw stay as they were (V and pw were not changed on the host either)
    EXPECT_TRUE(same_bits(fetch<float>(cx, bV, n * 3), V));
    EXPECT_TRUE(same_bits(fetch<float>(cx, bpw, n), pw));
    // The comparisons above would also hold if nothing moved, so more than a quarter of the nodes
    // must move and, without FIRE, some must change type.
    int moved = 0, changed_type = 0;
    for (size_t i = 0; i < n; ++i) {
        moved += wmv[i] > 0.0f;
        changed_type += want.typ[i] != h.nodes.typ[i];
    }
    EXPECT_GT(moved, (int)n / 4);
    if (!fire) EXPECT_GT(changed_type, 0) << "some interior nodes should be trapped";
}

TEST(RelaxKernels, MovesEqualTheHostBodyInEveryMode)
{
    KOR_REQUIRE_DEVICE(cx);
    for (bool fire : {false, true})
        for (bool voxmode : {false, true}) {
            // Names the mode in a failure message, since check_moves runs four times with the same
            // assertions.
            SCOPED_TRACE(std::string(fire ? "FIRE" : "Jacobi") + (voxmode ? ", voxel" : ", smooth"));
            check_moves(*cx, fire, voxmode);
        }
}

TEST(RelaxKernels, StatsBinsMaximumHalfSkinAndRefreshedLists)
{
    KOR_REQUIRE_DEVICE(cx);
    HostState& h = host();
    Program pr(*cx);
    HashBuffers b(pr.dp, h);
    cx->write(b.nbr, h.hash.nbr.data(), h.hash.nbr.size() * 4);
    cx->write(b.nnb, h.hash.nnb.data(), h.hash.nnb.size() * 4);
    const size_t n = h.n;
    const float skin = h.scene.prm.skin;
    // moves: 0, exact powers of two, tiny and huge ones, NaN and infinity
    const float special[] = {0.0f, 1.0f, 0.5f, 0.25f, 0x1p-19f, 0x1p-20f, 0x1p-30f, 2047.0f, 2048.0f, 1e30f,
                             std::numeric_limits<float>::infinity(), std::nanf(""), 0x1p-19f * 0.999f, 3.0f};
    std::vector<float> mv(n);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-22.0f, 2.0f);
    // The special values go to the first nodes. The others are spread evenly in the exponent from
    // 2^-22 to 2^2, which fills roughly bins 0 to 21; the high bins are reached by the special
    // values.
    for (size_t i = 0; i < n; ++i) mv[i] = i < std::size(special) ? special[i] : std::exp2(u(rng));
    // P0 behind P by 0.1, 0.7 or 1.3 skins of the node's size (in turns)
    std::vector<float> P0 = h.nodes.P;
    // The three distances fall on different sides of the two limits: 0.1 skins does nothing, 0.7
    // passes half a skin and is counted, and 1.3 passes the whole skin and refreshes the node's
    // list.
    for (size_t i = 0; i < n; ++i) P0[3 * i] -= (i % 3 == 0 ? 0.1f : i % 3 == 1 ? 0.7f : 1.3f) * skin * h.hn[i];
    // The 34 words of st are 32 bin counts, the largest move as float bits in word 32 and the
    // half-skin count in word 33. psum has one float per group of 128 nodes, rounded up.
    cl_mem bP0 = pr.dp.upload(P0, false), bmv = pr.dp.upload(mv, true), st = pr.dp.buffer(34 * 4, false),
           pw = pr.dp.buffer(n * 4, false, mv.data()), psum = pr.dp.buffer((n + 127) / 128 * 4, false);
    pr.dp.zero(st, 34 * 4);
    pr.dp.launch(kStatsK, roundup(n, 128), 128, h.hash.H, b.hn, b.P, bP0, bmv, b.lab, b.typ, b.cstart, b.sorted, b.Ps,
                 h.scene.prm.t, skin, h.n, b.nbr, b.nnb, st, 0, pw, psum);
    std::vector<int32_t> s = fetch<int32_t>(*cx, st, 34);
    int64_t bins[32] = {};
    float largest = 0.0f;
    int64_t half = 0;
    // Starts as a copy of the first build and gets new lists for the refreshed nodes, so it also
    // describes the lists that must stay as they were.
    tn::relax_detail::RelaxHash want = h.hash;
    std::vector<float> wP0 = P0;
    for (size_t i = 0; i < n; ++i) {
        // the rule written out: bin clamp(20 + floor(log2 m), 0, 31), in double
        const double m = mv[i];
        // Bin 0 takes moves of 0 and also NaN, for which m > 0 is false.
        int bin = 0;
        // Examples: 1.0 gives bin 20, 0.5 gives 19, 2^-19 gives 1 and a value just below it 0. At
        // the top 2047 gives 30, while 2048 gives 31, which also takes everything larger.
        if (m > 0) bin = std::isinf(m) ? 31 : (int)std::clamp(20.0 + std::floor(std::log2(m)), 0.0, 31.0);
        ++bins[bin];
        // A comparison with NaN is false, so NaN never becomes the maximum.
        if (mv[i] > largest) largest = mv[i];
        // P0 differs from P in x alone, so the other components add nothing. The difference is
        // taken from the stored P0, with its rounding, as the kernel sees it.
        const float dx = h.nodes.P[3 * i] - P0[3 * i];
        const float d2 = dx * dx, hh = h.hn[i];
        // In units of (skin * h)^2 the three cases are about 0.01, 0.49 and 1.69, against limits
        // of 1 and 0.25. A refreshed node is not counted in half as well.
        if (d2 > skin * skin * hh * hh) {
            tn::relax_detail::hash_refresh(h.nodes.P, h.nodes.lab, h.nodes.typ, h.hn, h.scene.prm.t, skin, (int32_t)i,
                                           want);
            // After a refresh the current position becomes the new reference for later drift; x is
            // enough because y and z were never shifted.
            wP0[3 * i] = h.nodes.P[3 * i];
        } else if (d2 > 0.25f * skin * skin * hh * hh) {
            ++half;
        }
    }
    for (int k = 0; k < 32; ++k) EXPECT_EQ(s[k], bins[k]) << "bin " << k;
    // Word 32 was fetched as an integer, so its bits are copied into a float; a conversion would
    // give a different number.
    float dev_largest;
    std::memcpy(&dev_largest, &s[32], 4);
    EXPECT_EQ(dev_largest, largest);
    EXPECT_TRUE(std::isinf(dev_largest)) << "infinity is the largest, NaN never";
    EXPECT_EQ(s[33], half);
    EXPECT_GT(half, 0);
    EXPECT_TRUE(same_bits(fetch<float>(*cx, bP0, n * 3), wP0));
    std::vector<int32_t> nnb = fetch<int32_t>(*cx, b.nnb, n), nbr = fetch<int32_t>(*cx, b.nbr, n * 24);
    // Counts are compared for the whole set, and lists up to their count, so a refresh of a node
    // that had not drifted far enough would show if it changed the list.
    EXPECT_EQ(nnb, want.nnb);
    for (size_t i = 0; i < n; ++i)
        ASSERT_TRUE(std::equal(nbr.begin() + 24 * i, nbr.begin() + 24 * i + nnb[i], want.nbr.begin() + 24 * i))
            << "node " << i;
}

TEST(RelaxKernels, PowerSumsPerGroup)
{
    KOR_REQUIRE_DEVICE(cx);
    HostState& h = host();
    Program pr(*cx);
    HashBuffers b(pr.dp, h);
    const size_t n = h.n, groups = (n + 127) / 128;
    std::vector<float> pw(n);
    // Multiples of 0.125 from -0.375 to 0.375: sums of 128 of them are exact in float, so the
    // kernel may add in any order and the result can be tested for equality.
    for (size_t i = 0; i < n; ++i) pw[i] = (float)((int)(i % 7) - 3) * 0.125f;  // exact sums
    std::vector<float> marker(groups, -99.0f);
    // P0 is uploaded equal to P and the moves are zeroed, so no node has drifted and the lists
    // stay the same through both launches.
    cl_mem bmv = pr.dp.buffer(n * 4, false), st = pr.dp.buffer(34 * 4, false), bpw = pr.dp.upload(pw, true),
           psum = pr.dp.upload(marker, false), bP0 = pr.dp.upload(h.nodes.P, false);
    pr.dp.zero(bmv, n * 4);
    // 0 has to come first: psum is uploaded once, and the run with fire set overwrites the markers
    // that prove the other run leaves it alone.
    for (int fire : {0, 1}) {
        // Cleared before each launch because the counts add up; otherwise the second pass would
        // find 2n nodes in bin 0.
        pr.dp.zero(st, 34 * 4);
        pr.dp.launch(kStatsK, roundup(n, 128), 128, h.hash.H, b.hn, b.P, bP0, bmv, b.lab, b.typ, b.cstart, b.sorted,
                     b.Ps, h.scene.prm.t, h.scene.prm.skin, h.n, b.nbr, b.nnb, st, fire, bpw, psum);
        std::vector<float> got = fetch<float>(*cx, psum, groups);
        for (size_t gi = 0; gi < groups; ++gi) {
            float want = -99.0f;
            if (fire) {
                want = 0.0f;
                // The last group may be partly filled, and work items past n must add nothing to
                // its sum.
                for (size_t i = gi * 128; i < std::min(n, gi * 128 + 128); ++i) want += pw[i];
            }
            EXPECT_EQ(got[gi], want) << "fire " << fire << " group " << gi;
        }
        // all moves 0: every node in bin 0
        EXPECT_EQ(fetch<int32_t>(*cx, st, 34)[0], (int32_t)n);
    }
}

TEST(RelaxKernels, ScanEqualsExclusiveScan)
{
    KOR_REQUIRE_DEVICE(cx);
    Program pr(*cx);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> u(0, 9);
    // Made once for the largest count; the smaller scans below reuse it.
    pr.dp.make_scan_chain(300000);
    // The smallest input, a pair on either side of a power of two, and the full length the chain
    // was made for.
    for (int count : {1, 512, 513, 300000}) {
        std::vector<int32_t> in(count);
        for (int32_t& v : in) v = u(rng);
        std::vector<int32_t> want(count);
        // Each output is the sum of the entries before it: 3, 1, 4 gives 0, 3, 4.
        std::exclusive_scan(in.begin(), in.end(), want.begin(), 0);
        // The inputs are 0 to 9, so no sum can be -5, and a write into the 600 entries past the
        // end cannot be mistaken for the marker.
        std::vector<int32_t> past(count + 600, -5);
        cl_mem bin = pr.dp.upload(in, true), bout = pr.dp.upload(past, false);
        pr.dp.scan(bin, bout, count);
        std::vector<int32_t> got = fetch<int32_t>(*cx, bout, past.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << count << " elements";
        EXPECT_TRUE(std::all_of(got.begin() + count, got.end(), [](int32_t v) { return v == -5; }))
            << "nothing written past " << count;
    }
}

}  // namespace

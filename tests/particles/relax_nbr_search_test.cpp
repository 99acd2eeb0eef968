// The host neighbour search (one slot at a time and eight in AVX lanes)
// against the shared body kor_neighbors on the same hash, bit for bit: after
// a full build, and after the nodes moved away from their build positions
// and changed types and labels (the list refreshes between rebuilds), on
// scenes that reach its corners.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "particles/detail/hash_build.h"
#include "particles/detail/nbr_search.h"
#include "pool/cpu_features.h"

namespace {

using tn::relax_detail::RelaxHash;
using tn::relax_detail::SearchLanes;
namespace ph = tn::particle_host;

constexpr float kT = 1.3f, kSkin = 0.3f;

struct Scene {
    std::string name;
    tn::KorDims dims;
    float hmin, hmax;
    std::vector<float> P, hn;
    std::vector<uint16_t> lab;
    std::vector<uint8_t> typ;

    void add(float x, float y, float z, float h, int label, int type)
    {
        P.insert(P.end(), {x, y, z});
        hn.push_back(h);
        lab.push_back((uint16_t)label);
        typ.push_back((uint8_t)type);
    }
};

tn::KorDims grid_dims(int nx, int ny, int nz, float v)
{
    return tn::KorDims{nx, ny, nz, (nx + 7) / 8, (ny + 7) / 8, (nz + 7) / 8, v, v, v};
}

// Random nodes with sizes graded along x over several levels, every type and
// three labels; some past the grid's border (they sit in its border bins).
Scene graded(unsigned seed)
{
    std::printf("graded seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> ux(-3.0f, 33.0f), uh(0.9f, 1.1f);
    Scene s{"graded", grid_dims(30, 30, 30, 1.0f), 0.54f, 5.61f, {}, {}, {}, {}};
    for (int i = 0; i < 2000; ++i) {
        const float x = ux(rng), y = ux(rng), z = ux(rng);
        s.add(x, y, z, (0.6f + 0.15f * std::fmin(std::fmax(x, 0.0f), 30.0f)) * uh(rng), 1 + (int)(rng() % 3),
              (int)(rng() % 4));
    }
    return s;
}

// A lattice: many candidates at exactly the same distance, more than the
// list holds, and long rows whose slot ranges end inside a block of eight.
Scene lattice()
{
    Scene s{"lattice", grid_dims(10, 10, 10, 1.0f), 1.9f, 1.9f, {}, {}, {}, {}};
    for (int k = 0; k < 10; ++k)
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 10; ++i) s.add((float)i, (float)j, (float)k, 1.9f, i < 5 ? 1 : 2, i == 4 ? 1 : 0);
    return s;
}

// A dense cluster (every node within reach of some 400 others, past the
// search's candidate buffer), coincident nodes and a lone node.
Scene cluster(unsigned seed)
{
    std::printf("cluster seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(4.0f, 5.0f);
    Scene s{"cluster", grid_dims(12, 12, 12, 1.0f), 1.0f, 2.0f, {}, {}, {}, {}};
    for (int i = 0; i < 420; ++i) s.add(u(rng), u(rng), u(rng), 2.0f, 1 + (int)(rng() % 2), (int)(rng() % 3));
    for (int i = 0; i < 30; ++i) s.add(8.0f, 8.0f, 8.0f, 1.0f, 1, 0);
    s.add(11.0f, 1.0f, 1.0f, 1.0f, 1, 0);
    return s;
}

// Sizes from 0.1 to past the reach of the coarsest level of a full hash
// (eight levels; the top one is searched without the row cull), and a node
// at a NaN position.
Scene full_hash(unsigned seed)
{
    std::printf("full hash seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 40.0f), ue(-3.3f, 3.9f);
    Scene s{"full hash", grid_dims(40, 40, 40, 1.0f), 0.1f, 60.0f, {}, {}, {}, {}};
    for (int i = 0; i < 1500; ++i) s.add(u(rng), u(rng), u(rng), std::exp(ue(rng)), 1 + (int)(rng() % 2), (int)(rng() % 4));
    s.add(std::numeric_limits<float>::quiet_NaN(), 5.0f, 5.0f, 1.0f, 1, 1);
    return s;
}

// kor_neighbors of node i on the hash (nbr, nnb: scratch of the node count).
std::vector<int32_t> shared_body_list(const Scene& s, const RelaxHash& h, int32_t i, std::vector<int32_t>& nbr,
                                      std::vector<int32_t>& nnb)
{
    float ds[KOR_K];
    int ids[KOR_K];
    ph::kor_neighbors(h.H, s.hn.data(), s.P.data(), s.lab.data(), s.typ.data(), h.cstart.data(), h.sorted.data(),
                      h.Ps.data(), kT, kSkin, i, nbr.data(), nnb.data(), ds, ids, 1);
    return std::vector<int32_t>(nbr.begin() + (size_t)i * KOR_K, nbr.begin() + (size_t)i * KOR_K + nnb[i]);
}

// Every node's list by each search path against the shared body; returns
// the lists compared.
int compare_all(const Scene& s, RelaxHash& h, const char* when)
{
    const int32_t n = (int32_t)s.lab.size();
    std::vector<SearchLanes> paths = {SearchLanes::kOne};
    if (tn::cpu_has_avx()) paths.push_back(SearchLanes::kEight);
    int compared = 0;
    std::vector<int32_t> nbr((size_t)n * KOR_K, -1), nnb(n, 0);
    for (int32_t i = 0; i < n; ++i) {
        const std::vector<int32_t> want = shared_body_list(s, h, i, nbr, nnb);
        for (SearchLanes lanes : paths) {
            tn::relax_detail::node_list({s.P.data(), s.hn.data(), s.lab.data(), s.typ.data(), kT, kSkin}, i, lanes, h);
            const std::vector<int32_t> got(h.nbr.begin() + (size_t)i * KOR_K,
                                           h.nbr.begin() + (size_t)i * KOR_K + h.nnb[i]);
            EXPECT_EQ(got, want) << s.name << ", " << when << ", node " << i << ", lanes "
                                 << (lanes == SearchLanes::kOne ? 1 : 8);
            ++compared;
        }
    }
    return compared;
}

TEST(RelaxNbrSearch, SameListsAsTheSharedBody)
{
    const Scene scenes[] = {graded(2024), lattice(), cluster(77), full_hash(5)};
    std::mt19937 rng(99);
    std::normal_distribution<float> jitter(0.0f, 0.35f);
    for (Scene s : scenes) {
        SCOPED_TRACE(s.name);
        RelaxHash h;
        h.W = tn::relax_detail::hash_layout(s.dims, s.hmin, s.hmax, kT, kSkin, h.H);
        tn::relax_detail::hash_build(s.P, s.lab, s.typ, s.hn, kT, kSkin, h);
        if (s.name == "full hash") ASSERT_EQ(h.H.nlev, KOR_MAXLEV);
        const int32_t n = (int32_t)s.lab.size();
        int compared = compare_all(s, h, "at the build");
        // the nodes move against the hash of the build, sizes with them, and
        // a move may trap a node on an interface or change its label: the
        // filter takes types and labels as they are now
        for (int32_t i = 0; i < n; ++i) {
            for (int a = 0; a < 3; ++a) s.P[3 * i + a] += jitter(rng) * s.hn[i];
            s.hn[i] *= 1.0f + 0.1f * jitter(rng);
            if (rng() % 5 == 0) s.typ[i] = (uint8_t)(s.typ[i] == 0 ? 1 : 0);
            if (rng() % 5 == 0) s.lab[i] = (uint16_t)(1 + rng() % 3);
        }
        compared += compare_all(s, h, "after moves");
        EXPECT_EQ(compared, 2 * n * (tn::cpu_has_avx() ? 2 : 1));
        int64_t kept = 0, full = 0;
        for (int32_t i = 0; i < n; ++i) {
            kept += h.nnb[i];
            full += h.nnb[i] == KOR_K;
        }
        EXPECT_GT(kept, 0);
        if (s.name != "graded") EXPECT_GT(full, 0);  // the lists' cut is reached
    }
}

}  // namespace

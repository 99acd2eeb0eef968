// The device Delaunay on PoCL: its filters against the kit's exact
// predicates, one hand-driven round of its kernels, the arrays after a
// round and after growth, whole builds against the kit, CGAL and tetgen,
// and its edge cases and settings through the korvane program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "device/detail/gdel_plan.h"
#include "device/kor_cl_ctx.h"
#include "device/kor_gdel.h"
#include "device_fixture.h"
#include "kit/predicates.h"
#include "kit/support/kit_oracle.h"
#include "support/diagnostics_scope.h"
#include "support/kor_regex.h"
#include "support/kor_test_support.h"

namespace {

using TetSet = std::vector<std::array<uint32_t, 4>>;
namespace gd = tn::gdel_detail;

// A program of the device Delaunay's own text plus `extra`, and its kernels by name.
struct TestProgram {
    // Owns every OpenCL handle it makes: kernel() and upload() hand out borrowed handles that stay
    // valid until the destructor runs, so callers must not release them themselves.
    cl_program program = nullptr;
    std::vector<cl_kernel> kernels;
    std::vector<cl_mem> buffers;

    // The extra text follows the Delaunay source in one program, so a kernel in it can call that
    // source's own functions, as t_filters calls kor_o3d_f and kor_isp_f. The build options are
    // those of the device Delaunay too.
    TestProgram(tn::ClCtx& cx, const std::string& extra) { program = cx.build(gd::program_text() + extra, gd::program_options()); }
    // launch() waits for the queue to empty before it returns, so no launched kernel still uses
    // these buffers when they are released here.
    ~TestProgram()
    {
        const auto& a = tn::cl_dyn::api();
        for (cl_mem m : buffers) tn::cl_dyn::query(a.clReleaseMemObject, m);
        for (cl_kernel k : kernels) tn::cl_dyn::query(a.clReleaseKernel, k);
        tn::cl_dyn::query(a.clReleaseProgram, program);
    }
    // Makes a new kernel object at each call, even for a name asked for before, and keeps it for
    // the destructor.
    cl_kernel kernel(const char* name)
    {
        cl_int err = 0;
        kernels.push_back(tn::cl_dyn::api().clCreateKernel(program, name, &err));
        tn::cl_check(err, name);
        return kernels.back();
    }
    // The buffer is exactly as long as the vector, so the vector sets its capacity. Outputs and
    // scratch space are uploaded as zero-filled vectors, which gives them a known starting
    // content. T must have the size and layout of the kernel's element type.
    template <class T>
    cl_mem upload(tn::ClCtx& cx, const std::vector<T>& v)
    {
        buffers.push_back(cx.alloc(v.size() * sizeof(T), CL_MEM_READ_WRITE));
        cx.write(buffers.back(), v.data(), v.size() * sizeof(T));
        return buffers.back();
    }
    // Counts elements, not bytes, from the start of the buffer; it may ask for fewer than the
    // buffer holds.
    template <class T>
    std::vector<T> download(tn::ClCtx& cx, cl_mem m, size_t count)
    {
        std::vector<T> v(count);
        cx.read(m, v.data(), count * sizeof(T));
        return v;
    }
};

// The argument's size comes from its C++ type, so it must match the kernel parameter exactly: a
// uint parameter needs a uint32_t or a literal such as 7u, while a size_t would be rejected for
// its eight bytes.
template <class T>
void set_args(cl_kernel k, cl_uint i, const T& v)
{
    tn::cl_check(tn::cl_dyn::api().clSetKernelArg(k, i, sizeof(T), &v), "clSetKernelArg");
}

template <class... A>
void launch(tn::ClCtx& cx, cl_kernel k, size_t global, const A&... args)
{
    // The fold over the comma operator runs left to right, so the arguments get indices 0, 1, 2
    // and so on in the order they are written at the call.
    cl_uint i = 0;
    (set_args(k, i++, args), ...);
    tn::cl_check(tn::cl_dyn::api().clEnqueueNDRangeKernel(cx.queue, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr),
                 "launch");
    // Waiting here makes each launch a barrier: the next kernel or download sees all that this one
    // wrote.
    cx.finish();
}

// ---------------------------------------------------------------- filters

constexpr const char* kFilterKernel = R"(
__kernel void t_filters(__global const double* P, __global int* out, uint m)
{
    const uint i = get_global_id(0);
    if (i >= m) return;
    double q[5][3];
    for (int k = 0; k < 5; ++k)
        for (int c = 0; c < 3; ++c) q[k][c] = P[15 * (ulong)i + 3 * k + c];
    out[2 * i] = kor_o3d_f(q[0], q[1], q[2], q[3]);
    out[2 * i + 1] = kor_isp_f(q[0], q[1], q[2], q[3], q[4]);
}
)";

// Five points per case: random, nearly coplanar and nearly cospherical
// (exact constructions nudged by 2^-45), and exactly coplanar or
// cospherical integer points.
std::vector<double> filter_cases(std::mt19937_64& rng, size_t& exact_zero_cases)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> P;
    // Appends one case as 15 consecutive doubles, the layout t_filters reads with its 15 * i + 3 *
    // k + c.
    auto push = [&](const double(&q)[5][3]) {
        for (const auto& p : q) P.insert(P.end(), p, p + 3);
    };
    // About 2.8e-14. Doubles in [0.5, 1) lie 2^-53 apart, so a nudge of this size moves such a
    // coordinate by up to 256 representable steps: far below the coordinates themselves, yet
    // enough to take the points off the plane or sphere.
    const double nudge = std::ldexp(1.0, -45);
    for (int i = 0; i < 3000; ++i) {
        double q[5][3];
        for (auto& p : q)
            for (double& c : p) c = u(rng);
        push(q);
    }
    for (int i = 0; i < 3000; ++i) {
        double q[5][3];
        for (int k = 0; k < 3; ++k)
            for (double& c : q[k]) c = u(rng);
        // With s and t the fourth point becomes q0 + s (q1 - q0) + t (q2 - q0), which lies in the
        // plane of the first three up to rounding.
        const double s = u(rng), t = u(rng);
        for (int c = 0; c < 3; ++c) q[3][c] = q[0][c] + s * (q[1][c] - q[0][c]) + t * (q[2][c] - q[0][c]);
        // e on (or near) the sphere through the first four: a random point of the unit sphere
        // when the four are taken on it too, every other case.
        if (i % 2 == 0) {
            // Even cases overwrite all five points, the coplanar fourth included, so
            // near-cospherical input comes from even cases and near-coplanar input from odd ones.
            for (int k = 0; k < 5; ++k) {
                double r = 0;
                for (double& c : q[k]) {
                    c = u(rng);
                    r += c * c;
                }
                r = std::sqrt(r);
                for (double& c : q[k]) c /= r;
            }
        } else {
            for (double& c : q[4]) c = u(rng);
        }
        // About a third of the coordinates move; the others keep their constructed value, so some
        // cases stay as close to degenerate as rounding allows.
        for (auto& p : q)
            for (double& c : p) c += (rng() % 3 == 0) ? nudge * u(rng) : 0.0;
        push(q);
    }
    // Exact zeros: four coplanar lattice points (orientation) among the corners
    // of a box, whose eight corners lie on one sphere (in-sphere).
    exact_zero_cases = 0;
    for (int i = 0; i < 500; ++i) {
        const double a = double(1 + rng() % 7), b = double(1 + rng() % 7), c = double(1 + rng() % 7);
        const double x0 = double(rng() % 5), y0 = double(rng() % 5), z0 = double(rng() % 5);
        // The first four corners share the plane z = z0 and all five are corners of one box, so
        // this case is zero for both predicates. The coordinates are whole numbers of at most 11,
        // so they are stored without rounding.
        const double q[5][3] = {{x0, y0, z0}, {x0 + a, y0, z0}, {x0, y0 + b, z0}, {x0 + a, y0 + b, z0}, {x0 + a, y0 + b, z0 + c}};
        push(q);
        // One corner, its three neighbours and the opposite corner: not coplanar, but cospherical.
        // With a, b, c = 2, 3, 4 at the origin the centre is (1, 1.5, 2), and each of the five
        // points is at squared distance 7.25 from it.
        const double r[5][3] = {{x0, y0, z0}, {x0 + a, y0, z0}, {x0, y0 + b, z0}, {x0, y0, z0 + c}, {x0 + a, y0 + b, z0 + c}};
        push(r);
        exact_zero_cases += 2;
    }
    return P;
}

TEST(GdelFilters, CertifiedSignsAreTheExactSigns)
{
    KOR_REQUIRE_DEVICE(cx);
    std::mt19937_64 rng(45);
    size_t zero_cases = 0;
    const std::vector<double> P = filter_cases(rng, zero_cases);
    // 3000 random, 3000 nearly degenerate and 1000 exact cases make 105000 doubles, hence m =
    // 7000.
    const uint32_t m = uint32_t(P.size() / 15);
    TestProgram prog(*cx, kFilterKernel);
    cl_mem in = prog.upload(*cx, P);
    cl_mem out = prog.upload(*cx, std::vector<int32_t>(2 * m));
    // m is given twice: as the number of work items, and as the kernel's own bound, past which a
    // work item returns without writing.
    launch(*cx, prog.kernel("t_filters"), m, in, out, m);
    const std::vector<int32_t> got = prog.download<int32_t>(*cx, out, 2 * m);

    size_t certified_o = 0, certified_s = 0, exact_zero_o = 0, exact_zero_s = 0;
    for (uint32_t i = 0; i < m; ++i) {
        const double* q = &P[15 * size_t(i)];
        const int o = tn::orient3d_exact(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9], q[10], q[11]);
        const int s = tn::insphere_exact(q, q + 3, q + 6, q + 9, q + 12);
        // A zero from the filter means it could not decide, which is allowed for any input. Only a
        // nonzero answer claims a sign, and that claim must match the exact one.
        if (got[2 * i] != 0) {
            ++certified_o;
            EXPECT_EQ(got[2 * i], o) << "orientation case " << i;
        }
        if (got[2 * i + 1] != 0) {
            ++certified_s;
            // The kernel's in-sphere sign runs opposite to the kit's insphere_exact, hence the
            // minus.
            EXPECT_EQ(-got[2 * i + 1], s) << "in-sphere case " << i;
        }
        // When the exact value is zero there is no sign to certify, so a filter that answers
        // anything but undecided is wrong here even if its rounded determinant is nonzero.
        if (o == 0) {
            ++exact_zero_o;
            EXPECT_EQ(got[2 * i], 0) << "orientation case " << i;
        }
        if (s == 0) {
            ++exact_zero_s;
            EXPECT_EQ(got[2 * i + 1], 0) << "in-sphere case " << i;
        }
    }
    EXPECT_EQ(m, 6000u + zero_cases);
    // A filter that always answered undecided would pass every comparison in the loop; these two
    // bounds demand that it settles more than 3000 of the 7000 cases.
    EXPECT_GT(certified_o, 3000u);
    EXPECT_GT(certified_s, 3000u);
    // Only the first box of each pair is coplanar, so 500 of the 1000 exact cases are sure to give
    // orientation zero. All 1000 are cospherical, which is well above the same bound.
    EXPECT_GE(exact_zero_o, zero_cases / 2);
    EXPECT_GE(exact_zero_s, zero_cases / 2);
}

// ---------------------------------------------------------------- one round by hand

// Tets of `mesh` (finite or ghost) in conflict with q, by the exact predicates.
std::vector<uint64_t> conflicts(const tn::TetMesh& mesh, const double* q)
{
    // Tests every tet in turn rather than walking through neighbours, so the answer does not
    // depend on the adjacency. The result is in ascending tet order.
    std::vector<uint64_t> out;
    for (uint64_t t = 0; t < mesh.numTets(); ++t) {
        const uint32_t* v = &mesh.tet_node[4 * t];
        auto P = [&](int k) { return mesh.vertices[v[k]].xyz(); };
        // A ghost has the infinite vertex in its last place, which has no coordinates, so it is
        // judged by its three finite vertices alone: q conflicts when it lies strictly beyond that
        // hull face. A finite tet conflicts when q is strictly inside its circumsphere.
        const bool in = mesh.isGhost(t) ? tn::orient3d(P(0), P(1), P(2), q) < 0
                                        : tn::insphere_exact(P(0), P(1), P(2), P(3), q) > 0;
        if (in) out.push_back(t);
    }
    return out;
}

bool adjacent(const tn::TetMesh& m, uint64_t a, uint64_t b)
{
    // A neighbour entry holds the tet index above two low bits; the shift drops those bits, so the
    // test is on the tet whichever of its faces is shared.
    for (int f = 0; f < 4; ++f)
        if (m.tet_neigh[4 * a + f] >> 2 == b) return true;
    return false;
}

// A mesh with two tets whose centroids each conflict with that tet alone,
// not adjacent, both next to one shared tet.
struct TwoCavities {
    std::map<uint64_t, std::array<double, 3>> point;  // a point conflicting with that tet alone
    std::vector<double> xyz;
    tn::TetMesh mesh;
    uint64_t t1 = 0, t2 = 0, shell = 0;
};

// A random point of tet t (random barycentric weights).
std::array<double, 3> inside_point(const tn::TetMesh& m, uint64_t t, std::mt19937_64& rng)
{
    // Weights start at 0.05, so after division by the sum none falls below 0.05 / 3.05, about
    // 0.016. The point therefore stays clear of the tet's faces.
    std::uniform_real_distribution<double> u(0.05, 1.0);
    double w[4], sum = 0;
    for (double& x : w) sum += (x = u(rng));
    std::array<double, 3> c = {0, 0, 0};
    for (int k = 0; k < 4; ++k)
        for (int d = 0; d < 3; ++d) c[d] += m.vertices[m.tet_node[4 * t + k]].xyz()[d] * (w[k] / sum);
    return c;
}

// Small random meshes (few neighbours per tet) until one has such a pair.
bool find_two_cavities(TwoCavities& s)
{
    // Seed 108 has one with the kit of today; the search goes on past it if not.
    for (uint64_t seed = 108; seed < 400; ++seed) {
        // A fresh generator for each seed makes the mesh and its points depend on that seed alone,
        // not on how many seeds were tried before.
        std::mt19937_64 rng(seed);
        s.xyz = kor_test::random_points(40, rng);
        s.mesh = kor_test::delaunay(s.xyz);
        s.point.clear();
        const tn::TetMesh& m = s.mesh;
        std::vector<uint64_t> single;
        for (uint64_t t = 0; t < m.numTets(); ++t) {
            if (m.isGhost(t)) continue;
            for (int tries = 0; tries < 32; ++tries) {
                const std::array<double, 3> c = inside_point(m, t, rng);
                // A point inside t is also inside its circumsphere, so t is in the list anyway;
                // equality with {t} says that no other tet, ghosts included, would have to go.
                if (conflicts(m, c.data()) == std::vector<uint64_t>{t}) {
                    single.push_back(t);
                    s.point[t] = c;
                    break;
                }
            }
        }
        for (uint64_t a : single)
            for (uint64_t b : single) {
                // The first test drops self-pairs and takes each pair once. Adjacent pairs are
                // left out because each tet would then border the other's cavity; wanted is a tet
                // that borders both cavities and belongs to neither.
                if (a >= b || adjacent(m, a, b)) continue;
                for (int f = 0; f < 4; ++f) {
                    const uint64_t u = m.tet_neigh[4 * a + f] >> 2;
                    if (adjacent(m, b, u)) {
                        s.t1 = a;
                        s.t2 = b;
                        s.shell = u;
                        return true;
                    }
                }
            }
    }
    return false;
}

TEST(GdelKernels, TwoWinnersSharingAShellTetBothCommit)
{
    KOR_REQUIRE_DEVICE(cx);
    TwoCavities s;
    ASSERT_TRUE(find_two_cavities(s));
    // T counts ghost tets as well as finite ones, since both have slots in the arrays.
    const uint32_t n = uint32_t(s.xyz.size() / 3), T = uint32_t(s.mesh.numTets());
    std::vector<double> xyz = s.xyz;
    for (uint64_t t : {s.t1, s.t2}) xyz.insert(xyz.end(), s.point[t].begin(), s.point[t].end());
    // A point in a one-tet cavity replaces that tet by four, one for each face. One reuses the old
    // slot, so two points need six fresh slots and the 16 spare ones are enough.
    const uint32_t cap = T + 16, maxcand = 2, none = 0xFFFFFFFFu;

    TestProgram prog(*cx, "");
    std::vector<uint32_t> node(4 * cap, 0), neigh(4 * cap, 0);
    for (size_t i = 0; i < 4 * size_t(T); ++i) {
        node[i] = s.mesh.tet_node[i];
        neigh[i] = uint32_t(s.mesh.tet_neigh[i]);
    }
    // For the two pending points loc names the tet each lies in, where its cavity starts. Points
    // already in the mesh have state 1, the pending ones 0.
    std::vector<uint32_t> loc(n + 2, 0);
    loc[n] = uint32_t(s.t1);
    loc[n + 1] = uint32_t(s.t2);
    std::vector<uint8_t> state(n + 2, 1);
    state[n] = state[n + 1] = 0;
    // The owner arrays must start at none in every slot, meaning unclaimed. In Stats, entry 2 is
    // the next free tet slot and so starts at T, the end of the mesh; d_fix moves it on and counts
    // the winners in entry 6.
    cl_mem X = prog.upload(*cx, xyz), Node = prog.upload(*cx, node), Neigh = prog.upload(*cx, neigh),
           Loc = prog.upload(*cx, loc), State = prog.upload(*cx, state),
           Ovf = prog.upload(*cx, std::vector<uint8_t>(n + 2, 0)), Cand = prog.upload(*cx, std::vector<uint32_t>{n, n + 1}),
           CavT = prog.upload(*cx, std::vector<uint32_t>(128 * maxcand)),
           CavB = prog.upload(*cx, std::vector<uint32_t>(256 * maxcand)),
           Cnt = prog.upload(*cx, std::vector<uint32_t>(2 * maxcand)), Win = prog.upload(*cx, std::vector<uint32_t>(maxcand)),
           Cst = prog.upload(*cx, std::vector<uint8_t>(maxcand)), OwnC = prog.upload(*cx, std::vector<uint32_t>(cap, none)),
           OwnS = prog.upload(*cx, std::vector<uint32_t>(cap, none)),
           Stats = prog.upload(*cx, std::vector<uint32_t>{0, 2, T, 0, 0, 0, 0, 0});

    launch(*cx, prog.kernel("d_cavity"), maxcand, X, Node, Neigh, Loc, State, Ovf, Cand, CavT, CavB, Cnt, Cst, Stats, maxcand);
    // Two counts for each candidate: one cavity tet and four boundary faces, as expected of a
    // point that conflicts with a single tet.
    EXPECT_EQ(prog.download<uint32_t>(*cx, Cnt, 4), (std::vector<uint32_t>{1, 4, 1, 4}));
    // Claiming and checking are separate launches, so both candidates have entered their claims
    // before either is judged.
    launch(*cx, prog.kernel("d_claim"), maxcand, Cand, CavT, CavB, Cnt, Cst, OwnC, OwnS, Stats, maxcand);
    launch(*cx, prog.kernel("d_check"), maxcand, Cand, CavT, CavB, Cnt, Cst, OwnC, OwnS, Stats, maxcand);
    launch(*cx, prog.kernel("d_fix"), maxcand, CavT, CavB, Cnt, Cst, OwnC, OwnS, Win, Stats, maxcand, cap, 0u);
    std::vector<uint32_t> st = prog.download<uint32_t>(*cx, Stats, 8);
    EXPECT_EQ(st[6], 2u);                 // both win
    EXPECT_EQ(st[2], T + 6);              // three fresh slots each
    std::vector<uint32_t> win = prog.download<uint32_t>(*cx, Win, 2);
    std::sort(win.begin(), win.end());
    // Win holds the first of each winner's three fresh slots. Which candidate gets T and which T +
    // 3 is not fixed, hence the sort.
    EXPECT_EQ(win, (std::vector<uint32_t>{T, T + 3}));
    // Both candidates border this tet, yet its entry keeps only candidate 0. Candidate 1 won all
    // the same, so sharing a bordering tet does not count as a conflict.
    EXPECT_EQ(prog.download<uint32_t>(*cx, OwnS, cap)[s.shell], 0u);
    cl_mem Stamp = prog.upload(*cx, std::vector<uint32_t>(cap, 0));
    launch(*cx, prog.kernel("d_commit"), maxcand, Cand, CavT, CavB, Cnt, Cst, Win, Node, Neigh, State, Stats, maxcand, Stamp,
           7u, OwnC, OwnS);

    // Only the first T + 6 slots are in use; the rest of the capacity holds no tets and is left
    // behind.
    node = prog.download<uint32_t>(*cx, Node, 4 * size_t(T + 6));
    neigh = prog.download<uint32_t>(*cx, Neigh, 4 * size_t(T + 6));
    state = prog.download<uint8_t>(*cx, State, n + 2);
    EXPECT_EQ(state[n], 1);
    EXPECT_EQ(state[n + 1], 1);
    // The commit stamps exactly the eight rewritten slots (two cavities, six
    // fresh) with its round, and releases every claim of the round.
    const std::vector<uint32_t> stamp = prog.download<uint32_t>(*cx, Stamp, cap);
    for (uint32_t t = 0; t < cap; ++t) {
        const bool rewritten = t == s.t1 || t == s.t2 || (t >= T && t < T + 6);
        EXPECT_EQ(stamp[t], rewritten ? 7u : 0u) << "slot " << t;
    }
    for (cl_mem own : {OwnC, OwnS})
        EXPECT_EQ(prog.download<uint32_t>(*cx, own, cap), std::vector<uint32_t>(cap, none));
    tn::TetMesh after;
    after.init_vertices(xyz.data(), n + 2);
    after.tet_node = node;
    after.tet_neigh.assign(neigh.begin(), neigh.end());
    after.tet_mark.assign(T + 6, 0);
    // Gives each vertex a finite tet that contains it; later tets overwrite earlier ones. Skipping
    // ghosts also keeps the infinite vertex from being used as an index into inc_tet.
    for (uint64_t t = 0; t < T + 6; ++t)
        if (node[4 * t + 3] != tn::kInfinite)
            for (int k = 0; k < 4; ++k) after.inc_tet[node[4 * t + k]] = t;
    EXPECT_EQ(kor_test::check_delaunay(after), "");
    // The reference is built from scratch on all 42 points, so the hand-driven round must end in
    // the same tets as if the two had been there from the start.
    EXPECT_EQ(kor_test::finite_tet_set(after), kor_test::finite_tet_set(kor_test::delaunay(xyz)));
}

// ---------------------------------------------------------------- whole builds

struct Build {
    bool ok = false;
    tn::GdelStats stats;
    tn::TetMesh mesh;
    std::string err;
};

// Captures stderr around the build and returns it with the result, so a caller can check the
// messages. Captures do not nest: a test must not have one of its own open when it calls this.
Build gdel(const std::vector<double>& xyz)
{
    Build b;
    testing::internal::CaptureStderr();
    b.ok = tn::gdel_tetrahedrize(xyz.data(), uint32_t(xyz.size() / 3), b.mesh, b.stats, 0);
    b.err = testing::internal::GetCapturedStderr();
    return b;
}

std::vector<double> read_xyz(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::vector<double> xyz;
    std::string line;
    // A line that does not start with three numbers is skipped and further columns are ignored. A
    // file that cannot be opened gives an empty vector, so the caller checks the size.
    while (std::getline(in, line)) {
        std::istringstream l(line);
        double x, y, z;
        if (l >> x >> y >> z) xyz.insert(xyz.end(), {x, y, z});
    }
    return xyz;
}

std::vector<double> shuffled_lattice(int side, uint64_t seed)
{
    std::vector<double> g = kor_test::lattice_points(side, side, side);
    // Groups the coordinates into points first, so that the shuffle changes the order of the
    // points and never mixes their coordinates.
    std::vector<std::array<double, 3>> pts(g.size() / 3);
    for (size_t i = 0; i < pts.size(); ++i) pts[i] = {g[3 * i], g[3 * i + 1], g[3 * i + 2]};
    std::mt19937_64 rng(seed);
    std::shuffle(pts.begin(), pts.end(), rng);
    std::vector<double> out;
    for (const auto& p : pts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Points on two skew lines: about n^2 / 4 tets, so the CPU sample alone
// needs more slots than 7 n + 4096.
std::vector<double> skew_lines(uint32_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> xyz;
    for (uint32_t i = 0; i < n; ++i) {
        // Even points lie on the x axis, odd ones on a line along y at height 1. Each segment
        // between neighbours on one line forms a tet with each segment on the other: 300 points
        // give 149 * 149 = 22201 tets, against 7 * 300 + 4096 = 6196 slots.
        if (i % 2 == 0)
            xyz.insert(xyz.end(), {u(rng), 0.0, 0.0});
        else
            xyz.insert(xyz.end(), {0.5, u(rng), 1.0});
    }
    return xyz;
}

TEST(Gdel, BuildsTheKitsTetrahedralization)
{
    KOR_REQUIRE_DEVICE(cx);
    std::mt19937_64 rng(11);
    std::vector<double> dup = shuffled_lattice(11, 3);
    for (int i = 0; i < 400; ++i) {
        // Draws from the list as it grows, so a copy may be copied again and some points occur
        // more than twice. The total is 1331 + 400 = 1731.
        const size_t k = rng() % (dup.size() / 3);
        dup.insert(dup.end(), {dup[3 * k], dup[3 * k + 1], dup[3 * k + 2]});
    }
    struct Case {
        const char* name;
        std::vector<double> xyz;
        bool rounds;     // the device runs rounds
        bool on_device;  // and surely inserts points (a lattice may defer them all)
        bool deferred;   // some points need the kit's exact insertion
    };
    const Case cases[] = {
        {"uniform", kor_test::random_points(6000, rng), true, true, false},
        {"lattice", shuffled_lattice(13, 1), true, false, true},
        {"lattice with duplicates", dup, true, false, true},
        // All 300 in the sample, whose ~22 000 tets exceed 7 n + 4096 slots.
        {"two skew lines", skew_lines(300, 5), false, false, false},
        {"500 points", kor_test::random_points(500, rng), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build b = gdel(c.xyz);
        ASSERT_TRUE(b.ok) << b.err;
        EXPECT_EQ(b.err, "");
        // The canonical form makes the comparison independent of the order of slots, which differs
        // between the two builds.
        EXPECT_EQ(tn::canonical_tets(b.mesh), tn::canonical_tets(kor_test::delaunay(c.xyz)));
        EXPECT_EQ(kor_test::check_delaunay(b.mesh), "");
        EXPECT_EQ(b.stats.rounds > 0, c.rounds);
        // The last two flags are checked only where they are true: a false one makes no promise,
        // so a lattice may or may not insert points on the device.
        if (c.on_device) EXPECT_GT(b.stats.on_device, 0u);
        if (!c.rounds) EXPECT_EQ(b.stats.on_device, 0u);
        if (c.deferred) EXPECT_GT(b.stats.deferred, 0u);
        // Every input point, duplicates included, must be accounted for once. The 4 are points
        // that none of the three counters includes: with 500 points and nothing inserted on the
        // device or deferred, sampled is 496.
        EXPECT_EQ(b.stats.sampled + 4 + b.stats.on_device + b.stats.deferred, c.xyz.size() / 3);
    }
}

TEST(Gdel, OneKPointsStayOnTheCpu)
{
    const std::filesystem::path file = kor_test::shared_data("points/oneK.xyz");
    KOR_REQUIRE_FILE(file);
    KOR_REQUIRE_DEVICE(cx);
    const std::vector<double> xyz = read_xyz(file);
    ASSERT_EQ(xyz.size(), 3000u);
    Build b = gdel(xyz);
    ASSERT_TRUE(b.ok) << b.err;
    EXPECT_EQ(b.stats.rounds, 0);
    EXPECT_EQ(b.stats.on_device, 0u);
    EXPECT_EQ(tn::canonical_tets(b.mesh), tn::canonical_tets(kor_test::delaunay(xyz)));
}

// The inserted points of `mesh` renumbered 0.. with the mesh's tets: the
// tetrahedralization the device left, on its own.
tn::TetMesh inserted_only(const tn::TetMesh& mesh, const std::vector<uint8_t>& state, std::vector<double>& xyz)
{
    std::vector<uint32_t> id(state.size(), tn::kInfinite);
    for (uint32_t v = 0; v < state.size(); ++v)
        if (state[v] == 1) {
            // The new number is the count of points appended so far, so xyz must be empty on
            // entry. Points not yet inserted keep kInfinite in id.
            id[v] = uint32_t(xyz.size() / 3);
            xyz.insert(xyz.end(), mesh.vertices[v].xyz(), mesh.vertices[v].xyz() + 3);
        }
    tn::TetMesh sub;
    sub.init_vertices(xyz.data(), uint32_t(xyz.size() / 3));
    sub.tet_node = mesh.tet_node;
    for (uint32_t& v : sub.tet_node)
        if (v < id.size()) v = id[v];  // the infinite vertex and the mark of a freed slot stay
    sub.tet_neigh = mesh.tet_neigh;
    sub.tet_mark = mesh.tet_mark;
    sub.deleted_tets = mesh.deleted_tets;
    // The incident tets are found anew because the vertices have new numbers. Freed slots and
    // ghosts are passed over, and the freed slots are removed only after this loop.
    for (uint64_t t = 0; t < sub.numTets(); ++t)
        if (!sub.isDeleted(t) && !sub.isGhost(t))
            for (int k = 0; k < 4; ++k) sub.inc_tet[sub.tet_node[4 * t + k]] = t;
    sub.removeDelTets();
    return sub;
}

TEST(Gdel, ArraysAfterARoundAndAfterGrowthAreValid)
{
    KOR_REQUIRE_DEVICE(cx);
    std::mt19937_64 rng(12);
    const std::vector<double> xyz = kor_test::random_points(8000, rng);
    struct Case {
        const char* name;
        uint64_t first_cap;
        int32_t rounds;
    };
    // A first capacity of 1 leaves only the sample's tets plus one growth step.
    for (const Case& c : {Case{"one round", 0, 1}, Case{"growth", 1, 0}}) {
        SCOPED_TRACE(c.name);
        // Zero leaves a hook off: the growth case has max_rounds 0 and still runs its rounds to
        // the end. The hooks are global, so they must be set before the build.
        gd::test_hooks().first_cap = c.first_cap;
        gd::test_hooks().max_rounds = c.rounds;
        size_t checked = 0;
        gd::test_hooks().after_hand_over = [&](const tn::TetMesh& m, const std::vector<uint8_t>& state) {
            std::vector<double> sub_xyz;
            const tn::TetMesh sub = inserted_only(m, state, sub_xyz);
            EXPECT_EQ(kor_test::check_delaunay(sub), "");
            EXPECT_EQ(tn::canonical_tets(sub), tn::canonical_tets(kor_test::delaunay(sub_xyz)));
            ++checked;
        };
        const kor_test::DiagnosticsScope gdel_verbose_on([](tn::Diagnostics& d) { d.gdel_verbose = true; });
        Build b = gdel(xyz);
        // Cleared before the first ASSERT, which may leave the test early. The callback refers to
        // locals of this loop and must not outlive them, nor may the settings reach later tests.
        gd::test_hooks() = {};
        ASSERT_TRUE(b.ok) << b.err;
        // The checks on the intermediate mesh sit inside the callback, so this proves that they
        // ran.
        EXPECT_EQ(checked, 1u);
        EXPECT_GT(b.stats.on_device, 0u);
        // One "[gdel] round" line per round that committed (other verbose lines aside).
        long lines = 0;
        for (size_t at = b.err.find("[gdel] round"); at != std::string::npos; at = b.err.find("[gdel] round", at + 1))
            ++lines;
        if (c.first_cap != 0) {
            // A round that ran out of slots prints no line and runs again;
            // the slots were put back in curve order on the way.
            EXPECT_GT(b.stats.rounds, lines);
            EXPECT_NE(b.err.find("[gdel] slots renumbered"), std::string::npos);
        } else {
            EXPECT_EQ(b.stats.rounds, 1);
            EXPECT_EQ(lines, 1);
        }
        // Even when the device is stopped after one round, the finished mesh must hold every
        // point: those still pending are inserted afterwards.
        EXPECT_EQ(tn::canonical_tets(b.mesh), tn::canonical_tets(kor_test::delaunay(xyz)));
    }
}

TEST(Gdel, FinitetetsEqualCgalAndTetgen)
{
    KOR_REQUIRE_DEVICE(cx);
    std::mt19937_64 rng(13);
    const std::vector<double> xyz = kor_test::random_points(20000, rng);
    Build b = gdel(xyz);
    ASSERT_TRUE(b.ok) << b.err;
    const TetSet ours = kor_test::finite_tet_set(b.mesh);

    const TetSet cgal = kor_test::cgal_delaunay_tets(xyz);
    // Random points give between six and seven tets each, so 20000 points pass this bound easily.
    // It keeps two empty sets from comparing equal.
    EXPECT_GT(cgal.size(), 100000u);
    EXPECT_EQ(ours, cgal);

    const std::filesystem::path tetgen = kor_test::system_file("/usr/bin/tetgen");
    // Required only now, so the comparison with CGAL has been made whether or not tetgen is
    // installed.
    KOR_REQUIRE_FILE(tetgen);
    kor_test::ScratchDir dir;
    const kor_test::TetgenTets tg = kor_test::tetgen_delaunay_tets(tetgen, xyz, dir.path());
    ASSERT_EQ(tg.run.exit_code, 0) << tg.run.err;
    const TetSet& theirs = tg.tets;
    EXPECT_EQ(theirs.size(), cgal.size());
    EXPECT_EQ(ours, theirs);
}

// ---------------------------------------------------------------- refusals and limits

TEST(Gdel, RefusesSilentlyBelow64PointsOrWithoutASeed)
{
    KOR_REQUIRE_DEVICE(cx);
    std::mt19937_64 rng(14);
    std::vector<double> flat = kor_test::random_points(100, rng);
    // Starts at index 2 and steps by 3, so it sets only z. No four of these points span a tet,
    // which leaves nothing to start from.
    for (size_t i = 2; i < flat.size(); i += 3) flat[i] = 0.25;  // every point in one plane
    struct Case {
        const char* name;
        std::vector<double> xyz;
        bool ok;
    };
    const Case cases[] = {{"63 points", kor_test::random_points(63, rng), false},
                          {"64 points", kor_test::random_points(64, rng), true},
                          {"coplanar", flat, false}};
    for (const Case& c : cases) {
        Build b = gdel(c.xyz);
        EXPECT_EQ(b.ok, c.ok) << c.name;
        EXPECT_EQ(b.err, "") << c.name;
    }
}

TEST(Gdel, PointCountBeyondTheIndexLimitAnswersFalseFirst)
{
    // Nothing is read before the limit is checked: one point stands for 2^31.
    const double one[3] = {0, 0, 0};
    tn::TetMesh mesh;
    tn::GdelStats stats;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tn::gdel_tetrahedrize(one, 1u << 31, mesh, stats, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gdel] the device Delaunay failed (2147483648 points reach the limit of 2^31 point indices): the CPU "
              "Delaunay instead\n");
    // The refusal comes before the mesh is touched, so the caller can pass the same one to the CPU
    // build.
    EXPECT_EQ(mesh.numVertices(), 0u);
}

TEST(GdelPlan, LimitsCapacitiesAndSettings)
{
    // The largest accepted counts lie one below each power of two. A 32-bit neighbour entry keeps
    // two bits beside the tet index, which leaves 30 bits for the tet.
    EXPECT_EQ(gd::limit_error((1u << 31) - 1, (1u << 30) - 1), "");
    EXPECT_EQ(gd::limit_error(1000, 1u << 30), "1073741824 tet slots reach the limit of 2^30 slots");
    // 7 n + 4096 for a linear tet count; the sample's t0 plus a growth step past it.
    struct CapCase {
        uint64_t n, t0, cap;
    };
    // The larger of two sizes wins: 7 * 100000 + 4096 = 704096 in the first case. In the second, 7
    // * 2000 + 4096 = 18096 is less than the 111000 tets already there, so these grow by a third
    // plus 4096.
    for (const CapCase& c : {CapCase{100000, 3400, 704096}, CapCase{2000, 111000, 111000 + 37000 + 4096}})
        EXPECT_EQ(gd::first_cap(c.n, c.t0), c.cap) << c.n;
    // 100000 / 256 is 390, which is raised to 512, and 10000000 / 256 is 39062, which is cut to
    // 8192. The strides are rounded down, 100000 / 512 to 195, but never below 1, as 500 points
    // for 512 show.
    EXPECT_EQ(gd::sample_size(100000, 256, 8192), 512u);
    EXPECT_EQ(gd::sample_stride(100000, 512), 195u);
    EXPECT_EQ(gd::sample_size(10000000, 256, 8192), 8192u);
    EXPECT_EQ(gd::sample_stride(10000000, 8192), 1220u);
    EXPECT_EQ(gd::sample_stride(500, 512), 1u);
    // The kit takes an eighth of the points on a CPU device, n / 256 on a GPU;
    // the settings override either.
    struct RuleCase {
        bool cpu;
        uint32_t div;
        int32_t mmax;
        uint32_t want_div, want_mmax;
    };
    // A div of 0 and an mmax of -1 mean unset and give the device's default. An mmax of 0 is a
    // real setting and stays 0.
    for (const RuleCase& c : {RuleCase{true, 0, -1, 8, 131072}, RuleCase{false, 0, -1, 256, 8192},
                              RuleCase{true, 64, 1000, 64, 1000}, RuleCase{false, 16, 0, 16, 0}}) {
        const gd::SampleRule r = gd::sample_rule(c.cpu, c.div, c.mmax);
        EXPECT_EQ(r.div, c.want_div) << c.cpu << " " << c.div;
        EXPECT_EQ(r.mmax, c.want_mmax) << c.cpu << " " << c.mmax;
    }
    EXPECT_EQ(gd::sample_size(1000000, 8, 131072), 125000u);
    // A thousandth of the points, rounded down: 256999 still gives 256 and 257000 gives 257.
    EXPECT_EQ(gd::stop_threshold(256999), 256u);
    EXPECT_EQ(gd::stop_threshold(257000), 257u);
    EXPECT_EQ(gd::stop_threshold(10000000), 10000u);
    struct SettingCase {
        const char* text;
        int32_t value;
    };
    // An unset, zero, negative or unreadable text falls back to the default here. The program is
    // stricter about text: it refuses KOR_GDEL_LS=abc before it gets this far.
    for (const SettingCase& c : {SettingCase{nullptr, 256}, SettingCase{"0", 256}, SettingCase{"-5", 256},
                                 SettingCase{"abc", 256}, SettingCase{"128", 128}})
        EXPECT_EQ(gd::positive_or(c.text, 256), c.value) << (c.text ? c.text : "unset");
}

// ---------------------------------------------------------------- through the program

struct ProgramRun {
    kor_test::RunResult run;
    bool identical = false;
};

ProgramRun tessellate(const kor_test::ScratchDir& dir, const std::vector<std::string>& env)
{
    ProgramRun r;
    std::vector<std::string> e = env;
    e.push_back("KOR_GDEL_CHECK=1");
    r.run = kor_test::run_korvane({"--mode", "tessellate", "--gpu", "-i", "p.xyz", "-o", "t.jmsh"}, dir.path(), e);
    // The backreference requires the CPU count to equal the device count, so this holds only if
    // the program reports equal counts, identical tets and no adjacency errors. It is false too
    // when the check line is absent.
    r.identical = kor_test::re_search(r.run.err, R"(\[gdel\] check: (\d+) tets \(CPU \1\) -> IDENTICAL; adjacency errors 0)");
    return r;
}

void write_points(const kor_test::ScratchDir& dir, const std::vector<double>& xyz)
{
    std::ostringstream s;
    // Seventeen significant digits bring every double back exactly, so the program reads the very
    // points the test made.
    s.precision(17);
    for (size_t i = 0; i < xyz.size(); i += 3) s << xyz[i] << ' ' << xyz[i + 1] << ' ' << xyz[i + 2] << '\n';
    kor_test::write_file(dir / "p.xyz", s.str());
}

TEST(GdelProgram, SettingsThatMeanTheDefaults)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    std::mt19937_64 rng(15);
    write_points(dir, kor_test::random_points(5000, rng));
    for (const char* v : {"0", "-3"}) {
        const ProgramRun r = tessellate(dir, {std::string("KOR_GDEL_SAMPLE=") + v, std::string("KOR_GDEL_LS=") + v});
        EXPECT_EQ(r.run.exit_code, 0) << v << r.run.err;
        EXPECT_TRUE(r.identical) << v << r.run.err;
    }
    // a value that is not a number is refused before any work
    const ProgramRun r = tessellate(dir, {"KOR_GDEL_LS=abc"});
    EXPECT_EQ(r.run.exit_code, 2) << r.run.err;
    EXPECT_EQ(r.run.err, "korvane: KOR_GDEL_LS=abc is not a number\n");
}

TEST(GdelProgram, NoSelectionPassesMeansEightEmptyRounds)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    std::mt19937_64 rng(16);
    write_points(dir, kor_test::random_points(5000, rng));
    const ProgramRun r = tessellate(dir, {"KOR_GDEL_PASSES=0", "KOR_GDEL_VERBOSE=1", "KOR_GDEL_PROFILE=1"});
    EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
    EXPECT_TRUE(r.identical) << r.run.err;
    // Only the winner count is fixed: candidates are still picked in each round, but with no
    // selection pass none of them can win.
    const std::string round(R"(\[gdel\] round +\d+: pending \d+ cand \d+ win 0 ovf \d+ tets \d+ deferred \d+\n)");
    EXPECT_EQ(kor_test::re_search_all(r.run.err, round).size(), 8);
    // The selection stages must show zero time, since no pass ran them. The other stages may show
    // any time. The points end up in the mesh through the CPU, which is why the result is still
    // identical.
    EXPECT_TRUE(kor_test::re_search(r.run.err, R"(\[gdel\] ms: locate \d+ pick \d+ cavity \d+ claim 0 check 0 fix 0 clear 0 commit \d+ reset \d+\n)"))
        << r.run.err;
}

TEST(GdelProgram, NoRoundPrintsZeroTimers)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    std::mt19937_64 rng(17);
    // So few points all go into the CPU sample, so no round runs and the profile line has only
    // zeros to print.
    write_points(dir, kor_test::random_points(500, rng));
    const ProgramRun r = tessellate(dir, {"KOR_GDEL_VERBOSE=1", "KOR_GDEL_PROFILE=1"});
    EXPECT_TRUE(r.identical) << r.run.err;
    EXPECT_EQ(r.run.err.find("[gdel] round"), std::string::npos);
    EXPECT_NE(r.run.err.find("[gdel] ms: locate 0 pick 0 cavity 0 claim 0 check 0 fix 0 clear 0 commit 0 reset 0\n"),
              std::string::npos)
        << r.run.err;
}

TEST(GdelProgram, SourceFolderWithoutTheKernels)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    std::mt19937_64 rng(18);
    write_points(dir, kor_test::random_points(1000, rng));
    const std::string folder = (dir / "no-sources").string();
    // The folder exists but is empty, so what fails is reading the kernel file, and the message
    // names its full path.
    std::filesystem::create_directory(folder);
    const ProgramRun r = tessellate(dir, {"KOR_CL_DIR=" + folder});
    EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
    EXPECT_NE(r.run.err.find("[gdel] device Delaunay unavailable (cannot read OpenCL source " + folder +
                             "/kor_del_kernels.cl): CPU\n"),
              std::string::npos)
        << r.run.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "t.jmsh"));
}

// The program builds while the kit inserts the sample: a build that fails
// there still leaves the run to the CPU, whose tets are written.
TEST(GdelProgram, ProgramThatDoesNotCompile)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    std::mt19937_64 rng(19);
    write_points(dir, kor_test::random_points(20000, rng));
    // With the filters' include guard set, the kernels lose the filters.
    const ProgramRun r = tessellate(dir, {"KOR_GDEL_OPTS=-DKOR_DEL_BODY_CL"});
    EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
    // Matches only the start of the message, because the compiler's log that follows depends on
    // the OpenCL driver.
    EXPECT_NE(r.run.err.find("[gdel] device Delaunay unavailable (OpenCL build failed"), std::string::npos)
        << r.run.err;
    const std::string gpu_run = kor_test::read_file(dir / "t.jmsh");
    const kor_test::RunResult cpu = kor_test::run_korvane({"--mode", "tessellate", "-i", "p.xyz", "-o", "c.jmsh"},
                                                          dir.path(), {});
    ASSERT_EQ(cpu.exit_code, 0) << cpu.err;
    const std::string cpu_run = kor_test::read_file(dir / "c.jmsh");
    const size_t g = gpu_run.find("\"MeshElem\""), c = cpu_run.find("\"MeshElem\"");
    // Both must be found before the comparison: substr throws when it is given npos.
    ASSERT_NE(g, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    // Compares everything from the element list to the end of the files; what comes before it is
    // left out.
    EXPECT_EQ(gpu_run.substr(g), cpu_run.substr(c));
}

}  // namespace

// The implicit smoothing step against Eigen's dense and sparse solves of
// (M + tau' L) Y = b, built here from the definition; its edge cases; and
// the vertex normals of a sphere.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <algorithm>
#include <cmath>
#include <random>

#include "inflate/kor_inflate_steps.h"
#include "lattice.h"

using namespace tn::infl;
using SurfRun = tn::infl::Run;  // testing::Test has a Run of its own

namespace {

using Triplets = std::vector<Eigen::Triplet<double>>;

// The reference system with one weight per undirected edge and one mass
// per node, held nodes as identity rows and moved to the right-hand side.
struct Reference {
    Triplets a;
    Eigen::MatrixXd b;
};

Reference reference_system(const SurfRun& run, double tau, bool cot) {
    const size_t n = run.nodes();
    const auto& X = run.X;
    std::map<std::pair<int32_t, int32_t>, double> w;
    std::vector<double> m(n, cot ? 0.0 : 1.0);
    for (size_t f = 0; f < run.faces.size() / 3; ++f)
        for (int j = 0; j < 3; ++j) {
            const int32_t c = run.faces[3 * f + size_t(j)], u = run.faces[3 * f + size_t((j + 1) % 3)],
                          v = run.faces[3 * f + size_t((j + 2) % 3)];
            double k = 1;
            if (cot) {
                Eigen::Vector3d pc(&X[3 * size_t(c)]), pu(&X[3 * size_t(u)]), pv(&X[3 * size_t(v)]);
                const Eigen::Vector3d e1 = pu - pc, e2 = pv - pc;
                const double s = e1.cross(e2).norm();
                k = s > 1e-20 ? 0.5 * e1.dot(e2) / s : 0;
                m[size_t(c)] += 0.5 * s / 3;
            }
            auto& slot = w[{std::min(u, v), std::max(u, v)}];
            slot = cot ? slot + k : 1;
        }
    double tp = tau;
    if (cot) {
        for (auto& [e, x] : w) x = std::max(x, 0.001);
        for (double& x : m) x = std::max(x, 1e-12);
        std::vector<double> len;
        for (const auto& [e, x] : w) {
            const Eigen::Vector3d d = Eigen::Vector3d(&run.X0[3 * size_t(e.first)]) - Eigen::Vector3d(&run.X0[3 * size_t(e.second)]);
            len.insert(len.end(), 2, d.norm());
        }
        std::sort(len.begin(), len.end());
        tp = tau * len[len.size() / 2] * len[len.size() / 2];
    }
    Reference r;
    r.b = Eigen::MatrixXd::Zero(Eigen::Index(n), 3);
    std::vector<double> diag(n);
    for (size_t i = 0; i < n; ++i) {
        diag[i] = run.node_held(i) ? 1 : m[i];
        for (int c = 0; c < 3; ++c) r.b(Eigen::Index(i), c) = (run.node_held(i) ? 1 : m[i]) * X[3 * i + size_t(c)];
    }
    for (const auto& [e, x] : w)
        for (int s = 0; s < 2; ++s) {
            const size_t i = size_t(s ? e.second : e.first), j = size_t(s ? e.first : e.second);
            if (run.node_held(i)) continue;
            diag[i] += tp * x;
            if (run.node_held(j))
                for (int c = 0; c < 3; ++c) r.b(Eigen::Index(i), c) += tp * x * X[3 * j + size_t(c)];
            else
                r.a.emplace_back(Eigen::Index(i), Eigen::Index(j), -tp * x);
        }
    for (size_t i = 0; i < n; ++i) r.a.emplace_back(Eigen::Index(i), Eigen::Index(i), diag[i]);
    return r;
}

// The solver's own stopping rule, checked on the reference matrix: per
// coordinate r . D^-1 r <= 1e-12 b . D^-1 b for r = b - A Y (with a little
// room for the recurrence's rounding).
template <class Matrix>
void expect_converged(const SurfRun& run, const Matrix& A, const Eigen::MatrixXd& b) {
    Eigen::MatrixXd Y(b.rows(), 3);
    for (Eigen::Index i = 0; i < b.rows(); ++i)
        for (int c = 0; c < 3; ++c) Y(i, c) = run.Y[3 * size_t(i) + size_t(c)];
    const Eigen::MatrixXd r = b - A * Y;
    const Eigen::VectorXd d = A.diagonal();
    for (int c = 0; c < 3; ++c) {
        double rho = 0, beta0 = 0;
        for (Eigen::Index i = 0; i < b.rows(); ++i) {
            rho += r(i, c) * r(i, c) / d(i);
            beta0 += b(i, c) * b(i, c) / d(i);
        }
        EXPECT_LE(rho, 2e-12 * std::max(beta0, 1e-30)) << "coordinate " << c;
    }
}

// The stopping rule leaves a relative residual of about 1e-6 in the
// preconditioned norm; the solution then agrees to about 1e-6 as well.
constexpr double kSolveTolerance = 1e-5;

double relative_error(const SurfRun& run, const Eigen::MatrixXd& y) {
    double num = 0, den = 0;
    for (size_t i = 0; i < run.nodes(); ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = run.Y[3 * i + size_t(c)] - y(Eigen::Index(i), c);
            num += d * d;
            den += y(Eigen::Index(i), c) * y(Eigen::Index(i), c);
        }
    return std::sqrt(num / den);
}

// A bumpy, irregular sphere: radial noise and jittered nodes, so that some
// cotangent sums turn negative.
SurfRun bumpy_sphere(int level, unsigned seed) {
    std::vector<double> xyz;
    std::vector<int32_t> faces;
    infl_test::icosphere(level, 30, {5, -3, 2}, xyz, faces);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.6, 0.6);
    for (double& x : xyz) x += u(rng) * (level > 2 ? 1.0 : 3.0);
    return infl_test::surface_run(xyz, faces);
}

void hold_every(SurfRun& run, size_t k) {
    run.held.assign(run.nodes(), 0);
    for (size_t i = 0; i < run.nodes(); i += k) run.held[i] = 1;
}

}  // namespace

TEST(SmoothStep, EqualsEigensDenseSolveWithAndWithoutHeldNodes) {
    size_t compared = 0;
    for (const bool cot : {false, true})
        for (const bool held : {false, true})
            for (const double tau : {0.5, 50.0}) {
                SCOPED_TRACE(testing::Message() << "cot " << cot << " held " << held << " tau " << tau);
                SurfRun run = bumpy_sphere(2, 3);
                if (held) hold_every(run, 7);
                const int it = smooth_step(run, tau, cot);
                EXPECT_GT(it, 0);
                EXPECT_LT(it, 1000);
                const Reference ref = reference_system(run, tau, cot);
                Eigen::MatrixXd A = Eigen::MatrixXd::Zero(Eigen::Index(run.nodes()), Eigen::Index(run.nodes()));
                for (const auto& t : ref.a) A(t.row(), t.col()) += t.value();
                const Eigen::MatrixXd y = A.partialPivLu().solve(ref.b);
                EXPECT_LT(relative_error(run, y), kSolveTolerance);
                expect_converged(run, A, ref.b);
                for (size_t i = 0; held && i < run.nodes(); i += 7)
                    for (int c = 0; c < 3; ++c) EXPECT_EQ(run.Y[3 * i + size_t(c)], run.X[3 * i + size_t(c)]);
                ++compared;
            }
    EXPECT_EQ(compared, 8u);
}

TEST(SmoothStep, EqualsEigensSparseCholeskyOnALargeSurface) {
    size_t compared = 0;
    for (const bool held : {false, true}) {
        SurfRun run = bumpy_sphere(4, 9);  // 2562 nodes
        if (held) hold_every(run, 13);
        smooth_step(run, 50, true);
        const Reference ref = reference_system(run, 50, true);
        Eigen::SparseMatrix<double> A(Eigen::Index(run.nodes()), Eigen::Index(run.nodes()));
        A.setFromTriplets(ref.a.begin(), ref.a.end());
        Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver;
        if (!held) {
            solver.compute(A);
            ASSERT_EQ(solver.info(), Eigen::Success);
            EXPECT_LT(relative_error(run, solver.solve(ref.b)), kSolveTolerance);
        } else {  // held rows make A unsymmetric: LU
            Eigen::SparseLU<Eigen::SparseMatrix<double>> lu;
            lu.compute(A);
            ASSERT_EQ(lu.info(), Eigen::Success);
            EXPECT_LT(relative_error(run, lu.solve(ref.b)), kSolveTolerance);
        }
        expect_converged(run, A, ref.b);
        ++compared;
    }
    EXPECT_EQ(compared, 2u);
}

TEST(SmoothStep, EdgeCases) {
    // tau 0 with uniform weights, or every node held: Y = X, no iteration.
    for (const bool all_held : {false, true}) {
        SurfRun run = bumpy_sphere(2, 5);
        if (all_held) hold_every(run, 1);
        run.verbose = true;
        testing::internal::CaptureStderr();
        EXPECT_EQ(smooth_step(run, all_held ? 50 : 0, all_held), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.Y, run.X);
        EXPECT_EQ(err.rfind("[infl]    cg 0 iterations (162 nodes, tau ", 0), 0u) << err;
    }
    // A node with no neighbour and not held keeps its place.
    SurfRun lone = infl_test::surface_run({0, 0, 0, 1, 0, 0, 0, 1, 0, 7, 7, 7}, {0, 1, 2});
    smooth_step(lone, 10, false);
    EXPECT_EQ(lone.Y[9], 7.0);
    EXPECT_EQ(lone.Y[11], 7.0);
}

TEST(SmoothStep, CotangentStepIsScaleInvariant) {
    SurfRun a = bumpy_sphere(3, 4);
    SurfRun b = a;
    const double s = 3.7;
    for (double& x : b.X) x *= s;
    b.X0 = b.X;
    for (double& x : b.rest) x *= s;
    smooth_step(a, 20, true);
    smooth_step(b, 20, true);
    double worst = 0;
    for (size_t k = 0; k < a.Y.size(); ++k) worst = std::max(worst, std::abs(b.Y[k] - s * a.Y[k]) / (s * 40));
    EXPECT_LT(worst, 1e-9);
}

TEST(SmoothStep, NegativeCotangentSumAndDegenerateFaceUseTheFloors) {
    // A flat fan: the edge (1, 2) sees two very obtuse angles (negative sum,
    // floor 0.001); face (3, 4, 5) is degenerate (collinear), adds no mass
    // and 0 to its edges' sums.
    std::vector<double> xyz = {0, 0.05, 0, -2, 0, 0, 2, 0, 0, 0, -0.05, 0, 5, 5, 0, 6, 6, 0, 7, 7, 0};
    std::vector<int32_t> faces = {0, 1, 2, 2, 1, 3, 4, 5, 6};
    SurfRun run = infl_test::surface_run(xyz, faces);
    smooth_step(run, 3, true);
    const Reference ref = reference_system(run, 3, true);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(7, 7);
    for (const auto& t : ref.a) A(t.row(), t.col()) += t.value();
    EXPECT_LT(relative_error(run, A.partialPivLu().solve(ref.b)), kSolveTolerance);
    expect_converged(run, A, ref.b);
    // The degenerate face's nodes: mass 1e-12 and weights 0.001 each, so
    // they pull together strongly, towards their mean.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(run.Y[3 * 4 + size_t(c)], run.Y[3 * 5 + size_t(c)], 1e-6);
}

TEST(VertexNormals, FineSphereNormalsAreRadial) {
    std::vector<double> xyz;
    std::vector<int32_t> faces;
    infl_test::icosphere(7, 12, {1, 2, 3}, xyz, faces);  // 163842 nodes
    const SurfRun run = infl_test::surface_run(xyz, faces);
    std::vector<double> N;
    vertex_normals(run, run.X, N);
    ASSERT_EQ(N.size(), xyz.size());
    double worst = 0;
    for (size_t i = 0; i < run.nodes(); ++i) {
        const double r[3] = {(xyz[3 * i] - 1) / 12, (xyz[3 * i + 1] - 2) / 12, (xyz[3 * i + 2] - 3) / 12};
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(N[3 * i + size_t(c)] - r[c]));
    }
    EXPECT_LT(worst, 1e-3);
    // Faces that cancel, and a node on no face: (0, 0, 0).
    const SurfRun flat = infl_test::surface_run({0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5}, {0, 1, 2, 0, 2, 1});
    vertex_normals(flat, flat.X, N);
    for (double x : N) EXPECT_EQ(x, 0.0);
}

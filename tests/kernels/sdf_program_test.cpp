// The evaluator against distances worked out by hand (random CSG trees of
// spheres and planes evaluated in double), every host copy and the OpenCL
// device against it bit for bit on random well-formed programs; the edge
// cases of the program format as one table; and the evaluation counters
// under concurrent callers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include "cl_harness.h"
#include "field_fixture.h"
#include "kernels/particle_host.h"
#include "kernels/tetra_host.h"
#include "sdf_random.h"
#include "support/kor_test_support.h"

namespace sh = tn::sdf_host;
using kor_test::cat;
using kor_test::prim;

namespace {

// Compares representations, not numbers: +0 and -0 differ here, while two NaNs with equal bits
// match. This relies on the struct being four packed floats with no padding.
bool same_bits(const tn::kor_sdf_v& a, const tn::kor_sdf_v& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Nine significant digits are enough to tell any two different floats apart, so a mismatch in the
// last bit still shows in the failure message.
std::string show(const tn::kor_sdf_v& r)
{
    std::ostringstream s;
    s.precision(9);
    s << "(" << r.v << "; " << r.x << ", " << r.y << ", " << r.z << ")";
    return s.str();
}

// Point i is pts[3 * i] to pts[3 * i + 2] and is asked about label labs[i], so pts must stay three
// times as long as labs.
struct Sample {
    std::vector<float> pts;
    std::vector<int> labs;
};

// Draws from -3 to 19, which overshoots the 16 mm raster by 3 mm on both sides, so points outside
// it are tested too.
Sample sample(kor_test::SdfGenerator& gen, int labels, int n)
{
    Sample s;
    for (int i = 0; i < n; ++i) {
        s.pts.insert(s.pts.end(), {gen.uni(-3, 19), gen.uni(-3, 19), gen.uni(-3, 19)});
        // With three labels the pattern is 0, 1, 2, -1 and then repeats, so a quarter of the
        // points ask for a label the program does not have.
        s.labs.push_back(i % (labels + 1) == labels ? (i % 2 ? -1 : labels) : i % (labels + 1));  // some out of range
    }
    return s;
}

// The three flags are bricks, culling and blending. Bricks follow i mod 3 and the other two i mod
// 4, so any 12 consecutive programs cover all eight combinations. The generator is shared across
// the loop, so a program depends on the seed and on those drawn before it.
std::vector<kor_test::RandomProgram> random_programs(unsigned seed, int count)
{
    kor_test::SdfGenerator gen(seed);
    std::vector<kor_test::RandomProgram> all;
    for (int i = 0; i < count; ++i) all.push_back(gen.program(3, i % 3 == 2, i % 2 == 1, i % 4 >= 2));
    return all;
}

}  // namespace

namespace {

// A CSG tree of spheres and planes, written both as an evaluator program and
// as its analytic distance (positive inside): a sphere r - |p - c|, a plane
// -(p - o) . n, MIN / MAX the smaller / larger value, NEG the opposite, ADD
// the sum and SCALE the product. A right operand that is a leaf (or a
// negated leaf) takes the evaluator's folded path, a subtree its stack.
struct Tree {
    int op = 0;  // 0 for a leaf, else the opcode
    int prim = 0;
    // A sphere uses the first four entries (centre, radius), a plane all six (point, normal).
    float q[6] = {};
    float factor = 1;
    std::unique_ptr<Tree> a, b;

    // The parameters are the same floats that code() writes into the program, widened to double
    // here, so a difference from the evaluator comes from its arithmetic and not from its input.
    double value(double x, double y, double z) const
    {
        switch (op) {
        case 0:
            if (prim == KOR_SDF_SPHERE)
                return q[3] - std::sqrt((x - q[0]) * (x - q[0]) + (y - q[1]) * (y - q[1]) + (z - q[2]) * (z - q[2]));
            return -((x - q[0]) * q[3] + (y - q[1]) * q[4] + (z - q[2]) * q[5]);
        case KOR_SDF_MIN: return std::min(a->value(x, y, z), b->value(x, y, z));
        case KOR_SDF_MAX: return std::max(a->value(x, y, z), b->value(x, y, z));
        case KOR_SDF_ADD: return a->value(x, y, z) + b->value(x, y, z);
        case KOR_SDF_NEG: return -a->value(x, y, z);
        default: return double(factor) * a->value(x, y, z);  // KOR_SDF_SCALE
        }
    }

    // Min / max nodes whose right operand is a leaf (the folded path) and
    // the others (the stacked path).
    void count_minmax(int& folded, int& stacked) const
    {
        // The conditional yields a reference, so the increment lands in the caller's counter. The
        // totals are added to and not reset, which lets the test sum them over many trees. b is
        // set on every min / max node that random_tree builds.
        if (op == KOR_SDF_MIN || op == KOR_SDF_MAX) ++(b->op == 0 ? folded : stacked);
        if (a) a->count_minmax(folded, stacked);
        if (b) b->count_minmax(folded, stacked);
    }

    // Writes the tree in postfix order, operands before their operator. MIN of a sphere and a
    // plane becomes 6 + 8 + 1 = 15 floats: two headed parameter blocks, then the opcode. The
    // factor of a SCALE follows its opcode.
    void code(std::vector<float>& out) const
    {
        if (op == 0) {
            out.insert(out.end(), {(float)KOR_SDF_PRIM, (float)prim});
            out.insert(out.end(), q, q + (prim == KOR_SDF_SPHERE ? 4 : 6));
            return;
        }
        a->code(out);
        if (b) b->code(out);
        out.push_back((float)op);
        if (op == KOR_SDF_SCALE) out.push_back(factor);
    }
};

// Recursion ends because levels falls by one per call and zero forces a leaf; higher up a leaf
// still comes up one time in four. The order of the draws is part of the seed's meaning: moving
// one changes the trees that follow.
std::unique_ptr<Tree> random_tree(kor_test::SdfGenerator& gen, int levels)
{
    auto t = std::make_unique<Tree>();
    if (levels == 0 || gen.pick(4) == 0) {
        if (gen.pick(2) == 0) {
            t->prim = KOR_SDF_SPHERE;
            for (int d = 0; d < 3; ++d) t->q[d] = gen.uni(0, 16);
            t->q[3] = gen.uni(1, 8);
        } else {
            t->prim = KOR_SDF_PLANE;
            double n[3], len = 0;
            // Rejection sampling: keeping vectors inside the unit ball avoids favouring the cube's
            // diagonals, and the lower limit avoids dividing by a tiny length. len holds the
            // squared length, hence the square root below.
            do {
                len = 0;
                for (double& c : n) {
                    c = gen.uni(-1, 1);
                    len += c * c;
                }
            } while (len < 0.05 || len > 1);
            for (int d = 0; d < 3; ++d) t->q[d] = gen.uni(0, 16), t->q[3 + d] = float(n[d] / std::sqrt(len));
        }
        return t;
    }
    // MIN and MAX are listed twice, so four of the seven equally likely picks are the nodes the
    // coverage counts at the end of the test look for.
    static const int ops[] = {KOR_SDF_MIN, KOR_SDF_MAX, KOR_SDF_MIN, KOR_SDF_MAX, KOR_SDF_ADD, KOR_SDF_NEG, KOR_SDF_SCALE};
    t->op = ops[gen.pick(7)];
    t->a = random_tree(gen, levels - 1);
    if (t->op == KOR_SDF_SCALE) t->factor = gen.uni(-2, 2);
    // Unary nodes leave b null, which is why code() and count_minmax() test it before use.
    if (t->op != KOR_SDF_NEG && t->op != KOR_SDF_SCALE) t->b = random_tree(gen, levels - 1);
    return t;
}

}  // namespace

TEST(ShapeEvaluator, RandomTreesAgreeWithTheirAnalyticDistance)
{
    kor_test::SdfGenerator gen(9001);
    int compared = 0, folded = 0, stacked = 0;
    for (int i = 0; i < 200; ++i) {
        // Four levels need at most five stack entries, since a right operand adds one per level.
        // That stays well below the twelve the stack holds, so no push is dropped and the analytic
        // value applies.
        const std::unique_ptr<Tree> t = random_tree(gen, 4);
        std::vector<float> code;
        t->code(code);
        const std::vector<float> prog = kor_test::sdf_program(1.0f, {code});
        for (int j = 0; j < 50; ++j) {
            // The point is drawn in float, and widening it to double is exact, so both sides
            // evaluate the same place.
            const float x = gen.uni(-3, 19), y = gen.uni(-3, 19), z = gen.uni(-3, 19);
            const double want = t->value(x, y, z);
            for (int wantg = 0; wantg < 2; ++wantg) {
                const float got = sh::kor_sdf_evalv(prog.data(), 0, x, y, z, wantg).v;
                // The tolerance is absolute near the surface and relative far away: 2e-5 at
                // distance 0, 2e-4 at distance 9.
                ASSERT_NEAR(got, want, 2e-5 * (1 + std::fabs(want)))
                    << "tree " << i << " at " << x << ", " << y << ", " << z << " wantg " << wantg;
                ++compared;
            }
        }
        t->count_minmax(folded, stacked);
    }
    EXPECT_EQ(compared, 200 * 50 * 2);
    EXPECT_GT(folded, 10) << "the sample should reach the folded min / max";
    EXPECT_GT(stacked, 10) << "the sample should reach the stacked min / max";
}

TEST(ShapeEvaluator, RandomProgramsAgreeWithEveryHostCopy)
{
    // The points come from their own generator, so changing how they are drawn leaves the programs
    // of seed 17 as they are.
    kor_test::SdfGenerator gen(4242);
    int compared = 0, deep = 0;
    for (const kor_test::RandomProgram& rp : random_programs(17, 60)) {
        const float* p = rp.prog.data();
        Sample s = sample(gen, rp.labels, 300);
        // Counts label codes that need more than four stack entries. Label 0 is a chain of random
        // length up to the full stack, which makes such codes common enough for the check at the
        // end.
        for (int l = 0; l < rp.labels; ++l) deep += rp.depth[l] > 4;
        for (size_t i = 0; i < s.labs.size(); ++i) {
            float x = s.pts[3 * i], y = s.pts[3 * i + 1], z = s.pts[3 * i + 2];
            int l = s.labs[i];
            for (int wantg = 0; wantg < 2; ++wantg) {
                tn::kor_sdf_v r = sh::kor_sdf_evalv(p, l, x, y, z, wantg);
                if (l < 0 || l >= rp.labels) ASSERT_EQ(r.v, -1e30f) << "label " << l;
                ASSERT_TRUE(same_bits(tn::particle_host::kor_sdf_evalv(p, l, x, y, z, wantg), r));
                ASSERT_TRUE(same_bits(tn::tetra_host::kor_sdf_evalv(p, l, x, y, z, wantg), r));
                // Starts at 7 so that a gradient left unwritten would show up as a mismatch with
                // r.
                float g[3] = {7, 7, 7};
                ASSERT_EQ(sh::kor_sdf_eval(p, l, x, y, z, wantg ? g : nullptr), r.v);
                if (wantg) ASSERT_TRUE(g[0] == r.x && g[1] == r.y && g[2] == r.z);
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 60 * 300 * 2);
    EXPECT_GT(deep, 20) << "the sample should reach the spilled entries";
}

TEST(ShapeEvaluator, DeviceAgreesWithTheHostBitForBit)
{
    // Static, so the device is set up once per process.
    static kor_test::ClRunner runner;
    KOR_SKIP_UNLESS(runner.ok(), "no OpenCL device: " << runner.why());
    std::string log;
    // The sample kernel is appended to the device text so that both are built as one program with
    // the device's own options.
    std::string text = kor_test::device_program_text() +
                       kor_test::read_file(std::string(KOR_KERNELS_TEST_DIR) + "/sdf_sample.cl");
    ASSERT_TRUE(runner.build(text, kor_test::device_build_options(), log)) << log;
    kor_test::SdfGenerator gen(777);
    int compared = 0;
    for (const kor_test::RandomProgram& rp : random_programs(31, 24)) {
        Sample s = sample(gen, rp.labels, 256);
        int n = (int)s.labs.size();
        for (int wantg = 0; wantg < 2; ++wantg) {
            // The output holds 16 bytes per point, the size of one kor_sdf_v, and must stay the
            // last argument because the results are read from args.back().
            std::vector<kor_test::ClArg> args = {kor_test::ClArg::in(rp.prog), kor_test::ClArg::in(s.pts),
                                                 kor_test::ClArg::in(s.labs), kor_test::ClArg::scalar(n),
                                                 kor_test::ClArg::scalar(wantg), kor_test::ClArg::out_bytes(n * 16)};
            ASSERT_GE(runner.run("t_sdf_eval", args, n), 0.0) << runner.why();
            std::vector<tn::kor_sdf_v> dev(n);
            std::memcpy(dev.data(), args.back().bytes.data(), n * sizeof(tn::kor_sdf_v));
            for (int i = 0; i < n; ++i) {
                tn::kor_sdf_v host =
                    sh::kor_sdf_evalv(rp.prog.data(), s.labs[i], s.pts[3 * i], s.pts[3 * i + 1], s.pts[3 * i + 2], wantg);
                ASSERT_TRUE(same_bits(dev[i], host)) << "point " << i << " wantg " << wantg << ": device "
                                                     << show(dev[i]) << ", host " << show(host);
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 24 * 256 * 2);
}

// The edge cases of the evaluator, each a one-label program evaluated at a
// point with and without a gradient.
TEST(ShapeEvaluator, EdgeCases)
{
    auto ball = prim(KOR_SDF_SPHERE, {0, 0, 0, 2});
    auto one = [](const std::vector<float>& code) { return kor_test::sdf_program(1.0f, {code}); };
    // One constant and 100000 negations make 100001 operations. Running them all would give +1;
    // the expected -1 needs an odd number of negations, as when the run stops after 100000
    // operations with 99999 of them done.
    std::vector<float> many_negs = {KOR_SDF_CONST, 1};
    many_negs.insert(many_negs.end(), 100000, (float)KOR_SDF_NEG);
    // Pushes 0 to 12. Twelve fit, so the top two are 11 and 10 and ADD gives 21; had the last push
    // been kept, the sum would be 12 + 11 = 23.
    std::vector<float> thirteen;
    for (int i = 0; i < 13; ++i) thirteen = cat({thirteen, {KOR_SDF_CONST, (float)i}});
    std::vector<float> twelve_then_add = cat({thirteen, {KOR_SDF_ADD}});  // the 13th push was dropped
    struct Case {
        const char* what;
        std::vector<float> prog;
        int label;
        float x;
        float want;
    };
    // The checks below pick the plain sphere as cases[3], so new rows belong after it. In the
    // unknown opcode row the NEG behind 42 would turn -1 into +1 if it still ran.
    const Case cases[] = {
        {"label N", one(ball), 1, 3, -1e30f},
        {"label -1", one(ball), -1, 3, -1e30f},
        {"a label without a region", one({KOR_SDF_CONST, -1e30f}), 0, 3, -1e30f},
        {"sphere r = 2 at (3, 0, 0)", one(ball), 0, 3, -1},
        {"NEG on an empty stack acts on nothing that counts", one(cat({{KOR_SDF_NEG}, ball})), 0, 3, -1},
        {"SCALE on an empty stack acts on nothing that counts", one(cat({{KOR_SDF_SCALE, 5}, ball})), 0, 3, -1},
        {"an empty stack at the end", one({KOR_SDF_NEG}), 0, 3, -1e30f},
        {"the 100000th operation is not run", one(many_negs), 0, 0, -1},
        {"a push onto a full stack is dropped", one(twelve_then_add), 0, 0, 11 + 10},
        {"ADD on one entry", one(cat({ball, {KOR_SDF_ADD}})), 0, 3, -1},
        {"MIN on one entry", one(cat({ball, {KOR_SDF_MIN}})), 0, 3, -1},
        {"unknown opcode ends the pass", one(cat({ball, {42, KOR_SDF_NEG}})), 0, 3, -1},
        {"unknown primitive type", one({KOR_SDF_PRIM, 12, KOR_SDF_END}), 0, 3, -1e30f},
    };
    for (const Case& c : cases) {
        for (int wantg = 0; wantg < 2; ++wantg) {
            tn::kor_sdf_v r = sh::kor_sdf_evalv(c.prog.data(), c.label, c.x, 0, 0, wantg);
            // Exact equality works because the expected values are small whole numbers or the
            // -1e30f mark itself. With that mark the gradient must be zero even when one was asked
            // for.
            EXPECT_EQ(r.v, c.want) << c.what;
            if (c.want == -1e30f) EXPECT_TRUE(r.x == 0 && r.y == 0 && r.z == 0) << c.what;
        }
    }
    // At (3, 0, 0) the value is 2 - |p|, which falls as x grows, so the gradient points back to
    // the centre with x = -1.
    tn::kor_sdf_v g = sh::kor_sdf_evalv(cases[3].prog.data(), 0, 3, 0, 0, 1);
    EXPECT_NEAR(g.x, -1.0f, 2e-3f);  // float differences of a 1e-4 step
    EXPECT_NEAR(g.y, 0.0f, 2e-3f);
    EXPECT_EQ(sh::kor_sdf_evalv(cases[3].prog.data(), 0, 3, 0, 0, 0).x, 0.0f) << "no gradient unless asked";

    // a tie keeps a: folded minmax(top, operand) and stacked minmax(second,
    // top) both keep the first plane's gradient when the values are equal
    auto px = prim(KOR_SDF_PLANE, {0, 0, 0, -1, 0, 0}), py = prim(KOR_SDF_PLANE, {0, 0, 0, 0, -1, 0});
    // The planes evaluate to x and y, both 1 at (1, 1, 0). SCALE by 1 leaves the value alone but
    // makes the right operand more than a leaf, which moves the same tie from the folded path to
    // the stacked one.
    for (const auto& code : {cat({px, py, {KOR_SDF_MIN}}), cat({px, py, {KOR_SDF_SCALE, 1, KOR_SDF_MIN}}),
                             cat({px, py, {KOR_SDF_MAX}}), cat({px, py, {KOR_SDF_SCALE, 1, KOR_SDF_MAX}})}) {
        tn::kor_sdf_v r = sh::kor_sdf_evalv(one(code).data(), 0, 1, 1, 0, 1);
        EXPECT_FLOAT_EQ(r.v, 1.0f);
        EXPECT_NEAR(r.x, 1.0f, 1e-3f);
        EXPECT_NEAR(r.y, 0.0f, 1e-3f);
    }

    // a blended right-angle crease is C1: the gradient turns smoothly across
    // the blend band
    std::vector<float> crease = one(cat({px, py, {KOR_SDF_MIN}}));
    // The radius follows the five header floats and the label offsets, so index 6 is right for a
    // one-label program only.
    crease[6] = 0.4f;  // k
    float last = 0;
    // Without a blend the x slope would jump from 1 to 0 in a single step at t = 0. Spread over
    // the band, it must change by less than 0.1 per step of 0.025.
    for (int i = 0; i <= 40; ++i) {
        float t = -0.5f + i * 0.025f;  // across the diagonal x - y = 2 t
        tn::kor_sdf_v r = sh::kor_sdf_evalv(crease.data(), 0, 1 + t, 1 - t, 0, 1);
        if (i > 0) EXPECT_LT(std::fabs(r.x - last), 0.1f) << t;
        last = r.x;
    }
}

// Concurrent callers lose no count while KOR_SDF_COUNT is set. The variable
// is read once per process, so without it the test reruns itself with it.
TEST(ShapeEvaluator, CountersUnderConcurrentCallers)
{
    if (!sh::kor_sdf_counting()) {
        // The child has counting switched on, so it takes the branch below and does not start
        // another process. The filter repeats this test's name and must change with it.
        kor_test::RunResult r = kor_test::run_command(
            {"/proc/self/exe", "--gtest_filter=ShapeEvaluator.CountersUnderConcurrentCallers"}, std::filesystem::current_path(),
            {"KOR_SDF_COUNT=1"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // An exit code of 0 could also come from a filter that matched nothing, so the output must
        // show that one test ran.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    std::vector<float> prog = kor_test::sdf_program(1.0f, {prim(KOR_SDF_SPHERE, {0, 0, 0, 2})});
    // The counters run for the whole process, so the test compares differences from these starting
    // values.
    const unsigned long long all0 = sh::kor_sdf_calls()[0], grad0 = sh::kor_sdf_calls()[1];
    const unsigned long long other0 = tn::particle_host::kor_sdf_calls()[0];
    const int threads = 8, each = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&prog, t] {
            // Alternating i + t gives each thread 10000 gradient calls out of 20000, so the totals
            // are 160000 calls and 80000 with a gradient. Neighbouring threads start on opposite
            // kinds, which mixes them.
            for (int i = 0; i < each; ++i) sh::kor_sdf_evalv(prog.data(), 0, 0.001f * i, 0, 0, (i + t) % 2);
        });
    // Joining comes before the counters are read and keeps prog, captured by reference, alive for
    // the threads.
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(sh::kor_sdf_calls()[0] - all0, (unsigned long long)threads * each);
    EXPECT_EQ(sh::kor_sdf_calls()[1] - grad0, (unsigned long long)threads * each / 2);
    EXPECT_EQ(tn::particle_host::kor_sdf_calls()[0] - other0, 0u) << "each host copy counts its own calls";
}

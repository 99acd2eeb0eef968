// The evaluator with its register stack against the plain-array reference,
// every host copy and the OpenCL device, bit for bit, on random well-formed
// programs; the edge cases of the program format as one table; and the
// evaluation counters under concurrent callers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "cl_harness.h"
#include "field_fixture.h"
#include "kernels/particle_host.h"
#include "kernels/tetra_host.h"
#include "sdf_random.h"
#include "sdf_reference.h"
#include "support/kor_test_support.h"

namespace sh = tn::sdf_host;
using kor_test::cat;
using kor_test::prim;

namespace {

bool same_bits(const tn::kor_sdf_v& a, const tn::kor_sdf_v& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string show(const tn::kor_sdf_v& r)
{
    std::ostringstream s;
    s.precision(9);
    s << "(" << r.v << "; " << r.x << ", " << r.y << ", " << r.z << ")";
    return s.str();
}

struct Sample {
    std::vector<float> pts;
    std::vector<int> labs;
};

Sample sample(kor_test::SdfGenerator& gen, int labels, int n)
{
    Sample s;
    for (int i = 0; i < n; ++i) {
        s.pts.insert(s.pts.end(), {gen.uni(-3, 19), gen.uni(-3, 19), gen.uni(-3, 19)});
        s.labs.push_back(i % (labels + 1) == labels ? (i % 2 ? -1 : labels) : i % (labels + 1));  // some out of range
    }
    return s;
}

std::vector<kor_test::RandomProgram> random_programs(unsigned seed, int count)
{
    kor_test::SdfGenerator gen(seed);
    std::vector<kor_test::RandomProgram> all;
    for (int i = 0; i < count; ++i) all.push_back(gen.program(3, i % 3 == 2, i % 2 == 1, i % 4 >= 2));
    return all;
}

}  // namespace

TEST(ShapeEvaluator, RandomProgramsAgreeWithTheReferenceAndEveryHostCopy)
{
    kor_test::SdfGenerator gen(4242);
    int compared = 0, deep = 0;
    for (const kor_test::RandomProgram& rp : random_programs(17, 60)) {
        const float* p = rp.prog.data();
        Sample s = sample(gen, rp.labels, 300);
        for (int l = 0; l < rp.labels; ++l) deep += rp.depth[l] > 4;
        for (size_t i = 0; i < s.labs.size(); ++i) {
            float x = s.pts[3 * i], y = s.pts[3 * i + 1], z = s.pts[3 * i + 2];
            int l = s.labs[i];
            for (int wantg = 0; wantg < 2; ++wantg) {
                tn::kor_sdf_v r = sh::kor_sdf_evalv(p, l, x, y, z, wantg);
                tn::kor_sdf_v want = kor_test::sdf_reference(p, l, x, y, z, wantg);
                ASSERT_TRUE(same_bits(r, want)) << "label " << l << " at " << x << ", " << y << ", " << z << ": "
                                                << show(r) << " vs reference " << show(want);
                ASSERT_TRUE(same_bits(kor_test::sdf_reference(p, l, x, y, z, wantg, false), want)) << "unfolded";
                ASSERT_TRUE(same_bits(tn::particle_host::kor_sdf_evalv(p, l, x, y, z, wantg), r));
                ASSERT_TRUE(same_bits(tn::tetra_host::kor_sdf_evalv(p, l, x, y, z, wantg), r));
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
    static kor_test::ClRunner runner;
    if (!runner.ok()) {
        if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "no OpenCL device: " << runner.why();
        GTEST_SKIP() << "no OpenCL device: " << runner.why();
    }
    std::string log;
    std::string text = kor_test::device_program_text() +
                       kor_test::read_file(std::string(KOR_KERNELS_TEST_DIR) + "/sdf_sample.cl");
    ASSERT_TRUE(runner.build(text, kor_test::device_build_options(), log)) << log;
    kor_test::SdfGenerator gen(777);
    int compared = 0;
    for (const kor_test::RandomProgram& rp : random_programs(31, 24)) {
        Sample s = sample(gen, rp.labels, 256);
        int n = (int)s.labs.size();
        for (int wantg = 0; wantg < 2; ++wantg) {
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
    std::vector<float> many_negs = {KOR_SDF_CONST, 1};
    many_negs.insert(many_negs.end(), 100000, (float)KOR_SDF_NEG);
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
            EXPECT_EQ(r.v, c.want) << c.what;
            EXPECT_TRUE(same_bits(r, kor_test::sdf_reference(c.prog.data(), c.label, c.x, 0, 0, wantg))) << c.what;
            if (c.want == -1e30f) EXPECT_TRUE(r.x == 0 && r.y == 0 && r.z == 0) << c.what;
        }
    }
    tn::kor_sdf_v g = sh::kor_sdf_evalv(cases[3].prog.data(), 0, 3, 0, 0, 1);
    EXPECT_NEAR(g.x, -1.0f, 2e-3f);  // float differences of a 1e-4 step
    EXPECT_NEAR(g.y, 0.0f, 2e-3f);
    EXPECT_EQ(sh::kor_sdf_evalv(cases[3].prog.data(), 0, 3, 0, 0, 0).x, 0.0f) << "no gradient unless asked";

    // a tie keeps a: folded minmax(top, operand) and stacked minmax(second,
    // top) both keep the first plane's gradient when the values are equal
    auto px = prim(KOR_SDF_PLANE, {0, 0, 0, -1, 0, 0}), py = prim(KOR_SDF_PLANE, {0, 0, 0, 0, -1, 0});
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
    crease[6] = 0.4f;  // k
    float last = 0;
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
        kor_test::RunResult r = kor_test::run_command(
            {"/proc/self/exe", "--gtest_filter=ShapeEvaluator.CountersUnderConcurrentCallers"}, std::filesystem::current_path(),
            {"KOR_SDF_COUNT=1"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    std::vector<float> prog = kor_test::sdf_program(1.0f, {prim(KOR_SDF_SPHERE, {0, 0, 0, 2})});
    const unsigned long long all0 = sh::kor_sdf_calls()[0], grad0 = sh::kor_sdf_calls()[1];
    const unsigned long long other0 = tn::particle_host::kor_sdf_calls()[0];
    const int threads = 8, each = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&prog, t] {
            for (int i = 0; i < each; ++i) sh::kor_sdf_evalv(prog.data(), 0, 0.001f * i, 0, 0, (i + t) % 2);
        });
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(sh::kor_sdf_calls()[0] - all0, (unsigned long long)threads * each);
    EXPECT_EQ(sh::kor_sdf_calls()[1] - grad0, (unsigned long long)threads * each / 2);
    EXPECT_EQ(tn::particle_host::kor_sdf_calls()[0] - other0, 0u) << "each host copy counts its own calls";
}

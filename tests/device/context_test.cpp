// The loader and the device context, one process per case (their state is
// per process): loader status texts, the device listing against clinfo with
// one and three PoCL devices, the index rules, program dumps, the
// self-test; and through the program on a small ball, every fallback line
// and the device relaxation's progress, profile and trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "device_fixture.h"
#include "kernels/cl_sources.h"
#include "support/kor_test_support.h"

namespace {

using kor_test::run_command;
using kor_test::RunResult;

// PoCL reads POCL_DEVICES as a list of device drivers, so this entry yields three devices. The
// middle one is of another kind, which lets a test tell index 1 from index 0 by name alone; the
// first and last are the same kind.
const char* const kThreeDevices = "POCL_DEVICES=pthread basic pthread";

// Runs the probe program in a new process, so each call starts with fresh loader and context
// state. Entries of `env` have the form NAME=value, as in kThreeDevices.
RunResult probe(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv = {KOR_CL_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, std::filesystem::current_path(), env);
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Device names in order from `clinfo -l`.
std::vector<std::string> clinfo_devices(const std::vector<std::string>& env)
{
    // Only lines with "Device #" count, so platform lines drop out. The name starts two characters
    // past the first ": " after that mark: in "Device #0: cpu" the colon is at offset 9 and the
    // name at 11. Searching from `at` ignores a colon earlier in the line.
    RunResult r = run_command({"clinfo", "-l"}, std::filesystem::current_path(), env);
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("Device #");
        if (at == std::string::npos) continue;
        names.push_back(line.substr(line.find(": ", at) + 2));
    }
    return names;
}

// The probe's listing: names in order, after checking the flat indices.
std::vector<std::string> probe_devices(const std::vector<std::string>& env)
{
    // A device line on stdout has four fields split by '|': the first is the flat index, the third
    // the name. Lines with another field count are passed over.
    RunResult r = probe({"list"}, env);
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fs(line);
        for (std::string x; std::getline(fs, x, '|');) f.push_back(x);
        if (f.size() != 4) continue;
        // The names collected so far give the index expected next, so the flat indices must run 0,
        // 1, 2 without a gap or repeat.
        EXPECT_EQ(std::stoi(f[0]), (int)names.size());
        names.push_back(f[2]);
    }
    return names;
}

bool have_clinfo() { return !kor_test::system_file("/usr/bin/clinfo").empty(); }

// A bad path must be reported by name, while an empty value and the bare variable name both have
// to end at the default libOpenCL.so.1.
TEST(ClLoader, StatusTexts)
{
    struct Case {
        const char* env;
        const char* ok;
        const char* text;
    } cases[] = {
        {"KOR_OPENCL_LIB=/nonexistent/libOpenCL.so", "ok 0", "text /nonexistent/libOpenCL.so not found"},
        {"KOR_OPENCL_LIB=", "ok 1", "text libOpenCL.so.1"},
        {"KOR_OPENCL_LIB", "ok 1", "text libOpenCL.so.1"},
    };
    for (const Case& c : cases) {
        RunResult r = probe({"api"}, {c.env});
        // The added line feed makes the match reach the end of the line, so "ok 1" would not be
        // met by "ok 10".
        EXPECT_TRUE(has(r.out, std::string(c.ok) + "\n")) << c.env << ": " << r.out;
        EXPECT_TRUE(has(r.out, std::string(c.text) + "\n")) << c.env << ": " << r.out;
        EXPECT_TRUE(has(r.out, "same 1")) << "one table per process";
    }
    // no library: the context's error is the status text alone
    RunResult r = probe({"init", "0"}, {"KOR_OPENCL_LIB=/nonexistent/libOpenCL.so"});
    // The whole output is compared here, so any prefix or extra line around the status text fails
    // the test. `init` puts its error on stdout, whereas `list` below reports on stderr.
    EXPECT_EQ(r.out, "error /nonexistent/libOpenCL.so not found\n");
    r = probe({"list"}, {"KOR_OPENCL_LIB=/nonexistent/libOpenCL.so"});
    EXPECT_EQ(r.err, "No OpenCL devices found (/nonexistent/libOpenCL.so not found).\n");
}

TEST(ClContext, ListingMatchesClinfo)
{
    KOR_REQUIRE_DEVICE(cx);
    KOR_SKIP_UNLESS(have_clinfo(), "clinfo is missing");
    int compared = 0;
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, std::vector<std::string>{kThreeDevices}}) {
        const std::vector<std::string> want = clinfo_devices(env), got = probe_devices(env);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want);
        // Equal lists alone would not show that POCL_DEVICES took effect, since both runs could
        // list the same single device. The total does: 1 + 3 = 4.
        compared += (int)want.size();
    }
    EXPECT_EQ(compared, 4) << "one device, then three";
    RunResult r = probe({"list"}, {kThreeDevices});
    // The listing for people goes to stderr, apart from the '|' lines on stdout that probe_devices
    // reads. Index 2 must appear as well, so the last of the three devices is covered.
    EXPECT_TRUE(has(r.err, "OpenCL devices (flat index for -G):\n  -G 0  [")) << r.err;
    EXPECT_TRUE(has(r.err, "  -G 2  [")) << r.err;
}

TEST(ClContext, DeviceIndexRules)
{
    KOR_REQUIRE_DEVICE(cx);
    const std::vector<std::string> names = probe_devices({kThreeDevices});
    // These two checks stop the test on failure: the code below indexes names[0] and names[1], and
    // the shared-context case proves nothing unless those two names differ.
    ASSERT_EQ(names.size(), 3u);
    ASSERT_NE(names[0], names[1]) << "the basic device should differ in name";
    // past the last device: device 0, with a warning naming both
    RunResult r = probe({"init", "7"}, {kThreeDevices});
    EXPECT_EQ(r.out, "name " + names[0] + "\n");
    EXPECT_TRUE(has(r.err, "korvane: warning: OpenCL device 7 does not exist")) << r.err;
    EXPECT_TRUE(has(r.err, "using device 0 (" + names[0] + ")")) << r.err;
    // the first shared call decides the device
    r = probe({"shared", "1", "0"}, {kThreeDevices});
    EXPECT_EQ(r.out, "same 1\nname " + names[1] + "\n");
    // no index: no GPU here, so the first device
    r = probe({"init", "-1"}, {kThreeDevices});
    EXPECT_EQ(r.out, "name " + names[0] + "\n");
    // Unlike index 7 above, -1 is a valid request, so falling to the first device must not print a
    // warning.
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(ClContext, DumpsNumberTheBuilds)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    const std::string prefix = (dir / "x").string();
    RunResult r = probe({"builds", "3"}, {"KOR_CL_DUMP=" + prefix});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (int k = 0; k < 3; ++k) {
        const std::filesystem::path p = prefix + "." + std::to_string(k);
        ASSERT_TRUE(std::filesystem::exists(p)) << p;
        EXPECT_GT(std::filesystem::file_size(p), 0u) << p;
    }
    // Three builds leave x.0, x.1 and x.2. A file x.3 would mean that a build was dumped twice or
    // that an extra build took place.
    EXPECT_FALSE(std::filesystem::exists(prefix + ".3"));
    // a folder that does not exist: skipped without a message
    r = probe({"builds", "1"}, {"KOR_CL_DUMP=" + (dir / "no" / "x").string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty()) << r.err;
    // KOR_CL_BUILDLOG: each build's log and a line feed
    r = probe({"builds", "2"}, {"KOR_CL_BUILDLOG=1"});
    EXPECT_EQ(r.exit_code, 0);
    // A lower bound, because a build log may hold lines of its own. Two builds give at least two
    // line feeds even when both logs are empty.
    EXPECT_GE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

TEST(ClContext, SelfTest)
{
    KOR_REQUIRE_DEVICE(cx);
    // The exit code separates the outcomes: 0 for a pass, 2 when no context could be made. Index
    // -1 leaves the choice of device to the context.
    RunResult r = probe({"selftest", "-1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(has(r.err, "[cl-selftest] device: ")) << r.err;
    EXPECT_TRUE(has(r.err, "[cl-selftest] PASS (4096 elements squared on device)\n")) << r.err;
    r = probe({"selftest", "0"}, {"KOR_OPENCL_LIB=/nonexistent/libOpenCL.so"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "[cl-selftest] error: /nonexistent/libOpenCL.so not found\n");
}

// A small labelled ball (three labels, 40^3 voxels) written by nibabel, or
// an empty path when python3 with nibabel is missing.
std::filesystem::path ball_volume(const kor_test::ScratchDir& dir)
{
    // The ball has radius 16 around voxel 20, so it spans indices 4 to 36 and keeps a background
    // margin on every side. Order matters in the script: label 3 is written last and overrides the
    // halves. Voxel (20,20,30) is inside (100 <= 256), gets 2 first and ends as 3.
    const std::filesystem::path out = dir / "ball.nii.gz";
    const RunResult r = kor_test::run_python(
        "import sys, numpy as np, nibabel as nib\n"
        "i, j, k = np.indices((40, 40, 40))\n"
        "inside = (i - 20) ** 2 + (j - 20) ** 2 + (k - 20) ** 2 <= 16 * 16\n"
        "lab = np.zeros((40, 40, 40), np.uint8)\n"
        "lab[inside & (i < 20)] = 1\n"
        "lab[inside & (i >= 20)] = 2\n"
        "lab[inside & (k > 26)] = 3\n"
        "nib.save(nib.Nifti1Image(lab, np.eye(4)), sys.argv[1])\n",
        {out.string()});
    return r.exit_code == 0 && std::filesystem::exists(out) ? out : std::filesystem::path();
}

// A macro because it declares `var` in the test's own scope. It expands to two statements, so it
// cannot be the body of an `if` without braces.
#define KOR_REQUIRE_BALL(var, dir)                                                 \
    const std::filesystem::path var = ball_volume(dir);                           \
    KOR_SKIP_UNLESS(!var.empty(), "python3 with nibabel is missing")

// The program on a volume with --gpu and settings `args`.
RunResult points_run(const std::filesystem::path& in, const kor_test::ScratchDir& dir,
                     const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> a = {"-i", in.string(), "--mode", "points", "--gpu", "-o", (dir / "n.jmsh").string()};
    // The caller's settings follow the fixed ones, so a test can repeat an option:
    // EveryFailureFallsBackWithItsReason appends "--gpu 7" after the plain --gpu.
    a.insert(a.end(), args.begin(), args.end());
    return kor_test::run_korvane(a, dir.path(), env);
}

TEST(RelaxClProgram, EveryFailureFallsBackWithItsReason)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    KOR_REQUIRE_BALL(in, dir);
    // The folder exists but holds no sources, so the failure comes from reading kor_kernels.cl and
    // not from a bad folder.
    std::filesystem::create_directory(dir / "empty");
    struct Case {
        std::string env, reason;
    } cases[] = {
        {"KOR_OPENCL_LIB=/nonexistent", "(/nonexistent not found)"},
        {"KOR_CL_DIR=" + (dir / "empty").string(),
         "(cannot read OpenCL source " + (dir / "empty").string() + "/kor_kernels.cl)"},
        {"KOR_CL_OPTS=-bogus", "(OpenCL build failed:\n"},
        {std::string("KOR_OPENCL_LIB=") + KOR_SHIM_FILL_BUFFER, "(fill: OpenCL error -1001)"},
        {std::string("KOR_OPENCL_LIB=") + KOR_SHIM_CREATE_BUFFER,
         std::string("(clCreateBuffer: no OpenCL library (") + KOR_SHIM_CREATE_BUFFER + "))"},
        // group sizes of k_move that are no failure: 0 means 256
        {"KOR_MOVE_LS=16", ""},
        {"KOR_MOVE_LS=0", ""},
    };
    for (const Case& c : cases) {
        RunResult r = points_run(in, dir, {"--iters", "2"}, {c.env});
        EXPECT_EQ(r.exit_code, 0) << c.env << "\n" << r.err;
        // An empty reason marks a setting that must stay on the device, so the fallback line has
        // to be absent.
        if (c.reason.empty()) {
            EXPECT_FALSE(has(r.err, "OpenCL unavailable")) << c.env << "\n" << r.err;
            continue;
        }
        // The reason is matched from its opening bracket. For the failed build it stops after the
        // first line feed, because the log that follows depends on the OpenCL compiler.
        EXPECT_TRUE(has(r.err, "korvane: OpenCL unavailable " + c.reason)) << c.env << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "; running on the CPU\n")) << c.env;
        EXPECT_TRUE(std::filesystem::exists(dir / "n.jmsh"));
    }
    // a value that is not a number is refused before any work
    RunResult refused = points_run(in, dir, {"--iters", "2"}, {"KOR_MOVE_LS=abc"});
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    // Comparing all of stderr shows that the refusal is the only line printed. Exit code 2 sets it
    // apart from the device failures above, which still finish with 0.
    EXPECT_EQ(refused.err, "korvane: KOR_MOVE_LS=abc is not a number\n");
    RunResult r = points_run(in, dir, {"--iters", "2", "--gpu", "7"}, {});
    EXPECT_TRUE(has(r.err, "korvane: warning: OpenCL device 7 does not exist")) << r.err;
}

// A grid body from before the size-field section (its bodies and the
// kernels g_smooth, g_size and g_preserve), for a KOR_CL_DIR of older files.
std::string grid_body_without_size_section()
{
    std::string text(tn::builtin_cl_source("kor_grid_body"));
    // Erases from the start of `from` up to `to`, keeping `to` itself. If either marker is absent
    // or they stand in the wrong order, the text stays as it was and the result is false.
    auto cut = [&text](const std::string& from, const std::string& to) {
        const size_t a = text.find(from), b = text.find(to);
        if (a == std::string::npos || b == std::string::npos || b < a) return false;
        text.erase(a, b - a);
        return true;
    };
    const bool ok = cut("/* ---- Slot smoothing weights and the size field", "#ifdef __OPENCL_VERSION__\n/* One Jacobi") &&
                    cut("/* The grid description of a kernel's nine scalar arguments. */",
                        "/* The size grade of every voxel. */");
    // An empty result tells the caller that a marker no longer matches the built-in source, so a
    // half-cut body is never returned.
    return ok ? text : std::string();
}

TEST(RelaxClProgram, OlderGridBodyInClDirStillRelaxes)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    KOR_REQUIRE_BALL(in, dir);
    const std::string old_body = grid_body_without_size_section();
    ASSERT_FALSE(old_body.empty());
    // Confirms that the cuts really removed the later names; otherwise the run below would only
    // test the current source again.
    ASSERT_EQ(old_body.find("kor_thick_voxel"), std::string::npos);
    ASSERT_EQ(old_body.find("g_smooth"), std::string::npos);
    const std::filesystem::path folder = dir / "cl";
    std::filesystem::create_directory(folder);
    // All six sources are written, since a source that cannot be read from KOR_CL_DIR makes the
    // program fall back to the CPU. Only the grid body differs from the built-in text.
    for (const char* name :
         {"kor_grid_body", "kor_sdf_body", "kor_seed_body", "kor_particle_body", "kor_relax_body", "kor_kernels"})
        kor_test::write_file(folder / (std::string(name) + ".cl"),
                             std::string(name) == "kor_grid_body" ? old_body : std::string(tn::builtin_cl_source(name)));
    RunResult r = points_run(in, dir, {"-v", "--iters", "2"}, {"KOR_CL_DIR=" + folder.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Exit code 0 is not enough, because a fallback to the CPU also ends with 0. The absent
    // fallback line and the "[relax] OpenCL" line together show that the device did the work.
    EXPECT_FALSE(has(r.err, "OpenCL unavailable")) << r.err;
    EXPECT_TRUE(has(r.err, "[relax] OpenCL ")) << r.err;
}

TEST(RelaxClProgram, ProgressProfileAndTraceLines)
{
    KOR_REQUIRE_DEVICE(cx);
    kor_test::ScratchDir dir;
    KOR_REQUIRE_BALL(in, dir);
    // The count of 60 is chosen for the 50-step reports: iterations 0 and 50 are printed and 100
    // is not reached. The expected lines need all 60 iterations to run, hence the zero tolerance.
    RunResult r = points_run(in, dir, {"-v", "--iters", "60", "--dptol", "0"},
                             {"KOR_CL_PROFILE=1", "KOR_RELAX_TRACE=1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The fragments leave out timings and counts, which vary between runs. The two spaces in
    // "since  50" are part of the text: the number is padded to three places, in line with "since
    // 100" below.
    for (const char* line : {"[relax] iter 0: max move ", "[relax] iter 50: max move ", "; FIRE dt ",
                             "[relax] OpenCL ", ": context ", " ms, program build ", " MB in ", " ms, iterations ",
                             " ms, read-back ", "[clprof] hash sort ", ", neighbours ", ", move ", ", stats ",
                             "[trace] 60 iterations; nodes per ring: iface ",
                             "[trace] fraction of nodes with net |dp| > 0.02 h / 0.1 h since iteration X, by ring:\n",
                             "[trace]   since  50: iface ", "[relax] 60 iterations, "})
        EXPECT_TRUE(has(r.err, line)) << "missing: " << line << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "[relax] iter 100")) << r.err;
    EXPECT_FALSE(has(r.err, "OpenCL unavailable")) << r.err;
    EXPECT_FALSE(has(r.err, "[trace]   since 100")) << r.err;
}

}  // namespace

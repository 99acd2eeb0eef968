// The parser's effect on the run configuration: defaults, value rules,
// lists, clamps and the argument record. Error messages and exit codes are
// checked end to end in cli_test.cpp.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driver/kor_args.h"

namespace {

// Parses args (after a program name) into a fresh Config.
int parse(std::vector<std::string> args, tn::Config& cfg) {
    // The pointers in argv borrow from args, which is held by value and so lives until parse_args
    // has returned. There is no closing null pointer as in main's argv, so argc is the parser's
    // only bound.
    std::vector<const char*> argv = {"korvane"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return tn::parse_args(int(argv.size()), argv.data(), cfg);
}

// For command lines that must be accepted. A wrong return code is recorded and the Config is still
// returned, since a fatal ASSERT cannot be used in a function that returns a value. An exception
// from the parser passes through, which the EXPECT_THROW in Lists relies on.
tn::Config parsed(std::vector<std::string> args) {
    tn::Config cfg;
    EXPECT_EQ(parse(args, cfg), tn::kParseContinue);
    return cfg;
}

}  // namespace

// Pins the values a run gets when nothing is typed, so changing a default in the parser or in
// Config has to be matched here.
TEST(Config, DefaultsOfARunWithoutOptions) {
    tn::Config c = parsed({});
    EXPECT_TRUE(c.args.empty());
    EXPECT_EQ(c.mode, "mesh");
    // -2 means that --gpu was not given at all; a bare --gpu stores -1, and the two must stay
    // distinct.
    EXPECT_EQ(c.opts.gpu, -2);
    EXPECT_EQ(c.opts.q, 2.0);
    EXPECT_EQ(c.opts.repair, 6);
    EXPECT_EQ(c.opts.smooth, 5);
    EXPECT_TRUE(c.opts.opt);
    EXPECT_EQ(c.opts.overlap, "nest");
    EXPECT_EQ(c.opts.shape_overlap, "overwrite");
    EXPECT_EQ(c.opts.auto_labels, "cell");
    EXPECT_EQ(c.dim, 96);
    EXPECT_EQ(c.step_angle, 15);
    // The default must stay below 0, because a fill of exactly 0 is a setting of its own in mode
    // cdt: no interior points.
    EXPECT_EQ(c.cdt_fill, -1);
    // shape_clip and raster_voxel are each held twice, in Config and in its opts, and both copies
    // must start out equal.
    EXPECT_TRUE(c.shape_clip && c.opts.shape_clip);
    EXPECT_EQ(c.raster_voxel, 0);
    EXPECT_EQ(c.opts.raster_voxel, 0);
    EXPECT_EQ(c.opts.shape_gap, 0.5);
    EXPECT_EQ(c.opts.surf_smooth_method, "laplacianhc");
    EXPECT_TRUE(c.tpm.fill_holes);
    EXPECT_FALSE(c.tpm.spm6 || c.tpm.fields);
    EXPECT_EQ(c.inflate_cot_finish_tau, 5);
    EXPECT_TRUE(c.inflate_orig);
    const tn::GridParams& g = c.opts.grid_params;
    EXPECT_FLOAT_EQ(g.sigma, 1);
    // 0.35 and 0.3 have no exact binary form, so these fields are compared within a few units in
    // the last place, while values like 0.5 and 2.0 can be compared exactly.
    EXPECT_FLOAT_EQ(g.sigma_thin, 0.35f);
    EXPECT_FLOAT_EQ(g.K, 3);
    EXPECT_FLOAT_EQ(g.grad, 0.3f);
    const tn::RelaxParams& r = c.opts.relax_params;
    EXPECT_EQ(r.nseed, 8);
    EXPECT_EQ(r.iters, 500);
    EXPECT_FLOAT_EQ(r.dptol, 0.002f);
    EXPECT_FLOAT_EQ(r.jseed, 0.8f);
    EXPECT_TRUE(r.fire && r.corners);
    EXPECT_FALSE(r.voxmode || r.verbose);
}

// A copied Config must own its lists. The copy is changed by growing one vector, clearing another
// and editing a vector nested inside an element, and the source must show none of it; a member
// that shared storage would fail here.
TEST(Config, CopiesAreIndependent) {
    tn::Config a = parsed({"--nest", "3,4", "--thresholds", "1,2"});
    a.inflate_sets.push_back({{2, 4}, "s", 0, {}, -1});
    tn::Config b = a;
    b.opts.nest.push_back(9);
    b.opts.thresholds.clear();
    b.inflate_sets[0].labels.push_back(7);
    EXPECT_EQ(a.opts.nest, (std::vector<int>{3, 4}));
    EXPECT_EQ(a.opts.thresholds.size(), 2u);
    EXPECT_EQ(a.inflate_sets[0].labels, (std::vector<int32_t>{2, 4}));
}

// args records the options as typed, without their values, so "-i a.nii" adds only "-i".
TEST(Args, ArgsListsOptionPositionsOnly) {
    tn::Config c = parsed({"-i", "a.nii", "-o", "b.jmsh", "--faces"});
    EXPECT_EQ(c.args, (std::vector<std::string>{"-i", "-o", "--faces"}));
    EXPECT_EQ(c.input, "a.nii");
    EXPECT_EQ(c.output, "b.jmsh");
    EXPECT_TRUE(c.faces);
    // A value is taken whatever it looks like.
    c = parsed({"-o", "--mode"});
    EXPECT_EQ(c.output, "--mode");
    // The word --mode was used up as the output name, so it never acts as an option and the mode
    // keeps its default.
    EXPECT_EQ(c.mode, "mesh");
}

// The empty string matches no option. It is still recorded in args, then parsing ends with code 2,
// so --manifold behind it is neither recorded nor applied.
TEST(Args, UnknownArgumentIsListedAndStops) {
    tn::Config c;
    // The parser reports the bad argument on stderr; capturing and dropping the text keeps it out
    // of the test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"--faces", "", "--manifold"}, c), 2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.args, (std::vector<std::string>{"--faces", ""}));
    EXPECT_FALSE(c.opts.manifold);
}

// --gpu consumes the next word only when that is a device number. At the end of the line, or
// before another option, it stores -1 and the next option is still parsed, unlike -o, which takes
// any word.
TEST(Args, GpuTakesAnOptionalDevice) {
    EXPECT_EQ(parsed({"--gpu", "0"}).opts.gpu, 0);
    EXPECT_EQ(parsed({"--gpu", "2"}).opts.gpu, 2);
    EXPECT_EQ(parsed({"--gpu"}).opts.gpu, -1);
    tn::Config c = parsed({"--gpu", "--faces"});
    EXPECT_EQ(c.opts.gpu, -1);
    EXPECT_TRUE(c.faces);
}

// The longest leading number counts and the rest is ignored: "1.5mm" gives 1.5 and " 12x" gives
// 12, with the blank skipped.
TEST(Args, NumbersAreReadLeniently) {
    tn::Config c = parsed({"--dim", "abc", "--K", "4", "--size", "1.5mm", "--iters", " 12x",
                           "-q", "0", "--reratio", "1.4", "--opt", "2", "--shape-clip", "0"});
    // Text without a leading number reads as 0, which is not negative and so passes the range
    // check too.
    EXPECT_EQ(c.dim, 0);
    EXPECT_FLOAT_EQ(c.opts.grid_params.K, 4);
    EXPECT_FLOAT_EQ(c.opts.grid_params.size, 1.5f);
    EXPECT_EQ(c.opts.relax_params.iters, 12);
    EXPECT_DOUBLE_EQ(c.opts.q, 1.4);  // the later of two spellings wins
    // Any nonzero number switches a flag on, so 2 counts as true.
    EXPECT_TRUE(c.opts.opt);
    EXPECT_FALSE(c.shape_clip);
}

// Words are stored as flags or small codes. jacobi clears fire and voxel sets voxmode, both the
// reverse of the defaults, so an ignored option would show.
TEST(Args, NamedValues) {
    tn::Config c = parsed({"--relax", "jacobi", "--trap", "voxel", "--inflate-keep", "volume",
                           "--inflate-sulc", "ref", "--surf-smooth-method", "lowpass",
                           "--mode", "surface"});
    EXPECT_FALSE(c.opts.relax_params.fire);
    EXPECT_TRUE(c.opts.relax_params.voxmode);
    // The codes are auto 0, area 1 and volume 2.
    EXPECT_EQ(c.inflate_keep, 2);
    EXPECT_EQ(c.inflate_sulc, 0);
    EXPECT_EQ(c.opts.surf_smooth_method, "lowpass");
    EXPECT_EQ(c.mode, "surface");
    EXPECT_EQ(parsed({"--inflate-keep", "area"}).inflate_keep, 1);
    EXPECT_EQ(parsed({"--inflate-keep", "auto"}).inflate_keep, 0);
}

// Values below an option's floor are raised to it instead of being refused as a negative --size
// is. The floor is 1 for the iteration count and the substep, and 0 for the others here.
TEST(Args, InflationValuesAreClamped) {
    tn::Config c = parsed({"--inflate-iters", "0", "--inflate-relax", "-3", "--inflate-dist",
                           "-1", "--inflate-substep", "-5", "--inflate-tau", "-2",
                           "--inflate-avg", "-1", "--inflate-move-mesh"});
    EXPECT_EQ(c.inflate_iters, 1);
    EXPECT_EQ(c.inflate_relax, 0);
    EXPECT_EQ(c.inflate_dist, 0);
    EXPECT_EQ(c.inflate_substep, 1);
    EXPECT_EQ(c.inflate_tau, 0);
    EXPECT_EQ(c.inflate_avg, 0);
    EXPECT_TRUE(c.inflate_move_mesh);
    // --inflate-surf-only switches mesh moving off again, even though that was asked for
    // explicitly before it.
    EXPECT_FALSE(parsed({"--inflate-move-mesh", "--inflate-surf-only"}).inflate_move_mesh);
}

// The list options differ in how they treat empty text, a trailing comma and repetition, so each
// needs its own cases. --lsize takes label:size pairs and stores the size at the label's index;
// label 0 is not named in "1:4,2:3" and stays 0.
TEST(Args, Lists) {
    EXPECT_EQ(parsed({"--lsize", "1:4,2:3"}).opts.grid_params.lsize,
              (std::vector<float>{0, 4, 3}));
    // Label 3 needs four entries, and the gaps are filled with 0. The trailing comma adds nothing
    // here.
    EXPECT_EQ(parsed({"--lsize", "3:2,"}).opts.grid_params.lsize,
              (std::vector<float>{0, 0, 0, 2}));
    EXPECT_TRUE(parsed({"--lsize", ""}).opts.grid_params.lsize.empty());
    // Later --lsize options set entries and keep the others.
    EXPECT_EQ(parsed({"--lsize", "2:5", "--lsize", "1:1"}).opts.grid_params.lsize,
              (std::vector<float>{0, 1, 5}));

    // In a plain number list the trailing comma leaves an empty last item, which reads as 0.
    EXPECT_EQ(parsed({"--thresholds", "100,200,"}).opts.thresholds,
              (std::vector<float>{100, 200, 0}));
    EXPECT_THROW(parsed({"--thresholds", ""}), std::runtime_error);  // an empty list is no threshold 0
    // A repeated --thresholds replaces the earlier list, whereas --lsize merges into it.
    EXPECT_EQ(parsed({"--thresholds", "1,2", "--thresholds", "5"}).opts.thresholds,
              (std::vector<float>{5}));

    EXPECT_EQ(parsed({"--tpm-map", "1,2,"}).tpm.map, (std::vector<int32_t>{1, 2, 0}));
    // The second option replaces the first, and "x" reads as 0, so the result is 3, 0 and not 0,
    // 3, 0.
    EXPECT_EQ(parsed({"--tpm-exterior", "0", "--tpm-exterior", "3,x"}).tpm.exterior,
              (std::vector<int32_t>{3, 0}));
    // Empty text is one empty item and gives a single 0, not an empty list.
    EXPECT_EQ(tn::int_list(""), (std::vector<int>{0}));
    EXPECT_EQ(tn::int_list("3,4,5"), (std::vector<int>{3, 4, 5}));

    tn::Config c = parsed({"--nest", "3,4,5"});
    EXPECT_EQ(c.opts.nest, (std::vector<int>{3, 4, 5}));
    // Giving a nesting order also turns manifold on, without --manifold on the command line.
    EXPECT_TRUE(c.opts.manifold);

    // Each --tpm-pair adds an entry, so two of them leave two pairs.
    c = parsed({"--tpm-pair", "1:13:0.3", "--tpm-pair", "2:3:0.2", "--tpm-gap", "1:3:13:0.5"});
    EXPECT_EQ(c.tpm.pairs.size(), 2u);
    EXPECT_EQ(c.tpm.gaps.size(), 1u);
    EXPECT_TRUE(c.opts.tpm.pairs.empty());  // the pipeline's copy is made by the run
}

TEST(Args, OverlapSetsBothRulesButOverwrite) {
    tn::Config c = parsed({"--overlap", "order:3,1"});
    EXPECT_EQ(c.opts.overlap, "order:3,1");
    EXPECT_EQ(c.opts.shape_overlap, "order:3,1");
    // "overwrite" reaches only shape_overlap; overlap keeps its default, nest.
    c = parsed({"--overlap", "overwrite"});
    EXPECT_EQ(c.opts.overlap, "nest");
    EXPECT_EQ(c.opts.shape_overlap, "overwrite");
    EXPECT_EQ(parsed({"--auto-labels", "depth"}).opts.auto_labels, "depth");
}

// A value without meaning for its option is refused, naming the option: a
// number that is not finite anywhere, a negative size, count or rate. The
// same options still take their documented defaults and the special values
// the usage names (0 = off or automatic, a negative --cdt-fill).
TEST(Args, SettingsWithoutMeaningAreRefused) {
    const struct {
        const char* option;
        // 1e999 is above the largest double, so it counts as not finite just like inf.
        std::vector<const char*> refused;
        std::vector<const char*> taken;  // the default first
    } cases[] = {
        {"--size", {"-1", "nan", "inf"}, {"0", "2.5"}},
        {"--hmin", {"-0.5", "-inf"}, {"0"}},
        {"--hmax", {"nan", "-3"}, {"0"}},
        {"--K", {"-5", "inf"}, {"3", "0"}},
        {"--grad", {"nan", "inf"}, {"0.3", "0"}},
        {"--sigma", {"1e999"}, {"1"}},
        {"--sigma-thin", {"-0.1"}, {"0.35", "0"}},
        {"--thick", {"-1"}, {"0"}},
        {"--thin-floor", {"inf"}, {"0.5"}},
        {"--preserve", {"-1"}, {"0"}},
        {"--lsize", {"1:-2", "1:nan"}, {"1:0", "1:4"}},
        {"--isize", {"inf", "1:inf", "1:2:inf"}, {"2", "1:2:3"}},
        {"--nseed", {"-1"}, {"8"}},
        {"--iters", {"-3"}, {"500", "0"}},
        {"--fscale", {"-1.2"}, {"1.2"}},
        {"--fsurf", {"nan"}, {"1.0"}},
        {"--dt", {"inf"}, {"0.5"}},
        {"--snap", {"-0.5"}, {"0.5", "0"}},
        {"--fire-dtmax", {"-2"}, {"2"}},
        {"--dptol", {"-0.002"}, {"0.002"}},
        {"--thin", {"-1"}, {"0"}},
        {"--jseed", {"-0.8"}, {"0.8", "0"}},
        {"-q", {"-2", "nan"}, {"2.0", "0"}},
        {"--quality", {"-2"}, {"2.0"}},
        {"--maxvol", {"-1"}, {"0"}},
        {"--smooth", {"-5"}, {"5"}},
        {"--repair", {"-6"}, {"6"}},
        {"--surf-smooth", {"-1"}, {"0"}},
        {"--surf-smooth-alpha", {"nan"}, {"0.5"}},
        {"--surf-smooth-beta", {"inf"}, {"0.5"}},
        {"--opt-rounds", {"-3"}, {"3"}},
        {"--dim", {"-96"}, {"96", "abc"}},
        {"--cdt-fill", {"nan"}, {"-1", "0"}},
        {"--step-tol", {"-0.1"}, {"0"}},
        {"--step-angle", {"inf"}, {"15", "0"}},
        {"--raster-voxel", {"-1"}, {"0"}},
        {"--shape-gap", {"-0.5"}, {"0.5"}},
        {"--thresholds", {"1,nan", "inf"}, {"100,200"}},
        {"--gray-sigma", {"-1"}, {"0"}},
        {"--tpm-sigma", {"-1"}, {"0"}},
        {"--inflate-dist", {"nan"}, {"0.5", "-1"}},
        {"--inflate-tau", {"inf"}, {"50"}},
        {"--inflate-sulc-tau", {"nan"}, {"150"}},
    };
    for (const auto& c : cases) {
        for (const char* v : c.refused) {
            tn::Config cfg;
            try {
                parse({c.option, v}, cfg);
                ADD_FAILURE() << c.option << " " << v << " was taken";
            } catch (const std::runtime_error& e) {
                // rfind with position 0 tests whether the message starts with the option. The
                // added space matters: without it a message about --thin-floor would also pass for
                // --thin.
                EXPECT_EQ(std::string(e.what()).rfind(std::string(c.option) + " ", 0), 0u)
                    << c.option << " " << v << ": " << e.what();
            }
        }
        for (const char* v : c.taken) {
            tn::Config cfg;
            // Each value gets a fresh Config, so an earlier setting cannot hide a failure. The
            // nested check wants both no exception and the code that lets the run go on.
            EXPECT_NO_THROW(EXPECT_EQ(parse({c.option, v}, cfg), tn::kParseContinue)) << c.option << " " << v;
        }
    }
    // The defaults as stored, given on the command line, give the same run.
    const tn::Config given = parsed({"--K", "3", "--size", "0", "--cdt-fill", "-1", "--dim", "96", "--iters", "500"});
    // Single fields are compared because the two configurations do differ in args, which lists the
    // options given.
    const tn::Config none = parsed({});
    EXPECT_EQ(given.opts.grid_params.K, none.opts.grid_params.K);
    EXPECT_EQ(given.opts.grid_params.size, none.opts.grid_params.size);
    EXPECT_EQ(given.cdt_fill, none.cdt_fill);
    EXPECT_EQ(given.dim, none.dim);
    EXPECT_EQ(given.opts.relax_params.iters, none.opts.relax_params.iters);
}

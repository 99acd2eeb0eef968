// The tessellation's environment variables, read once by the driver: the
// settings and diagnostics they give, the clamped counts, and a value that
// is not a number refused with the variable's name (exit code 2 through the
// program).
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/kor_environment.h"
#include "support/kor_test_support.h"

namespace {

using Table = std::map<std::string, std::string>;

// Stands in for the process environment, so the tests need not change real variables. The returned
// function refers to the table and hands out pointers into its strings, so the table must outlive
// it. A missing name gives nullptr, which is distinct from a variable set to an empty string.
tn::EnvLookup lookup(const Table& table) {
    return [&table](const char* name) -> const char* {
        const auto it = table.find(name);
        return it == table.end() ? nullptr : it->second.c_str();
    };
}

// Starts from default settings and lets the reader overwrite what the table names, so a field
// whose variable is absent shows its default.
tn::TessSettings settings_of(const Table& table) {
    tn::TessSettings s;
    tn::read_tess_settings(lookup(table), s);
    return s;
}

TEST(Environment, UnsetVariablesLeaveTheDefaults) {
    const Table none;
    const tn::TessSettings s = settings_of(none);
    EXPECT_FALSE(s.promote);
    EXPECT_TRUE(s.eager_moves);
    EXPECT_TRUE(s.local_moves);
    // The default of -1 is distinct from an explicit KOR_Q_AT=0, which the next test reads as 0.
    EXPECT_EQ(s.q_at, -1);
    EXPECT_EQ(s.q_rounds, 1);
    EXPECT_EQ(s.odt_rounds, 1);
    EXPECT_EQ(s.opt_rounds, 3);
    EXPECT_TRUE(s.corner_fix);
    EXPECT_TRUE(s.surface_slivers && s.junction_slivers && s.edge_removal && s.boundary_growth);
    EXPECT_TRUE(s.interface_fit);
    EXPECT_TRUE(s.voxel_relabel);
    EXPECT_TRUE(s.follow.relabel.peel);
    EXPECT_EQ(s.follow.cycles, 4);
    EXPECT_EQ(s.follow.interior_passes, 6);
    EXPECT_EQ(s.follow.early_rounds, 1);
    EXPECT_EQ(s.follow.rings, 2);
    const tn::TessDiagnostics d = tn::read_tess_diagnostics(lookup(none));
    EXPECT_FALSE(d.opt_verbose || d.quality_trace || d.fidelity_trace || d.sliver_report);
    EXPECT_EQ(d.worst_tets, 0u);
}

TEST(Environment, ValuesSetTheFields) {
    // Some counts are clamped and some are not. KOR_VOXEL_CYCLES is at least 1, so 0 and -3 both
    // give 1; KOR_VOXEL_EARLY_ROUNDS is at least 0; KOR_VOXEL_FIT_RINGS is at least -1, so -5
    // gives -1. KOR_OPT_ROUNDS keeps its -1. Spaces around a number are accepted, as in " 3 ".
    const struct {
        const char* name;
        const char* value;
        // Lambdas without captures convert to this pointer type, and switches are cast to int so
        // that one column serves both kinds of field. KOR_BATCH_MOVES works in reverse: 1 turns
        // eager_moves off.
        int (*field)(const tn::TessSettings&);
        int expected;
    } cases[] = {
        {"KOR_PROMOTE", "1", [](const tn::TessSettings& s) { return int(s.promote); }, 1},
        {"KOR_PROMOTE", "0", [](const tn::TessSettings& s) { return int(s.promote); }, 0},
        {"KOR_BATCH_MOVES", "1", [](const tn::TessSettings& s) { return int(s.eager_moves); }, 0},
        {"KOR_BATCH_MOVES", "0", [](const tn::TessSettings& s) { return int(s.eager_moves); }, 1},
        {"KOR_LOCAL_MOVES", "0", [](const tn::TessSettings& s) { return int(s.local_moves); }, 0},
        {"KOR_Q_AT", "0", [](const tn::TessSettings& s) { return s.q_at; }, 0},
        {"KOR_Q_ROUNDS", " 3 ", [](const tn::TessSettings& s) { return s.q_rounds; }, 3},
        {"KOR_ODT_ROUNDS", "0", [](const tn::TessSettings& s) { return s.odt_rounds; }, 0},
        {"KOR_OPT_ROUNDS", "-1", [](const tn::TessSettings& s) { return s.opt_rounds; }, -1},
        {"KOR_VOXEL_RELABEL", "0", [](const tn::TessSettings& s) { return int(s.voxel_relabel); }, 0},
        {"KOR_VOXEL_RELABEL", "1", [](const tn::TessSettings& s) { return int(s.voxel_relabel); }, 1},
        {"KOR_VOXEL_PEEL", "0", [](const tn::TessSettings& s) { return int(s.follow.relabel.peel); }, 0},
        {"KOR_VOXEL_CYCLES", "1", [](const tn::TessSettings& s) { return s.follow.cycles; }, 1},
        {"KOR_VOXEL_CYCLES", "0", [](const tn::TessSettings& s) { return s.follow.cycles; }, 1},
        {"KOR_VOXEL_CYCLES", "-3", [](const tn::TessSettings& s) { return s.follow.cycles; }, 1},
        {"KOR_VOXEL_CYCLES", "6", [](const tn::TessSettings& s) { return s.follow.cycles; }, 6},
        {"KOR_VOXEL_EARLY_ROUNDS", "0", [](const tn::TessSettings& s) { return s.follow.early_rounds; }, 0},
        {"KOR_VOXEL_EARLY_ROUNDS", "-1", [](const tn::TessSettings& s) { return s.follow.early_rounds; }, 0},
        {"KOR_VOXEL_EARLY_ROUNDS", "8", [](const tn::TessSettings& s) { return s.follow.early_rounds; }, 8},
        {"KOR_VOXEL_FIT_RINGS", "0", [](const tn::TessSettings& s) { return s.follow.rings; }, 0},
        {"KOR_VOXEL_FIT_RINGS", "-5", [](const tn::TessSettings& s) { return s.follow.rings; }, -1},
        {"KOR_VOXEL_FIT_RINGS", "3", [](const tn::TessSettings& s) { return s.follow.rings; }, 3},
    };
    for (const auto& c : cases) {
        // One variable at a time, so no other setting can be the cause of the value read.
        const Table table = {{c.name, c.value}};
        EXPECT_EQ(c.field(settings_of(table)), c.expected) << c.name << "=" << c.value;
    }
    // KOR_OPT_VERBOSE is set to an empty string and still counts as on, since its presence is what
    // matters.
    const Table diagnostics = {{"KOR_OPT_VERBOSE", ""}, {"KOR_QUALITY_TRACE", "1"}, {"KOR_FIDELITY_TRACE", "1"},
                               {"KOR_SLIVER_REPORT", "1"}, {"KOR_WORST_TETS", "7"}};
    const tn::TessDiagnostics d = tn::read_tess_diagnostics(lookup(diagnostics));
    EXPECT_TRUE(d.opt_verbose && d.quality_trace && d.fidelity_trace && d.sliver_report);
    EXPECT_EQ(d.worst_tets, 7u);
    const Table negative = {{"KOR_WORST_TETS", "-2"}};
    // The count is unsigned, so a negative number has to become 0 before it is stored; converted
    // directly, -2 would be a huge count.
    EXPECT_EQ(tn::read_tess_diagnostics(lookup(negative)).worst_tets, 0u);
}

// The libraries' diagnostic switches and the run's other settings: each
// variable sets its own field and no other.
TEST(Environment, DiagnosticsAndRunSettingsComeFromTheirVariables) {
    const Table none;
    const tn::Diagnostics off = tn::read_diagnostics(lookup(none));
    // Lists the switches in the same order as the names array below; the two must be changed
    // together, because the loop pairs them by index. tess_debug is a string and counts as on when
    // it is not empty.
    const auto flags = [](const tn::Diagnostics& d) {
        return std::vector<bool>{d.grid_profile, d.move_debug,   d.tess_timing,  d.tess_verbose,
                                 d.repair_debug, d.out_debug,    d.local_moves_check, d.gdel_verbose,
                                 d.gdel_check,   d.csg_debug,    !d.tess_debug.empty()};
    };
    EXPECT_EQ(flags(off), std::vector<bool>(11, false));
    const char* names[] = {"KOR_GRID_PROFILE", "KOR_MOVE_DEBUG",        "KOR_TESS_TIMING",  "KOR_TESS_VERBOSE",
                           "KOR_REPAIR_DEBUG", "KOR_OUT_DEBUG",         "KOR_LOCAL_MOVES_CHECK", "KOR_GDEL_VERBOSE",
                           "KOR_GDEL_CHECK",   "KOR_CSG_DEBUG",         "KOR_TESS_DEBUG"};
    for (size_t i = 0; i < 11; ++i) {
        const Table table = {{names[i], "0"}};  // presence is what counts
        std::vector<bool> expected(11, false);
        // Exactly one entry is expected to be on, so a variable that also sets a neighbouring
        // field fails as surely as one that sets nothing.
        expected[i] = true;
        const tn::Diagnostics d = tn::read_diagnostics(lookup(table));
        EXPECT_EQ(flags(d), expected) << names[i];
    }
    const Table dump = {{"KOR_TESS_DEBUG", "/tmp/fail.bin"}};
    // Unlike the other switches, this one keeps its text, here a file path.
    EXPECT_EQ(tn::read_diagnostics(lookup(dump)).tess_debug, "/tmp/fail.bin");

    tn::PipelineOptions o;
    tn::read_run_settings(lookup(none), o);
    EXPECT_TRUE(o.keep_labels);
    EXPECT_FALSE(o.relax_params.morton);
    // The two variables follow different rules. KOR_KEEP_LABELS goes by its number: 0 turns the
    // option off, while 1 and 2 leave it on. KOR_MORTON goes by presence, so even an empty value
    // or "0" turns it on.
    const struct {
        const char* name;
        const char* value;
        bool keep_labels, morton;
    } cases[] = {{"KOR_KEEP_LABELS", "0", false, false},
                 {"KOR_KEEP_LABELS", "1", true, false},
                 {"KOR_KEEP_LABELS", "2", true, false},
                 {"KOR_MORTON", "", true, true},
                 {"KOR_MORTON", "0", true, true}};
    for (const auto& c : cases) {
        // Fresh options for each row, so a value from the row before cannot carry over.
        tn::PipelineOptions set;
        const Table table = {{c.name, c.value}};
        tn::read_run_settings(lookup(table), set);
        EXPECT_EQ(set.keep_labels, c.keep_labels) << c.name << "=" << c.value;
        EXPECT_EQ(set.relax_params.morton, c.morton) << c.name << "=" << c.value;
    }
}

TEST(Environment, AValueThatIsNotANumberNamesTheVariable) {
    for (const char* name : {"KOR_PROMOTE", "KOR_Q_AT", "KOR_Q_ROUNDS", "KOR_ODT_ROUNDS", "KOR_OPT_ROUNDS",
                             "KOR_VOXEL_CYCLES", "KOR_VOXEL_FIT_RINGS", "KOR_WORST_TETS"}) {
        // These cover no digits, no text at all, digits with a trailing letter, a fraction where a
        // whole number is wanted, and a number too large for a 32-bit int. None may be cut short
        // or wrapped into a usable value.
        for (const char* value : {"abc", "", "2x", "1.5", "99999999999"}) {
            const Table table = {{name, value}};
            try {
                // Both readers run because KOR_WORST_TETS belongs to the diagnostics and the other
                // names to the settings; whichever one refuses the value ends in the same handler.
                tn::TessSettings s;
                tn::read_tess_settings(lookup(table), s);
                (void)tn::read_tess_diagnostics(lookup(table));
                // Reached only if neither reader threw.
                ADD_FAILURE() << name << "=" << value << " was taken";
            } catch (const std::runtime_error& e) {
                // The message quotes the value as it was given, so an empty one reads "KOR_Q_AT=
                // is not a number".
                EXPECT_EQ(std::string(e.what()), std::string(name) + "=" + value + " is not a number");
            }
        }
    }
}

// The numbers the libraries read for themselves (threads, the device's
// work-group sizes and sampling, the hash rebuild, the shapes' cull and blend)
// are checked before the run starts: a whole or real number is taken, any
// other value is refused naming the variable. KOR_GDEL and KOR_SDF_BRICKS
// keep their atoi rule and are not checked.
TEST(Environment, NumbersReadByTheLibrariesAreCheckedFirst) {
    struct Case {
        const char* name;
        const char* good;
    };
    // Each variable comes with a value it must accept. KOR_SDF_MARGIN and KOR_SDF_BLEND get
    // fractions because they are real numbers, so a check for whole numbers would wrongly refuse
    // them.
    const Case cases[] = {{"KOR_THREADS", "3"},        {"KOR_KEEP_LABELS", "0"},  {"KOR_REBUILD_DIV", "4"},
                          {"KOR_SDF_CULL", "0"},       {"KOR_MOVE_LS", "64"},     {"KOR_GDEL_SAMPLE", "8"},
                          {"KOR_GDEL_SAMPLE_MAX", "9"}, {"KOR_GDEL_FILTER", "3"},  {"KOR_GDEL_LS", "32"},
                          {"KOR_GDEL_PASSES", "2"},    {"KOR_SDF_MARGIN", "1.5"}, {"KOR_SDF_BLEND", "0.25"}};
    for (const Case& c : cases) {
        const Table good = {{c.name, c.good}};
        // The accepted value goes first: without it, a check that refused everything would pass
        // the loop below.
        EXPECT_NO_THROW(tn::check_numeric_variables(lookup(good))) << c.name << "=" << c.good;
        for (const char* value : {"abc", "", "4x"}) {
            const Table table = {{c.name, value}};
            try {
                tn::check_numeric_variables(lookup(table));
                ADD_FAILURE() << c.name << "=" << value << " was taken";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string(c.name) + "=" + value + " is not a number");
            }
        }
    }
    for (const char* name : {"KOR_GDEL", "KOR_SDF_BRICKS"}) {
        const Table table = {{name, "abc"}};
        // atoi reads "abc" as 0 and reports no error, so refusing it here would change what these
        // two variables accept.
        EXPECT_NO_THROW(tn::check_numeric_variables(lookup(table))) << name;
    }
}

TEST(Environment, TheProgramRefusesANonNumberWithExitCodeTwo) {
    kor_test::ScratchDir dir;
    // The command line is complete and valid, so the variable passed as the last argument is the
    // only thing that can stop the run.
    const kor_test::RunResult run =
        kor_test::run_korvane({"--shape", "sphere", "--dim", "16", "-o", "m.jmsh"}, dir.path(), {"KOR_Q_ROUNDS=two"});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    // This is the whole error text. The pointer to -h that ends a command-line error is absent,
    // since no argument was at fault.
    EXPECT_EQ(run.err, "korvane: KOR_Q_ROUNDS=two is not a number\n");
    // The value is refused before any output is written, so not even a partial mesh is left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "m.jmsh"));
}

}  // namespace

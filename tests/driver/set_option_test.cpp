// Options by name over the pipeline settings.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driver/kor_options.h"

namespace {

using Numbers = std::vector<double>;

// Runs set_option on a fresh record; expects it to accept the key.
tn::PipelineOptions with(const std::string& key, Numbers values, const std::string& text = "") {
    // Each call starts from a new record, so one key cannot leave state behind that hides a fault
    // in the next.
    tn::PipelineOptions o;
    // The check is non-fatal, because gtest's ASSERT macros need a function that returns void;
    // after a refused key the record still goes back to the caller.
    EXPECT_TRUE(tn::set_option(o, key, values, text)) << key;
    return o;
}

// Gives the message of the runtime_error that set_option throws, or an empty string when it throws
// nothing. The returned bool is dropped, so an empty result does not tell an accepted key from a
// refused one.
std::string error_of(const std::string& key, Numbers values, const std::string& text = "") {
    tn::PipelineOptions o;
    try {
        tn::set_option(o, key, values, text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Sends one number through each key and reads the field back, then sends the same key with no
// number and expects the error. Keys such as ReRatio and quality are two names for one field, so
// both read q.
TEST(SetOption, EveryNumericKeyReachesItsField) {
    struct Case {
        const char* key;
        double value;
        // Lambdas without captures convert to this plain function pointer, and returning double
        // lets float and integer fields share one table.
        double (*get)(const tn::PipelineOptions&);
    };
    const std::vector<Case> cases = {
        {"size", 2.5, [](const tn::PipelineOptions& o) { return double(o.grid_params.size); }},
        {"hmin", 0.5, [](const tn::PipelineOptions& o) { return double(o.grid_params.hmin); }},
        {"hmax", 4, [](const tn::PipelineOptions& o) { return double(o.grid_params.hmax); }},
        {"K", 5, [](const tn::PipelineOptions& o) { return double(o.grid_params.K); }},
        {"grad", 0.25, [](const tn::PipelineOptions& o) { return double(o.grid_params.grad); }},
        {"sigma", 1.5, [](const tn::PipelineOptions& o) { return double(o.grid_params.sigma); }},
        {"sigma_thin", 0.5,
         [](const tn::PipelineOptions& o) { return double(o.grid_params.sigma_thin); }},
        {"thick", 2, [](const tn::PipelineOptions& o) { return double(o.grid_params.thick); }},
        {"thin_floor", 0.25,
         [](const tn::PipelineOptions& o) { return double(o.grid_params.thin_floor); }},
        {"preserve", 0.75,
         [](const tn::PipelineOptions& o) { return double(o.grid_params.preserve); }},
        {"nseed", 7.5, [](const tn::PipelineOptions& o) { return double(o.relax_params.nseed); }},
        {"max_iters", 99,
         [](const tn::PipelineOptions& o) { return double(o.relax_params.iters); }},
        {"fscale", 1.5, [](const tn::PipelineOptions& o) { return double(o.relax_params.fscale); }},
        {"fsurf", 0.75, [](const tn::PipelineOptions& o) { return double(o.relax_params.fsurf); }},
        {"dt", 0.25, [](const tn::PipelineOptions& o) { return double(o.relax_params.dt); }},
        {"snap", 0.125, [](const tn::PipelineOptions& o) { return double(o.relax_params.snap); }},
        {"jseed", 0.5, [](const tn::PipelineOptions& o) { return double(o.relax_params.jseed); }},
        {"dptol", 0.125, [](const tn::PipelineOptions& o) { return double(o.relax_params.dptol); }},
        {"fire_dtmax", 3,
         [](const tn::PipelineOptions& o) { return double(o.relax_params.fire_dtmax); }},
        {"thin", 0.5, [](const tn::PipelineOptions& o) { return double(o.relax_params.thin); }},
        {"shape_voxel", 0.3, [](const tn::PipelineOptions& o) { return o.raster_voxel; }},
        {"shapegap", 0.2, [](const tn::PipelineOptions& o) { return o.shape_gap; }},
        {"ReRatio", 1.5, [](const tn::PipelineOptions& o) { return o.q; }},
        {"quality", 1.25, [](const tn::PipelineOptions& o) { return o.q; }},
        {"maxvol", 8, [](const tn::PipelineOptions& o) { return o.maxvol; }},
        {"surfsmooth", 2.9, [](const tn::PipelineOptions& o) { return double(o.surf_smooth); }},
        {"surf_smooth_alpha", 0.3, [](const tn::PipelineOptions& o) { return o.surf_smooth_alpha; }},
        {"surf_smooth_beta", 0.6, [](const tn::PipelineOptions& o) { return o.surf_smooth_beta; }},
        {"smooth", 2.5, [](const tn::PipelineOptions& o) { return double(o.smooth); }},
        {"repair", -2.5, [](const tn::PipelineOptions& o) { return double(o.repair); }},
        {"gray_sigma", 1.5, [](const tn::PipelineOptions& o) { return double(o.gray_sigma); }},
        {"tpm_sigma", 2.5, [](const tn::PipelineOptions& o) { return double(o.tpm.sigma); }},
    };
    // Runs parallel to cases by index, so a key added above needs its result at the same position
    // here. Four results differ from their input: nseed 7.5 gives 8, smooth 2.5 gives 3 and repair
    // -2.5 gives -3, all rounded half away from zero, while surfsmooth 2.9 is cut to 2.
    const std::vector<double> want = {2.5, 0.5, 4, 5, 0.25, 1.5, 0.5, 2, 0.25, 0.75, 8, 99,
                                      1.5, 0.75, 0.25, 0.125, 0.5, 0.125, 3, 0.5, 0.3, 0.2,
                                      1.5, 1.25, 8, 2, 0.3, 0.6, 3, -3, 1.5, 2.5};
    // Fatal on purpose: with tables of unequal length the loop would read past the end of want or
    // compare the wrong pairs.
    ASSERT_EQ(cases.size(), want.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The tolerance leaves room for values held as float, where 0.3 is off by about 1e-8, yet
        // still catches a wrong rounding of the integer fields.
        EXPECT_NEAR(cases[i].get(with(cases[i].key, {cases[i].value})), want[i], 1e-6)
            << cases[i].key;
        // Every number key wants a value, named as the caller gave it.
        EXPECT_EQ(error_of(cases[i].key, {}),
                  std::string("korvane: option '") + cases[i].key + "' needs a numeric value");
    }
}

// Case and underscores do not matter in a key, so Surf_Smooth_Method finds the same setting as
// surfsmoothmethod. A hyphen stays part of the key, which makes surf-smooth an unknown name.
TEST(SetOption, KeysAreNormalisedButHyphensAreNot) {
    EXPECT_EQ(with("Surf_Smooth_Method", {}, "lowpass").surf_smooth_method, "lowpass");
    tn::PipelineOptions o;
    // An unknown key is reported by returning false, not by throwing, whatever values or text come
    // with it; the empty key is treated the same way.
    EXPECT_FALSE(tn::set_option(o, "surf-smooth", {2}, ""));
    EXPECT_FALSE(tn::set_option(o, "nosuchkey", {1}, "x"));
    EXPECT_FALSE(tn::set_option(o, "", {}, ""));
}

// Switches take a number that is turned into a bool. The field behind a key may have another name,
// or the opposite sense.
TEST(SetOption, Switches) {
    EXPECT_FALSE(with("corners", {0}).relax_params.corners);
    EXPECT_FALSE(with("shapeclip", {0}).shape_clip);
    EXPECT_TRUE(with("manifold", {1}).manifold);
    // A number other than 1 can switch on too: 2 counts as true.
    EXPECT_TRUE(with("surfaceonly", {2}).surface_only);
    EXPECT_TRUE(with("stop_after_relax", {1}).points);
    EXPECT_TRUE(with("points", {1}).points);
    EXPECT_FALSE(with("opt", {0}).opt);
    EXPECT_TRUE(with("opt", {0.6}).opt);  // rounds to 1
    EXPECT_FALSE(with("opt", {0.4}).opt); // rounds to 0
    EXPECT_TRUE(with("tpm_spm6", {1}).tpm.spm6);
    EXPECT_TRUE(with("tpmfields", {1}).tpm.fields);
    // The key is the inverse of its field: tpmholes 1 clears fill_holes and tpmholes 0 sets it.
    EXPECT_FALSE(with("tpmholes", {1}).tpm.fill_holes);
    EXPECT_TRUE(with("tpmholes", {0}).tpm.fill_holes);
    // One key has to reach two records, the pipeline options and the relax parameters nested in
    // them.
    tn::PipelineOptions v = with("verbose", {1});
    EXPECT_TRUE(v.verbose && v.relax_params.verbose);
}

// These keys read the text argument and need no numbers. A known key with a word outside its list
// throws, whereas an unknown key returns false.
TEST(SetOption, Words) {
    EXPECT_FALSE(with("relax", {}, "jacobi").relax_params.fire);
    EXPECT_TRUE(with("trap", {}, "voxel").relax_params.voxmode);
    EXPECT_EQ(error_of("relax", {}, "slow"), "korvane: relax must be 'jacobi' or 'fire'");
    EXPECT_EQ(error_of("trap", {}, "x"), "korvane: trap must be 'smooth' or 'voxel'");
    // The message spells the key with underscores although the caller wrote it without, so it does
    // not echo the key as the numeric errors do.
    EXPECT_EQ(error_of("surfsmoothmethod", {}, "hc"),
              "korvane: surf_smooth_method must be 'laplacianhc', 'lowpass' or 'laplacian'");
}

// The overlap key serves two fields, and the word decides which of them change: split reaches
// both, while after overwrite just shape_overlap carries the word.
TEST(SetOption, OverlapAndAutoLabels) {
    tn::PipelineOptions o = with("overlap", {}, "overwrite");
    EXPECT_EQ(o.shape_overlap, "overwrite");
    EXPECT_EQ(o.overlap, "nest");
    o = with("overlap", {}, "split");
    EXPECT_EQ(o.overlap, "split");
    EXPECT_EQ(o.shape_overlap, "split");
    // The order list is stored as the text that was given, prefix included.
    o = with("overlap", {}, "order:5,2");
    EXPECT_EQ(o.overlap, "order:5,2");
    EXPECT_EQ(with("autolabels", {}, "depth").auto_labels, "depth");

    // A refused text is no error: false, nothing changed.
    tn::PipelineOptions r;
    // Set beforehand so that a refused text which still wrote to the field would show up below.
    r.overlap = "max";
    EXPECT_FALSE(tn::set_option(r, "overlap", {}, "order"));
    EXPECT_FALSE(tn::set_option(r, "overlap", {}, ""));
    EXPECT_FALSE(tn::set_option(r, "auto_labels", {}, "cells"));
    EXPECT_EQ(r.overlap, "max");
    // Nothing was assigned to this field or to auto_labels in this test, so these two lines also
    // pin their defaults.
    EXPECT_EQ(r.shape_overlap, "overwrite");
    EXPECT_EQ(r.auto_labels, "cell");
}

// The nest list comes from the numbers or, when there are none, from comma-separated text. A list
// with entries also switches manifold on.
TEST(SetOption, NestFromValuesOrText) {
    tn::PipelineOptions o = with("nest", {3.9, -1.2});
    // Values are cut toward zero: 3.9 becomes 3 where rounding would give 4, and -1.2 becomes -1
    // where flooring would give -2.
    EXPECT_EQ(o.nest, (std::vector<int>{3, -1}));
    EXPECT_TRUE(o.manifold);
    // The comma at the end adds no entry, but an empty item between two commas counts as 0, as the
    // 3,,5 case below shows.
    o = with("nest", {}, "3,4,");
    EXPECT_EQ(o.nest, (std::vector<int>{3, 4}));
    EXPECT_TRUE(o.manifold);
    EXPECT_EQ(with("nest", {}, "3,,5").nest, (std::vector<int>{3, 0, 5}));
    // No numbers and no text is still an accepted call: it sets an empty list and leaves manifold
    // off.
    o = with("nest", {}, "");
    EXPECT_TRUE(o.nest.empty());
    EXPECT_FALSE(o.manifold);
    // An empty list never clears a manifold switch set before.
    o.manifold = true;
    // Given an entry first, so that the empty list can be seen to replace it.
    o.nest = {1};
    EXPECT_TRUE(tn::set_option(o, "nest", {}, ""));
    EXPECT_TRUE(o.nest.empty());
    EXPECT_TRUE(o.manifold);
}

// gpu is an on/off switch that must respect a device already chosen, while gpuid picks the device
// and counts from one.
TEST(SetOption, GpuKeys) {
    tn::PipelineOptions o;
    EXPECT_TRUE(tn::set_option(o, "gpu", {1}, ""));
    EXPECT_EQ(o.gpu, -1);
    // Switching on with a device already set keeps that device; switching off below replaces it
    // with -2.
    o.gpu = 2;
    EXPECT_TRUE(tn::set_option(o, "gpu", {1}, ""));
    EXPECT_EQ(o.gpu, 2);
    EXPECT_TRUE(tn::set_option(o, "gpu", {0}, ""));
    EXPECT_EQ(o.gpu, -2);
    EXPECT_EQ(with("gpuid", {1}).gpu, 0);
    // An id of 0 does not become -1, which is the value seen above when no device was picked; it
    // gives device 0, just as id 1 does.
    EXPECT_EQ(with("gpuid", {0}).gpu, 0);
    EXPECT_EQ(with("gpu_id", {3}).gpu, 2);
}

// List keys replace, round or index their numbers in different ways, so each has its own cases
// here.
TEST(SetOption, ListKeys) {
    EXPECT_EQ(with("thresholds", {1.5, 3}).thresholds, (std::vector<float>{1.5f, 3}));
    tn::PipelineOptions o;
    // Filled first to show that a call with no values clears the list instead of leaving it alone.
    o.thresholds = {1};
    EXPECT_TRUE(tn::set_option(o, "thresholds", {}, ""));
    EXPECT_TRUE(o.thresholds.empty());

    // Labels are rounded here, 2.6 to 3, unlike the nest list, which cuts its values.
    EXPECT_EQ(with("tpmmap", {1.4, 2.6}).tpm.map, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(with("tpm_exterior", {0, 5}).tpm.exterior, (std::vector<int32_t>{0, 5}));

    // The pairs become a table indexed by label: label 2 with size 4.5 gives three slots, and the
    // labels below it are filled with 0.
    EXPECT_EQ(with("lsize", {2, 4.5}).grid_params.lsize, (std::vector<float>{0, 0, 4.5f}));
    EXPECT_TRUE(with("lsize", {}).grid_params.lsize.empty());
    EXPECT_EQ(error_of("lsize", {1, 2, 3}), "korvane: lsize wants (label, size) pairs");
    EXPECT_EQ(error_of("lsize", {65536, 2}), "korvane: lsize: bad label");
    EXPECT_EQ(error_of("lsize", {-1, 2}), "korvane: lsize: bad label");
    // Pairs before a refused label stay.
    tn::PipelineOptions l;
    // Pairs are applied in order as they are read. Label 1 gets size 2 before 70000 throws, so a
    // caller that catches the error holds a partly changed record.
    EXPECT_THROW(tn::set_option(l, "lsize", {1, 2, 70000, 1}, ""), std::runtime_error);
    EXPECT_EQ(l.grid_params.lsize, (std::vector<float>{0, 2}));
}

// These keys hand their text or numbers to the parsers of the nested records; the finer rules of
// the tpm forms are tested with those parsers.
TEST(SetOption, TextParsersOfOtherRecords) {
    // The number of fields picks the target: 0:2 is a label with its size and lands in by_label,
    // while 3:4:1.5 is a label pair with its size, stored flat in pairs.
    tn::PipelineOptions o = with("isize", {}, "0:2,3:4:1.5");
    EXPECT_EQ(o.grid_params.isize.by_label, (std::vector<float>{2}));
    EXPECT_EQ(o.grid_params.isize.pairs, (std::vector<float>{3, 4, 1.5f}));
    // In the numeric form -1 stands for any label, so a triple with -1 twice sets the global size.
    EXPECT_FLOAT_EQ(with("isize", {-1, -1, 2}).grid_params.isize.global, 2);

    EXPECT_FLOAT_EQ(with("tpmthresh", {}, "0.4").tpm.thresh, 0.4f);
    EXPECT_FLOAT_EQ(with("tpmthresh", {0.3}).tpm.thresh, 0.3f);
    EXPECT_EQ(with("tpmpair", {}, "1:13:0.3").tpm.pairs.size(), 1u);
    EXPECT_EQ(with("tpmgap", {}, "1:3:13:0.5").tpm.gaps.size(), 1u);
    // This message and the next come from the nested parsers and pass through without the korvane
    // prefix.
    EXPECT_EQ(error_of("isize", {1, 2}), "isize wants (a, b, size) triples (-1 = any)");
    EXPECT_EQ(error_of("tpmthresh", {1, 0.3, 2}),
              "tpm thresh: want one threshold or (label, threshold) pairs");
}

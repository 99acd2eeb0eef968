// Where the labels of a volume go, stage by stage: runs the default volume
// pipeline with each stage wrapped so that the labels it leaves are
// recorded (grid: labels with a slot or a uniform brick; seeding, thinning,
// relaxation and the tessellation's nodes: own node labels; tets: tet
// labels), then prints one table row per stage with the labels present,
// those lost at that stage and those lost so far by voxel-count class.
//   label_stages VOLUME [--lsize ...]   (settings: tn::set_option keys)
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "driver/kor_pipeline.h"
#include "driver/kor_volume_input.h"

namespace {

using LabelSet = std::set<int32_t>;

struct Stage {
    std::string name;
    LabelSet labels;
};

// One entry per recorded label set, in the order the wrappers run; main reads it only after
// run_pipeline has returned.
std::vector<Stage> g_stages;
// Stays default-constructed, so it keeps the pipeline's own stage functions. The wrappers must
// call through this object, because main's copy has its members replaced by the wrappers
// themselves.
tn::PipelineStages g_real;

// Collapses the per-node labels to the distinct ones, leaving out 0 and the kNoLabel marker, so
// one surviving node is enough for a label to count as present.
LabelSet node_labels(const tn::Nodes& nodes) {
    LabelSet s;
    for (uint16_t l : nodes.lab)
        if (l != tn::kNoLabel && l != 0) s.insert(l);
    return s;
}

void grid_stage(const tn::LabelVolume& v, std::vector<float>&& soft, const tn::GridParams& p, tn::Grid& g) {
    g_real.build_grid(v, std::move(soft), p, g);
    LabelSet s(g.slot_label.begin(), g.slot_label.end());
    // A brick without a slot adds nothing to slot_label, so its label is taken from the brick
    // table. Each brick owns kBrickLabels consecutive entries there and the first is read: brick 3
    // reads index 3 * kBrickLabels.
    for (size_t b = 0; b < g.bl_cnt.size(); ++b)
        if (g.bl_slot[b] == tn::kNoSlot && g.bl_cnt[b] >= 1)
            s.insert(g.bl_lab[size_t(tn::kBrickLabels) * b]);
    s.erase(0);
    g_stages.push_back({"grid", s});
    std::printf("overflow bricks: %d\n", g.n_overflow);
}

void seed_stage(const tn::Grid& g, const tn::RelaxParams& p, tn::Nodes& n) {
    g_real.seed(g, p, n);
    g_stages.push_back({"seeding", node_labels(n)});
}

// The removal count of the real stage is handed back unchanged, so the pipeline sees the same
// result as without the wrapper.
uint64_t thin_stage(const tn::Grid& g, const tn::RelaxParams& p, tn::Nodes& n) {
    const uint64_t removed = g_real.thin(g, p, n);
    g_stages.push_back({"thinning", node_labels(n)});
    return removed;
}

void relax_stage(const tn::Grid& g, const tn::RelaxParams& p, tn::Nodes& n, tn::RelaxStats& s) {
    g_real.relax_host(g, p, n, s);
    g_stages.push_back({"relaxation", node_labels(n)});
}

// Adds two rows from one call: the labels on the nodes as the tessellation leaves them, then those
// carried by at least one tet. A label can thus keep its nodes and still be missing from the tets.
void tess_stage(const tn::Grid& g, tn::Nodes& n, bool vox, int repair, tn::TetOut& out,
                tn::TetStats& st, int smooth, bool opt, double q, bool surf,
                const tn::SurfSmoothParams* sp, const tn::TessSettings& settings) {
    g_real.tessellate(g, n, vox, repair, out, st, smooth, opt, q, surf, sp, settings);
    g_stages.push_back({"tessellation nodes", node_labels(n)});
    LabelSet s(out.labels.begin(), out.labels.end());
    s.erase(0);
    s.erase(-1);
    g_stages.push_back({"tets", s});
}

// Bounds are exclusive above: 7 voxels give class 0, 8 give class 1 and 4096 gives class 4.
int size_class(uint64_t voxels) {
    return voxels < 8 ? 0 : voxels < 64 ? 1 : voxels < 512 ? 2 : voxels < 4096 ? 3 : 4;
}

}  // namespace

int main(int argc, char** argv) try {
    // Settings come in pairs after the volume, so a valid argc is even: 2 without settings, 4 with
    // one.
    if (argc < 2 || (argc % 2) != 0) {
        std::fprintf(stderr, "usage: label_stages VOLUME [KEY VALUE ...]\n");
        return 2;
    }
    tn::PipelineOptions o;
    for (int k = 2; k + 1 < argc; k += 2)
        if (!tn::set_option(o, argv[k], {std::stod(argv[k + 1])}, argv[k + 1]))
            throw std::runtime_error(std::string("unknown setting ") + argv[k]);
    tn::LabelVolume volume = tn::load_volume_file(argv[1], o);
    // One counter for each uint16_t value, so any label is a valid index.
    std::vector<uint64_t> voxels(65536, 0);
    for (uint16_t l : volume.labels) ++voxels[l];
    LabelSet input;
    // Starts at 1 to keep label 0 out of the input set.
    for (size_t l = 1; l < voxels.size(); ++l)
        if (voxels[l] != 0) input.insert(int32_t(l));

    tn::PipelineStages stages;
    stages.build_grid = grid_stage;
    stages.seed = seed_stage;
    stages.thin = thin_stage;
    stages.relax_host = relax_stage;
    stages.tessellate = tess_stage;
    tn::PipelineResult result;
    tn::run_pipeline(volume, o, result, stages);

    int by_class[5] = {0, 0, 0, 0, 0};
    for (int32_t l : input) ++by_class[size_class(voxels[size_t(l)])];
    std::printf("input: %zu labels; by voxels <8 / 8-63 / 64-511 / 512-4095 / >=4096: %d / %d / %d / %d / %d\n",
                input.size(), by_class[0], by_class[1], by_class[2], by_class[3], by_class[4]);
    std::printf("| stage | labels present | lost here | back here | missing so far (<8 / 8-63 / 64-511 / 512-4095 / >=4096 voxels) |\n");
    std::printf("| --- | --- | --- | --- | --- |\n");
    // The first row is compared with the input, each later one with the row above. With input
    // {1,2,3}, grid {1,3} and seeding {1,2}, the seeding row shows 1 lost (3), 1 back (2) and 1
    // missing (3).
    const LabelSet* before = &input;
    for (const Stage& s : g_stages) {
        int lost = 0, back = 0;
        for (int32_t l : *before) lost += s.labels.count(l) == 0;
        for (int32_t l : s.labels) back += before->count(l) == 0 && input.count(l) != 0;
        int missing[5] = {0, 0, 0, 0, 0};
        int total = 0;
        // Counted against the input rather than the previous stage, so a label that comes back is
        // no longer missing.
        for (int32_t l : input)
            if (s.labels.count(l) == 0) ++missing[size_class(voxels[size_t(l)])], ++total;
        std::printf("| %s | %zu | %d | %d | %d (%d / %d / %d / %d / %d) |\n", s.name.c_str(),
                    s.labels.size(), lost, back, total, missing[0], missing[1], missing[2],
                    missing[3], missing[4]);
        // The pointer stays valid because g_stages no longer grows once the run is over.
        before = &s.labels;
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "label_stages: %s\n", e.what());
    return 1;
}

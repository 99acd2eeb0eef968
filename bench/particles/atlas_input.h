// The particle benchmarks' input: a mricron atlas and its sizing grid, built
// outside the timed region.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "particles/detail/hash_build.h"
#include "particles/detail/relax_host.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "volume/kor_volume.h"

namespace bench_particles {

struct AtlasInput {
    std::unique_ptr<tn::LabelVolume> vol;
    tn::Grid grid;
};

// The atlas `file` of mricron-data (gray: thresholded at 40, 80, 100) and its
// grid; null with the reason in `why` when the file is not installed.
inline std::unique_ptr<AtlasInput> load_atlas(const std::string& file, bool gray, std::string& why) {
    const std::string path = "/usr/share/mricron/templates/" + file;
    if (!std::filesystem::exists(path)) {
        why = path + " is not installed (mricron-data)";
        return nullptr;
    }
    auto in = std::make_unique<AtlasInput>();
    in->vol = std::make_unique<tn::LabelVolume>(tn::load_label_volume(path, gray));
    if (gray) tn::apply_thresholds(*in->vol, {40.0f, 80.0f, 100.0f}, 0.0f);
    tn::build_grid_cpu(*in->vol, tn::GridParams{}, in->grid);
    return in;
}

// The nodes of `grid` after rp.iters relaxation iterations (20: off their
// seed lattice, as in most of a run) and each node's size at its place.
inline void relaxed_nodes(const tn::Grid& grid, tn::RelaxParams& rp, tn::Nodes& nodes, std::vector<float>& hn) {
    rp.iters = 20;
    tn::seed_cpu(grid, rp, nodes);
    tn::RelaxStats st;
    tn::relax_cpu(grid, rp, nodes, st);
    const size_t n = nodes.lab.size();
    hn.resize(n);
    for (size_t i = 0; i < n; ++i)
        hn[i] = tn::particle_host::kor_h_at(grid.dims, grid.hvox.data(), nodes.P[3 * i], nodes.P[3 * i + 1],
                                            nodes.P[3 * i + 2]);
}

// A neighbour hash laid out for grid's sizes and rp's cut-offs, not yet built.
inline tn::relax_detail::RelaxHash laid_out_hash(const tn::Grid& grid, const tn::RelaxParams& rp) {
    tn::relax_detail::RelaxHash hash;
    hash.W = tn::relax_detail::hash_layout(grid.dims, grid.hmin, grid.hmax, rp.t, rp.skin, hash.H);
    return hash;
}

// An atlas's grid and its nodes after 20 relaxation iterations, with each
// node's size (relaxed_nodes).
struct RelaxedAtlas {
    std::unique_ptr<AtlasInput> in;
    tn::RelaxParams rp;
    tn::Nodes nodes;
    std::vector<float> hn;
};

// The relaxed nodes of atlas `file`; null, with the benchmark skipped and
// the reason given, when the atlas is not installed.
inline std::unique_ptr<RelaxedAtlas> relaxed_atlas(benchmark::State& state, const std::string& file) {
    std::string why;
    auto at = std::make_unique<RelaxedAtlas>();
    at->in = load_atlas(file, false, why);
    if (!at->in) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    relaxed_nodes(at->in->grid, at->rp, at->nodes, at->hn);
    return at;
}

// The two atlases of the node benchmarks, by case name and file.
inline constexpr std::pair<const char*, const char*> kNodeAtlases[] = {
    {"JHU-2mm", "JHU-WhiteMatter-labels-2mm.nii.gz"}, {"aal", "aal.nii.gz"}};

// Registers run(state, file) as "<prefix>/<atlas>" for each of kNodeAtlases.
template <class Run>
int register_node_atlases(const std::string& prefix, Run run) {
    for (const auto& [atlas, file] : kNodeAtlases) {
        const std::string f = file;
        benchmark::RegisterBenchmark((prefix + "/" + atlas).c_str(), [=](benchmark::State& s) { run(s, f); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(3.0);
    }
    return 0;
}

}  // namespace bench_particles

// The particle benchmarks' input: a mricron atlas and its sizing grid, built
// outside the timed region.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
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

}  // namespace bench_particles

// Settings of the sizing grid and of the seeding and relaxation stages.
// Plain records with their defaults as member initialisers: a default
// constructed record is the configuration of a run without options. The
// run driver embeds both at the head of its pipeline options and fills them
// from the command line and by name.
#pragma once

#include <cstdint>
#include <vector>

#include "particles/kor_isize.h"

namespace tn {

// Grid-builder settings. Lengths in voxels unless marked mm.
struct GridParams {
    float sigma = 1.0f;          // interface smoothing width, voxels
    float sigma_thin = 0.35f;    // interface smoothing in thin layers, voxels; 0 = off
    float thin_lo = 2.0f;        // thickness at and below which only the thin-layer field counts
    float thin_hi = 4.0f;        // thickness at and above which only the ordinary field counts
    float thick = 0.0f;          // B: thin layers get h <= thickness / B; 0 = off
    float thin_floor = 0.5f;     // smallest thin-layer size, voxels
    float preserve = 0.0f;       // margin by which each voxel keeps its own label; 0 = off
    float sigma_size = 2.0f;     // smoothing width of the curvature / thickness fields
    float size = 0.0f;           // default element size, mm; 0 = 3 x the smallest voxel edge
    float hmin = 0.0f;           // smallest element size, mm; 0 = size / 3
    float hmax = 0.0f;           // largest element size, mm; 0 = size
    float K = 3.0f;              // elements per radian of curvature
    float grad = 0.3f;           // sizing gradient limit, mm of size per mm
    std::vector<float> lsize;    // element size per label (index = label), mm; 0 = unset
    InterfaceSizes isize;        // sizes at interfaces only
    std::vector<float> sizing;   // user sizing, one value per voxel, mm; <= 0 = unset
};

// Seeding and relaxation settings; lengths marked (h) are in units of the
// local element size.
struct RelaxParams {
    int32_t nseed = 8;           // coarse seeding levels
    float t = 1.3f;              // neighbour reach factor
    float skin = 0.3f;           // Verlet skin (h), added to t in the neighbour reach
    float fscale = 1.2f;         // rest length over the mean h of a bar's nodes
    float fsurf = 1.0f;          // rest length over h between two non-interior nodes
    float dt = 0.5f;             // Jacobi factor; FIRE's first time step is sqrt(dt)
    float maxstep = 0.2f;        // largest step of one node in one iteration (h)
    float snap = 0.5f;           // interior nodes within snap h of an interface join it; 0 = off
    int32_t iters = 500;         // largest number of iterations
    float dptol = 0.002f;        // stop when the 99th-percentile move bound is below this (h)
    int32_t rebuild_div = 0;     // full list rebuild past n / rebuild_div half-skin drifters; 0 = KOR_REBUILD_DIV (300)
    float jseed = 0.8f;          // junction-line seed cell factor; 0 = off
    bool corners = true;         // fixed nodes where four or more labels meet
    bool box_corners = false;    // fixed nodes at the voxel box corners whose voxel holds a label
    bool morton = false;         // the seeded nodes reordered along a Morton curve (KOR_MORTON)
    bool voxmode = false;        // voxel trapping ("--trap voxel"); forces Jacobi steps
    float thin = 0.0f;           // seed thinning factor B; 0 = off
    bool fire = true;            // FIRE steps instead of Jacobi steps
    float fire_dtmax = 2.0f;     // FIRE's largest time step, a multiple of its first
    bool verbose = false;        // progress lines of the node stages
};

}  // namespace tn

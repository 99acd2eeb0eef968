// Inputs of the planar mesher shared by its tests and its benchmark: the
// settings the run driver passes, and one plane of a label volume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "planar/detail/nodes2d.h"
#include "planar/kor_2d.h"
#include "volume/kor_volume.h"

namespace planar_inputs {

// The run driver's values (no sizing options given).
inline tn::Mesh2DOptions driver_defaults() {
    tn::Mesh2DOptions o;
    o.K = 3;
    o.grad = 0.3;
    o.sigma = 0.5;
    o.nseed = 8;
    o.iters = 300;
    o.fscale = 1.2;
    o.fsurf = 1.0;
    o.dt = 0.3;
    o.snap = 0.5;
    o.repair = 6;
    o.smooth = 3;
    return o;
}

// Switches the four-lane neighbour search and springs off for one scope
// (back to the processor's choice at its end, also when an assertion
// leaves it).
struct NarrowLanes {
    NarrowLanes() { tn::planar_detail::set_wide_lanes(false); }
    ~NarrowLanes() { tn::planar_detail::set_wide_lanes(true); }
    NarrowLanes(const NarrowLanes&) = delete;
    NarrowLanes& operator=(const NarrowLanes&) = delete;
};

// Plane z of vol (z < vol.nz) as an image with the volume's voxel size.
inline tn::Image2D volume_plane(const tn::LabelVolume& vol, int z) {
    tn::Image2D im;
    im.nx = vol.nx;
    im.ny = vol.ny;
    im.sx = vol.voxel_size[0];
    im.sy = vol.voxel_size[1];
    const size_t plane = size_t(vol.nx) * size_t(vol.ny), z0 = plane * size_t(z);
    im.labels.assign(vol.labels.begin() + std::ptrdiff_t(z0), vol.labels.begin() + std::ptrdiff_t(z0 + plane));
    return im;
}

}  // namespace planar_inputs

// Hand-built sizing grids for the tests of the point queries: a label
// volume's brick tables and smoothed fields laid out exactly as the grid
// stores them (brick lists from kor_brick_labels, slot fields by the direct
// Gaussian sum kor_smooth_voxel), and the extra data of the gray-scale and
// shape modes; plus a writer of small signed-distance programs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "particles/kor_grid.h"

namespace kor_test {

struct FieldFixture {
    std::vector<uint16_t> L;  // labels, x fastest
    std::vector<float> gray;  // gray mode: intensity per voxel
    tn::Grid g;               // dims, brick tables, phi, hvox, gTW, gm, gI
};

// Label mode. Every voxel's size field is 1 + 0.01 * voxel index so that
// lookups are traceable.
FieldFixture make_label_grid(const std::vector<uint16_t>& L, int nx, int ny, int nz, float vx, float vy, float vz,
                             float sigma, int R);

// Gray mode: labels are threshold classes of `gray`; widths W per threshold.
FieldFixture make_gray_grid(const std::vector<float>& gray, int nx, int ny, int nz, float v,
                            const std::vector<float>& thresholds, const std::vector<float>& widths);

// Shape mode: the labels are the program's owners at the voxel centres.
FieldFixture make_shape_grid(const std::vector<float>& prog, int nx, int ny, int nz, float v, int R);

// One 8 x 8 x 8 brick of voxels labelled `voxel_label` that lists `labels`
// (ascending) with a constant hand-set field value each.
FieldFixture make_constant_brick(const std::vector<int>& labels, const std::vector<float>& values, uint16_t voxel_label);

// A signed-distance program with N labels, field width w, origin 0, exact
// min / max, no culling and no brick table; codes[l] is label l's code
// without its end mark.
std::vector<float> sdf_program(float w, const std::vector<std::vector<float>>& codes);

// Code pieces: a primitive, an operator.
std::vector<float> prim(int type, std::initializer_list<float> params);
std::vector<float> cat(std::initializer_list<std::vector<float>> parts);

// Fixtures shared by the tests, each described where it is built.
FieldFixture seam_grid();
FieldFixture tee_grid();
FieldFixture ramp_grid();
std::vector<float> sphere_program();
std::vector<float> tee_program();

}  // namespace kor_test

// The field argument list of a fixture, for the host queries.
#define KOR_TEST_FIELD(f)                                                                                 \
    (f).g.dims, (f).L.data(), (f).g.bl_cnt.data(), (f).g.bl_lab.data(), (f).g.bl_slot.data(), (f).g.phi.data(), \
        (f).g.gI, (f).g.gTW.data(), (f).g.gm
#define KOR_TEST_PHI(f) (f).g.dims, (f).L.data(), (f).g.bl_cnt.data(), (f).g.bl_lab.data(), (f).g.bl_slot.data(), (f).g.phi.data()

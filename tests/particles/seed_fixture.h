// Small label volumes and their grids for the node-stage tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "support/label_volume.h"
#include "volume/kor_volume.h"

namespace seed_test {

// A volume of voxel size (vx, vy, vz) whose label at (i, j, k) is f(i, j, k),
// and its grid built with the default settings. The volume is owned here so
// it outlives the grid.
struct Fixture {
    std::unique_ptr<tn::LabelVolume> vol;
    tn::Grid grid;

    Fixture(int nx, int ny, int nz, const std::function<int(int, int, int)>& f, double vx = 1.0, double vy = 1.0,
            double vz = 1.0, tn::GridParams params = {})
        : vol(std::make_unique<tn::LabelVolume>(kor_test::label_volume(nx, ny, nz, {vx, vy, vz}, f)))
    {
        tn::build_grid_cpu(*vol, params, grid);
    }

    // Every voxel at size h (mm) and grade g.
    void uniform_size(float h, uint8_t g = 0)
    {
        std::fill(grid.hvox.begin(), grid.hvox.end(), h);
        std::fill(grid.grade.begin(), grid.grade.end(), g);
        grid.hmin = grid.hmax = h;
    }
};

inline float dist(const tn::Nodes& n, size_t i, const float* q)
{
    const float dx = n.P[3 * i] - q[0], dy = n.P[3 * i + 1] - q[1], dz = n.P[3 * i + 2] - q[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One node appended to a hand-made set.
inline void add(tn::Nodes& n, float x, float y, float z, uint16_t lab, uint8_t typ, uint16_t p0 = 0xFFFF,
                uint16_t p1 = 0xFFFF, uint16_t p2 = 0xFFFF)
{
    n.P.push_back(x);
    n.P.push_back(y);
    n.P.push_back(z);
    n.lab.push_back(lab);
    n.typ.push_back(typ);
    n.part.push_back(p0);
    n.part.push_back(p1);
    n.part3.push_back(p2);
}

// All five arrays describe the same node count.
inline bool consistent(const tn::Nodes& n)
{
    const size_t c = n.lab.size();
    return n.P.size() == 3 * c && n.typ.size() == c && n.part.size() == 2 * c && n.part3.size() == c;
}

}  // namespace seed_test

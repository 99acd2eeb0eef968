/*
 * Builds small grids with known contents for the field tests. The label, gray and shape builders
 * first get a label volume f.L, then fill_tables derives the brick label lists, the slots and the
 * smoothed phi values from it, and the gray and shape builders last set the fields of their mode.
 * That order matters because fill_tables resets gm to 0 and gTW to a single zero.
 * make_constant_brick writes its tables by hand instead. sdf_program, prim and cat assemble the
 * float programs that make_shape_grid evaluates, and the functions at the end supply ready-made
 * cases.
 */
#include "field_fixture.h"

#include "kernels/grid_host.h"
#include "kernels/particle_host.h"

namespace kor_test {

namespace gh = tn::grid_host;

static void fill_tables(FieldFixture& f, int nx, int ny, int nz, float vx, float vy, float vz, float sigma, int R)
{
    tn::Grid& g = f.g;
    // Rounding up covers sides that are not a multiple of 8: 20 x 12 x 10 voxels give 3 x 2 x 2
    // bricks, the last ones reaching past the volume.
    g.dims = tn::KorDims{nx, ny, nz, (nx + 7) / 8, (ny + 7) / 8, (nz + 7) / 8, vx, vy, vz};
    g.R = R;
    g.sigma = sigma;
    int nb = g.dims.nbx * g.dims.nby * g.dims.nbz;
    g.bl_cnt.assign(nb, 0);
    g.bl_lab.assign((size_t)nb * KOR_BL, 0xFFFF);
    g.bl_slot.assign(nb, -1);
    int maxl = 0;
    for (uint16_t l : f.L) maxl = l > maxl ? l : maxl;
    g.nlab = maxl + 1;
    for (int b = 0; b < nb; ++b) {
        // Bricks are numbered x first, then y, then z: with 3 x 2 x 2 bricks, b = 7 is bx = 1, by
        // = 0, bz = 1.
        int bx = b % g.dims.nbx, by = (b / g.dims.nbx) % g.dims.nby, bz = b / (g.dims.nbx * g.dims.nby);
        g.bl_cnt[b] = gh::kor_brick_labels(f.L.data(), nx, ny, nz, bx, by, bz, R, &g.bl_lab[(size_t)b * KOR_BL]);
    }
    for (int b = 0; b < nb; ++b) {
        int n = g.bl_cnt[b];
        if (n > KOR_BL) {
            ++g.n_overflow;
            n = KOR_BL;
        }
        // A brick with at most one label gets no phi values and keeps slot -1. Otherwise its
        // labels take consecutive slots from bl_slot[b], in bl_lab order. Labels beyond KOR_BL get
        // no slot, while bl_cnt keeps the full count.
        if (n <= 1) continue;
        g.bl_slot[b] = (int)g.slot_brick.size();
        for (int s = 0; s < n; ++s) {
            g.slot_brick.push_back(b);
            g.slot_label.push_back(g.bl_lab[(size_t)b * KOR_BL + s]);
        }
    }
    g.phi.assign(g.slot_brick.size() * 512, 0.0f);
    for (size_t s = 0; s < g.slot_brick.size(); ++s) {
        int b = g.slot_brick[s];
        int bx = b % g.dims.nbx, by = (b / g.dims.nbx) % g.dims.nby, bz = b / (g.dims.nbx * g.dims.nby);
        // A slot holds 8 x 8 x 8 = 512 values, x fastest. Partial bricks are filled whole too, so
        // the voxel coordinates passed on can lie outside the volume: up to 23 for nx = 20.
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i)
                    g.phi[s * 512 + i + 8 * (j + 8 * k)] = gh::kor_smooth_voxel(
                        f.L.data(), nx, ny, nz, 8 * bx + i, 8 * by + j, 8 * bz + k, g.slot_label[s], sigma, R);
    }
    g.hvox.resize((size_t)nx * ny * nz);
    for (size_t i = 0; i < g.hvox.size(); ++i) g.hvox[i] = 1.0f + 0.01f * (float)i;
    g.gTW = {0.0f};
    g.gm = 0;
}

FieldFixture make_label_grid(const std::vector<uint16_t>& L, int nx, int ny, int nz, float vx, float vy, float vz,
                             float sigma, int R)
{
    FieldFixture f;
    f.L = L;
    fill_tables(f, nx, ny, nz, vx, vy, vz, sigma, R);
    return f;
}

FieldFixture make_gray_grid(const std::vector<float>& gray, int nx, int ny, int nz, float v,
                            const std::vector<float>& thresholds, const std::vector<float>& widths)
{
    FieldFixture f;
    f.gray = gray;
    f.L.resize(gray.size());
    // The label is the number of thresholds reached, so the thresholds must ascend; a value equal
    // to a threshold counts as reached.
    for (size_t i = 0; i < gray.size(); ++i) {
        int l = 0;
        while (l < (int)thresholds.size() && gray[i] >= thresholds[l]) ++l;
        f.L[i] = (uint16_t)l;
    }
    fill_tables(f, nx, ny, nz, v, v, v, 1.0f, 3);
    f.g.gm = (int)thresholds.size();
    // Thresholds come first and widths after them: {10, 20, 4, 4} for ramp_grid.
    f.g.gTW = thresholds;
    f.g.gTW.insert(f.g.gTW.end(), widths.begin(), widths.end());
    f.g.W = widths;
    // This points into f.gray's own storage, so f.gray must not be resized or reassigned while the
    // grid is in use.
    f.g.gI = f.gray.data();
    return f;
}

FieldFixture make_shape_grid(const std::vector<float>& prog, int nx, int ny, int nz, float v, int R)
{
    FieldFixture f;
    f.L.resize((size_t)nx * ny * nz);
    int N = (int)prog[0];
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                int best = 0;
                // The start value lies below the -1e30 that tee_program gives its empty label, so
                // even that value replaces it. On a tie the lower label stays.
                float bv = -3e30f;
                for (int l = 0; l < N; ++l) {
                    float s = tn::particle_host::kor_sdf_evalv(prog.data(), l, i * v, j * v, k * v, 0).v;
                    if (s > bv) {
                        bv = s;
                        best = l;
                    }
                }
                f.L[i + (size_t)nx * (j + (size_t)ny * k)] = (uint16_t)best;
            }
    fill_tables(f, nx, ny, nz, v, v, v, 1.0f, R);
    f.g.phi.assign(f.g.phi.size(), 0.0f);  // never read in shape mode
    f.g.gm = -1;
    f.g.gTW = prog;
    return f;
}

FieldFixture make_constant_brick(const std::vector<int>& labels, const std::vector<float>& values, uint16_t voxel_label)
{
    FieldFixture f;
    f.L.assign(512, voxel_label);
    tn::Grid& g = f.g;
    g.dims = tn::KorDims{8, 8, 8, 1, 1, 1, 1.0f, 1.0f, 1.0f};
    g.bl_cnt = {(int32_t)labels.size()};
    g.bl_lab.assign(KOR_BL, 0xFFFF);
    // A lone label gets slot -1, as in fill_tables. Each label's value fills one slot of 512
    // entries, so values needs an entry per label, and there may be at most KOR_BL labels.
    g.bl_slot = {labels.size() > 1 ? 0 : -1};
    for (size_t s = 0; s < labels.size(); ++s) {
        g.bl_lab[s] = (uint16_t)labels[s];
        g.slot_brick.push_back(0);
        g.slot_label.push_back((uint16_t)labels[s]);
        g.phi.insert(g.phi.end(), 512, values[s]);
    }
    g.hvox.assign(512, 1.0f);
    g.gTW = {0.0f};
    return f;
}

std::vector<float> sdf_program(float w, const std::vector<std::vector<float>>& codes)
{
    int N = (int)codes.size();
    std::vector<float> p = {(float)N, w, 0.0f, 0.0f, 0.0f};
    p.resize(5 + N);
    p.push_back(0.0f);   // blend radius
    p.push_back(0.0f);   // gap radius
    p.push_back(1e30f);  // cull margin
    p.push_back(0.0f);   // no brick table
    for (int l = 0; l < N; ++l) {
        // The offset is the index in p where the label's code starts. With two labels the first
        // code starts at 11; in sphere_program it has 7 floats and a trailing zero, so the second
        // starts at 19.
        p[5 + l] = (float)p.size();
        p.insert(p.end(), codes[l].begin(), codes[l].end());
        p.push_back(0.0f);
    }
    return p;
}

std::vector<float> prim(int type, std::initializer_list<float> params)
{
    std::vector<float> c = {1.0f, (float)type};
    c.insert(c.end(), params);
    return c;
}

std::vector<float> cat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> c;
    for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
    return c;
}

// 20 x 12 x 10 voxels (no side a multiple of 8): label 1 for x < 10, label 2
// above it for x >= 10, label 3 in a block at the far corner, label 0 in a
// one-voxel frame; anisotropic voxels.
FieldFixture seam_grid()
{
    int nx = 20, ny = 12, nz = 10;
    std::vector<uint16_t> L((size_t)nx * ny * nz, 0);
    for (int k = 1; k < nz - 1; ++k)
        for (int j = 1; j < ny - 1; ++j)
            for (int i = 1; i < nx - 1; ++i) {
                uint16_t l = i < 10 ? 1 : 2;
                // The block covers i 14 to 18, j 6 to 10 and k 5 to 8, so it crosses the brick
                // borders at i = 16, j = 8 and k = 8.
                if (i >= 14 && j >= 6 && k >= 5) l = 3;
                L[i + nx * (j + ny * k)] = l;
            }
    return make_label_grid(L, nx, ny, nz, 1.0f, 0.75f, 1.25f, 1.0f, 3);
}

// Label volume of the T-junction: 1 for k < 7, 2 for k >= 7 and i < 10,
// 3 for k >= 7 and i >= 10; smoothed with sigma 1.
FieldFixture tee_grid()
{
    int nx = 20, ny = 10, nz = 14;
    std::vector<uint16_t> L((size_t)nx * ny * nz);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) L[i + nx * (j + ny * k)] = k < 7 ? 1 : (i < 10 ? 2 : 3);
    return make_label_grid(L, nx, ny, nz, 1.0f, 1.0f, 1.0f, 1.0f, 3);
}

// Intensity 2 * i along x on 16 x 4 x 4 voxels; thresholds 10 and 20, both
// of width 4.
FieldFixture ramp_grid()
{
    int nx = 16, ny = 4, nz = 4;
    std::vector<float> gray((size_t)nx * ny * nz);
    // x runs fastest, so v % nx is the x index. The values rise from 0 to 30 and reach 10 at x = 5
    // and 20 at x = 10, where the label changes.
    for (size_t v = 0; v < gray.size(); ++v) gray[v] = 2.0f * (float)(v % nx);
    return make_gray_grid(gray, nx, ny, nz, 1.0f, {10.0f, 20.0f}, {4.0f, 4.0f});
}

// Sphere of radius 5 about (8, 8, 8) as label 1 in label 0, field width 1.5.
std::vector<float> sphere_program()
{
    auto ball = prim(KOR_SDF_SPHERE, {8.0f, 8.0f, 8.0f, 5.0f});
    return sdf_program(1.5f, {cat({ball, {KOR_SDF_NEG}}), ball});
}

// T-junction along y: label 1 below z = 6.25, above it label 2 for
// x < 8.25 and label 3 for x > 8.25 (label 0 has no region)
std::vector<float> tee_program()
{
    auto below = prim(KOR_SDF_PLANE, {0, 0, 6.25f, 0, 0, 1});
    auto above = prim(KOR_SDF_PLANE, {0, 0, 6.25f, 0, 0, -1});
    auto left = prim(KOR_SDF_PLANE, {8.25f, 0, 0, 1, 0, 0});
    auto right = prim(KOR_SDF_PLANE, {8.25f, 0, 0, -1, 0, 0});
    // The list position is the label, so label 0 needs an entry even without a region. Operators
    // follow their operands in a code.
    return sdf_program(1.5f, {{KOR_SDF_CONST, -1e30f}, below, cat({above, left, {KOR_SDF_CMIN}}),
                                        cat({above, right, {KOR_SDF_CMIN}})});
}


}  // namespace kor_test

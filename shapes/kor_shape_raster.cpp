// Brick programs and scene rasterization. The raster covers the domain with
// four voxels of margin; bricks of 8 x 8 x 8 voxels get label programs of
// their own in which far objects are constants, shared between bricks with
// the same selection of near objects. Rasterization samples every label's
// program at the voxel centres (rows shared over every core; each voxel's
// values depend only on the program, so any thread count gives the same
// map) and turns each value into a soft field across 1.5 voxels.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "pool/parallel_for.h"
#include "kernels/kor_host_prelude.h"
#include "kernels/sdf_host.h"
#include "shapes/detail/shape_builder.h"

namespace tn {

namespace {

// Largest count for which every program offset is still an exact float: offsets are stored as
// floats, and above 2^24 neighbouring integers start to collapse.
constexpr double kBrickLimit = 16777215;  // floats a program with bricks may hold

// Voxels covering the domain along each axis, before the margin.
std::array<double, 3> extent_voxels(const ShapeScene& s, double v) {
    return {std::ceil((s.hi[0] - s.lo[0]) / v), std::ceil((s.hi[1] - s.lo[1]) / v),
            std::ceil((s.hi[2] - s.lo[2]) / v)};
}

// Interval overlap per axis between an object's box and the brick's voxel cells grown by m. Voxel
// centres sit at whole multiples of v from the origin, hence the -0.5 and 7.5 faces. With v = 1,
// origin -4, brick 1 and m = 2 the range is 1.5 to 13.5. Touching counts as near, infinite boxes
// work, and a NaN bound makes the object far.
bool near_brick(const std::array<double, 6>& b, const double* origin, const int* brick, double v, double m) {
    for (int k = 0; k < 3; ++k) {
        const double lo = origin[k] + (8.0 * brick[k] - 0.5) * v - m;
        const double hi = origin[k] + (8.0 * brick[k] + 7.5) * v + m;
        if (!(b[size_t(3 + k)] >= lo && b[size_t(k)] <= hi)) return false;
    }
    return true;
}

}  // namespace

// Works on a copy of the program, so each early return of 0 leaves the scene as it was.
uint64_t build_brick_programs(ShapeScene& scene, double v) {
    if (scene.program.empty() || !(v > 0)) return 0;
    const size_t N = size_t(scene.program[0]);
    // The highest header slot used below is 8 + N, so N + 9 floats must exist.
    if (scene.program.size() < N + 9) return 0;
    const double m = scene.program[7 + N];
    const std::array<double, 3> nxyz = extent_voxels(scene, v);
    double counts[3];
    // Equals the raster size (extent + 9) divided by 8 and rounded up: an extent of 10 gives 19
    // voxels and floor(26 / 8) = 3 bricks.
    for (int k = 0; k < 3; ++k) counts[k] = std::floor((nxyz[size_t(k)] + 16) / 8);
    // One entry per brick plus four leading floats. The sum stays in double so that a huge or NaN
    // count is refused before the casts to int.
    const double table = counts[0] * counts[1] * counts[2] + 4;
    if (!(table + double(scene.program.size()) <= kBrickLimit)) return 0;
    const int nb[3] = {int(counts[0]), int(counts[1]), int(counts[2])};
    const double origin[3] = {scene.lo[0] - 4 * v, scene.lo[1] - 4 * v, scene.lo[2] - 4 * v};

    std::vector<float> P = scene.program;
    std::vector<float> entries;
    entries.reserve(size_t(table));
    // Maps a near/far pattern, one character per object, to the offset of the program built for
    // it.
    std::map<std::string, size_t> programs;
    const size_t n = scene.obj_code.size();
    std::vector<char> near(n);
    std::string key(n, '0');
    // x runs fastest, so brick (i, j, k) is entry i + nb[0] * (j + nb[1] * k).
    for (int k = 0; k < nb[2]; ++k)
        for (int j = 0; j < nb[1]; ++j)
            for (int i = 0; i < nb[0]; ++i) {
                const int brick[3] = {i, j, k};
                for (size_t o = 0; o < n; ++o) {
                    near[o] = near_brick(scene.obj_box[o], origin, brick, v, m) ? 1 : 0;
                    key[o] = near[o] ? '1' : '0';
                }
                auto it = programs.find(key);
                if (it == programs.end()) {
                    const size_t b = P.size();
                    // A brick program opens with N slots holding the absolute offset of each
                    // label's code; the codes follow, each closed by an end marker.
                    P.resize(b + N, 0.0f);
                    for (size_t l = 0; l < N; ++l) {
                        P[b + l] = float(P.size());
                        const std::vector<float> code = label_code(scene, int(l), &near);
                        P.insert(P.end(), code.begin(), code.end());
                        P.push_back(float(KOR_SDF_END));
                    }
                    // The table is not in P yet, so its size is added here.
                    if (double(P.size()) + table > kBrickLimit) return 0;
                    it = programs.emplace(key, b).first;
                }
                entries.push_back(float(it->second));
            }
    // Table layout from T: three brick counts, the voxel size, then the entries.
    const size_t T = P.size();
    P.push_back(float(nb[0]));
    P.push_back(float(nb[1]));
    P.push_back(float(nb[2]));
    P.push_back(float(v));
    P.insert(P.end(), entries.begin(), entries.end());
    if (double(P.size()) > kBrickLimit) return 0;
    P[8 + N] = float(T);
    for (int k = 0; k < 3; ++k) P[size_t(2 + k)] = float(origin[k]);
    scene.program = std::move(P);
    scene.bricks = programs.size();
    return scene.bricks;
}

// Returned as doubles so callers can check the size before converting to int. A domain 10 long at
// v = 0.5 gives 20 + 9 = 29 voxels, with centres from lo - 2 to hi + 2.
std::array<double, 3> raster_dims(const ShapeScene& scene, double v) {
    const std::array<double, 3> ext = extent_voxels(scene, v);
    return {ext[0] + 9, ext[1] + 9, ext[2] + 9};
}

Tpm rasterize_scene(ShapeScene& scene, double v) {
    if (!(v > 0)) throw std::runtime_error("shapes: the raster voxel must be > 0");
    const std::array<double, 3> dims = raster_dims(scene, v);
    const double dx = dims[0], dy = dims[1], dz = dims[2];
    // Written as a negated <= so that NaN sizes are refused too.
    if (!(dx * dy * dz * scene.nlab <= 2e9)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "shapes: a %.0f x %.0f x %.0f raster of %d labels would pass 2e9 values; use a larger "
                      "--raster-voxel",
                      dx, dy, dz, scene.nlab);
        throw std::runtime_error(text);
    }
    const int nx = int(dx), ny = int(dy), nz = int(dz);
    const size_t nlab = size_t(scene.nlab);
    Tpm tpm;
    tpm.nx = nx;
    tpm.ny = ny;
    tpm.nz = nz;
    tpm.nchan = scene.nlab;
    tpm.voxel_size = {v, v, v};
    const double origin[3] = {scene.lo[0] - 4 * v, scene.lo[1] - 4 * v, scene.lo[2] - 4 * v};
    // Row-major voxel index to position; index 0 maps to the centre of the first margin voxel.
    tpm.affine = {v, 0, 0, origin[0], 0, v, 0, origin[1], 0, 0, v, origin[2], 0, 0, 0, 1};
    const float w = float(1.5 * v);
    const char* blend_env = std::getenv("KOR_SDF_BLEND");
    // Text that is not a number makes atof return 0, which gives a blend width of 0.
    const double blend = blend_env != nullptr ? std::atof(blend_env) : 0.1;
    std::vector<float>& prog = scene.program;
    // The header is written into the scene's own program, and must be complete before the workers
    // start reading it.
    prog[1] = w;
    for (int k = 0; k < 3; ++k) prog[size_t(2 + k)] = float(origin[k]);
    prog[5 + nlab] = float(double(w) * blend);

    const size_t plane = size_t(nx) * size_t(ny) * size_t(nz);
    tpm.prob.assign(nlab * plane, 0.0f);
    tpm.names.assign(nlab, std::string());
    if (nlab > 0) tpm.names[0] = "background";
    const float* code = prog.data();
    // A row is one line of voxels along x, numbered iy + ny * iz. Rows write disjoint elements of
    // prob, so no locking is needed.
    tn::pool::parallel_for(uint64_t(ny) * uint64_t(nz), 0, [&](uint64_t row) {
        const int iy = int(row % uint64_t(ny)), iz = int(row / uint64_t(ny));
        // Sample positions are relative to the raster origin, which is stored in header slots 2 to
        // 4.
        const float py = float(iy * v), pz = float(iz * v);
        const size_t base = size_t(row) * size_t(nx);
        for (int ix = 0; ix < nx; ++ix) {
            const float px = float(ix * v);
            for (size_t l = 0; l < nlab; ++l) {
                const float s = sdf_host::kor_sdf_evalv(code, int(l), px, py, pz, 0).v;
                // Linear ramp of width w centred on the surface: with v = 1, s = 0 gives 0.5, s =
                // 0.75 gives 1 and s = -0.75 gives 0.
                float phi = s / w + 0.5f;
                // NaN is tested first because min and max would not reliably remove it.
                phi = std::isnan(phi) ? 0.0f : std::min(1.0f, std::max(0.0f, phi));
                tpm.prob[l * plane + base + size_t(ix)] = phi;
            }
        }
    });
    return tpm;
}

}  // namespace tn

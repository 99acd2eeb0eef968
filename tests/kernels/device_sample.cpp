/*
 * Prepares the same field queries for host and device so that their results can be compared.
 * query_sample.cl is compiled here as C++ inside tn::particle_host, and its text is also appended
 * to the device program, so both sides run one source. sample_points fills the points and label
 * triples, which sample_args packs for a kernel and sample_host or single_host evaluates directly.
 * Points and triples are flat arrays with three entries per point, in matching order.
 */
#include "device_sample.h"

#include <fstream>
#include <random>
#include <sstream>

#include "kernels/particle_host.h"

#ifndef KOR_KERNELS_TEST_DIR
#error "KOR_KERNELS_TEST_DIR must name tests/kernels"
#endif

namespace tn::particle_host {
#include "query_sample.cl"
}

namespace kor_test {

namespace ph = tn::particle_host;

void sample_points(const FieldFixture& f, const std::vector<int>& labels, int n, float margin, unsigned seed,
                   std::vector<float>& pts, std::vector<int>& labs)
{
    const tn::KorDims& d = f.g.dims;
    std::mt19937 rng(seed);
    // The range runs from margin voxels before the first voxel to margin voxels past the last:
    // with nx = 20, vx = 1 and margin = 2, x lies between -2 and 21.
    std::uniform_real_distribution<float> ux(-margin * d.vx, (d.nx - 1 + margin) * d.vx),
        uy(-margin * d.vy, (d.ny - 1 + margin) * d.vy), uz(-margin * d.vz, (d.nz - 1 + margin) * d.vz);
    std::uniform_int_distribution<size_t> ul(0, labels.size() - 1);
    pts.clear();
    labs.clear();
    for (int i = 0; i < n; ++i) {
        pts.insert(pts.end(), {ux(rng), uy(rng), uz(rng)});
        int a = labels[ul(rng)], b, c;
        // Redrawing until the labels differ ends only if the list holds at least three different
        // values.
        do b = labels[ul(rng)]; while (b == a);
        do c = labels[ul(rng)]; while (c == a || c == b);
        labs.insert(labs.end(), {a, b, c});
    }
}

std::string sample_program_text()
{
    // The sample uses the built-in bodies, so its text has to follow them. A file that cannot be
    // opened adds nothing and raises no error here.
    std::ifstream in(std::string(KOR_KERNELS_TEST_DIR) + "/query_sample.cl", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return device_program_text() + text.str();
}

std::vector<ClArg> sample_args(const FieldFixture& f, const std::vector<float>& pts, const std::vector<int>& labs,
                               float rad, size_t out_floats)
{
    const tn::KorDims& d = f.g.dims;
    // Without a gray image the vector stays empty, and ClArg::in turns it into a buffer of one
    // zero float, so the kernel still gets a buffer at this position.
    std::vector<float> gray = f.g.gI ? f.gray : std::vector<float>{};
    // Arguments bind by position, so this order must match the kernels' parameters. The output
    // stays last because the test reads it with args.back().
    return {ClArg::scalar(d.nx), ClArg::scalar(d.ny), ClArg::scalar(d.nz), ClArg::scalar(d.nbx),
            ClArg::scalar(d.nby), ClArg::scalar(d.nbz), ClArg::scalar(d.vx), ClArg::scalar(d.vy),
            ClArg::scalar(d.vz), ClArg::in(f.L), ClArg::in(f.g.bl_cnt), ClArg::in(f.g.bl_lab),
            ClArg::in(f.g.bl_slot), ClArg::in(f.g.phi), ClArg::in(gray), ClArg::in(f.g.gTW),
            ClArg::scalar(f.g.gm), ClArg::in(f.g.hvox), ClArg::in(pts), ClArg::in(labs), ClArg::scalar(rad),
            ClArg::scalar((int)(pts.size() / 3)), ClArg::out_bytes(out_floats * sizeof(float))};
}

std::vector<float> sample_host(const FieldFixture& f, const std::vector<float>& pts, const std::vector<int>& labs,
                               float rad)
{
    size_t n = pts.size() / 3;
    std::vector<float> out(n * kSampleOut);
    for (size_t i = 0; i < n; ++i)
        ph::kor_sample_queries(KOR_TEST_FIELD(f), f.g.hvox.data(), pts[3 * i], pts[3 * i + 1], pts[3 * i + 2],
                               labs[3 * i], labs[3 * i + 1], labs[3 * i + 2], rad, &out[i * kSampleOut]);
    return out;
}

std::vector<float> single_host(const std::string& query, const FieldFixture& f, const std::vector<float>& pts,
                               const std::vector<int>& labs, float rad)
{
    size_t n = pts.size() / 3;
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        float p[3] = {pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]}, g[3];
        int a = labs[3 * i], b = labs[3 * i + 1], c = labs[3 * i + 2], second;
        float margin;
        // A name that matches none of the three comparisons below is run as project2.
        if (query == "label_of")
            out[i] = (float)ph::kor_label_of(KOR_TEST_FIELD(f), 0, p[0], p[1], p[2], &second, &margin);
        else if (query == "psi_grad")
            out[i] = ph::kor_psi_grad(KOR_TEST_FIELD(f), a, b, p[0], p[1], p[2], g) + g[0];
        else if (query == "project1")
            out[i] = (float)ph::kor_project1(KOR_TEST_FIELD(f), a, b, p, rad) + p[0];
        else
            out[i] = (float)ph::kor_project2(KOR_TEST_FIELD(f), a, b, c, p, rad) + p[0];
    }
    return out;
}

}  // namespace kor_test

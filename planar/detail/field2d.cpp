// The smooth label fields of the planar mesher (see field2d.h).
#include "planar/detail/field2d.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "planar/kor_2d.h"
#include "pool/parallel_for.h"

namespace tn::planar_detail {

// Builds the sampled planes of a slice and answers point queries on them. label_field and
// gray_field are two ways to fill a Field: each sets the size, spacing, plane labels, boxes and
// values, then ends with index_cells, which derives the cell lists, sole planes and slope bound
// from those values. dominant and project go through each(), which reads the cell lists for points
// inside the image, so they need an indexed field, and changed values need indexing again. The
// threaded passes split work by row or by plane, so tasks write to separate elements.
int image_threads(int nx, int ny) { return std::size_t(nx) * std::size_t(ny) >= (std::size_t(1) << 18) ? 0 : 1; }

int Field::dominant(double x, double y) const {
    int best = 0;
    double value = -1e30;
    each(x, y, [&](int l, double v) {
        // Planes arrive in ascending order, so the strict comparison leaves a tie with the smaller
        // plane.
        if (v > value) {
            best = l;
            value = v;
        }
    });
    return best;
}

// Newton steps along the gradient of psi: with psi 0.2 and gradient (0.5, 0) the step is -0.2 *
// 0.5 / 0.25 = -0.4 in x. The work is done on px, py; x and y are written only after every test
// has passed, which is what leaves the point unchanged on failure.
bool Field::project(int a, int b, double& x, double& y, double h) const {
    const double x0 = x, y0 = y, cap = 0.5 * h, tol = (sx + sy) * 1e-7;
    double px = x, py = y;
    bool near = false;  // the last step started within 1e-6 and moved little
    for (int step = 0; step < 12; ++step) {
        double gx = 0, gy = 0;
        const double p = psi(a, b, px, py, &gx, &gy);
        const double g2 = gx * gx + gy * gy;
        // Where both planes are flat there is no direction to follow, and the division below would
        // blow up.
        if (g2 < 1e-20) return false;
        double dx = -p * gx / g2, dy = -p * gy / g2;
        const double len = std::sqrt(dx * dx + dy * dy);
        // A weak gradient asks for a huge step; shortening it to h / 2 keeps its direction.
        if (len > cap) {
            dx *= cap / len;
            dy *= cap / len;
        }
        px += dx;
        py += dy;
        const double moved = std::sqrt(dx * dx + dy * dy);
        // p was measured before this step, so a small p alone says nothing certain about the new
        // point.
        if (std::fabs(p) < 1e-6 && moved < tol) {
            // |psi| at the end is at most |p| + slope moved (and rounding):
            // then it is surely within 1e-4.
            near = std::fabs(p) + psi_slope * moved * (1 + 1e-9) + 1e-12 <= 1e-4;
            break;
        }
    }
    double gx = 0, gy = 0;
    // Measures psi afresh when the steps ran out or the bound was too loose. An infinite psi_slope
    // also ends up here, since near then stays false.
    if (!near && std::fabs(psi(a, b, px, py, &gx, &gy)) > 1e-4) return false;
    // The cap limits single steps only: twelve of them could add up to 6 h, so the whole move is
    // tested against h.
    if (hypot_above(px - x0, py - y0, h)) return false;
    double strongest = -1e30, own = 0;
    each(px, py, [&](int l, double v) {
        if (l == a) own = v;
        else if (l != b) strongest = std::max(strongest, v);
    });
    // On the interface a and b are equal to within 1e-4, so a's value stands for both. If a was
    // not visited, own stays 0 and a visited zero plane other than b makes this fail.
    if (strongest >= own - 1e-5) return false;
    x = px;
    y = py;
    return true;
}

std::vector<float> gaussian_weights(double sigma) {
    // Sigma 1 gives r = 3 and 7 weights; sigma 0.2 still gets r = 1. Sigma must not be 0, as the
    // exponent divides by its square.
    const int r = std::max(1, int(std::ceil(3 * sigma)));
    std::vector<float> w(size_t(2 * r + 1));
    float sum = 0;
    for (int k = -r; k <= r; ++k) {
        w[size_t(k + r)] = float(std::exp(-0.5 * k * k / (sigma * sigma)));
        sum += w[size_t(k + r)];
    }
    // With a sum of 1, a constant plane stays constant up to rounding.
    for (float& v : w) v /= sum;
    return w;
}

void smooth_plane(float* plane, int nx, int ny, const std::vector<float>& weights, Border border) {
    const int r = int(weights.size() / 2);
    std::vector<float> line(size_t(std::max(nx, ny)));
    // step is the distance between samples of one line, stride the distance between the starts of
    // lines; swapping them turns the x pass into the y pass.
    const auto pass = [&](int count, int lines, size_t step, size_t stride) {
        for (int l = 0; l < lines; ++l) {
            float* p = plane + size_t(l) * stride;
            // The results overwrite the plane while later samples still need the old values, so
            // each line is copied first.
            for (int i = 0; i < count; ++i) line[size_t(i)] = p[size_t(i) * step];
            for (int i = 0; i < count; ++i) {
                float sum = 0;
                for (int k = -r; k <= r; ++k) {
                    const int q = i + k;
                    const float v = q >= 0 && q < count ? line[size_t(q)]
                                    : border.repeat   ? line[size_t(std::clamp(q, 0, count - 1))]
                                                      : border.fill;
                    sum += weights[size_t(k + r)] * v;
                }
                p[size_t(i) * step] = sum;
            }
        }
    };
    pass(nx, ny, 1, size_t(nx));   // along x, one row after another
    pass(ny, nx, size_t(nx), 1);   // along y, one column after another
}

// Builds the lists in two sweeps with the same row visitor: the first counts planes per cell, the
// second writes them. Both sweeps must find the same planes, or the entries would run into the
// next cell's range.
void Field::index_cells() {
    const std::size_t cells = std::size_t(nx) * std::size_t(ny);
    cell_start.assign(cells + 1, 0);
    // Per row of cells, the planes whose box reaches it (a cell is the box
    // of its lower-left corner and one pixel more).
    const auto present = [&](int l, int i, int j) {
        // Cells of the last column or row have no further pixel, so their missing corners fold
        // back onto the border pixels.
        const int i1 = std::min(i + 1, nx - 1), j1 = std::min(j + 1, ny - 1);
        return at(l, i, j) != 0.0f || at(l, i1, j) != 0.0f || at(l, i, j1) != 0.0f || at(l, i1, j1) != 0.0f;
    };
    const auto row = [&](int j, auto&& found) {
        for (int l = 0; l < nlab; ++l) {
            const PlaneBox& b = boxes[std::size_t(l)];
            // Starts one row before the box, because the upper corners of those cells already lie
            // in it; the columns below do the same.
            if (j < b.y0 - 1 || j >= b.y0 + b.h) continue;
            for (int i = std::max(0, b.x0 - 1); i < std::min(nx, b.x0 + b.w); ++i)
                if (present(l, i, j)) found(std::size_t(j) * std::size_t(nx) + std::size_t(i), l);
        }
    };
    pool::parallel_for(uint64_t(ny), image_threads(nx, ny), [&](uint64_t j) {
        row(int(j), [&](std::size_t c, int) { ++cell_start[c + 1]; });
    });
    // Turns counts into start positions: counts 2, 0, 1 become starts 0, 2, 2, 3.
    for (std::size_t c = 0; c < cells; ++c) cell_start[c + 1] += cell_start[c];
    cell_planes.assign(cell_start[cells], 0);
    // The next free position of each cell. Planes are visited in ascending order within a row, so
    // each cell's list comes out ascending, which visit_cell relies on to find the gaps.
    std::vector<uint32_t> fill(cell_start.begin(), cell_start.end() - 1);
    pool::parallel_for(uint64_t(ny), image_threads(nx, ny), [&](uint64_t j) {
        row(int(j), [&](std::size_t c, int l) { cell_planes[fill[c]++] = uint16_t(l); });
    });
    // Each gradient component of a plane is at most the spread of its
    // corner values over the spacing; psi's at most twice that.
    float lowest = 0, highest = 1;
    for (float v : values) lowest = std::min(lowest, v), highest = std::max(highest, v);
    const double spread = double(highest) - double(lowest);
    // The sum of the two component bounds is at least the gradient's length; for values in 0 .. 1
    // and unit spacing this gives about 4. The last factor leaves room for rounding.
    psi_slope = 2 * spread * (1 / sx + 1 / sy) * (1 + 1e-6);
    cell_sole.assign(cells, kNoSole);
    // The last row and column keep kNoSole, as their cells reach beyond the image. The test on ny
    // stops an empty image from wrapping to a huge unsigned count.
    pool::parallel_for(uint64_t(ny > 0 ? ny - 1 : 0), image_threads(nx, ny), [&](uint64_t row_j) {
        const int j = int(row_j);
        for (int i = 0; i + 1 < nx; ++i) {
            const std::size_t c = std::size_t(j) * std::size_t(nx) + std::size_t(i);
            if (cell_start[c + 1] != cell_start[c] + 1) continue;
            const int l = cell_planes[cell_start[c]];
            // A bilinear value is a weighted mean of the corners, so a limit met at all four holds
            // throughout the cell.
            if (at(l, i, j) >= kSoleValue && at(l, i + 1, j) >= kSoleValue && at(l, i, j + 1) >= kSoleValue &&
                at(l, i + 1, j + 1) >= kSoleValue)
                cell_sole[c] = uint16_t(l);
        }
    });
}

Field label_field(const Image2D& image, double sigma) {
    Field f;
    f.nx = image.nx;
    f.ny = image.ny;
    f.sx = image.sx;
    f.sy = image.sy;
    const size_t plane = size_t(image.nx) * size_t(image.ny);
    std::vector<int32_t> plane_of(65536, -1);
    // Label 0 gets plane 0 even when no pixel carries it.
    plane_of[0] = 0;
    for (size_t p = 0; p < plane && p < image.labels.size(); ++p) plane_of[image.labels[p]] = 0;
    // The labels present are marked 0 by now; walking them in order replaces each mark with the
    // next plane number, so labels 0, 7 and 300 become planes 0, 1 and 2.
    for (size_t l = 0; l < plane_of.size(); ++l)
        if (plane_of[l] == 0) {
            plane_of[l] = f.nlab++;
            f.plane_label.push_back(int32_t(l));
        }
    // Each label's pixel box, widened by the smoothing's reach and one ring
    // (so that a cell with one non-zero corner has all four in the box); the
    // exterior's plane covers the image (it is 1 beyond the border).
    const std::vector<float> w = sigma > 0 ? gaussian_weights(sigma) : std::vector<float>{};
    const int reach = int(w.size() / 2) + 1;
    // The inverted start makes the first pixel of a label set all four limits.
    std::vector<std::array<int, 4>> span(size_t(f.nlab), {image.nx, image.ny, -1, -1});
    span[0] = {0, 0, image.nx - 1, image.ny - 1};
    for (int j = 0; j < image.ny; ++j)
        for (int i = 0; i < image.nx; ++i) {
            std::array<int, 4>& s = span[size_t(plane_of[image.labels[size_t(j) * size_t(image.nx) + size_t(i)]])];
            s = {std::min(s[0], i), std::min(s[1], j), std::max(s[2], i), std::max(s[3], j)};
        }
    f.boxes.resize(size_t(f.nlab));
    size_t total = 0;
    for (int l = 0; l < f.nlab; ++l) {
        const std::array<int, 4>& s = span[size_t(l)];
        PlaneBox& b = f.boxes[size_t(l)];
        if (s[2] < 0) continue;  // no pixels (never: every plane but the exterior's has some)
        // With sigma 1 the reach is 3 + 1 = 4, so a label on columns 10 .. 12 gets x0 = 6 and w =
        // 11, if the image is wide enough.
        b.x0 = std::max(0, s[0] - reach);
        b.y0 = std::max(0, s[1] - reach);
        b.w = std::min(image.nx - 1, s[2] + reach) - b.x0 + 1;
        b.h = std::min(image.ny - 1, s[3] + reach) - b.y0 + 1;
        // Boxes may overlap in the image but not in storage, so planes can be smoothed at the same
        // time.
        b.offset = total;
        total += size_t(b.w) * size_t(b.h);
    }
    f.values.assign(total, 0.0f);
    for (int j = 0; j < image.ny; ++j)
        for (int i = 0; i < image.nx; ++i) {
            const int l = plane_of[image.labels[size_t(j) * size_t(image.nx) + size_t(i)]];
            const PlaneBox& b = f.boxes[size_t(l)];
            f.values[b.offset + size_t(j - b.y0) * size_t(b.w) + size_t(i - b.x0)] = 1.0f;
        }
    // Smoothing a box gives the whole plane's values: beyond a label's box
    // every sample is 0, the border fill of every plane but the exterior's.
    if (sigma > 0) {
        pool::parallel_for(uint64_t(f.nlab), image_threads(f.nx, f.ny), [&](uint64_t l) {
            const PlaneBox& b = f.boxes[l];
            if (b.w > 0) smooth_plane(&f.values[b.offset], b.w, b.h, w, Border{false, l == 0 ? 1.0f : 0.0f});
        });
    }
    f.index_cells();
    return f;
}

namespace {

// Per threshold the ramp width: 4 x the median jump |g_q - g_p| over the
// 4-neighbour pairs that straddle it (at least 1e-12); 1 without a pair.
std::vector<float> ramp_widths(const std::vector<float>& g, int nx, int ny, const std::vector<float>& thresholds) {
    std::vector<float> widths;
    std::vector<float> jumps;
    for (float t : thresholds) {
        jumps.clear();
        const auto pair = [&](size_t p, size_t q) {
            // A value equal to the threshold counts as above it, as in the labelling of
            // gray_field.
            if ((t > g[p]) != (t > g[q])) jumps.push_back(std::fabs(g[q] - g[p]));
        };
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                const size_t p = size_t(j) * size_t(nx) + size_t(i);
                // Looking only right and to the next row takes each neighbour pair once.
                if (i + 1 < nx) pair(p, p + 1);
                if (j + 1 < ny) pair(p, p + size_t(nx));
            }
        float w = 1;
        if (!jumps.empty()) {
            // For an even count this is the upper of the two middle jumps: the third smallest of
            // four.
            const auto mid = jumps.begin() + std::ptrdiff_t(jumps.size() / 2);
            std::nth_element(jumps.begin(), mid, jumps.end());
            // A median jump of 10 gives a ramp 40 wide; the floor keeps later divisions by the
            // width finite for ordinary values.
            w = std::max(1e-12f, 4 * *mid);
        }
        widths.push_back(w);
    }
    return widths;
}

float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

}  // namespace

Field gray_field(Image2D& image, double graysigma) {
    const size_t plane = size_t(image.nx) * size_t(image.ny);
    if (image.gray.size() != plane) throw std::runtime_error("korvane 2-D: thresholds need a gray-scale image");
    std::vector<float> g = image.gray;
    std::vector<float>& t = image.thresholds;
    // Sorts the image's own list through the reference. The label loop stops at the first
    // threshold not reached, so it needs ascending order.
    std::sort(t.begin(), t.end());
    if (graysigma > 0) smooth_plane(g.data(), image.nx, image.ny, gaussian_weights(graysigma), Border{true, 0});

    image.labels.assign(plane, 0);
    for (size_t p = 0; p < plane; ++p) {
        // With thresholds 100 and 200, a value of 150 gets label 1 and a value of 200 gets label
        // 2.
        size_t label = 0;
        while (label < t.size() && g[p] >= t[label]) ++label;
        image.labels[p] = uint16_t(std::min<size_t>(label, 65534));  // the label range
    }
    const std::vector<float> w = ramp_widths(g, image.nx, image.ny, t);

    Field f;
    f.nx = image.nx;
    f.ny = image.ny;
    f.sx = image.sx;
    f.sy = image.sy;
    const size_t T = t.size();
    f.nlab = int32_t(T + 1);
    // Every band has a plane, even one without pixels, so plane and band numbers agree here.
    for (size_t k = 0; k <= T; ++k) f.plane_label.push_back(int32_t(k));
    f.values.assign((T + 1) * plane, 0.0f);
    for (size_t k = 0; k <= T; ++k) f.boxes.push_back(PlaneBox{0, 0, image.nx, image.ny, k * plane});
    for (size_t p = 0; p < plane; ++p)
        for (size_t k = 0; k <= T; ++k) {
            // v becomes the signed distance to the nearer threshold of the band, in ramp widths.
            // With thresholds 100 and 200 and widths of 40, a value of 110 gives plane 1 0.25 +
            // 0.5 = 0.75 and plane 0 0.25. Without thresholds v stays huge and the single plane is
            // 1.
            float v = 1e30f;
            if (k > 0) v = std::min(v, (g[p] - t[k - 1]) / w[k - 1]);      // above threshold k
            if (k < T) v = std::min(v, (t[k] - g[p]) / w[k]);              // below threshold k + 1
            // A NaN loses both comparisons above and would leave v at 1e30, making the pixel 1 in
            // every plane; it is set to 0 in all of them instead.
            f.values[k * plane + p] = std::isnan(g[p]) ? 0.0f : clamp01(v + 0.5f);
        }
    f.index_cells();
    return f;
}

}  // namespace tn::planar_detail

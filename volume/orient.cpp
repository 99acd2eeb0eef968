// Canonical orientation: axis permutation and directions from a voxel-to-world
// matrix, the matrix of the reordered grid, and the voxel copies both ways.
//
// The copy onto the canonical grid fills it in its own order, row by row,
// reading the file through per-axis strides (negative for reversed axes):
// each element is converted and constructed once, with no zero fill of the
// whole volume first. The copy back walks the file array in file order and
// reads the canonical array through the strides. The element conversion is
// a template parameter, never a per-voxel branch.
#include "volume/orient.h"

#include <cmath>
#include <cstddef>
#include <iterator>

#include "pool/fresh_array.h"

namespace dorv {

void axes_to_canonical(const Mat44& a, Axes3& perm, Axes3& sign) {
    bool taken[3] = {false, false, false};
    for (int ax = 0; ax < 3; ++ax) {
        int best = -1;
        float best_abs = -1.0f;
        for (int r = 0; r < 3; ++r) {
            if (taken[r]) continue;
            float v = std::fabs(a[4 * r + ax]);
            if (v > best_abs) {  // strictly larger: ties go to the lower row; NaN never wins
                best_abs = v;
                best = r;
            }
        }
        if (best < 0) {  // only NaN in the free rows: give the axis its lowest free row
            for (int r = 0; r < 3; ++r)
                if (!taken[r]) { best = r; break; }
        }
        taken[best] = true;
        perm[ax] = best;
        sign[ax] = a[4 * best + ax] < 0.0f ? -1 : 1;
    }
}

Mat44 canonicalize_affine(const Mat44& a, const Axes3& perm, const Axes3& sign,
                          const Dims3& src_dims) {
    Mat44 c{};
    c[15] = 1.0f;
    for (int ax = 0; ax < 3; ++ax) {
        const int p = perm[ax];
        const float s = static_cast<float>(sign[ax]);
        for (int r = 0; r < 3; ++r) {
            c[4 * r + p] = s * a[4 * r + ax];
            if (sign[ax] < 0) c[4 * r + 3] += a[4 * r + ax] * static_cast<float>(src_dims[ax] - 1);
        }
    }
    for (int r = 0; r < 3; ++r) c[4 * r + 3] += a[4 * r + 3];
    return c;
}

namespace {

// Canonical counts and, per file axis, the start offset and step of its
// index in the canonical array.
struct Walk {
    int64_t c[3];
    int64_t start[3];
    int64_t step[3];
};

Walk make_walk(int64_t n0, int64_t n1, int64_t n2, const Axes3& perm, const Axes3& sign) {
    const int64_t n[3] = {n0, n1, n2};
    Walk w{};
    for (int ax = 0; ax < 3; ++ax) w.c[perm[ax]] = n[ax];
    const int64_t stride[3] = {1, w.c[0], w.c[0] * w.c[1]};
    for (int ax = 0; ax < 3; ++ax) {
        const int64_t s = stride[perm[ax]];
        if (sign[ax] < 0) {
            w.start[ax] = (n[ax] - 1) * s;
            w.step[ax] = -s;
        } else {
            w.start[ax] = 0;
            w.step[ax] = s;
        }
    }
    return w;
}

// A file element pointer that steps through one canonical row: a vector
// takes the row in one insert, each element converted to float and
// constructed once, so the canonical volume is never zero-filled first.
template <class T>
class RowReader {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = float;

    RowReader(const T* at, int64_t step) : at_(at), step_(step) {}
    float operator*() const { return static_cast<float>(*at_); }
    RowReader& operator++() { at_ += step_; return *this; }
    RowReader operator++(int) { RowReader r = *this; at_ += step_; return r; }
    RowReader& operator--() { at_ -= step_; return *this; }
    RowReader& operator+=(difference_type n) { at_ += n * step_; return *this; }
    RowReader operator+(difference_type n) const { return RowReader(at_ + n * step_, step_); }
    difference_type operator-(const RowReader& o) const { return (at_ - o.at_) / step_; }
    bool operator==(const RowReader& o) const { return at_ == o.at_; }
    bool operator!=(const RowReader& o) const { return at_ != o.at_; }

private:
    const T* at_;
    int64_t step_;
};

}  // namespace

template <class T>
void copy_reorient_to_canonical(const T* src, int64_t n0, int64_t n1, int64_t n2,
                                const Axes3& perm, const Axes3& sign, Volume& out) {
    const Walk w = make_walk(n0, n1, n2, perm, sign);
    out.dims = {w.c[2], w.c[1], w.c[0]};
    out.data.clear();
    if (n0 < 1 || n1 < 1 || n2 < 1) return;
    tn::reserve_fresh(out.data, static_cast<size_t>(n0 * n1 * n2));
    // Canonical order, gathering from the file: canonical axis perm[ax] is
    // file axis ax, read with that axis' file stride, backwards where it
    // runs against its world axis.
    const int64_t n[3] = {n0, n1, n2};
    const int64_t file_stride[3] = {1, n0, n0 * n1};
    int64_t base = 0, step[3] = {0, 0, 0};
    for (int ax = 0; ax < 3; ++ax) {
        step[perm[ax]] = sign[ax] < 0 ? -file_stride[ax] : file_stride[ax];
        if (sign[ax] < 0) base += (n[ax] - 1) * file_stride[ax];
    }
    for (int64_t z = 0; z < w.c[2]; ++z)
        for (int64_t y = 0; y < w.c[1]; ++y) {
            const RowReader<T> row(src + base + y * step[1] + z * step[2], step[0]);
            out.data.insert(out.data.end(), row, row + w.c[0]);
        }
}

template <class T, class U>
void copy_reorient_from_canonical(const T* src, int64_t c2, int64_t c1, int64_t c0,
                                  int64_t n0, int64_t n1, int64_t n2, const Axes3& perm,
                                  const Axes3& sign, U* dst) {
    (void)c2;
    (void)c1;
    (void)c0;
    if (n0 < 1 || n1 < 1 || n2 < 1) return;
    // The canonical counts follow from the file counts and the permutation;
    // the given ones describe the same array.
    const Walk w = make_walk(n0, n1, n2, perm, sign);
    U* o = dst;
    for (int64_t k = 0; k < n2; ++k) {
        const int64_t base2 = w.start[2] + k * w.step[2];
        for (int64_t j = 0; j < n1; ++j) {
            int64_t d = base2 + w.start[1] + j * w.step[1] + w.start[0];
            const int64_t step0 = w.step[0];
            for (int64_t i = 0; i < n0; ++i, d += step0) *o++ = static_cast<U>(src[d]);
        }
    }
}

#define DORV_TO_CANONICAL(T)                                                               \
    template void copy_reorient_to_canonical<T>(const T*, int64_t, int64_t, int64_t,       \
                                                const Axes3&, const Axes3&, Volume&);
DORV_TO_CANONICAL(int8_t)
DORV_TO_CANONICAL(uint8_t)
DORV_TO_CANONICAL(int16_t)
DORV_TO_CANONICAL(uint16_t)
DORV_TO_CANONICAL(int32_t)
DORV_TO_CANONICAL(uint32_t)
DORV_TO_CANONICAL(float)
DORV_TO_CANONICAL(double)
#undef DORV_TO_CANONICAL

template void copy_reorient_from_canonical<float, float>(const float*, int64_t, int64_t,
                                                         int64_t, int64_t, int64_t, int64_t,
                                                         const Axes3&, const Axes3&, float*);
template void copy_reorient_from_canonical<uint8_t, uint8_t>(const uint8_t*, int64_t, int64_t,
                                                             int64_t, int64_t, int64_t,
                                                             int64_t, const Axes3&,
                                                             const Axes3&, uint8_t*);

}  // namespace dorv

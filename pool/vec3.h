// Three numbers: a point or a vector, and the few operations on them that
// every library's geometry uses. Each operation is written out component
// by component in one fixed order (dot: x, then y, then z; cross: the usual
// a1 b2 - a2 b1 per component), so a figure does not depend on which
// library computed it. The type derives from std::array, so it indexes
// like one and its operators are found from any namespace.
#pragma once

#include <array>
#include <cmath>

namespace tn {

template <class T>
struct Vec3Of : std::array<T, 3> {};

using Vec3 = Vec3Of<double>;
using Vec3f = Vec3Of<float>;  // where positions are floats (the particle nodes)

template <class T>
inline Vec3Of<T> add(const Vec3Of<T>& a, const Vec3Of<T>& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
template <class T>
inline Vec3Of<T> sub(const Vec3Of<T>& a, const Vec3Of<T>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
template <class T>
inline Vec3Of<T> scale(const Vec3Of<T>& a, typename Vec3Of<T>::value_type s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
template <class T>
inline T dot(const Vec3Of<T>& a, const Vec3Of<T>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
template <class T>
inline Vec3Of<T> cross(const Vec3Of<T>& a, const Vec3Of<T>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
template <class T>
inline T norm(const Vec3Of<T>& a) {
    return std::sqrt(dot(a, a));
}

// a - b for two points held as three consecutive numbers (x y z) in arrays.
template <class T>
inline Vec3Of<T> sub(const T* a, const T* b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// Squared distance between two points, as vectors or as three numbers in arrays.
template <class T>
inline T dist2(const Vec3Of<T>& a, const Vec3Of<T>& b) {
    const Vec3Of<T> d = sub(a, b);
    return dot(d, d);
}
template <class T>
inline T dist2(const T* a, const T* b) {
    const Vec3Of<T> d = sub(a, b);
    return dot(d, d);
}

template <class T>
inline Vec3Of<T> operator+(const Vec3Of<T>& a, const Vec3Of<T>& b) {
    return add(a, b);
}
template <class T>
inline Vec3Of<T> operator-(const Vec3Of<T>& a, const Vec3Of<T>& b) {
    return sub(a, b);
}
template <class T>
inline Vec3Of<T> operator*(const Vec3Of<T>& a, typename Vec3Of<T>::value_type s) {
    return scale(a, s);
}
template <class T>
inline Vec3Of<T> operator*(typename Vec3Of<T>::value_type s, const Vec3Of<T>& a) {
    return {s * a[0], s * a[1], s * a[2]};
}

// a / |a|, or the zero vector when that length is 0 or NaN.
template <class T>
inline Vec3Of<T> unit_or_zero(const Vec3Of<T>& a) {
    const T len = norm(a);
    return len > 0 ? Vec3Of<T>{a[0] / len, a[1] / len, a[2] / len} : Vec3Of<T>{0, 0, 0};
}

}  // namespace tn

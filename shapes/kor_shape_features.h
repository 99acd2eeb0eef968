// The feature list of a shape scene (pinned points, segments, circles and
// polylines), the crossing curves of its primitives' surfaces, and the field
// queries with which the sizing grid grades the element size by the shapes'
// own geometry.
//
// Feature records, one after another, each starting with its kind as a
// float: 1 point [1, x, y, z]; 2 segment [2, a, b]; 3 circle [3, centre,
// unit normal, radius]; 4 polyline [4, n, p1 .. pn] (a closed one repeats
// its first point last).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shapes/kor_shapes.h"

namespace tn {

enum FeatureKind : int { kFeaturePoint = 1, kFeatureSegment = 2, kFeatureCircle = 3, kFeaturePolyline = 4 };

// What a walk over a feature list does at a kind code other than 1 to 4.
enum class UnknownFeatureCode {
    stop,          // the records after it cannot be found: the walk ends
    eight_floats,  // a record of 8 floats, handed to fn with kind 0
};

// Calls fn(at, kind, points) for every whole record of the list in order:
// `at` is the index of the record's kind code, `points` the polyline's point
// count (0 for the other kinds). The list is untrusted: a NaN or negative
// polyline count counts as 0, and the walk stops at a record that would run
// past the list's end or, unless `unknown` says otherwise, whose kind it does
// not know (the records after it cannot be found), so fn never sees a float
// beyond the list.
template <class Fn>
void for_each_feature(const std::vector<float>& f, Fn&& fn, UnknownFeatureCode unknown = UnknownFeatureCode::stop)
{
    size_t at = 0;
    while (at < f.size()) {
        const float code = f[at];
        const int kind = (code >= 1.0f && code < 5.0f) ? static_cast<int>(code) : 0;
        const size_t left = f.size() - at;
        size_t len = 0, points = 0;
        if (kind == kFeaturePoint) {
            len = 4;
        } else if (kind == kFeatureSegment) {
            len = 7;
        } else if (kind == kFeatureCircle) {
            len = 8;
        } else if (kind == kFeaturePolyline && left >= 2) {
            const float n = f[at + 1];
            if (n >= 0.0f) {  /* false for NaN */
                if (!(n <= static_cast<float>((left - 2) / 3))) return;  // points past the end
                points = static_cast<size_t>(n);
            }
            len = 2 + 3 * points;
        } else if (kind == 0 && unknown == UnknownFeatureCode::eight_floats) {
            len = 8;
        } else {
            return;
        }
        if (len > left) return;
        fn(at, kind, points);
        at += len;
    }
}

// Adds the crossing curves of every pair of the scene's primitive surfaces
// to its feature list: for each pair whose boxes (clipped to the domain)
// touch, the points where an existing segment or circle crosses the curve
// (point records), then the curve's chains as polylines; and, when any
// curve was written, the note "<curves> crossing curves of the objects'
// surfaces (<points> points), pinned". Scene coordinates throughout.
// Changes: scene.features (appended to), scene.notes (possibly one added).
void crossing_curves(ShapeScene& scene);

// The largest surface curvature (1/mm) of any primitive of the program
// whose surface passes within `band` of voxel (i, j, k), at grid point
// (i v, j v, k v); 0 where none does. One float per voxel, x fastest.
std::vector<float> sdf_curvature(const std::vector<float>& prog, int nx, int ny, int nz, double v, double band);

// The local thickness, in voxels, of the region each voxel belongs to:
// twice the deepest value of its label within r voxels (a cube), over v.
// 1e30 for label 0, for voxels without a positive value and for programs of
// fewer than two labels. `labels` holds nx ny nz labels, x fastest.
std::vector<float> sdf_thickness(const std::vector<float>& prog, const unsigned short* labels, int nx, int ny,
                                 int nz, double v, int r);

// Points (x, y, z triples, grid mm) where three or more labels meet at a
// point feature, or where the set of labels around a curve feature changes
// along it; labels are probed at the point and r away along the six axes.
std::vector<float> sdf_feature_points(const std::vector<float>& prog, const std::vector<float>& features, float r);

// Samples along the curve features (every `step`, grid mm) whose narrowest
// wedge of one label, on a ring of `radius` across the curve, is below
// `angle` degrees: (x, y, z, wedge angle) quadruples.
std::vector<float> sdf_acute_points(const std::vector<float>& prog, const std::vector<float>& features,
                                    float radius, float step, float angle);

}  // namespace tn

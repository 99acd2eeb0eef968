/*
 * Examines output names, label images and finished meshes, and turns the findings into one-line
 * messages. Refusals and warnings go to the standard error stream, while the element counts and
 * the quality line are returned as text for the caller to place. The refusal builds on a function
 * that only words the message, and the intensity warning on one that only measures the image, so
 * both can be used without printing. Nothing is kept between calls.
 */
#include "driver/kor_run_notes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pool/log.h"

namespace tn {

namespace {

// A share of differing neighbour pairs above this, on enough pairs, reads as
// intensities (atlases measure 0.02 to 0.19, T1 scans 0.76 to 1.0).
constexpr double kIntensityShare = 0.5;
// Below this many pairs the share is not trusted: 6 differing pairs out of 10 give 0.6, yet raise
// no warning.
constexpr size_t kFewestPairs = 1000;
// More distinct values than a label image plausibly has.
constexpr size_t kManyLabels = 4096;

// The extension of the file name (after its last "."), "" when it has none;
// a leading "." (a hidden file) starts no extension.
std::string extension_of(const std::string& path) {
    // The directory part goes first, so that a dot in it is not taken for an extension:
    // "run.1/out" gives "", not ".1/out".
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return "";
    return name.substr(dot);
}

}  // namespace

std::string unwritten_format_error(const std::string& option, const std::string& path) {
    const std::string ext = extension_of(path);
    // An option that was not given has an empty path, hence no extension, and passes here.
    if (ext.empty() || ext == ".jmsh" || ext == ".json" || ext == ".bmsh") return "";
    // A compressed name is named by both its endings (".nii.gz", not ".gz").
    const std::string inner = ext == ".gz" ? extension_of(path.substr(0, path.size() - ext.size())) : "";
    std::string line = "korvane: " + option + " " + path + ": korvane does not write " + inner + ext +
                       " files; it writes JMesh: .jmsh or .json (JSON text) and .bmsh (BJData)";
    if (ext == ".vtk") line += "; scripts/jmsh2vtk.py turns a .jmsh into .vtk";
    return line;
}

bool refuse_unwritten_formats(const Config& cfg) {
    // The order of this list decides which refusal is printed when both paths are bad, since the
    // loop stops at the first.
    for (const auto& [option, path] : {std::pair{"-o", cfg.output}, std::pair{"--inflate-out", cfg.inflate_out}}) {
        const std::string error = unwritten_format_error(option, path);
        if (error.empty()) continue;
        log_fprintf(stderr, "%s\n", error.c_str());
        return true;
    }
    return false;
}

// A grid or node dump counts as output, so either one silences the warning just as -o does.
void warn_if_nothing_written(const Config& cfg) {
    if (!cfg.output.empty() || !cfg.opts.dump_grid_path.empty() || !cfg.opts.dump_nodes_path.empty())
        return;
    log_fprintf(stderr, "korvane: warning: no -o FILE given: the %s will be computed but not written\n",
                cfg.mode == "points" ? "nodes" : cfg.mode == "surface" || cfg.mode == "repair" ? "surfaces" : "mesh");
}

// Makes one pass over the voxels, x fastest, gathering the pair counts and the set of values
// together, and judges only at the end.
LabelLook look_at_labels(const LabelVolume& v) {
    LabelLook look;
    const size_t nx = size_t(v.nx), ny = size_t(v.ny), nz = size_t(v.nz);
    // A label array that does not match the dimensions would be read out of bounds below; it
    // returns the default look, which raises no warning.
    if (v.labels.size() != nx * ny * nz || v.labels.empty()) return look;
    // One flag for each value a uint16_t can hold, so a label can index it without a range check.
    std::vector<bool> seen(65536, false);
    size_t differ = 0;
    // Index distances to the next voxel along x, y and z.
    const size_t step[3] = {1, nx, nx * ny};
    for (size_t k = 0, u = 0; k < nz; ++k)
        for (size_t j = 0; j < ny; ++j)
            for (size_t i = 0; i < nx; ++i, ++u) {
                const uint16_t a = v.labels[u];
                // Marked before the background test, so that 0 counts among the distinct values.
                seen[a] = true;
                if (a == 0) continue;
                // Looking only forward visits each pair once, and the bounds test keeps the last
                // voxel of a row from pairing with the first of the next.
                const bool inside[3] = {i + 1 < nx, j + 1 < ny, k + 1 < nz};
                for (int d = 0; d < 3; ++d) {
                    if (!inside[d]) continue;
                    const uint16_t b = v.labels[u + step[d]];
                    if (b == 0) continue;
                    ++look.pairs;
                    differ += a != b;
                }
            }
    for (bool s : seen) look.distinct += s;
    look.differ = look.pairs > 0 ? double(differ) / double(look.pairs) : 0.0;
    // Either sign is enough. 1200 pairs with 900 differing give 0.75 and pass the first test; 5000
    // distinct values pass the second however few pairs there are.
    look.intensities = (look.pairs >= kFewestPairs && look.differ > kIntensityShare) ||
                       look.distinct > kManyLabels;
    return look;
}

void warn_if_intensities(const std::string& path, const LabelVolume& volume) {
    const LabelLook look = look_at_labels(volume);
    if (!look.intensities) return;
    log_fprintf(stderr,
                "korvane: warning: %s looks like an intensity image, not labels (%zu distinct values; "
                "%.0f%% of neighbouring voxels differ): --thresholds T1,T2,.. turns intensities into "
                "labels\n",
                path.c_str(), look.distinct, look.differ * 100.0);
}

// Each part ends in ", " so that more text can follow directly; a mesh without elements gives an
// empty string.
std::string element_counts(const Mesh& mesh) {
    std::string text;
    if (!mesh.tets.empty()) text += std::to_string(mesh.tets.size() / 4) + " tets, ";
    if (!mesh.tris.empty()) text += std::to_string(mesh.tris.size() / 3) + " triangles, ";
    return text;
}

namespace {

// The smallest interior angle of triangle t, degrees (0 for a degenerate one).
double smallest_angle(const Mesh& mesh, size_t t) {
    double p[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) p[c][k] = mesh.nodes[3 * size_t(mesh.tris[3 * t + size_t(c)]) + size_t(k)];
    double smallest = 180;
    for (int c = 0; c < 3; ++c) {
        const double* a = p[c];
        const double* b = p[(c + 1) % 3];
        const double* d = p[(c + 2) % 3];
        double u[3], w[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = b[k] - a[k];
            w[k] = d[k] - a[k];
        }
        const double cross[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        // Both this and the dot product carry the same factor, the product of the two edge
        // lengths, so atan2 needs no normalising. Edges (1,0,0) and (1,1,0) give 1 and 1, hence 45
        // degrees.
        const double sine = std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
        const double cosine = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
        // A zero cross product means a zero-length edge or corners on one line; 0 is used even
        // where atan2 would say 180, so such a triangle always ranks as the worst.
        const double angle = sine > 0 ? std::atan2(sine, cosine) * 180.0 / M_PI : 0.0;
        smallest = std::min(smallest, angle);
    }
    return smallest;
}

}  // namespace

std::string surface_quality_line(const Mesh& mesh) {
    const size_t n = mesh.tris.size() / 3;
    // Starts at 180, which no angle exceeds, but at 0 for a mesh without triangles, so that the
    // line does not report a perfect surface.
    double smallest = n > 0 ? 180.0 : 0.0;
    size_t sharp = 0;
    for (size_t t = 0; t < n; ++t) {
        const double a = smallest_angle(mesh, t);
        smallest = std::min(smallest, a);
        sharp += a < 10;
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "[qual]  surface: %zu triangles, smallest angle %.2f deg, %zu (%.2f%%) with an angle under 10 deg\n",
                  n, smallest, sharp, n > 0 ? double(sharp) * 100.0 / double(n) : 0.0);
    return line;
}

}  // namespace tn

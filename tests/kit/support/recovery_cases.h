// Constrained recovery cases shared by the kit tests and the slow kit tests:
// a small PLC record, the recovery run with its verdicts, sample files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/plcx.h"

namespace kor_test {

struct Plc {
    std::vector<double> xyz;
    std::vector<uint32_t> tri;
    uint32_t add(double x, double y, double z) {
        xyz.insert(xyz.end(), {x, y, z});
        return uint32_t(xyz.size() / 3 - 1);
    }
    void face(uint32_t a, uint32_t b, uint32_t c) { tri.insert(tri.end(), {a, b, c}); }
    void append(const Plc& o) {
        const uint32_t base = uint32_t(xyz.size() / 3);
        xyz.insert(xyz.end(), o.xyz.begin(), o.xyz.end());
        for (uint32_t v : o.tri) tri.push_back(v + base);
    }
};

struct Outcome {
    std::string thrown;      // the exception's text, "" when the recovery returned
    std::string validity;    // the kit oracle's verdict (explicit vertices only)
    std::string conformity;  // the exact checker's verdict
    tn::PLCx::Stats stats;
    // Volumes (double) of the compartments: the finite tets flooded across
    // unmarked faces, the compartment reaching the hull left out; ascending.
    std::vector<double> compartments;
};

// Delaunay of the points, then PLCx (initialize, segments, faces, marks of
// every face), judged by the kit oracle and the exact conformity checker.
Outcome recover(const Plc& in);

// A sample surface (shared/data/<rel>: .off or .stl) with its
// vertices made unique, degenerate triangles and exact repeats dropped.
Plc read_sample(const std::string& rel);
Plc read_surface_file(const std::string& path);  // the same for any path

// The nodes and facets of a TetGen .smesh file; a triangle facet is kept,
// a larger polygon is triangulated by tn::cdt2d in the plane it projects to
// best (triangles outside the polygon dropped).
Plc read_smesh(const std::string& rel);

// `tetgen -pQAA` on the PLC (written as a .smesh in dir): the volumes of its
// regions (one attribute per enclosed region), ascending, and the points it
// added. Empty volumes and an exit code in `run` when tetgen failed.
struct TetgenRegions {
    int exit_code = -1;
    std::vector<double> volumes;
    size_t steiner_points = 0;
};
TetgenRegions tetgen_regions(const Plc& in, const std::string& flags, const std::string& dir);

// Recovers each PLC, compares its compartments with tetgen's regions (same
// count as -pQAA's; volumes within 1e-9 relative of -pYQAA's where it finds
// the same regions, else within 1e-6 of -pQAA's)
// and, where `steiner` is set,
// expects no more Steiner points than tetgen -pQAA's; prints a line per case and
// expects every case compared. Returns our outcomes, in case order.
struct NamedPlc {
    std::string name;
    Plc plc;
};
std::vector<Outcome> expect_same_compartments_as_tetgen(const std::vector<NamedPlc>& cases, bool steiner);

// Recovers every group of samples (the files of a group together), expects
// all verdicts clean, prints a line per group, and expects every group to
// have been found (skips, or fails under CI, when one is absent).
void expect_samples_recovered(const std::vector<std::vector<std::string>>& files);

}  // namespace kor_test

// The volume road: modes mesh, surface, points, remesh, repair, and
// tessellate of given nodes over an image or a shape. It builds one label
// volume from its source, runs the volume pipeline (or the planar mesher on
// a single slice), assembles the mesh the mode asks for and writes it.
//
// The output file appears only complete: the JMesh writer replaces the
// target through a temporary file, so a run that fails while assembling or
// writing leaves no partial file behind (a file of an earlier run stays).
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/kor_check.h"
#include "driver/kor_faces.h"
#include "driver/kor_work_bounds.h"
#include "driver/kor_label_report.h"
#include "pool/log.h"
#include "driver/kor_modes.h"
#include "driver/kor_pipeline.h"
#include "driver/kor_run_notes.h"
#include "driver/kor_volume_input.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "planar/kor_2d.h"
#include "pool/stopwatch.h"
#include "shapes/kor_shapes.h"
#include "surface/kor_remesh.h"
#include "tetra/kor_placement.h"
#include "tetra/kor_tetra.h"

namespace tn {

namespace {

using timing::Clock;
using timing::ms_since;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the option stood on the command line (exact text).
bool has_arg(const Config& cfg, const std::string& option) {
    for (const std::string& a : cfg.args)
        if (a == option) return true;
    return false;
}

// Mode remesh's settings of the volume road, where the command line gave
// none. The raster holds distance ramps, not label steps: half a voxel of
// smoothing keeps rims and thin parts (the elephant's Hausdorff distance
// 7.3e-3 -> 5.3e-3, its volume loss 1.2 % -> 0.5 %); the nodes settle
// within 60 relaxation iterations (the image default of 500 ran to its cap,
// the p99 move stuck near 0.01 h, for no better mesh: the same worst
// dihedral, Hausdorff distances within their scatter); one ODT pass does
// what five did; and the neighbour lists are rebuilt when n / 30 nodes
// have drifted past half the skin, not n / 300 (in 60 iterations a rebuild
// nearly every other one, two thirds of the relaxation's time).
void surface_road_settings(Config& cfg) {
    PipelineOptions& o = cfg.opts;
    if (!has_arg(cfg, "--sigma")) o.grid_params.sigma = 0.5f;
    if (!has_arg(cfg, "--iters")) o.relax_params.iters = 60;
    if (!has_arg(cfg, "--smooth")) o.smooth = 1;
    o.relax_params.rebuild_div = 30;
}

// Mode remesh's last step: the boundary nodes onto the input surfaces.
void fit_boundary(const Mesh& surfaces, double h, Mesh& mesh) {
    SurfaceFitStats fit;
    fit_to_surfaces(surfaces, h, mesh, fit);
    log_fprintf(stderr,
                "[fit]   %zu surface nodes onto the input: %zu sharp corners, %zu moves, %zu shortened, "
                "%zu refused, %zu balancing moves, %zu put back from crossings (angle floor %.2f deg)  (%.0f ms)\n",
                size_t(fit.surface_nodes), size_t(fit.corners), size_t(fit.moved), size_t(fit.shortened),
                size_t(fit.refused), size_t(fit.balanced), size_t(fit.undone), std::max(15.0, fit.min_dihedral_before),
                fit.ms);
    if (fit.surface_nodes > 0)
        log_fprintf(stderr, "[qual]  after the fit: min dihedral %.2f deg, Joe-Liu min %.3f\n", fit.min_dihedral_after,
                    fit.joe_liu_min_after);
}

// Given nodes of mode tessellate: the labelled nodes of the -i mesh and
// their world coordinates.
void read_given_nodes(const std::string& path, Nodes& nodes, std::vector<double>& world) {
    Mesh mesh = read_mesh(path);
    const size_t n = mesh.nodes.size() / 3;
    if (mesh.node_labels.size() != n)
        throw std::runtime_error(path + ": --image wants labelled nodes (NodeLabel; e.g. from --mode points)");
    for (size_t i = 0; i < 3 * n; ++i)
        if (!std::isfinite(mesh.nodes[i]))
            throw std::runtime_error(path + ": point " + std::to_string(i / 3) +
                                     " has a coordinate that is not a finite number");
    world = std::move(mesh.nodes);
    nodes.lab.assign(n, 0);
    nodes.typ.assign(n, 0);
    nodes.part.assign(2 * n, kNoLabel);
    nodes.part3.assign(n, kNoLabel);
    const bool types = mesh.node_types.size() == n;
    const bool partners = mesh.node_partners.size() == 3 * n;
    auto label16 = [](int32_t v) { return v < 0 ? kNoLabel : uint16_t(v); };
    for (size_t j = 0; j < n; ++j) {
        nodes.lab[j] = uint16_t(mesh.node_labels[j]);
        if (types) nodes.typ[j] = uint8_t(mesh.node_types[j]);
        if (partners) {
            nodes.part[2 * j] = label16(mesh.node_partners[3 * j]);
            nodes.part[2 * j + 1] = label16(mesh.node_partners[3 * j + 1]);
            nodes.part3[j] = label16(mesh.node_partners[3 * j + 2]);
        }
    }
}

void shape_input(const std::string& path, Config& cfg, LabelVolume& volume) {
    const Clock::time_point t0 = Clock::now();
    ShapeScene scene;
    scene.overlap = "overwrite";
    scene.clip = true;
    shapes_volume(path, cfg.raster_voxel, cfg.shape_clip, cfg.opts, volume, scene);
    for (const std::string& note : scene.notes) log_fprintf(stderr, "[shape] %s\n", note.c_str());
    log_fprintf(stderr,
                "[shape] %zu objects, labels 0..%d%s; domain [%.4g %.4g %.4g] - [%.4g %.4g %.4g]; "
                "a %d x %d x %d raster of %.4g; %zu brick programs, %.1f MB  (%.0f ms)\n",
                scene.obj_code.size(), scene.nlab - 1, scene.clip ? ", cut to the first" : "",
                scene.lo[0], scene.lo[1], scene.lo[2], scene.hi[0], scene.hi[1], scene.hi[2],
                volume.nx, volume.ny, volume.nz, volume.voxel_size[0], size_t(scene.bricks),
                double(volume.sdf_program.size()) * 4.0 / 1048576.0, ms_since(t0));
}

Mesh planar_mesh(const Mesh2D& planar);
void warn_planar_defects(const Mesh2DStats& s);
void report_lost_labels(const LabelVolume& volume, const Mesh& mesh);

// The single-slice road: only mode mesh.
int planar_road(Config& cfg, const LabelVolume& volume) {
    if (cfg.mode != "mesh") throw std::runtime_error("a single-slice (2-D) input: only --mode mesh");
    Image2D image;
    image.nx = volume.nx;
    image.ny = volume.ny;
    image.sx = volume.voxel_size[0];
    image.sy = volume.voxel_size[1];
    const auto& A = volume.affine;
    image.affine = {A[0], A[1], A[3], A[4], A[5], A[7]};
    const std::vector<float>& thresholds =
        !cfg.opts.thresholds.empty() ? cfg.opts.thresholds : volume.thresholds;
    if (!volume.gray.empty() && !thresholds.empty()) {
        image.gray = volume.gray;
        image.thresholds = thresholds;
    } else {
        image.labels = volume.labels;
    }
    const GridParams& g = cfg.opts.grid_params;
    const RelaxParams& r = cfg.opts.relax_params;
    Mesh2DOptions o;
    o.size = g.size;
    o.hmin = g.hmin;
    o.hmax = g.hmax;
    o.K = has_arg(cfg, "--K") ? double(g.K) : 3.0;
    o.grad = has_arg(cfg, "--grad") ? double(g.grad) : 0.3;
    o.sigma = has_arg(cfg, "--sigma") ? double(g.sigma) : 0.5;
    o.graysigma = cfg.opts.gray_sigma;
    o.lsize = g.lsize;
    o.isize = g.isize;
    o.nseed = 8;
    o.iters = has_arg(cfg, "--iters") ? r.iters : 300;
    o.fscale = 1.2;
    o.fsurf = 1.0;
    o.dt = 0.3;
    o.snap = 0.5;
    o.repair = has_arg(cfg, "--repair") ? cfg.opts.repair : 6;
    o.smooth = has_arg(cfg, "--smooth") ? cfg.opts.smooth : 3;
    o.verbose = r.verbose;

    const std::string name = cfg.input.empty() ? cfg.shape : cfg.input;
    const uint64_t memory = physical_memory_bytes();
    refuse_planar_node_estimate(labelled_area(volume), o.size, memory, name);
    // Sizes asked for by label, interface or curvature (--lsize, --isize,
    // --hmin) are estimated on the size field, before a node is seeded.
    o.on_sizes = [&](const Image2D& sized, const std::vector<float>& sizes) {
        const std::string excess = planar_estimate_excess(sizes, sized.labels, sized.sx, sized.sy, g, memory);
        if (!excess.empty()) throw std::runtime_error(name + ": " + excess);
    };
    Mesh2D planar;
    Mesh2DStats s;
    mesh2d(image, o, planar, s);
    log_fprintf(stderr,
                "[2d]    %d x %d pixels -> %zu nodes, %zu triangles (%zu junctions, %d iterations, "
                "%zu repairs); conformity: %zu bad edges, %zu spanning; min angle %.1f deg, q min "
                "%.3f p5 %.3f median %.3f  (%.0f ms)\n",
                image.nx, image.ny, s.nodes, s.triangles, s.junctions, s.iterations, s.repairs,
                s.bad_edges, s.spanning, s.min_angle, s.q_min, s.q_p5, s.q_median, s.ms_total);
    const Mesh mesh = planar_mesh(planar);
    report_lost_labels(volume, mesh);
    if (mesh.tris.empty())
        throw std::runtime_error(name + ": the 2-D mesh has no triangle (every label lost); nothing written");
    warn_planar_defects(s);
    if (cfg.output.empty()) return 0;
    write_jmesh_auto(cfg.output, mesh);
    log_fprintf(stderr, "[output] %s written (MeshTri: v1 v2 v3 label label)\n", cfg.output.c_str());
    return 0;
}

// The planar result as a mesh of triangles in the z = 0 plane, each with its
// label on both sides.
Mesh planar_mesh(const Mesh2D& planar) {
    Mesh mesh;
    const size_t n = planar.xy.size() / 2;
    mesh.nodes.reserve(3 * n);
    for (size_t i = 0; i < n; ++i) {
        mesh.nodes.push_back(planar.xy[2 * i]);
        mesh.nodes.push_back(planar.xy[2 * i + 1]);
        mesh.nodes.push_back(0.0);
    }
    mesh.tris = planar.tris;
    mesh.tri_labels.reserve(2 * planar.labels.size());
    for (int32_t l : planar.labels) {
        mesh.tri_labels.push_back(l);
        mesh.tri_labels.push_back(l);
    }
    return mesh;
}

// A planar mesh that ends with edges off the label boundaries or with
// collapsed triangles is written, but not without a word.
void warn_planar_defects(const Mesh2DStats& s) {
    if (s.bad_edges == 0 && s.min_angle >= 0.05) return;
    log_fprintf(stderr,
                "korvane: warning: the 2-D mesh has defects (%zu bad edges, min angle %.1f deg); "
                "more --repair rounds or a larger --size may mend them\n",
                s.bad_edges, s.min_angle);
}

// The points output: world positions with labels, types and partners.
void points_mesh(const PipelineResult& result, Mesh& mesh) {
    const size_t n = result.node_label.size();
    mesh.node_labels.resize(n);
    mesh.node_types.resize(n);
    mesh.node_partners.assign(3 * n, -1);
    for (size_t k = 0; k < n; ++k) {
        const uint16_t lab = result.node_label[k];
        const int type = k < result.node_type.size() ? result.node_type[k] : 0;
        mesh.node_labels[k] = lab;
        mesh.node_types[k] = type;
        if (lab == kNoLabel) continue;
        // A partner slot without a label (0xFFFF) is written as -1 too.
        auto partner = [](uint16_t p) { return p == kNoLabel ? -1 : int32_t(p); };
        if (type >= 1 && 2 * k < result.node_part.size())
            mesh.node_partners[3 * k] = partner(result.node_part[2 * k]);
        if (type >= 2 && 2 * k + 1 < result.node_part.size())
            mesh.node_partners[3 * k + 1] = partner(result.node_part[2 * k + 1]);
        if (type >= 3 && k < result.node_part3.size())
            mesh.node_partners[3 * k + 2] = partner(result.node_part3[k]);
    }
}

// Images fewer than 8 voxels across (a 2 x 2 x 2 image of four labels)
// leave the fields and the sizes no room: each voxel is cut into f^3 equal
// voxels (f = 8 / the smallest count, rounded up), which keeps the voxel box
// and every label's region. Only plain 3-D label images with a label above
// 0, and only while the cut image stays small (kTinyVoxels); anything else
// goes on as it came, to mesh or to be refused. Returns whether it cut.
// Changes: vol.
bool refine_tiny_volume(LabelVolume& vol) {
    constexpr int kAcross = 8;                 // voxels across that the fields need
    constexpr size_t kTinyVoxels = 64 * 64 * 64;  // largest cut image
    const int least = std::min(vol.nx, std::min(vol.ny, vol.nz));
    if (least >= kAcross || least < 2 || !vol.gray.empty() || !vol.soft.empty() || !vol.soft_volumes.empty() ||
        !vol.sdf_program.empty())
        return false;
    if (std::none_of(vol.labels.begin(), vol.labels.end(), [](uint16_t l) { return l != 0; })) return false;
    const int f = (kAcross + least - 1) / least;
    const size_t cut = size_t(vol.nx) * size_t(vol.ny) * size_t(vol.nz) * size_t(f) * size_t(f) * size_t(f);
    if (cut > kTinyVoxels) return false;
    LabelVolume fine = vol;
    fine.nx = vol.nx * f;
    fine.ny = vol.ny * f;
    fine.nz = vol.nz * f;
    fine.labels.assign(cut, 0);
    for (int k = 0; k < fine.nz; ++k)
        for (int j = 0; j < fine.ny; ++j)
            for (int i = 0; i < fine.nx; ++i)
                fine.labels[(size_t(k) * size_t(fine.ny) + size_t(j)) * size_t(fine.nx) + size_t(i)] =
                    vol.labels[(size_t(k / f) * size_t(vol.ny) + size_t(j / f)) * size_t(vol.nx) + size_t(i / f)];
    // fine voxel i is centred at coarse index (i + 1/2) / f - 1/2
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            fine.affine[size_t(4 * r + c)] = vol.affine[size_t(4 * r + c)] / f;
            fine.affine[size_t(4 * r + 3)] += vol.affine[size_t(4 * r + c)] * (0.5 / f - 0.5);
        }
        fine.voxel_size[size_t(r)] = vol.voxel_size[size_t(r)] / f;
    }
    log_fprintf(stderr, "[input] %d x %d x %d voxels cut into %d x %d x %d for meshing\n", vol.nx, vol.ny, vol.nz,
                fine.nx, fine.ny, fine.nz);
    vol = std::move(fine);
    return true;
}

// A cut tiny image also gets fixed nodes at the box corners that hold a
// label (every run's interface fit keeps the nodes in the voxel box).
void keep_in_voxel_box(PipelineOptions& o) { o.relax_params.box_corners = true; }

// The share of random points in the tets (8 a tet, volume-weighted) whose
// nearest voxel carries their tet's label.
void report_agreement(const LabelVolume& volume, const TetOut& out) {
    if (out.labels.empty()) return;
    const Clock::time_point t0 = Clock::now();
    const std::vector<double> nodes(out.P.begin(), out.P.end());
    const Agreement a = measure_agreement(volume, PlacedMesh{nodes, out.tets, out.labels});
    log_fprintf(stderr, "[place] random-point agreement %.4f (8 points a tet, volume-weighted)  (%.0f ms)\n",
                a.overall, ms_since(t0));
}

// The labels of the written elements against the volume's: one "[qual]"
// count and, when any is missing, the warning naming them (exit code 0).
void report_lost_labels(const LabelVolume& volume, const Mesh& mesh) {
    std::string element = "tet";
    const std::vector<int32_t>* carried = &mesh.tet_labels;
    if (mesh.tets.empty() && !mesh.tris.empty()) {
        element = "triangle";
        carried = &mesh.tri_labels;
    } else if (mesh.tets.empty()) {
        element = "node";
        carried = &mesh.node_labels;
    }
    const LabelReport report = report_labels(volume.labels, *carried);
    log_fprintf(stderr, "%s", label_count_line(report, element).c_str());
    const std::string warning = missing_labels_warning(report, element);
    if (!warning.empty()) log_fprintf(stderr, "%s", warning.c_str());
}

}  // namespace

int run_volume_mode(Config& cfg) {
    // Given nodes (tessellate over an image or a shape).
    const bool given = cfg.mode == "tessellate";
    Nodes given_nodes;
    std::vector<double> given_world;
    if (given) {
        read_given_nodes(cfg.input, given_nodes, given_world);
        cfg.input = cfg.image;
    }

    LabelVolume volume;
    cfg.opts.tpm = cfg.tpm;
    Mesh surfaces;        // mode remesh: the input, which the boundary is fitted to at the end
    double raster_h = 0;  // and the raster voxel
    if (cfg.mode == "remesh" || cfg.mode == "repair") {
        if (cfg.input.empty())
            throw std::runtime_error("--mode " + cfg.mode + " wants -i SURFACES (.jmsh .bmsh .off .stl)");
        surfaces = read_surfaces(cfg.input);
        if (cfg.mode == "remesh") {
            surface_road_settings(cfg);
            raster_h = -1;
        }
        RasterStats stats;
        remesh_volume(surfaces, cfg.input, cfg.raster_voxel, cfg.opts, volume, stats);
        log_fprintf(stderr, "[remesh] %s%s\n", stats.summary.c_str(),
                    stats.cells_flooded ? "; cells flooded on the raster" : "");
        const std::string shells = stats.shells != 0 ? " of " + std::to_string(stats.shells) + " shells" : "";
        log_fprintf(stderr,
                    "[remesh] %zu faces (%zu reoriented; %zu exposed faces / parts, the rest "
                    "buried) -> %d region(s)%s on a %d x %d x %d raster of %.4g  (%.0f ms)\n",
                    size_t(stats.faces), size_t(stats.reoriented), size_t(stats.exposed),
                    stats.regions, shells.c_str(), stats.nx, stats.ny, stats.nz, stats.voxel, stats.ms);
        // Surfaces that cross or do not close hold faces buried in other
        // regions or left out of every region, which would pull the
        // boundary onto them: their boundary stays where the volume road
        // put it.
        if (raster_h < 0 && stats.crossing == 0 && !stats.cells_flooded) {
            raster_h = stats.voxel;
        } else {
            raster_h = 0;
            surfaces = Mesh{};
        }
        cfg.mode = cfg.mode == "repair" ? "surface" : "mesh";
    } else if (!cfg.input.empty() && is_shapes_input(cfg.input)) {
        shape_input(cfg.input, cfg, volume);
    } else if (!cfg.input.empty()) {
        const Clock::time_point t0 = Clock::now();
        unsigned long long filled = 0;
        volume = load_volume_file(cfg.input, cfg.opts, &filled, nullptr);
        const bool plain = !given && cfg.opts.thresholds.empty() && cfg.opts.grid_params.sizing.empty();
        if (plain && refine_tiny_volume(volume)) keep_in_voxel_box(cfg.opts);
        if (volume.soft_volumes.empty() && cfg.opts.thresholds.empty()) warn_if_intensities(cfg.input, volume);
        if (!volume.soft_volumes.empty())
            log_fprintf(stderr,
                        "[tpm]   tissue probabilities -> labels 0..%d (argmax%s); %zu enclosed "
                        "exterior voxels filled  (%.0f ms)\n",
                        volume.max_label, cfg.tpm.fields ? ", probability interfaces" : "",
                        size_t(filled), ms_since(t0));
    } else if (cfg.shape.size() > 5 && ends_with(cfg.shape, ".json")) {
        shape_input(cfg.shape, cfg, volume);
    } else {
        volume = make_shape(cfg.shape, cfg.dim);
    }

    if (volume.nz == 1 && (volume.nx < 2 || volume.ny < 2))  // a line or a point: neither road meshes it
        throw std::runtime_error((cfg.input.empty() ? cfg.shape : cfg.input) + ": a " + std::to_string(volume.nx) +
                                 " x " + std::to_string(volume.ny) + " x 1 image: korvane meshes images of at least 2 x 2 voxels");
    if (volume.nz == 1) return planar_road(cfg, volume);

    // Volume pipeline.
    cfg.opts.verbose = true;
    cfg.opts.points = cfg.mode == "points";
    cfg.opts.surface_only = cfg.mode == "surface" && !cfg.exact_tess;
    if (given) {
        world_to_nodes(volume, given_world, given_nodes.P);
        cfg.opts.given_nodes = &given_nodes;
    }
    log_fprintf(stderr, "%s",
                absent_nest_warning(cfg.opts.nest, volume.labels,
                                    cfg.input.empty() ? cfg.shape : cfg.input).c_str());
    if (cfg.opts.grid_params.size > 0 || cfg.opts.maxvol > 0) {
        const double labelled = labelled_volume(volume);
        const std::string& name = cfg.input.empty() ? cfg.shape : cfg.input;
        refuse_node_estimate(labelled, double(cfg.opts.grid_params.size), physical_memory_bytes(), name);
        refuse_tet_estimate(labelled, cfg.opts.maxvol, physical_memory_bytes(), name);
    }
    PipelineResult result;
    try {
        run_pipeline(volume, cfg.opts, result);
    } catch (const NodesDoNotSpanVolume& e) {
        throw std::runtime_error((cfg.input.empty() ? cfg.shape : cfg.input) + ": " + e.what());
    } catch (const UnfitVolume& e) {
        throw std::runtime_error((cfg.input.empty() ? cfg.shape : cfg.input) + ": " + e.what());
    }
    cfg.opts.given_nodes = nullptr;
    if (cfg.mode == "mesh") report_agreement(volume, result.out);

    // The mesh is assembled also without -o: its label count is the news
    // of a run that writes nothing.
    Mesh mesh;
    nodes_to_world(volume, result.out, mesh.nodes);
    const Clock::time_point t0 = Clock::now();
    std::string content;
    if (cfg.mode == "points") {
        points_mesh(result, mesh);
        content = "MeshNode + NodeLabel / NodeType / NodePartner";
    } else {
        if (cfg.mode == "mesh" || cfg.mode == "tessellate") {
            mesh.tets = result.out.tets;
            mesh.tet_labels = result.out.labels;
            content = "MeshElem";
        }
        if (raster_h > 0) fit_boundary(surfaces, raster_h, mesh);
        if (cfg.mode == "surface" || cfg.faces) {
            std::vector<int32_t> faces;
            extract_mesh_faces(volume, result.out, mesh.nodes, faces);
            for (size_t f = 0; f + 5 <= faces.size(); f += 5) {
                mesh.tris.insert(mesh.tris.end(), faces.begin() + long(f), faces.begin() + long(f) + 3);
                mesh.tri_labels.push_back(faces[f + 3]);
                mesh.tri_labels.push_back(faces[f + 4]);
            }
            if (!content.empty()) content += " + ";
            content += "MeshTri (v1 v2 v3 inner outer)";
            if (cfg.mode == "surface") compact_nodes(mesh);
        }
    }
    if (cfg.output.empty()) {
        report_lost_labels(volume, mesh);
        return 0;
    }
    write_jmesh_auto(cfg.output, mesh);
    log_fprintf(stderr, "[output] %s written: %zu nodes, %s%s  (%.0f ms)\n", cfg.output.c_str(),
                mesh.nodes.size() / 3, element_counts(mesh).c_str(), content.c_str(), ms_since(t0));
    if (cfg.mode == "surface") log_fprintf(stderr, "%s", surface_quality_line(mesh).c_str());
    if (!cfg.inflate.empty()) write_inflated(cfg, mesh);
    report_lost_labels(volume, mesh);
    return 0;
}

}  // namespace tn

// STEP benchmarks, ours beside OCCT in one run:
//   parse/<impl>/<file>   parsing plus the unit context (ours) against
//                         STEPControl_Reader::ReadFile (OCCT, no transfer),
//                         each in a forked child: time, MB/s, peak memory
//                         above an idle child's;
//   surf_eval/<impl>/<kind>  points of a bicubic 20 x 20 B-spline surface,
//                         against Geom_BSplineSurface::D0;
//   surf_inv/<impl>/<kind>   point inversion of points near it, against a
//                         reused GeomAPI_ProjectPointOnSurf;
//   tessellate/<impl>/<file>  the closed labelled surface of a file (ours)
//                         beside gmsh -2 -nt 1 (default and -clcurv 24):
//                         time, peak memory, triangles, area and volume
//                         error against OCC's exact values.
// The ~100 MB file repeats occt-linkrods' DATA section with renumbered
// instances; it is written to the temp folder on first use.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "step/detail/step_model.h"
#include "step/kor_sg.h"
#include "step/kor_step.h"

#ifdef KOR_HAVE_OCCT
#include <GeomAPI_ProjectPointOnSurf.hxx>
#include <Geom_BSplineSurface.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <STEPControl_Reader.hxx>
#include <TColStd_Array1OfInteger.hxx>
#include <TColStd_Array1OfReal.hxx>
#include <TColStd_Array2OfReal.hxx>
#include <TColgp_Array2OfPnt.hxx>
#endif

namespace fs = std::filesystem;
using tn::sg::Surf;
using tn::sg::Vec3;

namespace {

// ------------------------------------------------------------ parsing

struct ChildRun {
    double seconds = -1;
    double peak_mib = 0;
};

// Runs work() in a forked child; its wall time (-1 when it failed) and peak
// resident memory.
ChildRun run_in_child(const std::function<bool()>& work) {
    ChildRun r;
    kor_bench::ChildExit exit;
    // The clock runs inside the child, so the fork and the wait are left out. The value the child
    // returns lands in r.seconds, with -1 standing for work that returned false.
    kor_bench::fork_child(
        [&] {
            const auto t0 = std::chrono::steady_clock::now();
            if (!work()) return -1.0;
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        },
        r.seconds, exit);
    // A child that ended abnormally counts as failed too, whatever r.seconds holds; its peak is
    // still passed on.
    if (!exit.ok) r.seconds = -1;
    r.peak_mib = exit.peak_mb;
    return r;
}

double idle_child_mib() {
    // Measured once, at the first parse case, and kept for the run. It is the part of a child's
    // peak that is there without any parsing: with 12 MiB idle, a parse peaking at 112 is reported
    // as 100.
    static const double idle = run_in_child([] { return true; }).peak_mib;
    return idle;
}

// Copies of the DATA section of src with instance numbers shifted by
// copy x offset, until the file reaches target bytes.
fs::path big_file(size_t target) {
    // Cached after the first successful call, so both parsers read the same file and a later call
    // ignores its target. An empty path tells parse_bench to skip the case.
    static fs::path made;
    if (!made.empty()) return made;
    const fs::path src = fs::path(KOR_SHARED_DATA) / "step/occt-linkrods.step";
    std::ifstream in(src, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The header section has its own ENDSEC, which is why the search for the closing one runs from
    // the back.
    const size_t begin = text.find("DATA;"), end = text.rfind("ENDSEC;");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    const std::string data = text.substr(begin + 5, end - begin - 5);
    // This scan also sees a # inside quoted text. That can only raise max_id, and a larger offset
    // still keeps the numbers apart.
    long max_id = 0;
    for (size_t k = 0; k < data.size(); ++k)
        if (data[k] == '#') max_id = std::max(max_id, std::strtol(data.c_str() + k + 1, nullptr, 10));
    made = fs::temp_directory_path() / ("kor-step-bench-" + std::to_string(::getpid()) + ".step");
    std::ofstream out(made, std::ios::binary);
    out << text.substr(0, begin + 5);
    size_t written = begin + 5;
    // Only whole copies are written, so the file passes the target by at most one copy and the
    // closing lines. Copy 0 keeps its numbers; with max_id = 100 the offset is 101, so #7 becomes
    // #7, #108 and #209, and no two copies share a number.
    for (long copy = 0; written < target; ++copy) {
        std::string shifted;
        shifted.reserve(data.size() + data.size() / 8);
        bool quoted = false;
        for (size_t k = 0; k < data.size(); ++k) {
            const char c = data[k];
            // A # within a string is text and must stay as it is. STEP writes an apostrophe in a
            // string as two, which flips the flag twice and leaves it right.
            if (c == '\'') quoted = !quoted;
            if (c != '#' || quoted) {
                shifted.push_back(c);
                continue;
            }
            char* stop = nullptr;
            const long id = std::strtol(data.c_str() + k + 1, &stop, 10);
            shifted.push_back('#');
            shifted += std::to_string(id + copy * (max_id + 1));
            // strtol leaves stop behind the last digit; one less, because the loop's ++k follows.
            k = size_t(stop - data.c_str()) - 1;
        }
        out << shifted;
        written += shifted.size();
    }
    out << "ENDSEC;\nEND-ISO-10303-21;\n";
    // The lambda can use made without a capture because it is static. It was constructed before
    // this registration, so it is destroyed only after the handler has run. The error_code
    // overload keeps a failed removal from throwing during exit.
    std::atexit([] { std::error_code ec; fs::remove(made, ec); });
    return made;
}

bool parse_ours(const std::string& path) {
    tn::step::Model model;
    model.path = path;
    // The unit context is read from the model that parse_step has filled, so the order matters.
    // The model is destroyed before run_in_child stops the clock, so its teardown counts; the same
    // goes for OCCT's reader.
    tn::step::parse_step(path, model.ents);
    tn::step::read_unit_context(model);
    benchmark::DoNotOptimize(model.ents.size());
    return !model.ents.empty();
}

#ifdef KOR_HAVE_OCCT
bool parse_occt(const std::string& path) {
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_Printer));
    STEPControl_Reader reader;
    return reader.ReadFile(path.c_str()) == IFSelect_RetDone;
}
#endif

void parse_bench(benchmark::State& state, const std::string& impl, const fs::path& path) {
    if (path.empty() || !fs::exists(path)) {
        state.SkipWithError("input file missing");
        return;
    }
    // Ours is the default. The occt name replaces it or, in a build without OCCT, skips the case,
    // so the list of parse cases is the same in both builds.
    std::function<bool()> work = [p = path.string()] { return parse_ours(p); };
#ifdef KOR_HAVE_OCCT
    if (impl == "occt") work = [p = path.string()] { return parse_occt(p); };
#else
    if (impl == "occt") {
        state.SkipWithError("OCCT not built in");
        return;
    }
#endif
    const double idle = idle_child_mib();
    ChildRun last;
    for (auto _ : state) {
        last = run_in_child(work);
        if (last.seconds < 0) {
            state.SkipWithError("the parse failed");
            return;
        }
        state.SetIterationTime(last.seconds);
    }
    const double mb = double(fs::file_size(path)) / 1e6;
    state.counters["file_MB"] = mb;
    // A rate counter is divided by the total manual time: five runs of 0.1 s on a 10 MB file give
    // 50 / 0.5 = 100 MB/s. MB is 10^6 bytes here, while the memory counter uses MiB.
    state.counters["MB_per_s"] = benchmark::Counter(mb * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = last.peak_mib - idle;
}

const char* kSamples[] = {"freecad-1210_SMD.stp", "freecad-EPL22_6_16.stp", "freecad-SOD_523.stp",
                          "gmsh-as1-tu-203.stp",  "gmsh-cube-colors.stp",   "gmsh-t20_data.step",
                          "netgen-frame.step",    "netgen-screw.step",      "occt-linkrods.step"};

void register_parse() {
    for (const char* impl : {"ours", "occt"}) {
        for (const char* file : kSamples) {
            const fs::path path = fs::path(KOR_SHARED_DATA) / "step" / file;
            benchmark::RegisterBenchmark((std::string("parse/") + impl + "/" + file).c_str(),
                                         [impl = std::string(impl), path](benchmark::State& s) {
                                             parse_bench(s, impl, path);
                                         })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(5);
        }
        benchmark::RegisterBenchmark((std::string("parse/") + impl + "/linkrods-x100MB").c_str(),
                                     [impl = std::string(impl)](benchmark::State& s) {
                                         // big_file is called when the case runs, not at
                                         // registration, so a run that filters this case out does
                                         // not write the file. The target is 104857600 bytes, so
                                         // file_MB shows about 104.9 or more.
                                         parse_bench(s, impl, big_file(size_t(100) << 20));
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
}

// ------------------------------------------------------------ surfaces

// A clamped bicubic 20 x 20 net over [0, 1]^2 with smooth random heights.
Surf bicubic_20(bool rational) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> height(-0.5, 0.5), weight(0.5, 2.0);
    Surf s;
    s.type = Surf::BSpline;
    s.deg_u = s.deg_v = 3;
    s.nu = s.nv = 20;
    auto knots = [] {
        // Four zeros, 16 inner knots at 1/17 to 16/17 and four ones make 24 = 20 + 3 + 1, the
        // count a cubic with 20 control points needs.
        std::vector<double> k(4, 0.0);
        for (int i = 1; i < 17; ++i) k.push_back(i / 17.0);
        k.insert(k.end(), 4, 1.0);
        return k;
    };
    s.knots_u = knots(), s.knots_v = knots();
    // The v index runs fastest, so point (i, j) sits at i * nv + j; occt_surface relies on this.
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) s.ctrl.push_back(Vec3{i / 19.0 * 10, j / 19.0 * 10, height(rng)});
    // Weights are drawn after all heights from a generator with a constant seed, so the plain and
    // the rational surface share the same control points.
    if (rational)
        for (int k = 0; k < 400; ++k) s.weights.push_back(weight(rng));
    s.umin = s.vmin = 0, s.umax = s.vmax = 1;
    return s;
}

std::vector<std::pair<double, double>> params(size_t n) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> t(0.0, 1.0);
    std::vector<std::pair<double, double>> out(n);
    for (auto& p : out) p = {t(rng), t(rng)};
    return out;
}

// Points at up to 0.2 mm off the surface along its normal.
std::vector<Vec3> near_points(const Surf& s, size_t n) {
    std::vector<Vec3> out;
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> off(-0.2, 0.2);
    for (const auto& [u, v] : params(n)) {
        // The differences are not divided by their step, since only the direction of the cross
        // product counts and unit() removes the length.
        const Vec3 su = s.eval(u + 1e-6, v) - s.eval(u - 1e-6, v), sv = s.eval(u, v + 1e-6) - s.eval(u, v - 1e-6);
        out.push_back(s.eval(u, v) + tn::sg::unit(tn::sg::cross(su, sv)) * off(rng));
    }
    return out;
}

constexpr size_t kPoints = 4096;

void eval_ours(benchmark::State& state, bool rational) {
    const Surf s = bicubic_20(rational);
    const auto uv = params(kPoints);
    for (auto _ : state)
        for (const auto& [u, v] : uv) benchmark::DoNotOptimize(s.eval(u, v));
    state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}

void inv_ours(benchmark::State& state, bool rational) {
    const Surf s = bicubic_20(rational);
    const std::vector<Vec3> pts = near_points(s, kPoints);
    double u, v;
    bool pole;
    s.inv(pts[0], u, v, pole, 0, 0, false);  // fills the sample grid once
    for (auto _ : state) {
        for (const Vec3& p : pts) {
            s.inv(p, u, v, pole, 0, 0, false);
            benchmark::DoNotOptimize(u);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}

#ifdef KOR_HAVE_OCCT
Handle(Geom_BSplineSurface) occt_surface(const Surf& s) {
    TColgp_Array2OfPnt poles(1, s.nu, 1, s.nv);
    TColStd_Array2OfReal weights(1, s.nu, 1, s.nv);
    for (int i = 0; i < s.nu; ++i)
        for (int j = 0; j < s.nv; ++j) {
            const Vec3& p = s.ctrl[size_t(i * s.nv + j)];
            poles.SetValue(i + 1, j + 1, gp_Pnt(p[0], p[1], p[2]));
            weights.SetValue(i + 1, j + 1, s.weights.empty() ? 1.0 : s.weights[size_t(i * s.nv + j)]);
        }
    // OCCT wants each distinct knot once with its multiplicity: 18 knots k / 17, the two ends four
    // times, give 4 + 16 + 4 = 24 as in bicubic_20. The numbers here are fixed, so a change to the
    // knots or the degree there has to be made here too.
    TColStd_Array1OfReal knots(1, 18);
    TColStd_Array1OfInteger mults(1, 18);
    for (int k = 0; k < 18; ++k) knots.SetValue(k + 1, k / 17.0), mults.SetValue(k + 1, k == 0 || k == 17 ? 4 : 1);
    // The plain case uses the constructor without weights, so OCCT gets a non-rational surface and
    // not a rational one with unit weights.
    if (s.weights.empty()) return new Geom_BSplineSurface(poles, knots, knots, mults, mults, 3, 3);
    return new Geom_BSplineSurface(poles, weights, knots, knots, mults, mults, 3, 3);
}

void eval_occt(benchmark::State& state, bool rational) {
    const Handle(Geom_BSplineSurface) s = occt_surface(bicubic_20(rational));
    const auto uv = params(kPoints);
    gp_Pnt p;
    for (auto _ : state)
        for (const auto& [u, v] : uv) {
            s->D0(u, v, p);
            benchmark::DoNotOptimize(p);
        }
    state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}

void inv_occt(benchmark::State& state, bool rational) {
    const Surf ours = bicubic_20(rational);
    const Handle(Geom_BSplineSurface) s = occt_surface(ours);
    const std::vector<Vec3> pts = near_points(ours, kPoints);
    GeomAPI_ProjectPointOnSurf projector;
    // Init prepares the projector once outside the timed loop, as the first inv call does for our
    // sample grid.
    projector.Init(s, 0, 1, 0, 1);
    double u = 0, v = 0;
    for (auto _ : state) {
        for (const Vec3& p : pts) {
            projector.Perform(gp_Pnt(p[0], p[1], p[2]));
            // LowerDistanceParameters needs at least one solution; without one, u and v keep their
            // former values.
            if (projector.NbPoints() > 0) projector.LowerDistanceParameters(u, v);
            benchmark::DoNotOptimize(u);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kPoints));
}
#endif

void register_surfaces() {
    for (bool rational : {false, true}) {
        const std::string kind = rational ? "rational" : "plain";
        // These cases run in this process, so the library does the timing and picks the iteration
        // count.
        benchmark::RegisterBenchmark(("surf_eval/ours/" + kind).c_str(), eval_ours, rational);
#ifdef KOR_HAVE_OCCT
        benchmark::RegisterBenchmark(("surf_eval/occt/" + kind).c_str(), eval_occt, rational);
#endif
        benchmark::RegisterBenchmark(("surf_inv/ours/" + kind).c_str(), inv_ours, rational);
#ifdef KOR_HAVE_OCCT
        benchmark::RegisterBenchmark(("surf_inv/occt/" + kind).c_str(), inv_occt, rational);
#endif
    }
}

// ------------------------------------------------------- tessellation

struct SurfaceMeasure {
    double triangles = 0, area = 0, volume = 0;
};

// Area and absolute enclosed volume of triangles given as 9 doubles each.
SurfaceMeasure measure_triangles(const std::vector<double>& xyz) {
    SurfaceMeasure m;
    for (size_t k = 0; k + 8 < xyz.size(); k += 9) {
        const Vec3 a{xyz[k], xyz[k + 1], xyz[k + 2]}, b{xyz[k + 3], xyz[k + 4], xyz[k + 5]},
            c{xyz[k + 6], xyz[k + 7], xyz[k + 8]};
        m.area += tn::sg::norm(tn::sg::cross(b - a, c - a)) / 2;
        // Signed volume of the tetrahedron to the origin; over a closed, consistently oriented
        // surface the parts outside cancel. The corners (1,0,0), (0,1,0), (0,0,1) add 1/6. The
        // fabs below makes the result the same whether the faces point in or out.
        m.volume += tn::sg::dot(a, tn::sg::cross(b, c)) / 6;
        m.triangles += 1;
    }
    m.volume = std::fabs(m.volume);
    return m;
}

// OCC's exact total volume and area of a file's solids (gmsh's Python
// module), or zeros when it is missing.
std::pair<double, double> occ_reference(const fs::path& file) {
    const std::string cmd = std::string("/usr/bin/python3 ") + KOR_STEP_TESTS + "/occ_mass.py '" + file.string() + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    double volume = 0, area = 0, v, a, box[6];
    if (!p) return {0, 0};
    // One group of eight numbers per solid, summed until the input no longer fits. The box is read
    // only to get past it.
    while (std::fscanf(p, "%lf %lf %lf %lf %lf %lf %lf %lf", &v, &a, &box[0], &box[1], &box[2], &box[3], &box[4],
                       &box[5]) == 8)
        volume += v, area += a;
    ::pclose(p);
    return {volume, area};
}

// Triangles of an ASCII STL file, 9 doubles each.
std::vector<double> read_stl(const fs::path& path) {
    std::ifstream in(path);
    std::vector<double> xyz;
    std::string word;
    // Only the vertex keyword matters: three per facet, each followed by its coordinates, while
    // normals and other words fall through. A missing file gives an empty list, hence zero
    // triangles.
    while (in >> word)
        if (word == "vertex") {
            double x, y, z;
            in >> x >> y >> z;
            xyz.insert(xyz.end(), {x, y, z});
        }
    return xyz;
}

void report(benchmark::State& state, const ChildRun& run, const SurfaceMeasure& m, std::pair<double, double> ref) {
    // The tessellation cases do not use manual time, so the library's own time also covers work in
    // the parent. This counter holds the child's run alone, or -1 on failure.
    state.counters["seconds"] = run.seconds;
    state.counters["peak_MiB"] = run.peak_mib;
    state.counters["triangles"] = m.triangles;
    // Without a reference the volume is zero, and the relative errors are left out rather than
    // divided by it.
    if (ref.first > 0) {
        state.counters["volume_err"] = std::fabs(m.volume - ref.first) / ref.first;
        state.counters["area_err"] = std::fabs(m.area - ref.second) / ref.second;
    }
}

void tessellate_ours(benchmark::State& state, const fs::path& file, double tol) {
    const auto ref = occ_reference(file);
    ChildRun run;
    SurfaceMeasure m;
    for (auto _ : state) {
        // The child hands back only time and memory and its mesh is lost when it exits, so the
        // mesh to be measured is made again in the parent below.
        run = run_in_child([&] {
            tn::StepOptions options;
            options.tol = tol;
            return !tn::read_step(file.string(), options, nullptr).tris.empty();
        });
        tn::StepOptions options;
        options.tol = tol;
        const tn::Mesh mesh = tn::read_step(file.string(), options, nullptr);
        std::vector<double> xyz;
        // tris holds node numbers, three per triangle. Node 5 copies nodes[15] to nodes[17], which
        // lays out the nine doubles per triangle that measure_triangles expects.
        for (int32_t n : mesh.tris) xyz.insert(xyz.end(), &mesh.nodes[3 * size_t(n)], &mesh.nodes[3 * size_t(n)] + 3);
        m = measure_triangles(xyz);
    }
    report(state, run, m, ref);
}

// gmsh's surface mesh of the file on one thread, with extra arguments;
// runs longer than two minutes are stopped.
void tessellate_gmsh(benchmark::State& state, const fs::path& file, std::vector<std::string> extra) {
    const auto ref = occ_reference(file);
    const fs::path out = fs::temp_directory_path() / ("kor-step-bench-" + std::to_string(::getpid()) + ".stl");
    ChildRun run;
    for (auto _ : state) {
        // Removes the result of an earlier iteration, so that a run that writes nothing is not
        // measured with an old mesh.
        fs::remove(out);
        const pid_t pid = ::fork();
        const auto t0 = std::chrono::steady_clock::now();
        // The alarm set in this branch survives the exec, so it ends gmsh itself.
        if (pid == 0) {
            ::alarm(120);
            std::vector<std::string> args{"gmsh", file.string(), "-2", "-nt", "1", "-o", out.string()};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1), ::dup2(null, 2);
            ::execvp("gmsh", argv.data());
            ::_exit(127);
        }
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        // A run stopped by the alarm ends by a signal and a gmsh that cannot be started exits with
        // 127; both give -1 seconds.
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.seconds = ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1;
        // wait4 fills ru for this child alone, so the peak is not mixed with those of earlier
        // children.
        run.peak_mib = kor_bench::peak_mib(ru);
    }
    const SurfaceMeasure m = measure_triangles(read_stl(out));
    fs::remove(out);
    report(state, run, m, ref);
}

void register_tessellation() {
    const fs::path dir = fs::path(KOR_SHARED_DATA) / "step";
    std::vector<std::string> files;
    // Takes the files of the folder except .md ones, where the parse cases use a fixed list.
    // Directory order is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() != ".md") files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        const fs::path path = dir / f;
        benchmark::RegisterBenchmark(("tessellate/ours/" + f).c_str(), tessellate_ours, path, 0.0)
            ->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("tessellate/gmsh/" + f).c_str(), tessellate_gmsh, path,
                                     std::vector<std::string>{})->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("tessellate/gmsh-clcurv24/" + f).c_str(), tessellate_gmsh, path,
                                     std::vector<std::string>{"-clcurv", "24"})->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    const fs::path sphere = fs::path(KOR_STEP_TESTS) / "data/hollow_sphere.step";
    // std::to_string prints six decimals, so the names end in 0.005000, 0.000500 and 0.000050.
    for (double tol : {0.005, 5e-4, 5e-5})
        benchmark::RegisterBenchmark(("tessellate/ours/hollow_sphere/tol:" + std::to_string(tol)).c_str(),
                                     tessellate_ours, sphere, tol)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tessellate/gmsh/hollow_sphere", tessellate_gmsh, sphere,
                                 std::vector<std::string>{})->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    // Registration is explicit here and has to come before RunSpecifiedBenchmarks, which is why
    // this program has its own main instead of BENCHMARK_MAIN.
    register_parse();
    register_surfaces();
    register_tessellation();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

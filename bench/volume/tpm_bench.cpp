// Probability maps: the 1 mm MNI152 map (182 x 218 x 182 x 3 float32, gzip)
// and a BNIfTI copy of it read by load_tpm, and the map converted by
// apply_tpm with and without smoothing, against nibabel's load of the same
// file and the numpy/scipy reference conversion (tests/volume/
// tpm_reference.py). Every case runs in its own child process, so its peak
// resident memory (counter peak_MiB, above the process's start) is its own;
// the conversion's phases come from its "[tpmt]" lines (counters ms_<phase>).
//
//   build/bench/volume/bench_tpm --benchmark_out=tpm.json --benchmark_out_format=json
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/support/bench_child.h"
#include "volume/jnifti_io.h"
#include "volume/kor_tpm.h"
#include "volume/kor_volume.h"

namespace {

namespace fs = std::filesystem;

const fs::path kMap = fs::path(KOR_SHARED_DATA) / "tpm/mni152-1mm-fast-pve-csf-gm-wm.nii.gz";
const fs::path kReference = fs::path(KOR_SOURCE_DIR) / "tests/volume/tpm_reference.py";

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What a child reports: seconds of the measured work, peak RSS above the
// child's start (MiB), and the "[tpmt]" phase lines it printed.
struct Child {
    double seconds = -1;
    double peak = 0;
    std::map<std::string, double> phases;
};

// Runs work() (returning the seconds measured) in a forked child with its
// standard error captured in a temporary file.
template <class F>
Child in_child(F work) {
    Child c;
    std::FILE* err = std::tmpfile();
    if (err == nullptr) return c;
    struct Out {
        double seconds, peak;
    } out{};
    kor_bench::ChildExit exit;
    const bool got = kor_bench::fork_child(
        [&] {
            dup2(fileno(err), 2);
            const double base = kor_bench::peak_mib();
            Out o{work(), 0};
            o.peak = kor_bench::peak_mib() - base;
            return o;
        },
        out, exit);
    if (got) {
        c.seconds = out.seconds;
        c.peak = out.peak;
    }
    std::string text;
    char buf[4096];
    std::rewind(err);
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) text.append(buf, n);
    std::fclose(err);
    char name[64];
    double ms;
    for (size_t at = 0; (at = text.find("[tpmt] ", at)) != std::string::npos; ++at)
        if (std::sscanf(text.c_str() + at, "[tpmt] %63s %lf ms", name, &ms) == 2) c.phases[name] = ms;
    return c;
}

void report(benchmark::State& state, const Child& c) {
    if (c.seconds < 0) {
        state.SkipWithError("the run failed");
        return;
    }
    state.SetIterationTime(c.seconds);
    state.counters["peak_MiB"] = c.peak;
    for (const auto& [name, ms] : c.phases) state.counters["ms_" + name] = ms;
}

// A BNIfTI copy of the map in the file's own orientation.
fs::path bnii_copy() {
    static const fs::path p = [] {
        const fs::path out = fs::temp_directory_path() / ("korvane-bench-tpm-" + std::to_string(getpid()) + ".bnii");
        const tn::Tpm tpm = tn::load_tpm(kMap.string());
        dorv::NiftiImage img;
        img.dims = {tpm.nz, tpm.ny, tpm.nx};
        img.src_dims = {tpm.nx, tpm.ny, tpm.nz};
        for (int i = 0; i < 16; ++i) img.src_affine[i] = static_cast<float>(tpm.affine[i]);
        dorv::save_jnifti_tpm(out.string(), img, tpm.prob.data(), tpm.nchan, "bnii",
                              dorv::ClassSet::SPM6, false);
        return out;
    }();
    return p;
}

void load_korvane(benchmark::State& state, bool bnii) {
    if (!fs::exists(kMap)) return state.SkipWithError("the 1 mm MNI152 map is missing");
    const std::string path = bnii ? bnii_copy().string() : kMap.string();
    for (auto _ : state)
        report(state, in_child([&] {
                   const Clock::time_point t0 = Clock::now();
                   tn::Tpm tpm = tn::load_tpm(path);
                   benchmark::DoNotOptimize(tpm.prob.data());
                   return seconds_since(t0);
               }));
}

void convert_korvane(benchmark::State& state, float sigma) {
    if (!fs::exists(kMap)) return state.SkipWithError("the 1 mm MNI152 map is missing");
    for (auto _ : state)
        report(state, in_child([&] {
                   setenv("KOR_TPM_TIMING", "1", 1);
                   const tn::Tpm tpm = tn::load_tpm(kMap.string());
                   tn::TpmOptions o;
                   o.sigma = sigma;
                   o.fields = true;
                   tn::LabelVolume v;
                   const Clock::time_point t0 = Clock::now();
                   tn::apply_tpm(tpm, o, v, nullptr);
                   return seconds_since(t0);
               }));
}

// The reference prints: load seconds, conversion seconds, the peak RSS of
// the load and of the whole run above the interpreter's (MiB).
void python(benchmark::State& state, float sigma, bool load) {
    if (!fs::exists(kMap) || !fs::exists("/usr/bin/python3"))
        return state.SkipWithError("the map or python3 is missing");
    const fs::path cases = fs::temp_directory_path() / ("korvane-bench-tpm-case-" + std::to_string(getpid()) + ".json");
    std::ofstream(cases) << "{\"sigma\": " << sigma << ", \"fields\": true}";
    const std::string cmd = "/usr/bin/python3 " + kReference.string() + " --time " + kMap.string() + " " + cases.string();
    for (auto _ : state) {
        Child c;
        double t_load, t_conv, p_load, p_all, base;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf %lf %lf %lf %lf", &t_load, &t_conv, &p_load, &p_all, &base) == 5) {
                c.seconds = load ? t_load : t_conv;
                c.peak = load ? p_load : p_all;
            }
            if (pclose(p) != 0) c.seconds = -1;
        }
        report(state, c);
    }
    fs::remove(cases);
}

}  // namespace

#define TPM_CASE(name, fn, ...)                                                              \
    BENCHMARK_CAPTURE(fn, name, __VA_ARGS__)->Name(#name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)

TPM_CASE(load/mni152-1mm-nii-gz/korvane, load_korvane, false);
TPM_CASE(load/mni152-1mm-nii-gz/nibabel, python, 0.0f, true);
TPM_CASE(load/mni152-1mm-bnii/korvane, load_korvane, true);
TPM_CASE(convert/mni152-1mm/korvane, convert_korvane, 0.0f);
TPM_CASE(convert/mni152-1mm/reference, python, 0.0f, false);
TPM_CASE(convert/mni152-1mm-sigma1/korvane, convert_korvane, 1.0f);
TPM_CASE(convert/mni152-1mm-sigma1/reference, python, 1.0f, false);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove(fs::temp_directory_path() / ("korvane-bench-tpm-" + std::to_string(getpid()) + ".bnii"), ec);
    return 0;
}

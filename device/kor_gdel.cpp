// The device Delaunay: the kit inserts a seed tet and an evenly strided
// sample on the CPU, the device inserts most of the rest in rounds of
// parallel Bowyer-Watson insertion on 32-bit copies of the kit's own tet
// arrays, and the kit inserts every point the device deferred or did not
// reach. Every sign the device acts on is certified, so the result is the
// kit's tetrahedralization tet for tet.
#include "device/kor_gdel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "device/detail/gdel_plan.h"
#include "device/kor_cl_ctx.h"
#include "device/kor_cl_program.h"
#include "pool/diagnostics.h"
#include "pool/fresh_array.h"
#include "pool/huge_pages.h"
#include "pool/log.h"
#include "pool/stopwatch.h"
#include "kit/detail/spatial_sort.h"

namespace tn {

using timing::Clock;

namespace gdel_detail {

TestHooks& test_hooks()
{
    static TestHooks hooks;
    return hooks;
}

std::string program_text()
{
    // The kernels first, so that a folder without the sources names them.
    const std::string kernels = cl_file("kor_del_kernels.cl");
    const std::string body = cl_file("kor_del_body.cl");
    return "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n#pragma OPENCL FP_CONTRACT OFF\n" + body + "\n" + kernels;
}

std::string program_options()
{
    std::string options = "-cl-std=CL1.2";
    if (const char* extra = std::getenv("KOR_GDEL_OPTS")) options += std::string(" ") + extra;
    return options;
}

std::string limit_error(uint64_t n, uint64_t cap)
{
    if (n >= kMaxPoints)
        return std::to_string(n) + " points reach the limit of 2^31 point indices";
    if (cap >= kMaxSlots)
        return std::to_string(cap) + " tet slots reach the limit of 2^30 slots";
    return {};
}

uint64_t first_cap(uint64_t n, uint64_t t0)
{
    const uint64_t rule = test_hooks().first_cap != 0 ? test_hooks().first_cap : 7 * n + 4096;
    return std::max(rule, t0 + growth_step(t0));
}

SampleRule sample_rule(bool cpu_device, uint32_t div, int32_t mmax)
{
    SampleRule r = cpu_device ? SampleRule{8, 131072} : SampleRule{256, 8192};
    if (div != 0) r.div = div;
    if (mmax >= 0) r.mmax = uint32_t(mmax);
    return r;
}

uint32_t sample_size(uint32_t n, uint32_t div, uint32_t mmax)
{
    return std::max(512u, std::min(mmax, n / div));
}

int32_t positive_or(const char* text, int32_t fallback)
{
    if (text == nullptr) return fallback;
    const int v = std::atoi(text);
    return v > 0 ? v : fallback;
}

}  // namespace gdel_detail

namespace {

using namespace gdel_detail;

constexpr uint32_t kDead = 0xFFFFFFFEu;
constexpr uint32_t kNone = 0xFFFFFFFFu;

using timing::ms_since;

// fn(i) for every i in [0, count) on every core, in ranges of 64 Ki
// indices; each i writes only its own entries, so the result is the serial
// loop's.
template <class Fn>
void on_every_core(size_t count, Fn&& fn)
{
    pool::parallel_for_ranges(count, uint64_t{1} << 16, 0, [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) fn(size_t(i));
    });
}

// Settings read once per process.
struct Settings {
    uint32_t div = 0;       // KOR_GDEL_SAMPLE: the sample is about n / div points (0: the device's default)
    int32_t mmax = 0;       // KOR_GDEL_SAMPLE_MAX: the largest sample (0 unset: the device's default)
    bool mmax_set = false;
    bool profile = false;   // KOR_GDEL_PROFILE: per-phase timers
    int32_t ufilter = 3;    // KOR_GDEL_FILTER: candidate filter depth
    int64_t lsz = 64;       // KOR_GDEL_LS: work-group size of the cavity kernel
    int32_t passes = 4;     // KOR_GDEL_PASSES: selection passes per round
};

int32_t int_setting(const char* name, int32_t fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

const Settings& settings()
{
    static const Settings s = [] {
        Settings r;
        r.div = uint32_t(positive_or(std::getenv("KOR_GDEL_SAMPLE"), 0));
        r.mmax_set = std::getenv("KOR_GDEL_SAMPLE_MAX") != nullptr;
        r.mmax = int_setting("KOR_GDEL_SAMPLE_MAX", 0);
        r.profile = std::getenv("KOR_GDEL_PROFILE") != nullptr;
        r.ufilter = int_setting("KOR_GDEL_FILTER", 3);
        r.lsz = positive_or(std::getenv("KOR_GDEL_LS"), 64);
        r.passes = int_setting("KOR_GDEL_PASSES", 4);
        return r;
    }();
    return s;
}

bool is_cpu_device(const ClCtx& cx)
{
    cl_device_type type = 0;
    cl_dyn::query(cl_dyn::api().clGetDeviceInfo, cx.device, (cl_device_info)CL_DEVICE_TYPE, sizeof type, (void*)&type,
                  (size_t*)nullptr);
    return (type & CL_DEVICE_TYPE_CPU) != 0;
}

// One kernel with its arguments set in order; back to the first argument
// after every launch.
struct Kern {
    cl_kernel kernel = nullptr;
    uint32_t next = 0;

    Kern& a(cl_mem m)
    {
        cl_check(cl_dyn::call(cl_dyn::api().clSetKernelArg, kernel, (cl_uint)next++, sizeof(cl_mem), (const void*)&m),
                 "clSetKernelArg");
        return *this;
    }
    Kern& a(uint32_t v)
    {
        cl_check(cl_dyn::call(cl_dyn::api().clSetKernelArg, kernel, (cl_uint)next++, sizeof(uint32_t), (const void*)&v),
                 "clSetKernelArg");
        return *this;
    }
    void run(cl_command_queue q, size_t count, size_t group)
    {
        next = 0;
        const size_t global = (count + group - 1) / group * group;
        if (global == 0) return;
        cl_check(cl_dyn::call(cl_dyn::api().clEnqueueNDRangeKernel, q, kernel, (cl_uint)1, (const size_t*)nullptr,
                              (const size_t*)&global, (const size_t*)&group, (cl_uint)0, (const cl_event*)nullptr,
                              (cl_event*)nullptr),
                 "clEnqueueNDRangeKernel");
    }
};

enum KernelId { kLocate, kPick, kUnpick, kCavity, kClaim, kCheck, kFix, kClear, kCommit, kReset, kKernelCount };
constexpr const char* kKernelNames[kKernelCount] = {"d_locate", "d_pick",  "d_unpick", "d_cavity", "d_claim",
                                                    "d_check",  "d_fix",   "d_clear",  "d_commit", "d_reset"};

// The program and its kernels, built once per process (all or none).
struct Program {
    cl_program program = nullptr;
    Kern k[kKernelCount];
};

Program g_program;

Program& program(ClCtx& cx, const std::string& text)
{
    if (g_program.program != nullptr) return g_program;
    Program p;
    p.program = cx.build(text, program_options());
    try {
        for (int i = 0; i < kKernelCount; ++i) {
            cl_int err = 0;
            p.k[i].kernel = cl_dyn::need(cl_dyn::api().clCreateKernel, "clCreateKernel")(p.program, kKernelNames[i], &err);
            cl_check(err, kKernelNames[i]);
        }
    } catch (...) {
        for (Kern& k : p.k)
            if (k.kernel != nullptr) cl_dyn::query(cl_dyn::api().clReleaseKernel, k.kernel);
        cl_dyn::query(cl_dyn::api().clReleaseProgram, p.program);
        throw;
    }
    g_program = p;
    return g_program;
}

// The program built on a thread of its own while the kit builds the seed
// and the sample (the first call of a process: a warm compiler cache takes
// 0.3 to 0.5 s, a cold one seconds). The sources are read at once, so that
// a missing file is reported before any work; join() gives the program or
// throws what the build threw. No other OpenCL call shares its objects.
class ProgramBuild {
public:
    explicit ProgramBuild(ClCtx& cx)
    {
        if (g_program.program != nullptr) {
            ready_ = &g_program;
            return;
        }
        std::string text = program_text();
        try {
            worker_ = std::thread([this, &cx, text = std::move(text)] { build(cx, text); });
        } catch (const std::system_error&) {
            build(cx, program_text());  // no thread to spare: build here
        }
    }
    ProgramBuild(const ProgramBuild&) = delete;
    ProgramBuild& operator=(const ProgramBuild&) = delete;
    ~ProgramBuild()
    {
        if (worker_.joinable()) worker_.join();
    }
    Program& join()
    {
        if (worker_.joinable()) worker_.join();
        if (error_) std::rethrow_exception(error_);
        return *ready_;
    }
    double build_ms() const { return ms_; }

private:
    void build(ClCtx& cx, const std::string& text)
    {
        const Clock::time_point at = Clock::now();
        try {
            ready_ = &program(cx, text);
        } catch (...) {
            error_ = std::current_exception();
        }
        ms_ = ms_since(at);
    }
    std::thread worker_;
    Program* ready_ = nullptr;
    std::exception_ptr error_;
    double ms_ = 0;
};

void fill_u32(ClCtx& cx, cl_mem m, uint32_t pattern, uint64_t first, uint64_t count)
{
    if (count == 0) return;
    cl_check(cl_dyn::call(cl_dyn::api().clEnqueueFillBuffer, cx.queue, m, (const void*)&pattern, sizeof pattern,
                          size_t(first * 4), size_t(count * 4), (cl_uint)0, (const cl_event*)nullptr,
                          (cl_event*)nullptr),
             "fill");
}

void fill_u8(ClCtx& cx, cl_mem m, uint8_t pattern, uint64_t count)
{
    if (count == 0) return;
    cl_check(cl_dyn::call(cl_dyn::api().clEnqueueFillBuffer, cx.queue, m, (const void*)&pattern, sizeof pattern,
                          (size_t)0, size_t(count), (cl_uint)0, (const cl_event*)nullptr, (cl_event*)nullptr),
             "fill");
}

// The buffers of one call, released together whatever happens. On a CPU
// device they live in our own host memory (`host`, 2 MiB pages), which the
// queue must be done with before it is freed.
struct Buffers {
    enum Id { X, Node, Neigh, OwnC, Pick, OwnS, Loc, State, Ovf, Cand, CavT, CavB, Cnt, Win, Cst, Stats, Plist, Stamp, Conf, Count };
    cl_mem m[Count] = {};
    void* host[Count] = {};
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    bool in_host = false;  // the buffers use `host`

    Buffers() = default;
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers() { release(); }
    // Buffer i of `bytes` bytes (the old one, if any, released).
    void make(ClCtx& cx, Id i, size_t bytes)
    {
        cl_mem old = m[i];
        void* old_host = host[i];
        if (!in_host) {
            m[i] = cx.alloc(bytes, CL_MEM_READ_WRITE);
        } else {
            void* block = nullptr;  // on huge-page boundaries
            try {
                block = huge_page_block(bytes);
            } catch (const std::bad_alloc&) {
                throw std::runtime_error("no host memory for " + std::to_string(huge_page_bytes(bytes)) + " bytes");
            }
            cl_int err = 0;
            cl_mem fresh = cl_dyn::need(cl_dyn::api().clCreateBuffer, "clCreateBuffer")(
                cx.context, (cl_mem_flags)(CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR), std::max<size_t>(bytes, 1),
                block, &err);
            if (err != CL_SUCCESS) std::free(block);
            cl_check(err, "clCreateBuffer");
            m[i] = fresh;
            host[i] = block;
        }
        if (old != nullptr) drop(old, old_host);
    }
    void release()
    {
        for (int i = 0; i < Count; ++i) {
            drop(m[i], host[i]);
            m[i] = nullptr;
            host[i] = nullptr;
        }
    }
    cl_mem operator[](Id i) const { return m[i]; }

private:
    void drop(cl_mem b, void* block)
    {
        if (b == nullptr) return;
        if (block != nullptr) cl_dyn::query(cl_dyn::api().clFinish, queue);
        cl_dyn::query(cl_dyn::api().clReleaseMemObject, b);
        std::free(block);
    }
};

// Buffer i becomes one of new_count uint32, holding the old one's old_count
// first elements (tail filled with `pattern` when asked).
void grow(ClCtx& cx, Buffers& b, Buffers::Id i, uint64_t old_count, uint64_t new_count, uint32_t pattern, bool fill)
{
    cl_mem old = b.m[i];
    void* old_host = b.host[i];
    b.m[i] = nullptr;
    b.host[i] = nullptr;
    Buffers keep;  // holds the old buffer until the copy is done
    keep.queue = b.queue;
    keep.m[i] = old;
    keep.host[i] = old_host;
    b.make(cx, i, size_t(new_count * 4));
    cl_check(cl_dyn::call(cl_dyn::api().clEnqueueCopyBuffer, cx.queue, old, b.m[i], (size_t)0, (size_t)0,
                          size_t(old_count * 4), (cl_uint)0, (const cl_event*)nullptr, (cl_event*)nullptr),
             "copy");
    if (fill && new_count != old_count) fill_u32(cx, b.m[i], pattern, old_count, new_count - old_count);
}

// The arrays the device hands back.
struct DeviceResult {
    std::vector<uint32_t> node, loc;
    std::vector<uint64_t> neigh;  // widened to the mesh's 64-bit entries
    uint64_t tets = 0;          // T1
    Clock::time_point read_at;  // the end of the device phase, where the read-back starts
};

enum Phase { kPhLocate, kPhPick, kPhCavity, kPhClaim, kPhCheck, kPhFix, kPhClear, kPhCommit, kPhReset, kPhases };

// Phase timers of the profile (the queue is finished after each phase).
struct Profile {
    bool on = false;
    ClCtx* cx = nullptr;
    double ms[kPhases] = {};
    Clock::time_point mark = Clock::now();

    void lap(Phase ph)
    {
        if (!on) return;
        cx->finish();
        ms[ph] += timing::lap(mark);
    }
};

// Work-group size of the candidate kernels: `lsz` while that leaves at
// least 32 groups for the device's threads, else smaller.
size_t candidate_group(uint32_t ncand, uint32_t lsz)
{
    size_t g = lsz;
    while (g > 4 && ncand / g < 32) g /= 4;
    return std::max<size_t>(g, 1);
}

// Candidate work-items of a round: twice the last round's candidates and an
// eighth of the tets in use, at most maxcand.
uint32_t candidate_launch(uint32_t last_cand, uint32_t tets, uint32_t maxcand)
{
    const uint64_t bound = std::max<uint64_t>(2 * uint64_t(last_cand), tets / 8 + 1024);
    return uint32_t(std::min<uint64_t>(bound, maxcand));
}

// The points along a Hilbert curve on a 1024^3 grid over their box.
std::vector<uint32_t> curve_order(const double* xyz, uint32_t n)
{
    constexpr int kBits = 10;
    double lo[3] = {xyz[0], xyz[1], xyz[2]}, hi[3] = {xyz[0], xyz[1], xyz[2]};
    for (uint32_t i = 1; i < n; ++i)
        for (int d = 0; d < 3; ++d) {
            lo[d] = std::min(lo[d], xyz[3 * size_t(i) + d]);
            hi[d] = std::max(hi[d], xyz[3 * size_t(i) + d]);
        }
    const double cells = double((1u << kBits) - 1);
    double scale[3];
    for (int d = 0; d < 3; ++d) scale[d] = hi[d] > lo[d] && std::isfinite(hi[d] - lo[d]) ? cells / (hi[d] - lo[d]) : 0.0;
    std::vector<uint64_t> keyed(n), tmp(n);
    on_every_core(n, [&](size_t i) {
        uint32_t g[3];
        for (int d = 0; d < 3; ++d) {
            double v = (xyz[3 * i + d] - lo[d]) * scale[d];
            if (!(v >= 0.0)) v = 0.0;
            g[d] = uint32_t(std::min(v, cells));
        }
        keyed[i] = (detail::hilbert_index(g[0], g[1], g[2], kBits) << 32) | i;
    });
    // Least significant digit first, 10 bits of the 30-bit key at a time.
    for (int shift = 32; shift < 32 + 3 * kBits; shift += kBits) {
        uint32_t count[(1u << kBits) + 1] = {};
        for (uint64_t v : keyed) ++count[((v >> shift) & 1023u) + 1];
        for (uint32_t d = 0; d < (1u << kBits); ++d) count[d + 1] += count[d];
        for (uint64_t v : keyed) tmp[count[(v >> shift) & 1023u]++] = v;
        keyed.swap(tmp);
    }
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = uint32_t(keyed[i]);
    return order;
}

// The device works on the points renumbered along the curve (device id i
// is point order[i]), so that the corners of a tet, and the points walking
// through it, sit close together in memory. Priorities follow the device
// ids: any fixed order of distinct priorities gives the same result.
struct DeviceView {
    std::vector<double> xyz;        // 3 n coordinates by device id
    std::vector<uint8_t> state;     // n point states by device id
    std::vector<uint32_t> loc;      // n first tets to walk from
    std::vector<uint32_t> pending;  // device ids of the pending points, ascending
    std::vector<uint32_t> node;     // the mesh's tet corners as device ids
};

// Each pending point starts from the incident tet of the point in the mesh
// just before it along the curve.
DeviceView device_view(const double* xyz, const TetMesh& mesh, const std::vector<uint32_t>& order,
                       const std::vector<uint8_t>& flags)
{
    const uint32_t n = uint32_t(order.size());
    DeviceView v;
    reserve_fresh(v.xyz, 3 * size_t(n));
    reserve_fresh(v.node, mesh.tet_node.size());
    v.xyz.resize(3 * size_t(n));
    v.state.resize(n);
    v.loc.assign(n, 0);
    std::vector<uint32_t> rank(n);
    uint32_t last = kNone;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t p = order[i];
        rank[p] = i;
        for (int d = 0; d < 3; ++d) v.xyz[3 * size_t(i) + d] = xyz[3 * size_t(p) + d];
        v.state[i] = flags[p];
        if (flags[p] == 1 && mesh.inc_tet[p] < mesh.numTets()) {
            last = uint32_t(mesh.inc_tet[p]);
            if (v.pending.size() > 0 && v.loc[v.pending[0]] == kNone)  // points before the first one in the mesh
                for (uint32_t q : v.pending) v.loc[q] = last;
        } else if (flags[p] == 0) {
            v.loc[i] = last;
            v.pending.push_back(i);
        }
    }
    if (last == kNone) std::fill(v.loc.begin(), v.loc.end(), 0);
    v.node.resize(mesh.tet_node.size());
    on_every_core(v.node.size(), [&](size_t c) {
        const uint32_t w = mesh.tet_node[c];
        v.node[c] = w < n ? rank[w] : w;
    });
    return v;
}

// Tet slots ordered by their smallest corner (device ids follow the curve),
// so that tets close in space sit close in memory; freed slots go last and
// keep their forward pointers. Links, the points' tets and the stamps move
// with their slots. The claims and picks are free between rounds and need
// no moving.
struct SlotOrder {
    std::vector<uint32_t> perm, first;  // new slot of each slot; counts by key
    std::vector<uint32_t> rows, moved;  // host copies of a device array and its reordered form
    std::vector<uint32_t> loc;

    void order(const uint32_t* node, size_t tets, uint32_t n)
    {
        first.assign(size_t(n) + 2, 0);
        perm.resize(tets);
        for (size_t t = 0; t < tets; ++t) {
            const uint32_t* c = node + 4 * t;
            // The infinite corner (all ones) never wins the minimum.
            perm[t] = c[0] == kDead ? n : std::min(std::min(c[0], c[1]), std::min(c[2], c[3]));
            ++first[perm[t] + 1];
        }
        for (size_t k = 0; k + 1 < first.size(); ++k) first[k + 1] += first[k];
        for (size_t t = 0; t < tets; ++t) perm[t] = first[perm[t]]++;
    }
    // dst's row perm[t] is src's row t (`width` entries a row).
    void move_rows(const uint32_t* src, uint32_t* dst, size_t tets, int width) const
    {
        on_every_core(tets, [&](size_t t) {
            for (int f = 0; f < width; ++f) dst[size_t(width) * perm[t] + f] = src[size_t(width) * t + f];
        });
    }
    // The links of src's slots, moved and pointing at the new slots.
    void relink(const uint32_t* src, uint32_t* dst, size_t tets) const
    {
        on_every_core(tets, [&](size_t t) {
            for (int f = 0; f < 4; ++f) {
                const uint32_t c = src[4 * t + f];
                dst[4 * size_t(perm[t]) + f] = 4 * perm[c >> 2] + (c & 3);
            }
        });
    }
    void remap(std::vector<uint32_t>& tets_of_points) const
    {
        on_every_core(tets_of_points.size(), [&](size_t i) {
            uint32_t& t = tets_of_points[i];
            if (t < perm.size()) t = perm[t];
        });
    }
    // Host room for `count` entries in both copies, on 2 MiB pages brought
    // in on every core (a fresh page costs more than its copy).
    void room(size_t count)
    {
        for (std::vector<uint32_t>* v : {&rows, &moved})
            if (v->capacity() < count) {
                std::vector<uint32_t>().swap(*v);
                v->reserve(count);
                pool::advise_and_populate(v->data(), 4 * count);
            }
        rows.resize(count);
        moved.resize(count);
    }
};

// Growth of the tets, in percent, after which the device's slots are put
// back in curve order.
constexpr uint32_t kRenumberGrowth = 50;

// Reads the slots, their links and stamps and the points' tets back, orders
// them and writes them again (one host copy and its reordered form).
void renumber_on_device(ClCtx& cx, const Buffers& b, SlotOrder& so, uint32_t tets, uint32_t n, uint64_t cap)
{
    so.room(4 * size_t(cap));
    so.rows.resize(4 * size_t(tets));
    cx.read(b[Buffers::Node], so.rows.data(), 16 * size_t(tets));
    so.order(so.rows.data(), tets, n);
    so.move_rows(so.rows.data(), so.moved.data(), tets, 4);
    cx.write(b[Buffers::Node], so.moved.data(), 16 * size_t(tets));
    cx.read(b[Buffers::Neigh], so.rows.data(), 16 * size_t(tets));
    so.relink(so.rows.data(), so.moved.data(), tets);
    cx.write(b[Buffers::Neigh], so.moved.data(), 16 * size_t(tets));
    cx.read(b[Buffers::Stamp], so.rows.data(), 4 * size_t(tets));
    so.move_rows(so.rows.data(), so.moved.data(), tets, 1);
    cx.write(b[Buffers::Stamp], so.moved.data(), 4 * size_t(tets));
    so.loc.resize(n);
    cx.read(b[Buffers::Loc], so.loc.data(), 4 * size_t(n));
    so.remap(so.loc);
    cx.write(b[Buffers::Loc], so.loc.data(), 4 * size_t(n));
}

// The device part: set-up, the insertion rounds and the read-back. Throws on
// any device failure; the buffers are released on the way out.
DeviceResult run_device(ClCtx& cx, Program& prog, const double* xyz, uint32_t n, const TetMesh& mesh,
                        std::vector<uint8_t>& flags, const std::vector<uint32_t>& order, uint32_t base, uint64_t cap,
                        GdelStats& stats, Clock::time_point t1)
{
    const Settings& set = settings();
    const uint64_t t0 = mesh.numTets();
    const uint32_t maxcand = max_candidates(n);
    Buffers b;
    b.queue = cx.queue;
    b.in_host = is_cpu_device(cx);
    const size_t cand_n = maxcand;
    const size_t sizes[Buffers::Count] = {24 * size_t(n), 16 * cap, 16 * cap, 4 * cap, 4 * cap, 4 * cap,
                                          4 * size_t(n),  size_t(n), size_t(n), 4 * cand_n, 512 * cand_n,
                                          1024 * cand_n,  8 * cand_n, 4 * cand_n, cand_n, 32,
                                          4 * size_t(n), 4 * cap, 4 * size_t(n)};
    for (int i = 0; i < Buffers::Count; ++i) b.make(cx, Buffers::Id(i), sizes[i]);

    DeviceView view = device_view(xyz, mesh, order, flags);
    cx.write(b[Buffers::X], view.xyz.data(), 24 * size_t(n));
    SlotOrder so;
    {
        std::vector<uint32_t> up(mesh.tet_neigh.size()), moved(up.size());
        on_every_core(up.size(), [&](size_t i) { up[i] = uint32_t(mesh.tet_neigh[i]); });
        {
            so.order(view.node.data(), t0, n);
            so.move_rows(view.node.data(), moved.data(), t0, 4);
            view.node.swap(moved);
            so.relink(up.data(), moved.data(), t0);
            up.swap(moved);
            so.remap(view.loc);
        }
        cx.write(b[Buffers::Node], view.node.data(), 16 * t0);
        cx.write(b[Buffers::Neigh], up.data(), 16 * t0);
    }
    uint64_t renumbered_at = t0;  // tets at the last renumbering
    cx.write(b[Buffers::State], view.state.data(), n);
    for (Buffers::Id id : {Buffers::OwnC, Buffers::OwnS, Buffers::Pick}) fill_u32(cx, b[id], kNone, 0, cap);
    fill_u32(cx, b[Buffers::Stamp], 0, 0, cap);
    fill_u32(cx, b[Buffers::Conf], 0, 0, n);
    cx.write(b[Buffers::Loc], view.loc.data(), 4 * size_t(n));
    if (!view.pending.empty()) cx.write(b[Buffers::Plist], view.pending.data(), 4 * view.pending.size());
    fill_u8(cx, b[Buffers::Ovf], 0, n);

    uint32_t words[8] = {0, 0, uint32_t(t0), 0, 0, 0, 0, 0};
    Profile prof;
    prof.on = set.profile;
    prof.cx = &cx;
    prof.mark = Clock::now();
    const bool verbose = diagnostics().gdel_verbose;
    const uint32_t stop_at = stop_threshold(n);
    const uint32_t filter = uint32_t(set.ufilter), lsz = uint32_t(set.lsz);
    uint64_t on_device = 0;
    int empty_rounds = 0;
    uint32_t round = 0;           // stamps of the commits, from 1
    uint32_t np = uint32_t(view.pending.size());
    uint32_t last_cand = 0;
    cx.write(b[Buffers::Stats], words, sizeof words);  // words 2, 3 and 7 live on the device from here
    uint32_t left_list_at = 0;    // points inserted or deferred when the list was last compacted
    if (verbose) {
        cx.finish();
        log_fprintf(stderr, "[gdel] host: sample and set-up %.0f ms\n", ms_since(t1));
    }
    double renumber_ms = 0;
    cl_command_queue q = cx.queue;
    Kern* k = prog.k;
    while (base < n) {
        const uint32_t slots_before = words[2];
        ++round;
        for (int w : {1, 4, 5, 6}) words[w] = 0;
        words[0] = n - words[3] - base - uint32_t(on_device);  // pending at the start of the round (host only)
        fill_u32(cx, b[Buffers::Stats], 0, 1, 1);
        fill_u32(cx, b[Buffers::Stats], 0, 4, 3);
        k[kLocate].a(b[Buffers::X]).a(b[Buffers::Node]).a(b[Buffers::Neigh]).a(b[Buffers::Loc]).a(b[Buffers::State])
            .a(b[Buffers::Pick]).a(b[Buffers::Stats]).a(n).a(b[Buffers::Plist]).a(np).a(b[Buffers::Stamp])
            .a(b[Buffers::Conf]).a(round).run(q, np, 64);
        prof.lap(kPhLocate);
        k[kPick].a(b[Buffers::Loc]).a(b[Buffers::State]).a(b[Buffers::Pick]).a(b[Buffers::Neigh]).a(b[Buffers::Cand])
            .a(b[Buffers::Stats]).a(n).a(maxcand).a(filter).a(b[Buffers::Plist]).a(np).run(q, np, 64);
        k[kUnpick].a(b[Buffers::Loc]).a(b[Buffers::State]).a(b[Buffers::Pick]).a(n).a(b[Buffers::Plist]).a(np)
            .run(q, np, 64);
        prof.lap(kPhPick);
        // The candidate kernels run over a bound of the candidates of this
        // round (one per tet holding a pending point, at most): twice the
        // last round's and an eighth of the tets. Candidates beyond it wait
        // for the next round, like those beyond maxcand.
        const uint32_t ncand = candidate_launch(last_cand, words[2], maxcand);
        const size_t g = candidate_group(ncand, lsz);
        k[kCavity].a(b[Buffers::X]).a(b[Buffers::Node]).a(b[Buffers::Neigh]).a(b[Buffers::Loc]).a(b[Buffers::State])
            .a(b[Buffers::Ovf]).a(b[Buffers::Cand]).a(b[Buffers::CavT]).a(b[Buffers::CavB]).a(b[Buffers::Cnt])
            .a(b[Buffers::Cst]).a(b[Buffers::Stats]).a(maxcand).run(q, ncand, g);
        prof.lap(kPhCavity);
        for (int pass = 0; pass < set.passes; ++pass) {
            for (KernelId id : {kClaim, kCheck}) {
                k[id].a(b[Buffers::Cand]).a(b[Buffers::CavT]).a(b[Buffers::CavB]).a(b[Buffers::Cnt]).a(b[Buffers::Cst])
                    .a(b[Buffers::OwnC]).a(b[Buffers::OwnS]).a(b[Buffers::Stats]).a(maxcand).run(q, ncand, g);
                prof.lap(id == kClaim ? kPhClaim : kPhCheck);
            }
            // The winners fix their tets; before another pass the others
            // release their claims in the same launch.
            const uint32_t clear = pass + 1 < set.passes ? 1 : 0;
            k[kFix].a(b[Buffers::CavT]).a(b[Buffers::CavB]).a(b[Buffers::Cnt]).a(b[Buffers::Cst]).a(b[Buffers::OwnC])
                .a(b[Buffers::OwnS]).a(b[Buffers::Win]).a(b[Buffers::Stats]).a(maxcand).a(uint32_t(cap)).a(clear)
                .run(q, ncand, g);
            prof.lap(kPhFix);
        }
        // The commit also releases every claim of the round.
        k[kCommit].a(b[Buffers::Cand]).a(b[Buffers::CavT]).a(b[Buffers::CavB]).a(b[Buffers::Cnt]).a(b[Buffers::Cst])
            .a(b[Buffers::Win]).a(b[Buffers::Node]).a(b[Buffers::Neigh]).a(b[Buffers::State]).a(b[Buffers::Stats])
            .a(maxcand).a(b[Buffers::Stamp]).a(round).a(b[Buffers::OwnC]).a(b[Buffers::OwnS]).run(q, ncand, g);
        prof.lap(kPhCommit);
        {
            const uint32_t pending = words[0];
            cx.read(b[Buffers::Stats], words, sizeof words);
            words[0] = pending;
            last_cand = words[1];
        }
        stats.rounds += 1;

        if (words[5] != 0) {
            // Out of tet slots: nothing was committed; enlarge and run again.
            const uint64_t bigger = grown_cap(cap);
            const std::string why = limit_error(n, bigger);
            if (!why.empty()) throw std::runtime_error(why);
            grow(cx, b, Buffers::Node, 4 * cap, 4 * bigger, 0, false);
            grow(cx, b, Buffers::Neigh, 4 * cap, 4 * bigger, 0, false);
            for (Buffers::Id id : {Buffers::OwnC, Buffers::Pick, Buffers::OwnS}) grow(cx, b, id, cap, bigger, kNone, true);
            grow(cx, b, Buffers::Stamp, cap, bigger, 0, true);
            cap = bigger;
            words[2] = slots_before;
            cx.write(b[Buffers::Stats], words, sizeof words);
            continue;
        }
        on_device += words[6];
        stats.on_device += words[6];
        if (verbose)
            log_fprintf(stderr, "[gdel] round %3d: pending %u cand %u win %u ovf %u tets %u deferred %u\n",
                         stats.rounds, words[0], words[1], words[6], words[4], words[2], words[3]);
        const uint32_t remaining = n - words[3] - base - uint32_t(on_device);
        if (test_hooks().max_rounds > 0 && stats.rounds >= test_hooks().max_rounds) break;
        if (words[6] > 0) {
            if (remaining <= stop_at || stats.rounds > 4000) break;
            empty_rounds = 0;
        } else {
            if (remaining <= stop_at) break;
            if (++empty_rounds > 7 || stats.rounds > 4000) break;
        }
        if (uint64_t(words[2]) * 100 >= renumbered_at * (100 + kRenumberGrowth)) {
            const Clock::time_point at = Clock::now();
            renumber_on_device(cx, b, so, words[2], n, cap);
            renumbered_at = words[2];
            renumber_ms += ms_since(at);
            if (verbose) log_fprintf(stderr, "[gdel] slots renumbered: %u tets, %.0f ms\n", words[2], ms_since(at));
        }
        // Drop the points that left from the list once a quarter of it has.
        const uint32_t left = words[3] + uint32_t(on_device);
        if (4 * uint64_t(left - left_list_at) > np) {
            cx.read(b[Buffers::State], view.state.data(), n);
            uint32_t kept = 0;
            for (uint32_t i = 0; i < np; ++i)
                if (view.state[view.pending[i]] == 0) view.pending[kept++] = view.pending[i];
            np = kept;
            if (np > 0) cx.write(b[Buffers::Plist], view.pending.data(), 4 * size_t(np));
            left_list_at = left;
        }
    }
    cx.finish();
    if (set.profile)
        log_fprintf(stderr,
                     "[gdel] ms: locate %.0f pick %.0f cavity %.0f claim %.0f check %.0f fix %.0f clear %.0f "
                     "commit %.0f reset %.0f\n",
                     prof.ms[kPhLocate], prof.ms[kPhPick], prof.ms[kPhCavity], prof.ms[kPhClaim], prof.ms[kPhCheck],
                     prof.ms[kPhFix], prof.ms[kPhClear], prof.ms[kPhCommit], prof.ms[kPhReset]);
    stats.gpu_ms = ms_since(t1);
    if (verbose) log_fprintf(stderr, "[gdel] host: renumbering %.0f ms in all\n", renumber_ms);

    DeviceResult r;
    r.read_at = Clock::now();
    r.tets = words[2];
    // Room for the kit's insertions of the points left (about 7 tets each),
    // so that they never move the arrays.
    const uint64_t room = r.tets + 8 * uint64_t(n - base - uint32_t(on_device)) + 1024;
    if (so.rows.capacity() >= 4 * room) r.node.swap(so.rows);  // pages the renumbering touched already
    so = SlotOrder();
    r.node.reserve(4 * room);
    r.neigh.reserve(4 * room);
    pool::advise_huge(r.node.data(), 16 * room);
    pool::advise_huge(r.neigh.data(), 32 * room);
    pool::advise_and_populate(r.node.data(), 16 * r.tets);
    pool::advise_and_populate(r.neigh.data(), 32 * r.tets);
    r.node.resize(4 * r.tets);
    r.neigh.resize(4 * r.tets);
    r.loc.resize(n);
    cx.read(b[Buffers::Node], r.node.data(), 16 * r.tets);
    // The 32-bit entries land in the first half of the 64-bit array and are
    // widened in place from the end (a fresh page costs more than a copy).
    unsigned char* bytes = reinterpret_cast<unsigned char*>(r.neigh.data());
    cx.read(b[Buffers::Neigh], bytes, 16 * r.tets);
    for (size_t i = r.neigh.size(); i-- > 0;) {
        uint32_t v;
        std::memcpy(&v, bytes + 4 * i, 4);
        r.neigh[i] = v;
    }
    cx.read(b[Buffers::State], view.state.data(), n);
    cx.read(b[Buffers::Loc], view.loc.data(), 4 * size_t(n));
    b.release();
    // Back to the input's point ids.
    on_every_core(r.node.size(), [&](size_t c) {
        uint32_t& w = r.node[c];
        if (w < n) w = order[w];
    });
    on_every_core(n, [&](size_t i) {
        flags[order[i]] = view.state[i];
        r.loc[order[i]] = view.loc[i];
    });
    return r;
}

// The seed: the first pair (j, i) with vertices 0, 1, j, i not coplanar, and
// the five tets around them; false when every point is coplanar with 0, 1.
bool seed_tets(TetMesh& mesh, uint32_t n, std::vector<uint8_t>& flags)
{
    uint32_t si = 0, sj = 0;
    int o = 0;
    for (uint32_t j = 2; j + 1 < n && o == 0; ++j)
        for (uint32_t i = j + 1; i < n && o == 0; ++i) {
            o = genericPoint::orient3D(mesh.vertices[0], mesh.vertices[1], mesh.vertices[j], mesh.vertices[i]);
            if (o != 0) {
                si = i;
                sj = j;
            }
        }
    if (o == 0) return false;
    const uint32_t a = o > 0 ? 0 : 1, b = o > 0 ? 1 : 0, I = kInfinite;
    const uint32_t nodes[5][4] = {{si, sj, a, b}, {si, a, sj, I}, {si, sj, b, I}, {si, b, a, I}, {sj, a, b, I}};
    const uint64_t links[5][4] = {{19, 15, 11, 7}, {18, 10, 13, 3}, {17, 14, 5, 2}, {16, 6, 9, 1}, {12, 8, 4, 0}};
    mesh.resizeTets(5);
    for (int t = 0; t < 5; ++t)
        for (int c = 0; c < 4; ++c) {
            mesh.tet_node[4 * t + c] = nodes[t][c];
            mesh.tet_neigh[4 * t + c] = links[t][c];
        }
    for (uint32_t v : {0u, 1u, sj, si}) {
        mesh.inc_tet[v] = 0;
        flags[v] = 1;
    }
    return true;
}

// A point the device left to the kit, with the tet its walk last reached
// (forward pointers of freed slots followed); kNone when there is none.
struct Leftover {
    uint32_t point;
    uint64_t tet;
};

std::vector<Leftover> leftovers(const DeviceResult& r, const std::vector<uint8_t>& flags)
{
    std::vector<Leftover> out;
    for (uint32_t l = 0; l < uint32_t(flags.size()); ++l) {
        if (flags[l] == 1) continue;
        uint64_t t = r.loc[l];
        while (t < r.tets && r.node[4 * t] == kDead) t = r.neigh[4 * t] >> 2;
        out.push_back({l, t < r.tets ? t : kNone});
    }
    return out;
}

// Hand-over: the device's arrays become the mesh's; freed slots join the
// deleted list.
void hand_over(TetMesh& mesh, DeviceResult& r, GdelStats& stats)
{
    const size_t room = r.node.capacity() / 4;
    mesh.tet_node = std::move(r.node);
    mesh.tet_neigh = std::move(r.neigh);
    mesh.tet_mark.clear();
    mesh.tet_mark.reserve(room);
    mesh.tet_mark.resize(r.tets, 0);
    mesh.deleted_tets.clear();
    const uint32_t* node = mesh.tet_node.data();
    for (uint64_t t = 0; t < r.tets; ++t) {
        if (node[4 * t] == kDead) {
            mesh.deleted_tets.push_back(4 * t);
            mesh.tet_mark[t] |= kDeletedBit;
            stats.dead += 1;
        } else if (node[4 * t + 3] != kInfinite) {
            for (int c = 0; c < 4; ++c) mesh.inc_tet[node[4 * t + c]] = t;
        }
    }
}

// The finish on the host: the kit inserts every point the device left, from the tet the
// device last located it in (deleted tets skipped).
void complete_on_cpu(TetMesh& mesh, const std::vector<Leftover>& left, GdelStats& stats)
{
    for (const Leftover& l : left) {
        uint64_t hint = l.tet != kNone ? 4 * l.tet : 0;
        const uint64_t corners = 4 * mesh.numTets();
        while ((mesh.tet_mark[hint / 4] & kDeletedBit) != 0) hint = (hint + 4) % corners;
        mesh.insertExistingVertex(l.point, hint);
        stats.deferred += 1;
    }
    mesh.removeDelTets();
}

void compare_with_kit(const double* xyz, uint32_t n, const TetMesh& mesh)
{
    TetMesh cpu;
    cpu.init_vertices(xyz, n);
    cpu.tetrahedrize();
    const auto ours = canonical_tets(mesh), theirs = canonical_tets(cpu);
    size_t errors = 0;
    for (size_t c = 0; c < mesh.tet_neigh.size(); ++c) {
        const uint64_t o = mesh.tet_neigh[c];
        if (o >= mesh.tet_neigh.size() || mesh.tet_neigh[o] != c) ++errors;
    }
    log_fprintf(stderr, "[gdel] check: %zu tets (CPU %zu) -> %s; adjacency errors %zu\n", ours.size(), theirs.size(),
                 ours == theirs ? "IDENTICAL" : "DIFFERENT", errors);
}

void say_unavailable(const char* why)
{
    log_fprintf(stderr, "[gdel] device Delaunay unavailable (%s): CPU\n", why);
}

void say_failed(const std::string& why)
{
    log_fprintf(stderr, "[gdel] the device Delaunay failed (%s): the CPU Delaunay instead\n", why.c_str());
}

}  // namespace

std::vector<std::array<uint32_t, 4>> canonical_tets(const TetMesh& mesh)
{
    std::vector<std::array<uint32_t, 4>> out(mesh.numTets());
    for (uint64_t t = 0; t < mesh.numTets(); ++t) {
        for (int c = 0; c < 4; ++c) out[t][c] = mesh.tet_node[4 * t + c];
        std::sort(out[t].begin(), out[t].end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool gdel_tetrahedrize(const double* xyz, unsigned int n, TetMesh& mesh, GdelStats& stats, int device)
{
    if (n < 64) return false;
    if (const std::string why = limit_error(n, 0); !why.empty()) {
        say_failed(why);
        return false;
    }
    const Clock::time_point start = Clock::now();
    ClCtx* cx = nullptr;
    std::optional<ProgramBuild> building;
    try {
        cx = cl_shared_ctx(device);
        building.emplace(*cx);
    } catch (const std::exception& e) {
        say_unavailable(e.what());
        return false;
    }
    const double context_ms = ms_since(start);

    // Seed and sample on the CPU, while the program builds.
    const Clock::time_point t1 = Clock::now();
    reserve_fresh(mesh.vertices, n);
    reserve_fresh(mesh.inc_tet, n);
    mesh.init_vertices(xyz, n);
    std::vector<uint8_t> flags(n, 0);
    const bool seeded = seed_tets(mesh, n, flags);
    Program* prog = nullptr;
    try {
        prog = &building->join();
    } catch (const std::exception& e) {
        say_unavailable(e.what());
        return false;
    }
    stats.build_ms = context_ms + building->build_ms();
    if (!seeded) return false;
    const Settings& set = settings();
    const SampleRule rule = sample_rule(is_cpu_device(*cx), set.div, set.mmax_set ? set.mmax : -1);
    const uint32_t m = sample_size(n, rule.div, rule.mmax);
    // The sample's tets (about 7 a point) on 2 MiB pages, never moved while it grows.
    const size_t sample_tets = 8 * size_t(m) + 64;
    reserve_fresh(mesh.tet_node, 4 * sample_tets);
    reserve_fresh(mesh.tet_neigh, 4 * sample_tets);
    reserve_fresh(mesh.tet_mark, sample_tets);
    const uint32_t stride = sample_stride(n, m);
    // The strided sample, inserted along the curve (the kit's result does
    // not depend on the order) so that every walk is short.
    const std::vector<uint32_t> order = curve_order(xyz, n);
    uint64_t hint = 0;
    uint32_t sampled = 0;
    for (uint32_t p : order) {
        if (p % stride != 0 || flags[p] != 0) continue;
        mesh.insertExistingVertex(p, hint);
        flags[p] = 1;
        ++sampled;
    }
    stats.sampled += sampled;
    mesh.removeDelTets();
    const uint32_t base = sampled + 4;
    const uint64_t cap = first_cap(n, mesh.numTets());
    if (const std::string why = limit_error(n, cap); !why.empty()) {
        say_failed(why);
        return false;
    }

    DeviceResult r;
    try {
        r = run_device(*cx, *prog, xyz, n, mesh, flags, order, base, cap, stats, t1);
    } catch (const std::exception& e) {
        say_failed(e.what());
        return false;
    }
    const std::vector<Leftover> left = leftovers(r, flags);
    hand_over(mesh, r, stats);
    stats.load_ms = ms_since(r.read_at);
    if (test_hooks().after_hand_over) test_hooks().after_hand_over(mesh, flags);

    const Clock::time_point t3 = Clock::now();
    complete_on_cpu(mesh, left, stats);
    stats.cpu_ms = ms_since(t3);

    if (diagnostics().gdel_check) compare_with_kit(xyz, n, mesh);
    return true;
}

}  // namespace tn

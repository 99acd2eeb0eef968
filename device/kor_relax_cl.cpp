// The particle relaxation on an OpenCL device. Every per-node stage is a
// kernel over the bodies the host relaxation runs (kernels/kor_relax_body.cl):
// the multi-level hash by a counting sort and a device scan, Verlet lists of
// the 24 nearest neighbours, truss forces, the trapped move (Jacobi or the
// per-node half of FIRE) and the per-iteration reductions. The host keeps
// what is global: FIRE's step control, the 99th-percentile bound, the
// rebuild decision and the statistics, from 136 bytes of reductions (and,
// with FIRE, one power sum per work-group) read back per iteration. The
// nodes are written only at the end; any failure throws and leaves the
// fallback to the caller.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/detail/device_program.h"
#include "device/detail/relax_trace.h"
#include "device/kor_cl_ctx.h"
#include "device/kor_cl_program.h"
#include "device/kor_gpu.h"
#include "particles/detail/fire_step.h"
#include "particles/detail/hash_build.h"
#include "particles/detail/seed_stages.h"
#include "pool/stopwatch.h"
#include "volume/kor_volume.h"

namespace tn {

namespace {

using particle_host::KorHash;
using timing::Clock;
using timing::ms_since;
using namespace device_detail;

// KorHash goes to the kernels by value: its layout is a host-to-device format.
static_assert(sizeof(KorHash) == 148, "KorHash is 37 4-byte fields");
// The size check alone would pass with two fields swapped, so the offsets are pinned as well. dim
// has the 96 bytes from 20 up to 116, and the 32 bytes from off to the end complete the 148.
static_assert(offsetof(KorHash, b0) == 0 && offsetof(KorHash, nlev) == 4 && offsetof(KorHash, ox) == 8 &&
                  offsetof(KorHash, oy) == 12 && offsetof(KorHash, oz) == 16 && offsetof(KorHash, dim) == 20 &&
                  offsetof(KorHash, off) == 116,
              "KorHash field offsets match the device's");

// Entries 0 to 31 are the histogram that p99_of_bins reads, entry 32 holds the bits of a float,
// the largest move, and entry 33 is a count handed to rebuild_due. The kernel and the readers in
// relax_cl must agree on these places.
constexpr int kStats = 34;  // int32 entries of the reductions record

// KOR_MOVE_LS, read at every call: the work-group size of k_move before the
// device limit; 0, a negative value or no number means 256.
size_t move_group_size()
{
    const char* s = std::getenv("KOR_MOVE_LS");
    // atoi gives 0 for text that does not start with a number, which the next line turns into the
    // default.
    const int v = s != nullptr ? std::atoi(s) : 0;
    return v > 0 ? (size_t)v : 256;
}

// KOR_RELAX_TRACE, read once per process.
bool tracing()
{
    static const bool on = std::getenv("KOR_RELAX_TRACE") != nullptr;
    return on;
}

// Per-stage device times of KOR_CL_PROFILE, ms.
struct RelaxProfile {
    // When set, extra cx.finish() calls split the queue at stage borders, because a launch only
    // enqueues work. The totals then show device time, at the price of a slower run.
    bool on = false;
    double hash_sort = 0, neighbours = 0, move = 0, stats = 0, read = 0;
};

// The device state of one relaxation call.
struct Relaxation {
    const Grid& grid;
    const RelaxParams& prm;
    RelaxStats& stats;
    ClCtx& cx;
    DeviceProgram dp;
    int32_t n = 0;
    KorHash H{};
    int32_t nkeys = 0;
    bool fire = false;
    RelaxProfile prof;
    // buffers
    cl_mem L = nullptr, bl_cnt = nullptr, bl_lab = nullptr, bl_slot = nullptr, phi = nullptr, phib = nullptr,
           hvox = nullptr, gI = nullptr, gTW = nullptr, P = nullptr, P0 = nullptr, lab = nullptr, typ = nullptr,
           part = nullptr,
           key = nullptr, cnt = nullptr, cstart = nullptr, cursor = nullptr, sorted = nullptr, nbr = nullptr,
           nnb = nullptr, F = nullptr, mv = nullptr, stat = nullptr, hn = nullptr, Ps = nullptr, order = nullptr,
           V = nullptr, pw = nullptr, psum = nullptr;
    double upload_bytes = 0;

    // Grid, parameters, statistics and context are held by reference and must outlive this object.
    // n, fire, H and nkeys have to be set before upload(), which sizes the buffers from them.
    Relaxation(const Grid& g, const RelaxParams& p, RelaxStats& s, ClCtx& c) : grid(g), prm(p), stats(s), cx(c), dp(c)
    {
    }

    void upload(const Nodes& nodes);
    void rebuild();
    void write_order();
};

void Relaxation::upload(const Nodes& nodes)
{
    const KorDims& d = grid.dims;
    // The cast on the first factor makes the whole product size_t, so large volumes do not
    // overflow int.
    const size_t nv = (size_t)d.nx * d.ny * d.nz;
    const float zero = 0.0f;
    L = dp.buffer(nv * 2, true, grid.vol->labels.data());
    bl_cnt = dp.upload(grid.bl_cnt, true);
    bl_lab = dp.upload(grid.bl_lab, true);
    bl_slot = dp.upload(grid.bl_slot, true);
    phi = dp.upload(grid.phi, true);
    phib = grid_slot_bounds(grid) != nullptr ? dp.upload(grid.phib, true) : nullptr;  // null: no bounds
    hvox = dp.upload(grid.hvox, true);
    // Without usable gray data a single zero float is uploaded instead, so that k_move still has a
    // buffer to bind for this argument.
    const bool gray = grid.gm >= 1 && grid.gI != nullptr;
    gI = gray ? dp.buffer(nv * 4, true, grid.gI) : dp.buffer(4, true, &zero);
    gTW = grid.gTW.empty() ? dp.buffer(4, true, &zero) : dp.upload(grid.gTW, true);
    P = dp.upload(nodes.P, false);
    // P0 holds the positions at the last rebuild. k_move updates P alone, and the statistics
    // kernel receives both.
    P0 = dp.upload(nodes.P, false);
    lab = dp.upload(nodes.lab, true);
    typ = dp.upload(nodes.typ, false);
    part = dp.upload(nodes.part, false);
    // The 31 bytes per node are 12 for P, 12 for P0, 2 for lab, 1 for typ and 4 for the two part
    // entries. The sum serves only the verbose log line.
    upload_bytes = (double)(nv * 2 + grid.bl_cnt.size() * 4 + grid.bl_lab.size() * 2 + grid.bl_slot.size() * 4 +
                            grid.phi.size() * 4 + (phib != nullptr ? grid.phib.size() * 4 : 0) + nv * 4 +
                            (gray ? nv * 4 : 0) + (size_t)n * 31);
    // One entry more than there are keys: the scan then also yields the end of the last cell.
    // Clearing, scanning and copying in rebuild() cover the same length.
    const size_t keys = (size_t)nkeys + 1, nn = (size_t)n;
    key = dp.buffer(nn * 4, false);
    cnt = dp.buffer(keys * 4, false);
    cstart = dp.buffer(keys * 4, false);
    cursor = dp.buffer(keys * 4, false);
    sorted = dp.buffer(nn * 4, false);
    nbr = dp.buffer(nn * 24 * 4, false);
    nnb = dp.buffer(nn * 4, false);
    F = dp.buffer(nn * 16, false);
    mv = dp.buffer(nn * 4, false);
    stat = dp.buffer(kStats * 4, false);
    hn = dp.buffer(nn * 4, false);
    Ps = dp.buffer(nn * 16, false);
    order = dp.buffer(nn * 4, false);
    // Without FIRE the velocity and power buffers shrink to 16-byte placeholders, which are still
    // bound as arguments, so the kernels may index them only when their fire flag is set.
    V = dp.buffer(fire ? nn * 12 : 16, false);
    pw = dp.buffer(fire ? nn * 4 : 16, false);
    // One float per work-group of 128 nodes, rounded up: 300 nodes give (300 + 127) / 128 = 3.
    // This must match the local size of the statistics launch and the host's psum vector.
    psum = dp.buffer(fire ? (nn + 127) / 128 * 4 : 16, false);
    // A new OpenCL buffer has undefined contents, and FIRE has to start from rest.
    dp.zero(V, fire ? nn * 12 : 16);
    dp.make_scan_chain(keys);
    cx.finish();
}

// Sorts the nodes into hash cells, builds the neighbour lists from that order and makes the
// current positions the new reference. It reads P from the device, so it can run between any two
// iterations.
void Relaxation::rebuild()
{
    const auto t0 = Clock::now();
    const KorDims& d = grid.dims;
    // OpenCL 1.x wants the global size to be a multiple of the local size, so 300 nodes launch 384
    // items. n goes along as an argument because the padding items have no node.
    const size_t nn = (size_t)n, g128 = roundup(nn, 128);
    const float t = prm.t, skin = prm.skin;
    dp.zero(cnt, ((size_t)nkeys + 1) * 4);
    dp.launch(kKeys, g128, 128, H, d.nx, d.ny, d.nz, d.nbx, d.nby, d.nbz, d.vx, d.vy, d.vz, hvox, P, n, t, skin, key,
              cnt, hn);
    // Counts of 2, 0, 3 become starts 0, 2, 2 and a closing 5. The scatter step gets a copy,
    // cursor, to advance, since the neighbour and statistics kernels still need cstart unchanged.
    dp.scan(cnt, cstart, nkeys + 1);
    dp.copy(cstart, cursor, ((size_t)nkeys + 1) * 4);
    dp.launch(kScatter, g128, 128, key, n, cursor, sorted);
    auto t1 = Clock::now();
    if (prof.on) {
        cx.finish();
        prof.hash_sort += ms_since(t0);
        t1 = Clock::now();
    }
    // Ps has four floats per node and is filled in sorted order, so nodes of one cell lie next to
    // each other when the neighbour search reads them.
    dp.launch(kGather, g128, 128, sorted, P, hn, n, Ps);
    dp.launch(kNeighbors, roundup(nn, 64), 64, H, hn, P, lab, typ, cstart, sorted, Ps, t, skin, n, nbr, nnb);
    if (prof.on) {
        cx.finish();
        prof.neighbours += ms_since(t1);
    }
    dp.copy(P, P0, nn * 12);
    // Waits for the queue so that ms_hash covers the device work and not just the enqueuing.
    cx.finish();
    stats.rebuilds += 1;
    stats.ms_hash += ms_since(t0);
}

// k_move's launch order: interface, junction, interior, then corner nodes,
// each group ascending, from the types on the device now.
void Relaxation::write_order()
{
    if (n == 0) return;
    std::vector<uint8_t> t(n);
    // k_move can change types, so they are fetched from the device; nodes.typ on the host is stale
    // until the end of the run.
    cx.read(typ, t.data(), t.size());
    std::vector<int32_t> ord;
    ord.reserve(n);
    // The mask leaves only 0 to 3, so each node lands in exactly one group and ord is a
    // permutation of all n. Types 0, 1, 3, 1, 2 give the order 1, 3, 4, 0, 2.
    for (int group : {1, 2, 0, 3})
        for (int32_t i = 0; i < n; ++i)
            if ((t[i] & 3) == group) ord.push_back(i);
    cx.write(order, ord.data(), ord.size() * 4);
}

}  // namespace

void relax_cl(const Grid& grid, const RelaxParams& prm, Nodes& nodes, RelaxStats& stats, int device)
{
    (void)relax_detail::rebuild_divisor();  // read once per process, as the host relaxation does
    const size_t count = nodes.lab.size();
    // The buffers are sized from these arrays but the kernels index them by node count, so a short
    // array has to be refused before anything is uploaded.
    if (nodes.P.size() != 3 * count || nodes.typ.size() != count || nodes.part.size() != 2 * count)
        throw std::runtime_error("relax_cl: node arrays of different lengths");
    auto t0 = Clock::now();
    ClCtx& cx = *cl_shared_ctx(device);
    const double ms_context = ms_since(t0);
    t0 = Clock::now();

    Relaxation r(grid, prm, stats, cx);
    r.dp.build(cl_program_text(), cl_build_options());
    const double ms_build = ms_since(t0);

    r.n = (int32_t)nodes.lab.size();
    r.fire = prm.fire && !prm.voxmode;
    r.prof.on = std::getenv("KOR_CL_PROFILE") != nullptr;
    // Fills r.H and returns the number of keys, which upload() needs for the cell buffers.
    r.nkeys = relax_detail::hash_layout(grid.dims, grid.hmin, grid.hmax, prm.t, prm.skin, r.H);
    t0 = Clock::now();
    r.upload(nodes);
    const double ms_upload = ms_since(t0);
    t0 = Clock::now();

    const int32_t n = r.n;
    const size_t nn = (size_t)n, g128 = roundup(nn, 128);
    const KorDims& d = grid.dims;
    DeviceProgram& dp = r.dp;

    size_t ls = move_group_size();
    size_t wmax = 0;
    if (cl_dyn::api().clGetKernelWorkGroupInfo != nullptr &&
        cl_dyn::api().clGetKernelWorkGroupInfo(dp.kernel(kMove), nullptr, CL_KERNEL_WORK_GROUP_SIZE, sizeof wmax,
                                               &wmax, nullptr) == CL_SUCCESS &&
        wmax != 0)
        while (ls > 32 && (uint64_t)ls > (uint64_t)wmax) ls /= 2;

    relax_detail::FireStep fire_step(prm.dt, prm.fire_dtmax);
    std::vector<float> psum(r.fire ? (nn + 127) / 128 : 0);
    device_detail::RelaxTrace trace;

    // The first force launch needs the neighbour lists and the first move needs the launch order,
    // so both are built before the loop.
    r.rebuild();
    r.write_order();
    for (int it = 0; it < prm.iters; ++it) {
        if (tracing()) {
            const int slot = device_detail::trace_slot(it);
            if (slot >= 0) {
                trace.snap[slot].resize(nn * 3);
                // The snapshot is taken before this iteration's move; a negative slot means the
                // iteration is not recorded.
                if (n > 0) cx.read(r.P, trace.snap[slot].data(), nn * 12);
            }
        }
        auto ts = Clock::now();
        dp.launch(kForce, g128, 128, r.hn, r.P, r.typ, r.nbr, r.nnb, prm.fscale, prm.fsurf, n, r.F);
        cx.finish();
        stats.ms_force += ms_since(ts);

        ts = Clock::now();
        const int voxmode = prm.voxmode ? 1 : 0, fire = r.fire ? 1 : 0;
        // Reads the forces just computed and updates positions, types and partners in place. dt
        // and alpha come from the step control as the previous iteration left it.
        dp.launch(kMove, roundup(nn, ls), ls, r.L, r.bl_cnt, r.bl_lab, r.bl_slot, r.phi, r.gI, r.gTW, grid.gm, d.nx,
                  d.ny, d.nz, d.nbx, d.nby, d.nbz, d.vx, d.vy, d.vz, r.hvox, r.phib, r.F, prm.dt, prm.maxstep, prm.snap,
                  voxmode, n, r.P, r.lab, r.typ, r.part, r.mv, r.hn, r.order, fire, r.V, fire_step.dt, fire_step.alpha, r.pw);
        auto tp = Clock::now();
        if (r.prof.on) {
            cx.finish();
            r.prof.move += ms_since(tp);
            tp = Clock::now();
        }
        // The record is cleared each time, or the reductions would add to those of the iteration
        // before.
        dp.zero(r.stat, kStats * 4);
        dp.launch(kStatsK, g128, 128, r.H, r.hn, r.P, r.P0, r.mv, r.lab, r.typ, r.cstart, r.sorted, r.Ps, prm.t,
                  prm.skin, n, r.nbr, r.nnb, r.stat, fire, r.pw, r.psum);
        if (r.prof.on) {
            cx.finish();
            r.prof.stats += ms_since(tp);
            tp = Clock::now();
        }
        int32_t st[kStats];
        cx.read(r.stat, st, sizeof st);
        if (r.fire) {
            if (!psum.empty()) cx.read(r.psum, psum.data(), psum.size() * 4);
            double power = 0.0;
            for (float p : psum) power += (double)p;
            // When settle() returns true the velocities are wiped, before the next k_move can use
            // them.
            if (fire_step.settle(power)) dp.zero(r.V, nn * 12);
        }
        if (r.prof.on) {
            cx.finish();
            r.prof.read += ms_since(tp);
        }
        stats.ms_move += ms_since(ts);
        stats.iterations = it + 1;
        float largest;
        // The record is an int array, so the float is recovered by copying its bits; a cast would
        // convert the integer value instead.
        std::memcpy(&largest, &st[32], sizeof largest);
        stats.max_move = largest;
        int64_t bins[32];
        for (int b = 0; b < 32; ++b) bins[b] = st[b];
        const float bound = relax_detail::p99_of_bins(bins, n);
        stats.p99 = bound;
        const relax_detail::FireStep* fire_now = r.fire ? &fire_step : nullptr;
        if (prm.verbose && it % 50 == 0) relax_detail::log_relax_iteration(it, largest, bound, fire_now);
        // Tested before the rebuild, so a converged run does not pay for lists it will not use.
        if (relax_detail::relax_converged(bound, prm.dptol, fire_now)) break;
        if (relax_detail::rebuild_due(it, prm.iters, bound, prm.dptol, n, st[33], prm.rebuild_div)) {
            r.rebuild();
            // Types may have changed since the last rebuild, so the launch order is refreshed
            // along with the lists.
            r.write_order();
        }
    }
    // This time includes the first rebuild and launch order as well as the loop.
    const double ms_iterations = ms_since(t0);

    if (tracing()) {
        std::vector<float> P(nn * 3), hn(nn), mv(nn);
        std::vector<uint8_t> typ(nn);
        std::vector<int32_t> nbr(nn * 24), nnb(nn);
        if (n > 0) {
            cx.read(r.P, P.data(), nn * 12);
            cx.read(r.hn, hn.data(), nn * 4);
            cx.read(r.mv, mv.data(), nn * 4);
            cx.read(r.typ, typ.data(), nn);
            cx.read(r.nbr, nbr.data(), nn * 96);
            cx.read(r.nnb, nnb.data(), nn * 4);
        }
        device_detail::trace_report(trace, stats.iterations, P, hn, mv, typ, nbr, nnb);
    }

    t0 = Clock::now();
    if (n > 0) {
        // lab is not read back, so the labels in nodes stay as the caller passed them.
        cx.read(r.P, nodes.P.data(), nn * 12);
        cx.read(r.typ, nodes.typ.data(), nn);
        cx.read(r.part, nodes.part.data(), nn * 4);
    }
    const double ms_read = ms_since(t0);

    stats.fire_resets = fire_step.resets;
    stats.fire_dt = r.fire ? fire_step.dt : 0.0f;
    stats.n_interior = stats.n_interface = stats.n_junction = stats.n_corner = 0;
    for (uint8_t t : nodes.typ) {
        stats.n_interior += t == 0;
        stats.n_interface += t == 1;
        stats.n_junction += t == 2;
        stats.n_corner += t == 3;
    }
    if (prm.verbose)
        log_fprintf(stderr, "[relax] OpenCL %s: context %.0f ms, program build %.0f ms, upload %.1f MB in %.0f ms, iterations "
                  "%.0f ms, read-back %.0f ms\n",
                  cx.name.c_str(), ms_context, ms_build, r.upload_bytes / 1e6, ms_upload, ms_iterations, ms_read);
    if (r.prof.on)
        log_fprintf(stderr, "[clprof] hash sort %.0f, neighbours %.0f, move %.0f, stats %.0f, read %.0f ms\n", r.prof.hash_sort,
                  r.prof.neighbours, r.prof.move, r.prof.stats, r.prof.read);
}

}  // namespace tn

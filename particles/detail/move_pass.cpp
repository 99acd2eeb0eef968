#include "particles/detail/move_pass.h"

#include <atomic>

#include "pool/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tn::relax_detail {

namespace {

std::atomic<bool> g_wide_moves_allowed{true};

#define KOR_MOVE_ARGS(in)                                                                                          \
    in.d, in.L, in.bl_cnt, in.bl_lab, in.bl_slot, in.phi, in.gI, in.gTW, in.gm, in.hvox, in.phib, in.F, in.dt,      \
        in.maxstep, in.snap, in.voxmode

void move_baseline(const MoveInput& in, int32_t begin, int32_t end, float* mv)
{
    for (int32_t i = begin; i < end; ++i)
        mv[i] = particle_host::kor_move_rec(KOR_MOVE_ARGS(in), i, in.P, in.lab, in.typ, in.part, in.hn, in.fire, in.V,
                                            in.fdt, in.falpha, in.pw, in.keep);
}

}  // namespace

}  // namespace tn::relax_detail

#if defined(__x86_64__)
// Everything down to the matching pop is built for AVX (and only AVX: no
// FMA, so no product and sum can fuse). The bodies are included again in a
// namespace of their own, so no inline function of this build stands in for
// the baseline one of the same name elsewhere.
#pragma GCC push_options
#pragma GCC target("avx")
namespace tn::particle_host_avx {
using tn::KorDims;
using tn::kor_sdf_v;
using namespace tn::clc;
// floor as one rounding instruction: the value of tn::clc's floors on every
// float they take (NaN and signed zeros included). Through the intrinsic,
// as the compiler turns (int) floorf(x) into a call of the library's floor.
inline float kor_floorf(float x)
{
    const __m128 v = _mm_set_ss(x);
    return _mm_cvtss_f32(_mm_round_ss(v, v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
inline float kor_floor_small(float x) { return kor_floorf(x); }
#include "kernels/kor_grid_body.cl"
#include "kernels/kor_sdf_body.cl"
#include "kernels/kor_seed_body.cl"
#include "kernels/kor_particle_body.cl"
#include "kernels/kor_relax_body.cl"
}  // namespace tn::particle_host_avx

namespace tn::relax_detail {
namespace {

// The kept records are the baseline build's (one definition, so the same
// fields at the same offsets), read and written through this build's name of
// the record; no function reads them through both names.
static_assert(sizeof(particle_host_avx::KorPsiKeep) == sizeof(particle_host::KorPsiKeep) &&
              alignof(particle_host_avx::KorPsiKeep) == alignof(particle_host::KorPsiKeep));

void move_avx(const MoveInput& in, int32_t begin, int32_t end, float* mv)
{
    auto* keep = reinterpret_cast<particle_host_avx::KorPsiKeep*>(in.keep);
    for (int32_t i = begin; i < end; ++i)
        mv[i] = particle_host_avx::kor_move_rec(KOR_MOVE_ARGS(in), i, in.P, in.lab, in.typ, in.part, in.hn, in.fire,
                                                in.V, in.fdt, in.falpha, in.pw, keep);
}

}  // namespace
}  // namespace tn::relax_detail
#pragma GCC pop_options
#endif

namespace tn::relax_detail {

void set_wide_moves(bool allowed) { g_wide_moves_allowed.store(allowed, std::memory_order_relaxed); }

void move_nodes(const MoveInput& in, int32_t begin, int32_t end, float* mv)
{
#if defined(__x86_64__)
    if (in.gm == 0 && cpu_has_avx() && g_wide_moves_allowed.load(std::memory_order_relaxed)) {
        move_avx(in, begin, end, mv);
        return;
    }
#endif
    move_baseline(in, begin, end, mv);
}

}  // namespace tn::relax_detail

#undef KOR_MOVE_ARGS

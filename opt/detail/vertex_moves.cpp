// Interior vertex moves. Free interior points with a poor star (below 25
// degrees) move towards the mean of their neighbours, trying three step
// factors and keeping the best when it raises the star's worst angle.
// Candidates are coloured so that no two neighbours share a class while
// fewer than 64 colours surround them, and moved class by class, each move
// tested on the current positions. After the first pass only points near a
// moved point are looked at again. The tet angles are measured once and kept
// current: a move remeasures its star, which holds every tet it changed. The move cache (move_failed, move_sig)
// in the mesh spares stars found not improvable while they stay the same.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "opt/detail/interior_passes.h"
#include "opt/detail/opt_parallel.h"
#include "opt/detail/opt_passes.h"
#include "opt/detail/tet_quality.h"
#include "pool/log.h"
#include "pool/stopwatch.h"

namespace tn {
namespace {

using timing::Clock;
using timing::ms_since;

constexpr double kPoorStar = 25;      // degrees: stars below are worth a move
constexpr double kLeastGain = 1e-6;   // degrees
constexpr double kLeastDet = 1e-12;   // |determinant| of a moved tet at least this
constexpr double kAlphas[3] = {1.0, 0.6, 0.3};
constexpr int32_t kColours = 64;      // a candidate surrounded by all of them gets class 64

// The hash constants of the star signature and the colouring key.
constexpr uint64_t kSigSeed = 0x14650fb0739d0383ull;
constexpr uint64_t kSigTet = 0xff51afd7ed558ccdull;
constexpr uint64_t kSigX = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kSigY = 0x2caccf633c6ef3f2ull;
constexpr uint64_t kSigZ = 0x9f53acbc59599f14ull;
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;


uint64_t bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

uint64_t point_hash(const CoarseCDT& m, int32_t w) {
    const double* p = m.point(w);
    const uint64_t h = (bits(p[0]) * kSigX) ^ (bits(p[1]) * kSigY) ^ (bits(p[2]) * kSigZ) ^
                       (uint64_t(uint32_t(w)) * kGolden);
    return h ^ (h >> 29);
}

// det[B - A, C - A, D - A] of a tet's points.
double det_from_first(const double* const (&p)[4]) {
    double u[3], v[3], w[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = p[1][k] - p[0][k];
        v[k] = p[2][k] - p[0][k];
        w[k] = p[3][k] - p[0][k];
    }
    return u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
           u[2] * (v[0] * w[1] - v[1] * w[0]);
}

struct Star {
    const int32_t* begin;
    const int32_t* end;
    bool empty() const { return begin == end; }
};

Star star_of(const std::vector<int32_t>& offsets, const std::vector<int32_t>& list, int32_t v) {
    return {list.data() + offsets[size_t(v)], list.data() + offsets[size_t(v) + 1]};
}

struct Work {
    std::vector<uint8_t> frozen;
    std::vector<int32_t> offsets, list;
    std::vector<double> q;
    std::vector<uint8_t> active, candidate, moved;
    Star star(int32_t v) const { return star_of(offsets, list, v); }
};

// The tet's points with point v at x.
void tet_points(const CoarseCDT& m, int32_t t, int32_t v, const double* x, const double* (&p)[4]) {
    for (int c = 0; c < 4; ++c) {
        const int32_t w = m.tets[4 * size_t(t) + size_t(c)];
        p[c] = w == v ? x : m.point(w);
    }
}

// The smallest angle of v's star with v at x; the scan stops at the first
// tet whose angle is not above `stop` (and returns that angle), since the
// callers only ask whether the star's angle is above it. It starts at the
// star's tet `lead`, the one likeliest to stop it, and leaves there the tet
// it stopped at: the order of the scan changes its cost, never its answer.
double star_min(const CoarseCDT& m, Star s, int32_t v, const double* x, double stop, const int32_t*& lead) {
    double worst = 180;
    const auto angle_at = [&](const int32_t* t) {
        const double* p[4];
        tet_points(m, *t, v, x, p);
        worst = std::min(worst, qav_tet_min_dihedral(p[0], p[1], p[2], p[3]));
        return worst > stop;
    };
    if (!angle_at(lead)) return worst;
    for (const int32_t* t = s.begin; t != s.end; ++t) {
        if (t == lead) continue;
        if (!angle_at(t)) {
            lead = t;
            break;
        }
    }
    return worst;
}

// With v at x, every tet keeps its sign, stays away from flat and within
// the volume bound.
bool trial_valid(const CoarseCDT& m, Star s, int32_t v, const double* x) {
    for (const int32_t* t = s.begin; t != s.end; ++t) {
        const double *now[4], *then[4];
        tet_points(m, *t, v, m.point(v), now);
        tet_points(m, *t, v, x, then);
        const double d0 = det_from_first(now), d1 = det_from_first(then);
        if ((d0 > 0) != (d1 > 0) || d0 == 0 || !(std::fabs(d1) >= kLeastDet)) return false;
        if (g_opt_vmax > 0 && std::fabs(d1) / 6 > g_opt_vmax) return false;
    }
    return true;
}

// The smallest of the kept angles of v's star.
double kept_star_min(const std::vector<double>& q, Star s) {
    double worst = 180;
    for (const int32_t* t = s.begin; t != s.end; ++t) worst = std::min(worst, q[size_t(*t)]);
    return worst;
}

// The first tet of v's star with the smallest kept angle.
const int32_t* kept_worst_tet(const std::vector<double>& q, Star s) {
    const int32_t* worst = s.begin;
    for (const int32_t* t = s.begin; t != s.end; ++t)
        if (q[size_t(*t)] < q[size_t(*worst)]) worst = t;
    return worst;
}

// Tries the three steps towards the neighbours' mean from the star's
// current smallest angle `worst` (at its tet `lead`); true when v moved.
// A step is taken when it raises the star's angle and keeps it valid.
bool try_move(CoarseCDT& m, Star s, int32_t v, double worst, const int32_t* lead) {
    const double* p = m.point(v);
    if (!(worst < kPoorStar)) return false;
    double c[3] = {0, 0, 0};
    size_t count = 0;
    for (const int32_t* t = s.begin; t != s.end; ++t)
        for (int k = 0; k < 4; ++k) {
            const int32_t w = m.tets[4 * size_t(*t) + size_t(k)];
            if (w == v) continue;
            for (int d = 0; d < 3; ++d) c[d] += m.point(w)[d];
            ++count;
        }
    for (double& x : c) x /= double(count);
    double best = worst, best_x[3] = {0, 0, 0};
    bool found = false;
    for (double a : kAlphas) {
        const double x[3] = {p[0] + a * (c[0] - p[0]), p[1] + a * (c[1] - p[1]), p[2] + a * (c[2] - p[2])};
        const double angle = star_min(m, s, v, x, best, lead);
        if (angle > best && trial_valid(m, s, v, x)) {
            best = angle;
            std::copy(x, x + 3, best_x);
            found = true;
        }
    }
    if (!found || !(best > worst + kLeastGain)) return false;
    std::copy(best_x, best_x + 3, &m.xyz[3 * size_t(v)]);
    return true;
}

void set_up(CoarseCDT& m, Work& w) {
    boundary_vertices(m, w.frozen);
    const size_t n = m.num_points();
    for (size_t v = 0; v < n && v < m.fixed.size(); ++v) w.frozen[v] |= m.fixed[v];
    build_v2t(m, w.offsets, w.list);
    if (m.move_failed.size() != n) {
        m.move_failed.assign(n, 0);
        m.move_sig.assign(n, 0);
    }
    w.active.assign(n, 1);
    w.candidate.assign(n, 0);
    w.moved.assign(n, 0);
}

void find_candidates(const CoarseCDT& m, Work& w) {
    for_chunks(m.num_points(), [&](uint64_t begin, uint64_t end) {
        for (uint64_t v = begin; v < end; ++v) {
            const Star s = w.star(int32_t(v));
            w.candidate[v] = 0;
            if (!w.active[v] || w.frozen[v] || s.empty()) continue;
            if (m.move_failed[v] && star_signature(m, s.begin, s.end) == m.move_sig[v]) continue;
            w.candidate[v] = kept_star_min(w.q, s) < kPoorStar;
        }
    });
}

// The colour a candidate takes this round, -2 when it waits for a
// neighbour of larger key.
int32_t pick_colour(const CoarseCDT& m, Star s, const std::vector<uint8_t>& candidate,
                    const std::vector<int32_t>& colour, int32_t v) {
    const uint64_t key = priority_key(uint32_t(v));
    uint64_t taken = 0;
    for (const int32_t* t = s.begin; t != s.end; ++t)
        for (int k = 0; k < 4; ++k) {
            const int32_t u = m.tets[4 * size_t(*t) + size_t(k)];
            if (u == v) continue;
            const int32_t c = colour[size_t(u)];
            if (c >= 0) {
                if (c < kColours) taken |= uint64_t(1) << c;
            } else if (candidate[size_t(u)] && priority_key(uint32_t(u)) > key) {
                return -2;
            }
        }
    // All 64 taken: class 64, after the others. Its members may touch, which
    // is harmless: every move is tested against the current positions.
    return taken == ~uint64_t(0) ? kColours : __builtin_ctzll(~taken);
}

// Tries the move of v and keeps its outcome; true when v moved.
bool move_one(CoarseCDT& m, Work& w, int32_t v) {
    const Star s = w.star(v);
    if (!s.empty() && try_move(m, s, v, kept_star_min(w.q, s), kept_worst_tet(w.q, s))) {
        // Every tet with v is in its star: the kept angles stay current.
        for (const int32_t* t = s.begin; t != s.end; ++t) {
            const int32_t* c = &m.tets[4 * size_t(*t)];
            w.q[size_t(*t)] = qav_tet_min_dihedral(m.point(c[0]), m.point(c[1]), m.point(c[2]), m.point(c[3]));
        }
        w.moved[size_t(v)] = 1;
        m.move_failed[size_t(v)] = 0;
        return true;
    }
    m.move_failed[size_t(v)] = 1;
    m.move_sig[size_t(v)] = star_signature(m, s.begin, s.end);
    return false;
}

// The members of a class below kColours share no tet: a move reads and
// writes only its own point and reads its star's points, none of which
// another member of the class moves, so the class moves on every core with
// the result of moving it in order. Members of the last class may touch and
// move in order.
int32_t move_classes(CoarseCDT& m, Work& w, const std::vector<std::vector<int32_t>>& classes) {
    constexpr uint64_t kGrain = 64;
    int32_t moves = 0;
    for (size_t c = 0; c < classes.size(); ++c) {
        const std::vector<int32_t>& cls = classes[c];
        if (c >= size_t(kColours)) {
            for (int32_t v : cls) moves += move_one(m, w, v) ? 1 : 0;
            continue;
        }
        tn::pool::parallel_for_ranges(cls.size(), kGrain, opt_threads(), [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) move_one(m, w, cls[i]);
        });
        for (int32_t v : cls) moves += w.moved[size_t(v)];
    }
    return moves;
}

void mark_dirty(const CoarseCDT& m, Work& w) {
    std::fill(w.active.begin(), w.active.end(), 0);
    for (size_t v = 0; v < w.moved.size(); ++v) {
        if (!w.moved[v]) continue;
        const Star s = w.star(int32_t(v));
        for (const int32_t* t = s.begin; t != s.end; ++t)
            for (int k = 0; k < 4; ++k) w.active[size_t(m.tets[4 * size_t(*t) + size_t(k)])] = 1;
    }
    std::fill(w.moved.begin(), w.moved.end(), 0);
}

}  // namespace

uint64_t star_signature(const CoarseCDT& mesh, const int32_t* begin, const int32_t* end) {
    uint64_t s = uint64_t(end - begin) ^ kSigSeed;
    for (const int32_t* t = begin; t != end; ++t) {
        uint64_t sum = 0;
        for (int k = 0; k < 4; ++k) sum += point_hash(mesh, mesh.tets[4 * size_t(*t) + size_t(k)]);
        s += kSigTet * sum;
    }
    return s;
}

uint64_t priority_key(uint32_t u) {
    const uint64_t h = uint64_t(u) * kGolden;
    return ((h ^ (h >> 31)) << 32) | uint64_t(u);
}

std::vector<std::vector<int32_t>> colour_classes(const CoarseCDT& mesh,
                                                 const std::vector<int32_t>& offsets,
                                                 const std::vector<int32_t>& list,
                                                 const std::vector<uint8_t>& candidate) {
    std::vector<int32_t> colour(candidate.size(), -1), waiting;
    for (size_t v = 0; v < candidate.size(); ++v)
        if (candidate[v]) waiting.push_back(int32_t(v));
    std::vector<int32_t> chosen(waiting.size());
    while (!waiting.empty()) {
        // Decisions read only the colours of earlier rounds.
        for_chunks(waiting.size(), [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i)
                chosen[i] = pick_colour(mesh, star_of(offsets, list, waiting[i]), candidate, colour,
                                        waiting[i]);
        });
        size_t keep = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (chosen[i] >= 0)
                colour[size_t(waiting[i])] = chosen[i];
            else
                waiting[keep++] = waiting[i];
        }
        waiting.resize(keep);
    }
    std::vector<std::vector<int32_t>> classes;
    for (size_t v = 0; v < candidate.size(); ++v) {
        if (!candidate[v]) continue;
        const size_t c = size_t(colour[v]);
        if (classes.size() <= c) classes.resize(c + 1);
        classes[c].push_back(int32_t(v));
    }
    return classes;
}

int32_t smooth_interior(CoarseCDT& mesh, int32_t passes, bool verbose) {
    const auto start = Clock::now();
    Work w;
    set_up(mesh, w);
    const double ms_setup = ms_since(start);
    auto t0 = Clock::now();
    tet_quality_current(mesh, w.q);
    const double ms_quality = ms_since(t0);
    double ms_candidates = 0, ms_colouring = 0, ms_moves = 0, ms_dirty = 0;

    int32_t total = 0;
    for (int32_t pass = 0; pass < passes; ++pass) {
        t0 = Clock::now();
        find_candidates(mesh, w);
        ms_candidates += ms_since(t0);
        t0 = Clock::now();
        const auto classes = colour_classes(mesh, w.offsets, w.list, w.candidate);
        ms_colouring += ms_since(t0);
        t0 = Clock::now();
        const int32_t moves = move_classes(mesh, w, classes);
        ms_moves += ms_since(t0);
        t0 = Clock::now();
        mark_dirty(mesh, w);
        ms_dirty += ms_since(t0);
        total += moves;
        if (verbose)
            log_fprintf(stderr, "[smooth] pass %d: moved %d interior verts (%zu colours)\n", pass, moves,
                      classes.size());
        if (moves == 0) break;
    }
    if (std::getenv("KOR_OPT_PROFILE"))
        log_fprintf(stderr, "[smooth] setup %.0f, quality %.0f, candidates %.0f, colouring %.0f, moves %.0f, "
                  "dirty %.0f ms\n",
                  ms_setup, ms_quality, ms_candidates, ms_colouring, ms_moves, ms_dirty);
    // The angles are current: the next pass measures none again.
    mesh.quality_tets = mesh.tets;
    mesh.quality_xyz = mesh.xyz;
    mesh.quality = w.q;
    return total;
}

}  // namespace tn

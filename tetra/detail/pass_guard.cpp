#include "tetra/detail/pass_guard.h"

#include <algorithm>
#include <cmath>

#include "kernels/tetra_host.h"
#include "kit/tet_layout.h"
#include "tetra/detail/parallel.h"

namespace tn::sliver {

void PassGuard::Box::add(const float* q) {
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], q[a]), hi[a] = std::max(hi[a], q[a]);
}

bool PassGuard::Box::meets(const Box& o) const {
    for (int a = 0; a < 3; ++a)
        if (hi[a] < o.lo[a] || o.hi[a] < lo[a]) return false;
    return true;
}

PassGuard::PassGuard(const Grid& grid, std::vector<float>& P, const TetOut& mesh, const MeshTopology& topo,
                     const std::vector<uint8_t>& movable)
    : grid_(grid), P_(P), mesh_(mesh), nt_(topo) {
    const size_t n = movable.size();
    outer_.assign(n, 0);
    exterior_.assign(mesh.labels.size(), 0);
    for (size_t i = 0; i < n; ++i) outer_[i] = uint8_t(movable[i] && touches_exterior(i));
}

// Whether a face of node i's tets that holds i has no tet on its other side
// (the face neighbours of a movable node's tets are known).
bool PassGuard::touches_exterior(size_t i) const {
    for (uint32_t s = nt_.start[i]; s < nt_.start[i + 1]; ++s) {
        const size_t t = nt_.items[s];
        for (int k = 0; k < 4; ++k)
            if (size_t(mesh_.tets[4 * t + size_t(k)]) != i && nt_.nb[4 * t + size_t(k)] == kNone) return true;
    }
    return false;
}

// Node i's boundary faces, 3 node ids each.
std::vector<int32_t> PassGuard::boundary_faces_of(size_t i) const {
    std::vector<int32_t> out;
    for (uint32_t s = nt_.start[i]; s < nt_.start[i + 1]; ++s) {
        const size_t t = nt_.items[s];
        for (int k = 0; k < 4; ++k)
            if (size_t(mesh_.tets[4 * t + size_t(k)]) != i && nt_.nb[4 * t + size_t(k)] == kNone)
                for (int m = 0; m < 3; ++m) out.push_back(mesh_.tets[4 * t + size_t(kFaceOf[k][m])]);
    }
    return out;
}

// The boxes the moves of this pass's boundary nodes stay in: a node on the
// boundary chooses only when it is dirty, and the tets its faces sweep lie
// in the box of its star grown by 0.9 h.
std::vector<PassGuard::Box> PassGuard::pass_reach(const std::vector<uint8_t>& dirty) const {
    std::vector<Box> reach;
    for (size_t i = 0; i < outer_.size(); ++i) {
        if (!dirty[i] || !outer_[i]) continue;
        const float* p = &P_[3 * i];
        const float grow = 0.9f * grid_size_at(grid_, p[0], p[1], p[2]);
        Box b{{p[0], p[1], p[2]}, {p[0], p[1], p[2]}};
        for (uint32_t s = nt_.start[i]; s < nt_.start[i + 1]; ++s)
            for (int k = 0; k < 4; ++k) b.add(&P_[3 * size_t(mesh_.tets[4 * size_t(nt_.items[s]) + size_t(k)])]);
        for (int a = 0; a < 3; ++a) b.lo[a] -= grow, b.hi[a] += grow;
        reach.push_back(b);
    }
    return reach;
}

// The guard holds the exterior faces of the tets whose box meets a box of
// the pass's reach (a face that may meet a swept tet has its box, and its
// tet's box, meet that tet's). The faces the pass moves are among them. The
// reach boxes are looked up through a coarse grid of cells as large as the
// largest box.
void PassGuard::begin_pass(const std::vector<uint8_t>& dirty) {
    guard_.reset();
    const std::vector<Box> reach = pass_reach(dirty);
    if (reach.empty()) return;
    Box all = reach[0];
    float cell = 0;
    for (const Box& b : reach) {
        all.add(b.lo);
        all.add(b.hi);
        for (int a = 0; a < 3; ++a) cell = std::max(cell, b.hi[a] - b.lo[a]);
    }
    int dim[3];
    for (int a = 0; a < 3; ++a) dim[a] = std::min(int((all.hi[a] - all.lo[a]) / cell) + 1, 256);
    auto cell_of = [&](float x, int a) { return std::clamp(int((x - all.lo[a]) / cell), 0, dim[a] - 1); };
    std::vector<std::vector<uint32_t>> in_cell(size_t(dim[0]) * size_t(dim[1]) * size_t(dim[2]));
    auto each_cell = [&](const Box& b, auto&& fn) {
        for (int z = cell_of(b.lo[2], 2); z <= cell_of(b.hi[2], 2); ++z)
            for (int y = cell_of(b.lo[1], 1); y <= cell_of(b.hi[1], 1); ++y)
                for (int x = cell_of(b.lo[0], 0); x <= cell_of(b.hi[0], 0); ++x)
                    if (fn(size_t(x) + size_t(dim[0]) * (size_t(y) + size_t(dim[1]) * size_t(z)))) return true;
        return false;
    };
    for (size_t r = 0; r < reach.size(); ++r)
        each_cell(reach[r], [&](size_t c) {
            in_cell[c].push_back(uint32_t(r));
            return false;
        });
    pass_faces_ = tess::gather_ranges<int32_t>(mesh_.labels.size(), [&](uint64_t begin, uint64_t end,
                                                                       std::vector<int32_t>& out) {
        for (uint64_t t = begin; t < end; ++t) {
            const int32_t* w = &mesh_.tets[4 * t];
            Box tb{{HUGE_VALF, HUGE_VALF, HUGE_VALF}, {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF}};
            for (int k = 0; k < 4; ++k) tb.add(&P_[3 * size_t(w[k])]);
            if (!tb.meets(all)) continue;
            const bool near = each_cell(tb, [&](size_t c) {
                for (uint32_t r : in_cell[c])
                    if (tb.meets(reach[r])) return true;
                return false;
            });
            if (!near) continue;
            uint8_t& faces = exterior_[t];  // this range's own slot
            if (faces == 0) {
                faces = 16;
                for (int k = 0; k < 4; ++k)
                    if (nt_.across(mesh_, size_t(t), k) == kNone) faces |= uint8_t(1 << k);
            }
            for (int k = 0; k < 4; ++k)
                if ((faces >> k) & 1)
                    for (int m = 0; m < 3; ++m) out.push_back(w[kFaceOf[k][m]]);
        }
    });
    guard_ = std::make_unique<SurfaceGuard>(P_, pass_faces_);
}

bool PassGuard::free(size_t i, const Vec3& C) const {
    return !on_boundary(i) || (guard_ && guard_->may_move(int32_t(i), C.data(), boundary_faces_of(i)));
}

uint64_t PassGuard::commit(tess::NodeMoves& moves) {
    uint64_t refused = 0;
    for (size_t i = 0; i < outer_.size(); ++i) {
        if (!moves.flag[i] || !on_boundary(i) || tess::waits_for_lower(nt_, mesh_, moves.flag, i)) continue;
        const Vec3 C = node_at(moves.target, i);
        const std::vector<int32_t> faces = boundary_faces_of(i);
        if (!guard_ || !guard_->may_move(int32_t(i), C.data(), faces)) {
            moves.flag[i] = 0;
            ++refused;
            continue;
        }
        guard_->lift(faces);
        std::copy_n(&moves.target[3 * i], 3, &P_[3 * i]);
        guard_->enter(faces);
    }
    return refused;
}

}  // namespace tn::sliver

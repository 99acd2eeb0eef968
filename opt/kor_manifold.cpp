// Manifold repair of a labelled tet mesh. A pinched edge carries three or
// more interface triangles of one label pair; at each one the tets around
// the edge are grouped into wedges (same-label tets joined through faces
// that hold the edge) and the smallest eligible wedge takes another label.
// With a nest list, pieces of an outer label cut off by the repair and
// enclosed by inner labels are merged into them afterwards.
#include "opt/kor_manifold.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numeric>
#include <tuple>
#include <utility>

namespace tn {

namespace {

// One pinched edge of one label pair: a < b are its nodes, lo < hi the
// labels (0 for the exterior or a tet without region).
struct Pinch {
    int32_t a, b, lo, hi;
};

bool operator<(const Pinch& x, const Pinch& y) {
    return std::tie(x.a, x.b, x.lo, x.hi) < std::tie(y.a, y.b, y.lo, y.hi);
}

bool operator==(const Pinch& x, const Pinch& y) {
    return x.a == y.a && x.b == y.b && x.lo == y.lo && x.hi == y.hi;
}

using FaceNeighbours = std::vector<int64_t>;  // 4 u + k', or -1

// Node of tet t opposite to which face k lies: the face holds the other three.
std::array<int32_t, 3> face_nodes(const std::vector<int32_t>& tets, size_t t, int k) {
    std::array<int32_t, 3> f{};
    for (int i = 0, j = 0; i < 4; ++i)
        if (i != k) f[size_t(j++)] = tets[4 * t + size_t(i)];
    std::sort(f.begin(), f.end());
    return f;
}

// A face in the bucket of its smallest node: its two larger nodes and slot.
struct FaceRecord {
    int32_t mid, high;
    int64_t slot;  // 4 t + k
    bool operator<(const FaceRecord& o) const {
        return std::tie(mid, high, slot) < std::tie(o.mid, o.high, o.slot);
    }
};

// Tet corners in ascending node order: node[i] is corner[i]'s node.
struct SortedCorners {
    std::array<int32_t, 4> node;
    std::array<int, 4> corner;
    SortedCorners(const std::vector<int32_t>& tets, size_t t) {
        corner = {0, 1, 2, 3};
        std::sort(corner.begin(), corner.end(),
                  [&](int x, int y) { return tets[4 * t + size_t(x)] < tets[4 * t + size_t(y)]; });
        for (size_t i = 0; i < 4; ++i) node[i] = tets[4 * t + size_t(corner[i])];
    }
    // Face opposite the corner at sorted position i, ascending.
    std::array<int32_t, 3> face(size_t i) const {
        std::array<int32_t, 3> f{};
        for (size_t j = 0, n = 0; j < 4; ++j)
            if (j != i) f[n++] = node[j];
        return f;
    }
};

// Each face linked with its twin; a face found three times or more links
// its first two occurrences only. Records are bucketed by their smallest
// node (a counting pass), then each bucket is sorted: the order of the
// sorted triples with no global sort.
FaceNeighbours face_neighbours(const std::vector<int32_t>& tets, size_t nt, size_t nodes) {
    std::vector<int64_t> start(nodes + 1, 0);
    for (size_t t = 0; t < nt; ++t) {
        const SortedCorners s(tets, t);
        start[size_t(s.node[0]) + 1] += 3;  // the faces that keep the smallest node
        start[size_t(s.node[1]) + 1] += 1;
    }
    for (size_t v = 0; v < nodes; ++v) start[v + 1] += start[v];
    std::vector<FaceRecord> recs(4 * nt);
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (size_t t = 0; t < nt; ++t) {
        const SortedCorners s(tets, t);
        for (size_t i = 0; i < 4; ++i) {
            const auto f = s.face(i);
            recs[size_t(fill[size_t(f[0])]++)] = {f[1], f[2], int64_t(4 * t) + s.corner[i]};
        }
    }
    FaceNeighbours nb(4 * nt, -1);
    for (size_t v = 0; v < nodes; ++v) {
        const auto first = recs.begin() + start[v], last = recs.begin() + start[v + 1];
        std::sort(first, last);
        for (auto r = first; r != last && r + 1 != last;) {
            if (r->mid == (r + 1)->mid && r->high == (r + 1)->high) {
                nb[size_t(r->slot)] = (r + 1)->slot;
                nb[size_t((r + 1)->slot)] = r->slot;
                r += 2;
            } else {
                ++r;
            }
        }
    }
    return nb;
}

// Nodes referenced: the largest index plus one.
size_t node_count(const std::vector<int32_t>& tets, size_t nt) {
    int32_t top = -1;
    for (size_t i = 0; i < 4 * nt; ++i) top = std::max(top, tets[i]);
    return size_t(top + 1);
}

// Label across face slot s, 0 where the face is unshared or the tet
// across has no region.
int32_t label_across(const FaceNeighbours& nb, const std::vector<int32_t>& labels, size_t s) {
    const int64_t o = nb[s];
    if (o < 0) return 0;
    const int32_t e = labels[size_t(o >> 2)];
    return e > 0 ? e : 0;
}

bool has_dirty_corner(const std::vector<int32_t>& tets, size_t t, const std::vector<uint8_t>& dirty) {
    for (size_t i = 0; i < 4; ++i)
        if (dirty[size_t(tets[4 * t + i])]) return true;
    return false;
}

// Sorts edge records: a counting pass over the first node, then each
// node's short run by the rest.
void sort_by_first_node(std::vector<Pinch>& recs) {
    if (recs.empty()) return;
    int32_t top = 0;
    for (const Pinch& p : recs) top = std::max(top, p.a);
    std::vector<size_t> start(size_t(top) + 2, 0);
    for (const Pinch& p : recs) ++start[size_t(p.a) + 1];
    for (size_t v = 0; v + 1 < start.size(); ++v) start[v + 1] += start[v];
    std::vector<Pinch> sorted(recs.size());
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (const Pinch& p : recs) sorted[fill[size_t(p.a)]++] = p;
    for (size_t v = 0; v + 1 < start.size(); ++v)
        std::sort(sorted.begin() + long(start[v]), sorted.begin() + long(start[v + 1]));
    recs.swap(sorted);
}

// Sorted pinched edges; with dirty flags only tets with a dirty corner are
// visited and only edges with a dirty end are kept.
std::vector<Pinch> pinched(const std::vector<int32_t>& tets, const std::vector<int32_t>& labels,
                           const FaceNeighbours& nb, const std::vector<uint8_t>* dirty) {
    std::vector<Pinch> recs;
    for (size_t t = 0; t < labels.size(); ++t) {
        const int32_t l = labels[t];
        if (l <= 0 || (dirty && !has_dirty_corner(tets, t, *dirty))) continue;
        for (int k = 0; k < 4; ++k) {
            const size_t s = 4 * t + size_t(k);
            const int32_t e = label_across(nb, labels, s);
            if (e > 0 && (e == l || size_t(nb[s] >> 2) < t)) continue;
            const auto f = face_nodes(tets, t, k);
            const int32_t lo = std::min(l, e), hi = std::max(l, e);
            recs.push_back({f[0], f[1], lo, hi});
            recs.push_back({f[0], f[2], lo, hi});
            recs.push_back({f[1], f[2], lo, hi});
        }
    }
    sort_by_first_node(recs);
    std::vector<Pinch> out;
    for (size_t i = 0; i < recs.size();) {
        size_t j = i + 1;
        while (j < recs.size() && recs[j] == recs[i]) ++j;
        const Pinch& p = recs[i];
        if (j - i >= 3 && (!dirty || (*dirty)[size_t(p.a)] || (*dirty)[size_t(p.b)])) out.push_back(p);
        i = j;
    }
    return out;
}

// Component of every labelled tet (same-label tets joined through shared
// faces), numbered in the order of their lowest tet; -1 for tets without
// region.
std::vector<int32_t> components(const std::vector<int32_t>& labels, const FaceNeighbours& nb) {
    std::vector<int32_t> comp(labels.size(), -1);
    std::vector<size_t> stack;
    int32_t next = 0;
    for (size_t t0 = 0; t0 < labels.size(); ++t0) {
        if (labels[t0] <= 0 || comp[t0] >= 0) continue;
        comp[t0] = next;
        stack.push_back(t0);
        while (!stack.empty()) {
            const size_t t = stack.back();
            stack.pop_back();
            for (size_t k = 0; k < 4; ++k) {
                const int64_t o = nb[4 * t + k];
                if (o < 0) continue;
                const size_t u = size_t(o >> 2);
                if (comp[u] < 0 && labels[u] == labels[t]) {
                    comp[u] = next;
                    stack.push_back(u);
                }
            }
        }
        ++next;
    }
    return comp;
}

// Tets of every node, ascending, as a compressed list.
struct NodeTets {
    std::vector<int64_t> offset;
    std::vector<int32_t> tet;
    const int32_t* begin(int32_t v) const { return tet.data() + offset[size_t(v)]; }
    const int32_t* end(int32_t v) const { return tet.data() + offset[size_t(v) + 1]; }
};

NodeTets node_tets(const std::vector<int32_t>& tets, size_t nt, size_t nodes) {
    NodeTets nt_list;
    nt_list.offset.assign(nodes + 1, 0);
    for (size_t i = 0; i < 4 * nt; ++i) ++nt_list.offset[size_t(tets[i]) + 1];
    for (size_t v = 0; v < nodes; ++v) nt_list.offset[v + 1] += nt_list.offset[v];
    nt_list.tet.resize(4 * nt);
    std::vector<int64_t> fill(nt_list.offset.begin(), nt_list.offset.end() - 1);
    for (size_t i = 0; i < 4 * nt; ++i) nt_list.tet[size_t(fill[size_t(tets[i])]++)] = int32_t(i / 4);
    return nt_list;
}

// |(p1 - p0) . ((p2 - p0) x (p3 - p0))| / 6: differences in T, products
// in double, so float and double agree where float holds the coordinates.
template <class T>
double tet_volume(const std::vector<T>& xyz, const int32_t* v) {
    const T* p0 = &xyz[3 * size_t(v[0])];
    double e[3][3];
    for (size_t i = 0; i < 3; ++i) {
        const T* p = &xyz[3 * size_t(v[i + 1])];
        for (size_t c = 0; c < 3; ++c) e[i][c] = double(T(p[c] - p0[c]));
    }
    const double cx = e[1][1] * e[2][2] - e[1][2] * e[2][1];
    const double cy = e[1][2] * e[2][0] - e[1][0] * e[2][2];
    const double cz = e[1][0] * e[2][1] - e[1][1] * e[2][0];
    return std::fabs(e[0][0] * cx + e[0][1] * cy + e[0][2] * cz) / 6.0;
}

// Position of the nest label in the list, -1 when absent.
int nest_position(const std::vector<int32_t>& nest, int32_t label) {
    const auto it = std::find(nest.begin(), nest.end(), label);
    return it == nest.end() ? -1 : int(it - nest.begin());
}

// Union-find over shell positions; the root is the smallest position.
struct Wedges {
    std::vector<size_t> parent;
    explicit Wedges(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t(0)); }
    size_t find(size_t i) {
        size_t r = i;
        while (parent[r] != r) r = parent[r];
        while (parent[i] != r) {
            const size_t next = parent[i];
            parent[i] = r;
            i = next;
        }
        return r;
    }
    void unite(size_t i, size_t j) {
        const size_t a = find(i), b = find(j);
        if (a < b) parent[b] = a;
        else if (b < a) parent[a] = b;
    }
};

struct Wedge {
    int32_t label = 0;
    double volume = 0;
    bool touched = false;  // holds a tet changed earlier in the call
};

template <class T>
class Repair {
public:
    Repair(std::vector<int32_t>& tets, std::vector<int32_t>& labels, const std::vector<T>& xyz,
           const std::vector<int32_t>& nest, ManifoldStats& stats)
        : tets_(tets), labels_(labels), xyz_(xyz), nest_(nest), stats_(stats) {
        const size_t nt = labels.size();
        nodes_ = node_count(tets, nt);
        nb_ = face_neighbours(tets, nt, nodes_);
        node_tets_ = node_tets(tets, nt, nodes_);
        changed_.assign(nt, 0);
        queued_.assign(nt, 0);
    }

    void run() {
        std::vector<int32_t> entry_labels, entry_comp;
        if (!nest_.empty()) {
            entry_labels = labels_;
            entry_comp = components(labels_, nb_);
        }
        repair_loop();
        if (!nest_.empty() && merge_pockets(entry_labels, entry_comp)) {
            dirty_.clear();
            repair_loop();
        }
        stats_.pinched_left = pinched(tets_, labels_, nb_, nullptr).size();
        drop_unlabelled();
    }

private:
    void repair_loop() {
        bool first = true;
        for (int with_changes = 0; with_changes < 100;) {
            const auto pinches = pinched(tets_, labels_, nb_, dirty_.empty() ? nullptr : &dirty_);
            if (first && stats_.rounds == 0) stats_.pinched_found = pinches.size();
            first = false;
            if (pinches.empty() || round(pinches) == 0) return;
            ++stats_.rounds;
            ++with_changes;
        }
    }

    // Chooses on the labels at the start of the round, applies at its end.
    size_t round(const std::vector<Pinch>& pinches) {
        queue_.clear();
        for (const Pinch& p : pinches) resolve(p);
        for (const auto& [t, label] : queue_) {
            ++(label < 1 ? stats_.removed : stats_.relabelled);
            labels_[t] = label;
            changed_[t] = 1;
            queued_[t] = 0;
        }
        dirty_.assign(nodes_, 0);
        for (const auto& q : queue_)
            for (size_t i = 0; i < 4; ++i) dirty_[size_t(tets_[4 * q.first + i])] = 1;
        return queue_.size();
    }

    void collect_shell(const Pinch& p) {
        shell_.clear();
        const int32_t *i = node_tets_.begin(p.a), *ie = node_tets_.end(p.a);
        const int32_t *j = node_tets_.begin(p.b), *je = node_tets_.end(p.b);
        while (i != ie && j != je) {
            if (*i < *j) ++i;
            else if (*j < *i) ++j;
            else {
                if (labels_[size_t(*i)] > 0) shell_.push_back(*i);
                ++i;
                ++j;
            }
        }
    }

    void group_wedges(const Pinch& p, Wedges& uf) const {
        for (size_t i = 0; i < shell_.size(); ++i) {
            const size_t t = size_t(shell_[i]);
            for (size_t k = 0; k < 4; ++k) {
                const int32_t corner = tets_[4 * t + k];
                if (corner == p.a || corner == p.b) continue;
                const int64_t o = nb_[4 * t + k];
                if (o < 0) continue;
                const int32_t u = int32_t(o >> 2);
                const auto it = std::lower_bound(shell_.begin(), shell_.end(), u);
                if (it != shell_.end() && *it == u && labels_[size_t(u)] == labels_[t])
                    uf.unite(i, size_t(it - shell_.begin()));
            }
        }
    }

    void resolve(const Pinch& p) {
        collect_shell(p);
        if (shell_.empty()) return;
        Wedges uf(shell_.size());
        group_wedges(p, uf);
        std::vector<Wedge> wedge(shell_.size());
        for (size_t i = 0; i < shell_.size(); ++i) {
            const size_t t = size_t(shell_[i]);
            Wedge& w = wedge[uf.find(i)];
            w.label = labels_[t];
            w.volume += tet_volume(xyz_, &tets_[4 * t]);
            w.touched = w.touched || changed_[t];
        }
        int lo_wedges = 0, hi_wedges = 0;
        for (size_t i = 0; i < shell_.size(); ++i) {
            if (uf.find(i) != i) continue;
            lo_wedges += wedge[i].label == p.lo;
            hi_wedges += wedge[i].label == p.hi;
        }
        // Which labels may give a wedge, and what it becomes.
        int32_t from_a = p.lo, from_b = p.hi;
        int32_t to_label = -1;  // -1: the other label of the pair
        const int pos_lo = nest_position(nest_, p.lo), pos_hi = nest_position(nest_, p.hi);
        if (p.lo == 0) {
            from_a = from_b = p.hi;
            to_label = 0;
        } else if (pos_lo >= 0 && pos_hi >= 0 && pos_lo != pos_hi) {
            from_a = from_b = pos_lo < pos_hi ? p.lo : p.hi;
            to_label = pos_lo < pos_hi ? p.hi : p.lo;
        }
        size_t best = shell_.size();
        double best_volume = 1e300;
        for (size_t i = 0; i < shell_.size(); ++i) {
            if (uf.find(i) != i) continue;
            const Wedge& w = wedge[i];
            if (w.label != from_a && w.label != from_b) continue;
            if ((w.label == p.lo ? lo_wedges : hi_wedges) < 2 || w.touched) continue;
            if (w.volume < best_volume) {
                best_volume = w.volume;
                best = i;
            }
        }
        if (best == shell_.size()) return;
        const int32_t label = to_label >= 0 ? to_label : (wedge[best].label == p.lo ? p.hi : p.lo);
        for (size_t i = 0; i < shell_.size(); ++i) {
            const size_t t = size_t(shell_[i]);
            if (uf.find(i) != best || queued_[t]) continue;
            queued_[t] = 1;
            queue_.emplace_back(t, label);
        }
    }

    // Cut-off pieces of nest labels enclosed by inner nest labels take the
    // inner label they share most faces with. True when any was merged.
    bool merge_pockets(const std::vector<int32_t>& entry_labels, const std::vector<int32_t>& entry_comp) {
        const std::vector<int32_t> comp = components(labels_, nb_);
        // (entry component, component now) of every unchanged nest tet.
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (size_t t = 0; t < labels_.size(); ++t) {
            const int32_t l = labels_[t];
            if (l > 0 && l == entry_labels[t] && nest_position(nest_, l) >= 0)
                pairs.emplace_back(entry_comp[t], comp[t]);
        }
        std::sort(pairs.begin(), pairs.end());
        const int32_t ncomp = comp.empty() ? 0 : *std::max_element(comp.begin(), comp.end()) + 1;
        std::vector<uint8_t> cut_off(size_t(std::max(ncomp, 0)), 0);
        for (size_t i = 0; i < pairs.size();) {
            // pieces of one entry component: (component now, tets), ascending
            std::vector<std::pair<int32_t, size_t>> pieces;
            size_t j = i;
            while (j < pairs.size() && pairs[j].first == pairs[i].first) {
                size_t k = j;
                while (k < pairs.size() && pairs[k] == pairs[j]) ++k;
                pieces.emplace_back(pairs[j].second, k - j);
                j = k;
            }
            if (pieces.size() >= 2) {
                size_t keep = 0;
                for (size_t q = 1; q < pieces.size(); ++q)
                    if (pieces[q].second > pieces[keep].second) keep = q;
                for (size_t q = 0; q < pieces.size(); ++q)
                    if (q != keep) cut_off[size_t(pieces[q].first)] = 1;
            }
            i = j;
        }
        // (component, label across) of every face of a cut-off piece.
        std::vector<std::pair<int32_t, int32_t>> touches;
        std::vector<int32_t> comp_label(cut_off.size(), 0);
        for (size_t t = 0; t < labels_.size(); ++t) {
            if (labels_[t] <= 0 || !cut_off[size_t(comp[t])]) continue;
            comp_label[size_t(comp[t])] = labels_[t];
            for (size_t k = 0; k < 4; ++k) {
                const int64_t o = nb_[4 * t + k];
                const int32_t across = o < 0 ? 0 : std::max(labels_[size_t(o >> 2)], 0);
                if (across != labels_[t]) touches.emplace_back(comp[t], across);
            }
        }
        std::sort(touches.begin(), touches.end());
        std::vector<int32_t> merge_to(cut_off.size(), 0);
        for (size_t i = 0; i < touches.size();) {
            const int32_t c = touches[i].first;
            const int own = nest_position(nest_, comp_label[size_t(c)]);
            bool enclosed = true;
            int32_t best = 0;
            size_t best_faces = 0;
            size_t j = i;
            while (j < touches.size() && touches[j].first == c) {
                size_t k = j;
                while (k < touches.size() && touches[k] == touches[j]) ++k;
                const int32_t l = touches[j].second;
                if (l <= 0 || nest_position(nest_, l) <= own) enclosed = false;
                if (k - j > best_faces) {  // ascending labels: the smallest wins a tie
                    best_faces = k - j;
                    best = l;
                }
                j = k;
            }
            if (enclosed && best > 0) {
                merge_to[size_t(c)] = best;
                ++stats_.pockets;
            }
            i = j;
        }
        bool any = false;
        for (size_t t = 0; t < labels_.size(); ++t) {
            if (comp[t] < 0 || merge_to[size_t(comp[t])] <= 0) continue;
            labels_[t] = merge_to[size_t(comp[t])];
            ++stats_.pocket_tets;
            any = true;
        }
        return any;
    }

    void drop_unlabelled() {
        size_t kept = 0;
        for (size_t t = 0; t < labels_.size(); ++t) {
            if (labels_[t] <= 0) continue;
            for (size_t i = 0; i < 4; ++i) tets_[4 * kept + i] = tets_[4 * t + i];
            labels_[kept++] = labels_[t];
        }
        tets_.resize(4 * kept);
        labels_.resize(kept);
    }

    std::vector<int32_t>& tets_;
    std::vector<int32_t>& labels_;
    const std::vector<T>& xyz_;
    const std::vector<int32_t>& nest_;
    ManifoldStats& stats_;
    size_t nodes_ = 0;
    FaceNeighbours nb_;
    NodeTets node_tets_;
    std::vector<uint8_t> changed_, queued_, dirty_;
    std::vector<int32_t> shell_;
    std::vector<std::pair<size_t, int32_t>> queue_;
};

}  // namespace

template <class T>
void make_manifold(std::vector<int32_t>& tets, std::vector<int32_t>& labels, const std::vector<T>& xyz,
                   const std::vector<int32_t>& nest, ManifoldStats& stats) {
    const auto t0 = std::chrono::steady_clock::now();
    stats = ManifoldStats{};
    Repair<T>(tets, labels, xyz, nest, stats).run();
    stats.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

template void make_manifold<float>(std::vector<int32_t>&, std::vector<int32_t>&, const std::vector<float>&,
                                   const std::vector<int32_t>&, ManifoldStats&);
template void make_manifold<double>(std::vector<int32_t>&, std::vector<int32_t>&,
                                    const std::vector<double>&, const std::vector<int32_t>&,
                                    ManifoldStats&);

uint64_t count_pinched_edges(const std::vector<int32_t>& tets, const std::vector<int32_t>& labels) {
    const size_t nt = labels.size();
    return pinched(tets, labels, face_neighbours(tets, nt, node_count(tets, nt)), nullptr).size();
}

}  // namespace tn

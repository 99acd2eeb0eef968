// Canonical form and order of the tets of a tetrahedralization: a counting
// sort on the first vertex, then a sort of each group on the rest of the
// form, so the cost is linear in the tets up to the small per-vertex groups.
//
// Every pass runs on every core and gives the result of one thread: the
// counting sort works on fixed ranges of tets at offsets the ranges before
// fix (no atomics, which would serialise the scattered writes), and the
// incident tets take the smallest candidate whatever the order. The forms
// are written in place and the links renumbered in place before the tets
// move, so that moving them is one gather into arrays written front to back.
#include "tetra/kor_canonical.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pool/fresh_array.h"
#include "tetra/detail/parallel.h"

namespace tn {
namespace {

constexpr uint64_t kSkip = ~uint64_t{0};  // group of a tet that is left out

// Forms of one group (equal first vertex) in canonical order.
inline bool rest_less(const uint32_t* a, const uint32_t* b) {
    if (a[1] != b[1]) return a[1] < b[1];
    if (a[2] != b[2]) return a[2] < b[2];
    return a[3] < b[3];
}

// Lowers `slot` to `value` when value is smaller, whichever range comes first.
inline void lower_to(uint64_t& slot, uint64_t value) {
    std::atomic_ref<uint64_t> a(slot);
    uint64_t seen = a.load(std::memory_order_relaxed);
    while (value < seen && !a.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// The group of a form: its first vertex (ids past the vertices share the
// last group).
inline uint64_t group_of(uint32_t first, uint32_t nv) { return first < nv ? first : nv; }

// The smallest vertex of a tet, the first of its canonical form.
inline uint32_t first_vertex(const uint32_t* n) {
    return std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
}

// Groups per bucket of the first level: 2^shift consecutive groups, at
// most this many buckets.
constexpr uint64_t kBuckets = 1024;

// Items are trivially copyable records read and written as bytes, so that
// the same code orders tet ids and vertex quadruples in a caller's array.
template <class Item>
Item load_item(const unsigned char* items, uint64_t k) {
    Item x;
    std::memcpy(&x, items + k * sizeof(Item), sizeof(Item));
    return x;
}
template <class Item>
void store_item(unsigned char* items, uint64_t k, const Item& x) {
    std::memcpy(items + k * sizeof(Item), &x, sizeof(Item));
}

// Puts the kept tets' items in order of group, and by less within a group:
// a counting sort without atomics. First level: fixed ranges of tets count
// and write their items into buckets of 2^shift consecutive groups, each
// range at offsets that the ranges before it fix, so every slot is the one
// a single thread would give. Second level: each bucket is counted into its
// groups in cache and each group sorted.
//
// group(t): the group of tet t (< groups) or kSkip; make(t): its item;
// item_group(item): the item's group; less: the order within a group;
// storage(count): room for count items. Returns count.
template <class Item, class Group, class Make, class ItemGroup, class Less, class Storage>
uint64_t sort_by_group(uint64_t ntet, uint64_t groups, Group group, Make make, ItemGroup item_group,
                       Less less, Storage storage) {
    int shift = 0;
    while ((groups >> shift) >= kBuckets) ++shift;
    const uint64_t nb = ((groups - 1) >> shift) + 1;
    const uint64_t grain = std::max<uint64_t>(uint64_t(1) << 16, (ntet + 255) / 256);
    const uint64_t nr = (ntet + grain - 1) / grain;
    std::vector<uint64_t> slot(nr * nb, 0);  // per range and bucket: count, then next slot
    pool::parallel_for_ranges(ntet, grain, 0, [&](uint64_t begin, uint64_t end) {
        uint64_t* c = &slot[begin / grain * nb];
        for (uint64_t t = begin; t < end; ++t)
            if (const uint64_t g = group(t); g != kSkip) ++c[g >> shift];
    });
    std::vector<uint64_t> bucket(nb + 1);
    uint64_t count = 0;
    for (uint64_t b = 0; b < nb; ++b) {
        bucket[b] = count;
        for (uint64_t r = 0; r < nr; ++r) {
            const uint64_t c = slot[r * nb + b];
            slot[r * nb + b] = count;
            count += c;
        }
    }
    bucket[nb] = count;
    unsigned char* items = storage(count);
    pool::parallel_for_ranges(ntet, grain, 0, [&](uint64_t begin, uint64_t end) {
        uint64_t* next = &slot[begin / grain * nb];
        for (uint64_t t = begin; t < end; ++t)
            if (const uint64_t g = group(t); g != kSkip) store_item<Item>(items, next[g >> shift]++, make(t));
    });
    pool::parallel_for(nb, 0, [&](uint64_t b) {
        const uint64_t lo = bucket[b], hi = bucket[b + 1], g0 = b << shift;
        if (hi - lo < 2) return;
        std::vector<uint64_t> end((uint64_t(1) << shift) + 1, 0);  // end[k + 1]: end of group g0 + k
        for (uint64_t i = lo; i < hi; ++i) ++end[item_group(load_item<Item>(items, i)) - g0 + 1];
        for (size_t k = 1; k < end.size(); ++k) end[k] += end[k - 1];
        std::vector<Item> sorted(hi - lo);
        for (uint64_t i = lo; i < hi; ++i) {
            const Item x = load_item<Item>(items, i);
            sorted[end[item_group(x) - g0]++] = x;
        }
        // end[k] is now the end of group g0 + k.
        uint64_t from = 0;
        for (size_t k = 0; k + 1 < end.size(); ++k) {
            const uint64_t to = end[k];
            if (to - from <= 16) {  // most groups: a few tets
                for (uint64_t i = from + 1; i < to; ++i) {
                    const Item x = sorted[i];
                    uint64_t j = i;
                    for (; j > from && less(x, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
                    sorted[j] = x;
                }
            } else {
                std::sort(sorted.begin() + from, sorted.begin() + to, less);
            }
            from = to;
        }
        for (uint64_t i = lo; i < hi; ++i) store_item<Item>(items, i, sorted[i - lo]);
    });
    return count;
}

// A new array of n entries with room for `room`, its pages brought in on
// every core before the vector's fill.
template <class T>
void size_fresh(std::vector<T>& v, uint64_t n, uint64_t room) {
    std::vector<T>().swap(v);
    reserve_fresh(v, room);
    v.resize(n);
}

// Whether the live tets are already in canonical form and order with no
// deleted tet and every mark word clear: then only the incident tets and
// the room are left to do.
bool already_canonical(const TetMesh& mesh) {
    const uint64_t ntet = mesh.numTets();
    if (!mesh.deleted_tets.empty()) return false;
    std::atomic<bool> ok{true};
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        if (!ok.load(std::memory_order_relaxed)) return;
        for (uint64_t t = begin; t < end; ++t) {
            const uint32_t* n = &mesh.tet_node[4 * t];
            uint32_t form[4];
            uint8_t pos[4];
            canonical_tet(n, form, pos);
            const bool sorted =
                t == 0 || std::lexicographical_compare(n - 4, n, n, n + 4);
            if (mesh.tet_mark[t] != 0 || !std::equal(form, form + 4, n) || !sorted) {
                ok.store(false, std::memory_order_relaxed);
                return;
            }
        }
    });
    return ok.load();
}

// Room for an eighth more tets, so that the insertions of later passes
// append without moving the arrays (untouched room costs no memory).
uint64_t room_for(uint64_t live) { return live + live / 8 + 64; }

// Points each vertex's incident tet at the lowest-indexed finite tet that
// holds it (kNoTet when none).
void set_incident_tets(TetMesh& mesh) {
    mesh.inc_tet.assign(mesh.numVertices(), kNoTet);
    const uint32_t nv = mesh.numVertices();
    tess::for_ranges(mesh.numTets(), [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            const uint32_t* n = &mesh.tet_node[4 * t];
            if (n[3] == kInfinite) continue;
            for (uint32_t k = 0; k < 4; ++k)
                if (n[k] < nv) lower_to(mesh.inc_tet[n[k]], t);
        }
    });
}

}  // namespace

void canonical_tet(const uint32_t in[4], uint32_t out[4], uint8_t pos[4]) {
    uint8_t from[4];  // from[k]: old corner that goes to position k
    if (in[3] == kInfinite) {
        uint8_t m = 0;
        for (uint8_t i = 1; i < 3; ++i)
            if (in[i] < in[m]) m = i;
        for (uint8_t k = 0; k < 3; ++k) from[k] = uint8_t((m + k) % 3);
        from[3] = 3;
    } else {
        uint8_t m = 0;
        for (uint8_t i = 1; i < 4; ++i)
            if (in[i] < in[m]) m = i;
        // Move corner m to the front by a double transposition (even).
        uint8_t p[4] = {0, 1, 2, 3};
        if (m != 0) {
            std::swap(p[0], p[m]);
            const uint8_t a = m == 1 ? 2 : 1, b = m == 3 ? 2 : 3;
            std::swap(p[a], p[b]);
        }
        // Rotate the last three (a 3-cycle, even) to put their smallest first.
        uint8_t r = 1;
        for (uint8_t k = 2; k < 4; ++k)
            if (in[p[k]] < in[p[r]]) r = k;
        from[0] = p[0];
        for (uint8_t k = 0; k < 3; ++k) from[1 + k] = p[1 + (r - 1 + k) % 3];
    }
    uint32_t tmp[4];  // out may be in
    for (uint8_t k = 0; k < 4; ++k) {
        tmp[k] = in[from[k]];
        pos[from[k]] = k;
    }
    std::copy(tmp, tmp + 4, out);
}

void canonicalize_tets(TetMesh& mesh) {
    const uint64_t ntet = mesh.numTets();
    const uint32_t nv = mesh.numVertices();
    if (already_canonical(mesh)) {
        mesh.tet_node.reserve(4 * room_for(ntet));
        mesh.tet_neigh.reserve(4 * room_for(ntet));
        mesh.tet_mark.reserve(room_for(ntet));
        set_incident_tets(mesh);
        return;
    }
    if (ntet >= kInfinite)
        throw std::length_error("canonicalize_tets: " + std::to_string(ntet) + " tets are more than 32-bit tet ids number");
    auto live = [&](uint64_t t) { return !(mesh.tet_mark[t] & kDeletedBit); };

    // Forms in place; moves[t] packs the new position of each old corner
    // in two bits.
    std::vector<uint8_t> moves(ntet);
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            if (!live(t)) continue;
            uint8_t pos[4];
            canonical_tet(&mesh.tet_node[4 * t], &mesh.tet_node[4 * t], pos);
            moves[t] = uint8_t(pos[0] | pos[1] << 2 | pos[2] << 4 | pos[3] << 6);
        }
    });
    // Links in place: the face that moved to position pos(f) names the
    // neighbour's face by its new position.
    auto moved = [&](uint64_t t, uint32_t f) { return uint32_t(moves[t] >> (2 * f)) & 3u; };
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            if (!live(t)) continue;
            uint64_t c[4];
            std::copy_n(&mesh.tet_neigh[4 * t], 4, c);
            for (uint32_t f = 0; f < 4; ++f) {
                const uint64_t u = corner_tet(c[f]);
                mesh.tet_neigh[4 * t + moved(t, f)] = make_corner(u, moved(u, corner_face(c[f])));
            }
        }
    });
    std::vector<uint8_t>().swap(moves);

    // Order: by the first vertex, then by the rest of the form. Tet ids
    // take 32 bits (checked at entry).
    std::vector<uint32_t> order;
    const uint64_t count = sort_by_group<uint32_t>(
        ntet, uint64_t(nv) + 1, [&](uint64_t t) { return live(t) ? group_of(mesh.tet_node[4 * t], nv) : kSkip; },
        [](uint64_t t) { return uint32_t(t); }, [&](uint32_t t) { return group_of(mesh.tet_node[4 * uint64_t(t)], nv); },
        [&](uint32_t a, uint32_t b) { return rest_less(&mesh.tet_node[4 * uint64_t(a)], &mesh.tet_node[4 * uint64_t(b)]); },
        [&](uint64_t c) {
            order.resize(c);
            return reinterpret_cast<unsigned char*>(order.data());
        });
    // The new index of every tet takes the place of its mark word
    // (kInfinite for a deleted tet).
    std::vector<uint32_t>& new_index = mesh.tet_mark;
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t)
            if (!live(t)) new_index[t] = kInfinite;
    });
    tess::for_ranges(count, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) new_index[order[i]] = uint32_t(i);
    });

    // The tets in their new slots, written front to back; each old array
    // goes as soon as its new one is written.
    const uint64_t room = room_for(count);
    std::vector<uint32_t> node;
    size_fresh(node, 4 * count, 4 * room);
    tess::for_ranges(count, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) std::copy_n(&mesh.tet_node[4 * uint64_t(order[i])], 4, &node[4 * i]);
    });
    mesh.tet_node.swap(node);
    std::vector<uint32_t>().swap(node);
    std::vector<uint32_t>().swap(order);
    std::vector<uint64_t> neigh;
    size_fresh(neigh, 4 * count, 4 * room);
    tess::for_ranges(ntet, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            const uint64_t i = new_index[t];
            if (i == kInfinite) continue;
            for (uint32_t k = 0; k < 4; ++k) {
                const uint64_t c = mesh.tet_neigh[4 * t + k];
                neigh[4 * i + k] = make_corner(new_index[corner_tet(c)], corner_face(c));
            }
        }
    });
    mesh.tet_neigh.swap(neigh);
    std::vector<uint64_t>().swap(neigh);
    if (mesh.tet_mark.capacity() < room) {
        std::vector<uint32_t> marks;
        size_fresh(marks, count, room);
        mesh.tet_mark.swap(marks);
    } else {
        mesh.tet_mark.resize(count);
        tess::for_ranges(count, [&](uint64_t begin, uint64_t end) {
            std::fill(mesh.tet_mark.begin() + int64_t(begin), mesh.tet_mark.begin() + int64_t(end), 0u);
        });
    }
    mesh.deleted_tets.clear();
    set_incident_tets(mesh);
}

void canonical_finite_tets(const TetMesh& mesh, std::vector<int32_t>& tets) {
    const uint32_t nv = mesh.numVertices();
    using Quad = std::array<uint32_t, 4>;
    sort_by_group<Quad>(
        mesh.numTets(), uint64_t(nv) + 1,
        [&](uint64_t t) {
            const uint32_t* n = &mesh.tet_node[4 * t];
            if ((mesh.tet_mark[t] & kDeletedBit) || n[3] == kInfinite) return kSkip;
            return group_of(first_vertex(n), nv);
        },
        [&](uint64_t t) {
            Quad form;
            uint8_t pos[4];
            canonical_tet(&mesh.tet_node[4 * t], form.data(), pos);
            return form;
        },
        [&](const Quad& q) { return group_of(q[0], nv); },
        [](const Quad& a, const Quad& b) { return rest_less(a.data(), b.data()); },
        [&](uint64_t count) {
            size_fresh(tets, 4 * count, 4 * count);
            return reinterpret_cast<unsigned char*>(tets.data());
        });
}

}  // namespace tn

// Overlap rules and label codes of a shape scene. The rule turns objects
// into labelled regions (an intersection of objects, minus others, cut
// halfway against others); a label's code is the union of its regions.
// Culling wraps far terms in box tests; brick programs pass a selection of
// near objects instead and replace the others by constants. The rules that
// need to know which objects really overlap sample them on point grids.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

#include "kernels/kor_host_prelude.h"
#include "kernels/sdf_host.h"
#include "shapes/detail/shape_builder.h"

namespace tn {

namespace {

using Bounds = std::array<double, 6>;
using Code = std::vector<float>;

// Read once, on the first call, and kept for the life of the process. Culling is on when the
// variable is unset; "0" turns it off, and so does text without a leading number, for which atoi
// gives 0.
bool cull_on() {
    static const bool on = [] {
        const char* v = std::getenv("KOR_SDF_CULL");
        return v == nullptr || std::atoi(v) != 0;
    }();
    return on;
}

bool all_finite(const Bounds& b) {
    return std::all_of(b.begin(), b.end(), [](double x) { return std::isfinite(x); });
}

void append(Code& out, const Code& code) { out.insert(out.end(), code.begin(), code.end()); }

void op(Code& out, int code) { out.push_back(float(code)); }

void op(Code& out, int code, float arg) {
    out.push_back(float(code));
    out.push_back(arg);
}

// code, wrapped in a box test when culling applies (no selection, a finite box)
void wrapped(Code& out, const Code& code, const Bounds& box, bool select) {
    // Nine values go in front of the code: the opcode, six bounds, the code's length and -1.
    // add_region counts the same 9, so the two must change together. A box with an infinite bound
    // is not tested.
    if (cull_on() && !select && all_finite(box)) {
        out.push_back(float(KOR_SDF_BBOX));
        for (double b : box) out.push_back(float(b));
        out.push_back(float(code.size()));
        out.push_back(-1.0f);
    }
    append(out, code);
}

// A box outside the domain comes back inverted, which empty_box detects: 20..30 in a domain of
// 0..10 gives 20..10.
Bounds clipped(const ShapeScene& s, const Bounds& b) {
    return {std::max(b[0], s.lo[0]), std::max(b[1], s.lo[1]), std::max(b[2], s.lo[2]),
            std::min(b[3], s.hi[0]), std::min(b[4], s.hi[1]), std::min(b[5], s.hi[2])};
}

// Boxes that only touch count as overlapping: 0..1 and 1..2 pass on 1 <= 1. The negated comparison
// makes a NaN bound give false.
bool overlaps(const Bounds& a, const Bounds& b) {
    for (int k = 0; k < 3; ++k)
        if (!(a[k] <= b[3 + k] && b[k] <= a[3 + k])) return false;
    return true;
}

bool empty_box(const Bounds& b) { return !(b[3] >= b[0] && b[4] >= b[1] && b[5] >= b[2]); }

// Adds a region, keeping count of the program values its code takes (as
// region_code writes it without a selection). Under a ranking rule every
// object is cut by all those that win over it, so the program grows with
// the square of the object count: a scene past the program limit is refused
// here, before lists of that size are built.
void add_region(ShapeScene& s, ShapeRegion r, size_t& floats) {
    auto size = [&s](int32_t o) { return s.obj_code[size_t(o)].size(); };
    auto box_test = [&s](int32_t o) -> size_t { return cull_on() && all_finite(s.obj_box[size_t(o)]) ? 9 : 0; };
    const int32_t first = r.intersect[0];
    floats += size(first) + box_test(first);
    for (size_t k = 1; k < r.intersect.size(); ++k) floats += size(r.intersect[k]) + 1;
    for (int32_t o : r.subtract) floats += box_test(o) + size(o) + 2;
    // Each split repeats the first object's code; the 5 are NEG, ADD, SCALE with its argument, and
    // MIN. With codes of 10 and 8 values and a box test of 9, one split costs 10 + 9 + 8 + 5 = 32.
    for (int32_t o : r.split) floats += size(first) + box_test(o) + size(o) + 5;
    // The unions between regions and the background's code are not in this sum; compile_program
    // checks the finished size.
    if (floats > kMaxProgramFloats) refuse_program_size(s);
    s.regions.push_back(std::move(r));
}

// One region per object; each loses the space of the objects ranked above it.
void ranked_regions(ShapeScene& s, const std::vector<int32_t>& rank, int domain) {
    size_t floats = 0;
    const int n = int(s.obj_code.size());
    // A higher rank wins: with ranks 0, 1, 2 object 0 loses the space of 1 and 2, object 1 that of
    // 2, and object 2 stays whole. The clipping domain gives way to every other object, and the
    // others are cut off at its surface.
    for (int i = 0; i < n; ++i) {
        ShapeRegion r;
        r.intersect = {i};
        if (domain >= 0 && i != domain) r.intersect.push_back(domain);
        for (int j = 0; j < n; ++j)
            if (j != i && j != domain && (i == domain || rank[size_t(i)] < rank[size_t(j)])) r.subtract.push_back(j);
        r.label = s.obj_label[size_t(i)];
        add_region(s, std::move(r), floats);
    }
}

// Ranks by ascending key, so the largest key wins in ranked_regions. The sort is stable: among
// equal keys the later object ranks higher. Keys 3, 1, 3 give ranks 1, 0, 2. The domain keeps -1.
template <class Key>
std::vector<int32_t> rank_by(const ShapeScene& s, int domain, Key key) {
    const int n = int(s.obj_code.size());
    std::vector<int32_t> list;
    for (int i = 0; i < n; ++i)
        if (i != domain) list.push_back(i);
    std::stable_sort(list.begin(), list.end(), [&](int32_t a, int32_t b) { return key(a) < key(b); });
    std::vector<int32_t> rank(size_t(n), -1);
    for (size_t k = 0; k < list.size(); ++k) rank[size_t(list[k])] = int32_t(k);
    return rank;
}

// Turns "order:3,1" into keys: label 3 gets 2, label 1 gets 1 and an unlisted label -1, so
// unlisted labels lose to listed ones. A label listed twice counts at its first place. The caller
// has checked the six-character prefix.
std::vector<int32_t> order_ranks(const ShapeScene& s, const std::string& rule, int domain) {
    std::vector<int> listed;
    const std::string text = rule.substr(6);
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece = text.substr(start, comma - start);
        if (!piece.empty()) listed.push_back(std::atoi(piece.c_str()));
        start = comma + 1;
    }
    const int count = int(listed.size());
    auto list_rank = [&](int32_t obj) {
        const auto it = std::find(listed.begin(), listed.end(), s.obj_label[size_t(obj)]);
        return it == listed.end() ? -1 : count - int(it - listed.begin());
    };
    return rank_by(s, domain, list_rank);
}

// Two objects that may meet list each other in split, and region_code keeps for each the side
// where its own value is larger. Objects of one label are not split, as both halves would get that
// label anyway.
void split_regions(ShapeScene& s, int domain) {
    size_t floats = 0;
    const int n = int(s.obj_code.size());
    for (int i = 0; i < n; ++i) {
        ShapeRegion r;
        r.intersect = {i};
        if (domain >= 0 && i != domain) r.intersect.push_back(domain);
        r.label = s.obj_label[size_t(i)];
        for (int j = 0; j < n; ++j) {
            if (j == i || j == domain) continue;
            if (i == domain) {
                r.subtract.push_back(j);
            } else if (s.obj_label[size_t(j)] != r.label &&
                       overlaps(clipped(s, s.obj_box[size_t(i)]), clipped(s, s.obj_box[size_t(j)]))) {
                r.split.push_back(j);
            }
        }
        add_region(s, std::move(r), floats);
    }
}

// The first loop finds the root, the second points the entries on the path straight at it to
// shorten later lookups.
int32_t find_root(std::vector<int32_t>& parent, int32_t i) {
    int32_t root = i;
    while (parent[size_t(root)] != root) root = parent[size_t(root)];
    while (parent[size_t(i)] != root) {
        const int32_t next = parent[size_t(i)];
        parent[size_t(i)] = root;
        i = next;
    }
    return root;
}

// Overlap is passed on: cells {0, 1} and {1, 2} put objects 0, 1 and 2 in one group, even if 0 and
// 2 do not meet. cell[0] relies on sample_overlaps storing no empty set.
void join_overlapping(ShapeScene& s, int domain, const std::set<std::vector<int32_t>>& cells) {
    const int n = int(s.obj_code.size());
    std::vector<int32_t> parent(static_cast<size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    for (const auto& cell : cells) {
        for (size_t k = 1; k < cell.size(); ++k) {
            const int32_t a = find_root(parent, cell[0]), b = find_root(parent, cell[k]);
            // The smaller index becomes the root, so a group takes the label of its earliest
            // object.
            if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
        }
    }
    for (int i = 0; i < n; ++i) {
        if (i == domain) continue;
        const int32_t r = find_root(parent, i);
        int32_t& li = s.obj_label[size_t(i)];
        const int32_t lr = s.obj_label[size_t(r)];
        if (r != i && li != lr) {
            s.notes.push_back("overlap union: object " + std::to_string(i + 1) + " (label " + std::to_string(li) +
                              ") joins object " + std::to_string(r + 1) + " (label " + std::to_string(lr) + ")");
            li = lr;
        }
    }
}

void cell_regions(ShapeScene& s, int domain, const std::set<std::vector<int32_t>>& cells) {
    size_t floats = 0;
    const int n = int(s.obj_code.size());
    if (domain >= 0) {
        ShapeRegion r;
        r.intersect = {domain};
        for (int j = 0; j < n; ++j)
            if (j != domain) r.subtract.push_back(j);
        r.label = s.obj_label[size_t(domain)];
        add_region(s, std::move(r), floats);
    }
    // Keyed by labels, not objects: with object labels 1, 2, 2 the cells {0, 1} and {0, 2} both
    // reduce to {1, 2} and share one new label. A cell with a single distinct label keeps it.
    std::map<std::vector<int32_t>, int32_t> seen;
    const Bounds domain_box{s.lo[0], s.lo[1], s.lo[2], s.hi[0], s.hi[1], s.hi[2]};
    for (const auto& cell : cells) {
        std::vector<int32_t> labels;
        for (int32_t o : cell) labels.push_back(s.obj_label[size_t(o)]);
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        int32_t label;
        if (auto it = seen.find(labels); it != seen.end()) {
            label = it->second;
        } else if (labels.size() == 1) {
            label = labels[0];
        } else {
            // This raises nlab, so the program's label table has to be sized after the overlap
            // rule has run.
            label = s.nlab++;
            std::string joined;
            for (size_t k = 0; k < labels.size(); ++k) joined += (k ? " + " : "") + std::to_string(labels[k]);
            s.notes.push_back("overlap cells: label " + std::to_string(label) + " = labels " + joined);
        }
        seen.emplace(labels, label);
        // Shrinks to the common box of the cell's objects. An object whose box misses it cannot
        // cut the cell and is left out, which keeps the code short.
        Bounds cell_box = domain_box;
        for (int32_t o : cell) {
            const Bounds& b = s.obj_box[size_t(o)];
            for (int k = 0; k < 3; ++k) {
                cell_box[size_t(k)] = std::max(cell_box[size_t(k)], b[size_t(k)]);
                cell_box[size_t(3 + k)] = std::min(cell_box[size_t(3 + k)], b[size_t(3 + k)]);
            }
        }
        ShapeRegion r;
        r.intersect = cell;
        if (domain >= 0) r.intersect.push_back(domain);
        for (int j = 0; j < n; ++j) {
            if (j == domain || std::find(cell.begin(), cell.end(), j) != cell.end()) continue;
            if (overlaps(clipped(s, s.obj_box[size_t(j)]), cell_box)) r.subtract.push_back(j);
        }
        r.label = label;
        add_region(s, std::move(r), floats);
    }
}

bool selected(const std::vector<char>* near, int32_t o) { return near == nullptr || (*near)[size_t(o)] != 0; }

// Writes postfix code in which a value above 0 is inside: MIN intersects, and NEG followed by MIN
// subtracts.
Code region_code(const ShapeScene& s, const ShapeRegion& r, const std::vector<char>* near) {
    const bool select = near != nullptr;
    const int32_t o1 = r.intersect[0];
    Code out = s.obj_code[size_t(o1)];
    for (size_t k = 1; k < r.intersect.size(); ++k) {
        append(out, s.obj_code[size_t(r.intersect[k])]);
        op(out, KOR_SDF_MIN);
    }
    bool missing = false;
    for (int32_t o : r.subtract) {
        if (!selected(near, o)) {
            missing = true;
            continue;
        }
        wrapped(out, s.obj_code[size_t(o)], s.obj_box[size_t(o)], select);
        op(out, KOR_SDF_NEG);
        op(out, KOR_SDF_MIN);
    }
    // A far object counts as -1, negated 1, so a single MIN with 1 replaces all the subtracted
    // objects left out. It caps the value at 1 and leaves its sign alone.
    if (missing) {
        op(out, KOR_SDF_MCONST, 1.0f);
        op(out, KOR_SDF_MIN);
    }
    // Takes the minimum with (s_a - s_b) / 2, which is 0 where the two values are equal. At s_a =
    // 3 and s_b = 1 it is 1 and the point stays; with the values swapped it is -1 and the point is
    // dropped.
    for (int32_t o : r.split) {
        if (!selected(near, o)) continue;
        append(out, s.obj_code[size_t(o1)]);
        wrapped(out, s.obj_code[size_t(o)], s.obj_box[size_t(o)], select);
        op(out, KOR_SDF_NEG);
        op(out, KOR_SDF_ADD);
        op(out, KOR_SDF_SCALE, 0.5f);
        op(out, KOR_SDF_MIN);
    }
    // A selection already limits the terms to near objects. Without one, the first object's box
    // serves the whole region, which is an intersection with that object and cannot reach beyond
    // it.
    if (select) return out;
    Code whole;
    wrapped(whole, out, s.obj_box[size_t(o1)], false);
    return whole;
}

bool region_skipped(const ShapeScene& s, const ShapeRegion& r, const std::vector<char>* near) {
    if (near == nullptr) return false;
    if (!selected(near, r.intersect[0])) return true;
    for (size_t k = 1; k < r.intersect.size(); ++k) {
        const int32_t o = r.intersect[k];
        // The clipping domain is exempt because region_code intersects with it whether or not it
        // is selected.
        if (s.clip && o == 0) continue;
        if (!selected(near, o)) return true;
    }
    return false;
}

// The regions of label l appended to out; every region after the first
// (or every one, with `after_each`) is followed by a union.
void label_regions(const ShapeScene& s, int l, const std::vector<char>* near, bool after_each, Code& out) {
    int appended = 0;
    bool skipped = false;
    for (const ShapeRegion& r : s.regions) {
        if (r.label != l) continue;
        if (region_skipped(s, r, near)) {
            skipped = true;
            continue;
        }
        append(out, region_code(s, r, near));
        // MAX joins two values, so n regions on their own need n - 1 of them. With after_each a
        // value is already on the stack and n are needed.
        if (after_each || appended > 0) op(out, KOR_SDF_MAX);
        ++appended;
    }
    // One -1 stands for all skipped regions. If none was appended, it is the label's whole code.
    if (skipped) {
        op(out, KOR_SDF_MCONST, -1.0f);
        if (after_each || appended > 0) op(out, KOR_SDF_MAX);
    }
}

Code background_code(const ShapeScene& s, const std::vector<char>* near) {
    Code out;
    const size_t n = s.obj_code.size();
    if (s.clip) {
        append(out, s.obj_code[0]);
    } else if (n == 0) {
        op(out, KOR_SDF_MCONST, -1.0f);
    } else if (near != nullptr) {
        // Unions the selected objects, with a MAX from the second on. Those left out are covered
        // by one -1, which is the whole union when nothing is selected.
        size_t count = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!(*near)[i]) continue;
            append(out, s.obj_code[i]);
            if (++count >= 2) op(out, KOR_SDF_MAX);
        }
        if (count == 0) {
            op(out, KOR_SDF_MCONST, -1.0f);
        } else if (count < n) {
            op(out, KOR_SDF_MCONST, -1.0f);
            op(out, KOR_SDF_MAX);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            wrapped(out, s.obj_code[i], s.obj_box[i], false);
            if (i >= 1) op(out, KOR_SDF_MAX);
        }
    }
    op(out, KOR_SDF_NEG);
    // Objects tagged 0 belong to the background too. The negated union is already on the stack,
    // hence a MAX after every region.
    label_regions(s, 0, near, true, out);
    return out;
}

}  // namespace

void refuse_program_size(const ShapeScene& s) {
    const size_t n = s.obj_code.size();
    throw std::runtime_error("shapes: the compiled program is too large (more than " +
                             std::to_string(kMaxProgramFloats) + " values from " + std::to_string(n) +
                             (n == 1 ? " object" : " objects") + " under --overlap " + s.overlap +
                             ", each cut by those that may meet it); use fewer or simpler objects");
}

Code label_code(const ShapeScene& scene, int l, const std::vector<char>* near) {
    if (l == 0) return background_code(scene, near);
    // A label without regions, such as 2 or 3 when the tags are 1 and 4, still needs code because
    // the program has an entry per label. Its constant of -1e30 keeps it far outside.
    const bool any = std::any_of(scene.regions.begin(), scene.regions.end(),
                                 [&](const ShapeRegion& r) { return r.label == l; });
    Code out;
    if (!any) {
        op(out, KOR_SDF_CONST, -1e30f);
        return out;
    }
    label_regions(scene, l, near, false, out);
    return out;
}

void resolve_overlap(ShapeScene& s, const std::string& rule) {
    const int domain = s.clip ? 0 : -1;
    const int n = int(s.obj_code.size());
    std::vector<int32_t> rank(static_cast<size_t>(n));
    std::iota(rank.begin(), rank.end(), 0);
    auto label_of = [&](int32_t o) { return s.obj_label[size_t(o)]; };
    std::set<std::vector<int32_t>> cells;
    std::vector<double> volumes;
    // The empty branch leaves rank as the object index, so later objects overwrite earlier ones.
    // An unknown rule throws here, before the scene is changed.
    if (rule == "overwrite") {
    } else if (rule.rfind("order:", 0) == 0) {
        rank = order_ranks(s, rule, domain);
    } else if (rule == "max") {
        rank = rank_by(s, domain, label_of);
    } else if (rule == "min") {
        // Negated in 64 bits, since read_tag can return INT32_MIN, whose negation does not fit in
        // 32.
        rank = rank_by(s, domain, [&](int32_t o) { return -int64_t(label_of(o)); });
    } else if (rule == "split" || rule == "nest" || rule == "union" || rule == "cells") {
    } else {
        throw std::runtime_error("shapes: unknown --overlap rule \"" + rule + "\"");
    }
    // Set before any region is built because the size and sampling errors quote it.
    s.overlap = rule;
    s.regions.clear();
    if (rule.rfind("order:", 0) == 0) {
        s.notes.push_back("overlap " + rule + ": the first listed label wins");
    } else if (rule == "max" || rule == "min") {
        s.notes.push_back("overlap " + rule + ": the " + (rule == "max" ? "higher" : "lower") + " label wins");
    } else if (rule == "split") {
        s.notes.push_back("overlap split: two overlapping objects meet halfway (s_a = s_b)");
        split_regions(s, domain);
        return;
    } else if (rule == "nest") {
        sample_overlaps(s, domain, cells, volumes);
        // Volumes 8 and 1 become keys -8 and -1, so the smaller object gets the higher rank.
        rank = rank_by(s, domain, [&](int32_t o) { return -volumes[size_t(o)]; });
        s.notes.push_back("overlap nest: the smaller object wins");
    } else if (rule == "union") {
        sample_overlaps(s, domain, cells, volumes);
        join_overlapping(s, domain, cells);
        std::iota(rank.begin(), rank.end(), 0);
    } else if (rule == "cells") {
        sample_overlaps(s, domain, cells, volumes);
        cell_regions(s, domain, cells);
        return;
    }
    ranked_regions(s, rank, domain);
}

// Finds which objects really meet by evaluating them at grid points. Adds to cells each non-empty
// set of objects seen at one point, and sets volumes to estimates of the objects' volumes inside
// the domain.
void sample_overlaps(const ShapeScene& s, int domain, std::set<std::vector<int32_t>>& cells,
                     std::vector<double>& volumes) {
    const size_t n = s.obj_code.size();
    // A temporary program laid out as in compile_program, but with one entry per object, so the
    // evaluator can be asked for object j by number.
    Code prog(n + 9, 0.0f);
    prog[0] = float(n);
    prog[1] = 1;
    prog[7 + n] = 1e30f;
    for (size_t i = 0; i < n; ++i) {
        prog[5 + i] = float(prog.size());
        append(prog, s.obj_code[i]);
        prog.push_back(float(KOR_SDF_END));
    }
    std::vector<Bounds> boxes(n);
    for (size_t i = 0; i < n; ++i) boxes[i] = clipped(s, s.obj_box[i]);
    volumes.assign(n, 0.0);

    struct SampleBox {
        Bounds box;
        int counts[3];
        int owner;
    };
    std::vector<SampleBox> samples;
    const Bounds domain_box{s.lo[0], s.lo[1], s.lo[2], s.hi[0], s.hi[1], s.hi[2]};
    {
        SampleBox d{domain_box, {1, 1, 1}, -1};
        const double largest = std::max({s.hi[0] - s.lo[0], s.hi[1] - s.lo[1], s.hi[2] - s.lo[2]});
        // Up to 64 samples on the longest side, the others in proportion, rounded up and at least
        // 1: a domain of 100 x 50 x 10 gets 64 x 32 x 7.
        for (int k = 0; k < 3; ++k)
            if (largest > 0) d.counts[k] = std::max(1, int(std::ceil((s.hi[k] - s.lo[k]) * 64 / largest)));
        samples.push_back(d);
    }
    // Every sample point is tested against every object's box: a scene whose
    // objects and overlapping pairs would take longer than minutes is refused
    // as its sample boxes are listed.
    constexpr double kMostTests = 4e9;
    auto add_sample = [&](const SampleBox& sb) {
        samples.push_back(sb);
        // 4096 is the 16 x 16 x 16 points of one box, and the - 1 leaves out the domain's grid.
        // With 1000 objects the 977th box goes over the limit.
        if (double(samples.size() - 1) * 4096.0 * double(n) > kMostTests)
            throw std::runtime_error("shapes: --overlap " + s.overlap + " would sample " + std::to_string(n) +
                                     " objects and their overlaps at more than 4e9 point tests; use fewer "
                                     "objects or --overlap overwrite");
    };
    for (size_t i = 0; i < n; ++i) {
        if (int(i) == domain || empty_box(boxes[i])) continue;
        add_sample({boxes[i], {16, 16, 16}, int(i)});
        for (size_t j = i + 1; j < n; ++j) {
            if (int(j) == domain || !overlaps(boxes[i], boxes[j])) continue;
            Bounds both;
            for (int k = 0; k < 3; ++k) {
                both[size_t(k)] = std::max(boxes[i][size_t(k)], boxes[j][size_t(k)]);
                both[size_t(3 + k)] = std::min(boxes[i][size_t(3 + k)], boxes[j][size_t(3 + k)]);
            }
            // A pair gets a grid of its own, since the domain's grid may step over a small
            // overlap. Owner -1 means it adds cells but no volume.
            add_sample({both, {16, 16, 16}, -1});
        }
    }
    std::vector<int32_t> set;
    for (const SampleBox& sb : samples) {
        size_t owned = 0, total = 0;
        for (int iz = 0; iz < sb.counts[2]; ++iz)
            for (int iy = 0; iy < sb.counts[1]; ++iy)
                for (int ix = 0; ix < sb.counts[0]; ++ix) {
                    const int idx[3] = {ix, iy, iz};
                    float c[3];
                    for (int k = 0; k < 3; ++k)
                        c[k] = float(sb.box[size_t(k)] +
                                     (idx[k] + 0.5) * (sb.box[size_t(3 + k)] - sb.box[size_t(k)]) / sb.counts[k]);
                    set.clear();
                    // Objects are visited in ascending order, so a combination gives the same
                    // vector wherever it is found and is stored once.
                    for (size_t j = 0; j < n; ++j) {
                        if (int(j) == domain) continue;
                        const Bounds& b = boxes[j];
                        if (!(c[0] >= b[0] && c[0] <= b[3] && c[1] >= b[1] && c[1] <= b[4] && c[2] >= b[2] &&
                              c[2] <= b[5]))
                            continue;
                        if (sdf_host::kor_sdf_evalv(prog.data(), int(j), c[0], c[1], c[2], 0).v > 0)
                            set.push_back(int32_t(j));
                    }
                    ++total;
                    if (!set.empty()) {
                        if (sb.owner >= 0 && std::find(set.begin(), set.end(), sb.owner) != set.end()) ++owned;
                        cells.insert(set);
                    }
                }
        if (sb.owner >= 0) {
            double vol = 1;
            for (int k = 0; k < 3; ++k) vol *= sb.box[size_t(3 + k)] - sb.box[size_t(k)];
            // The share of points inside times the box's volume: 2048 of 4096 in a 2 x 2 x 2 box
            // gives 4.
            volumes[size_t(sb.owner)] = double(owned) / double(total) * vol;
        }
    }
}

}  // namespace tn

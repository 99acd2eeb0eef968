// Boundary faces to a surface. Faces are linked across edges that exactly
// two faces share (one sort of the 3 nf half-edge keys); around every mesh
// node a union-find over its own faces groups them into fans, and each fan
// gets its own surface node, so two sheets touching at a node come apart.
// Incidence lists and adjacency rows are built by counting and prefix sums.
#include "inflate/detail/kor_inflate_surf.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace tn::infl {

int64_t Csr::find(int32_t i, int32_t j) const {
    const auto first = col.begin() + row[size_t(i)];
    const auto last = col.begin() + row[size_t(i) + 1];
    const auto it = std::lower_bound(first, last, j);
    return it != last && *it == j ? int64_t(it - col.begin()) : -1;
}

void prepare_faces(std::vector<Face>& faces) {
    std::sort(faces.begin(), faces.end());
    faces.erase(std::unique(faces.begin(), faces.end(),
                            [](const Face& a, const Face& b) { return a.key == b.key; }),
                faces.end());
}

namespace {

// Per half-edge 3 f + j: the face across its edge when exactly two faces
// share that edge, else -1.
std::vector<int64_t> face_links(const std::vector<Face>& faces, size_t node_count) {
    const size_t nh = 3 * faces.size();
    std::vector<std::pair<uint64_t, uint64_t>> keys(nh);
    for (size_t f = 0; f < faces.size(); ++f)
        for (int j = 0; j < 3; ++j) {
            const uint64_t p = uint64_t(faces[f].node[size_t(j)]);
            const uint64_t q = uint64_t(faces[f].node[size_t((j + 1) % 3)]);
            keys[3 * f + size_t(j)] = {uint64_t(node_count) * std::min(p, q) + std::max(p, q), 3 * f + size_t(j)};
        }
    std::sort(keys.begin(), keys.end());
    std::vector<int64_t> link(nh, -1);
    for (size_t a = 0; a < nh;) {
        size_t b = a;
        while (b < nh && keys[b].first == keys[a].first) ++b;
        if (b - a == 2) {
            link[keys[a].second] = int64_t(keys[a + 1].second / 3);
            link[keys[a + 1].second] = int64_t(keys[a].second / 3);
        }
        a = b;
    }
    return link;
}

int32_t find_root(std::vector<int32_t>& parent, int32_t x) {
    while (parent[size_t(x)] != x) {
        parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
        x = parent[size_t(x)];
    }
    return x;
}

}  // namespace

Surf split_pinches(const std::vector<Face>& faces, size_t node_count, size_t& copies) {
    Surf s;
    const size_t nf = faces.size();
    s.tri.assign(3 * nf, -1);
    if (nf == 0) return s;
    const std::vector<int64_t> link = face_links(faces, node_count);

    // Node-to-face incidence, faces ascending in every list.
    std::vector<int64_t> start(node_count + 1, 0);
    for (const Face& f : faces)
        for (int32_t v : f.node) ++start[size_t(v) + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<int32_t> inc(static_cast<size_t>(start[node_count]));
    {
        std::vector<int64_t> fill(start.begin(), start.end() - 1);
        for (size_t f = 0; f < nf; ++f)
            for (int32_t v : faces[f].node) inc[size_t(fill[size_t(v)]++)] = int32_t(f);
    }

    std::vector<int32_t> parent, group_node;
    for (size_t u = 0; u < node_count; ++u) {
        const int64_t b = start[u], e = start[u + 1];
        if (b == e) continue;
        const size_t m = size_t(e - b);
        const auto local = [&](int64_t face) {  // place of a face in u's list
            const auto it = std::lower_bound(inc.begin() + b, inc.begin() + e, int32_t(face));
            return it != inc.begin() + e && *it == face ? int32_t(it - (inc.begin() + b)) : -1;
        };
        parent.resize(m);
        std::iota(parent.begin(), parent.end(), 0);
        for (size_t i = 0; i < m; ++i) {
            const size_t f = size_t(inc[size_t(b) + i]);
            for (int j = 0; j < 3; ++j) {
                if (size_t(faces[f].node[size_t(j)]) != u) continue;
                // The half-edge leaving u and the one arriving at u.
                for (const size_t h : {3 * f + size_t(j), 3 * f + size_t((j + 2) % 3)}) {
                    if (link[h] < 0) continue;
                    const int32_t g = local(link[h]);
                    if (g < 0) continue;
                    const int32_t ra = find_root(parent, int32_t(i)), rb = find_root(parent, g);
                    if (ra != rb) parent[size_t(std::max(ra, rb))] = std::min(ra, rb);
                }
            }
        }
        group_node.assign(m, -1);
        size_t groups = 0;
        for (size_t i = 0; i < m; ++i) {
            const int32_t r = find_root(parent, int32_t(i));
            if (group_node[size_t(r)] < 0) {
                group_node[size_t(r)] = int32_t(s.orig.size());
                s.orig.push_back(int32_t(u));
                ++groups;
            }
            const size_t f = size_t(inc[size_t(b) + i]);
            for (int j = 0; j < 3; ++j)
                if (size_t(faces[f].node[size_t(j)]) == u) s.tri[3 * f + size_t(j)] = group_node[size_t(r)];
        }
        copies += groups - 1;
    }
    return s;
}

Csr build_csr(size_t node_count, const std::vector<int32_t>& elems, int k) {
    const size_t ne = elems.size() / size_t(k);
    std::vector<int64_t> start(node_count + 1, 0);
    for (size_t e = 0; e < ne * size_t(k); ++e) start[size_t(elems[e]) + 1] += k - 1;
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<int32_t> raw(static_cast<size_t>(start[node_count]));
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (size_t e = 0; e < ne; ++e) {
        const int32_t* el = &elems[e * size_t(k)];
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b)
                if (a != b) raw[size_t(fill[size_t(el[a])]++)] = el[b];
    }
    Csr c;
    c.row.assign(node_count + 1, 0);
    c.col.reserve(raw.size());
    for (size_t i = 0; i < node_count; ++i) {
        const auto first = raw.begin() + start[i], last = raw.begin() + start[i + 1];
        std::sort(first, last);
        c.col.insert(c.col.end(), first, std::unique(first, last));
        c.row[i + 1] = int64_t(c.col.size());
    }
    return c;
}

}  // namespace tn::infl

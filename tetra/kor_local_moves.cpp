// Local vertex moves in a Delaunay tetrahedralization: the vertex is taken
// out of its star, the star is filled again with Delaunay tets of its link
// vertices, and the vertex goes back in at its new position by the kit's
// Bowyer-Watson insertion (vertex removal after Devillers, "On deletion in
// Delaunay triangulations", 2002, with the hole filled from a separate
// Delaunay tetrahedralization of the link vertices alone).
//
// Why the local tetrahedralization fits: the tets that fill the hole of the
// Delaunay tetrahedralization without v have spheres empty of every other
// point, so they are Delaunay tets of the link vertices as well. The local
// build numbers the link vertices afresh; it still breaks exact ties
// (cospherical link vertices) as the global one does because the kit ranks
// tied points by their coordinates, never by their indices. The cavity is
// found by flooding the local tets from the first link face, on v's side of
// it, stopping at link faces; it must meet every link face exactly once.
// Anything else (a hull vertex, a star that is not Delaunay) gives up
// before the first write, leaving every array of the mesh as it was.
//
// Two shortcuts with the same result: a move that keeps every tet of the
// star in the kit's orientation and every face of the star strictly
// locally Delaunay only changes the vertex's coordinates (every face
// locally Delaunay makes the whole tetrahedralization Delaunay, and strict
// signs leave no tie for the kit to break otherwise); and the link's
// tetrahedralization is built by insertion from a first tet of four of its
// vertices into a mesh kept between moves, which skips the spatial sort
// and the array set-up of a full build (the kit's tie rule makes the tets
// independent of the insertion order).
//
// The commit writes the TetMesh arrays directly: cavity tet j takes the slot
// of star tet j (new slots at the end for a surplus), its links inside the
// cavity are remapped to those slots, each link face keeps its outer
// neighbour (whose back link is pointed at the new tet), leftover star slots
// are deleted and compacted away.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kit/predicates.h"
#include "tetra/detail/local_move.h"
#include "tetra/kor_tess.h"

namespace tn {
namespace tess {
namespace {

using Triple = std::array<uint32_t, 3>;

// One face of the link: the face of a star tet opposite the moved vertex.
struct LinkFace {
    Triple v;       // the face's vertices (mesh ids), ascending
    uint64_t link;  // corner 4 t + f of the outer neighbour across the face
    int uses;       // times the cavity met the face
};

// Working lists of one move, kept per thread so that moves reuse them.
struct MoveScratch {
    std::vector<uint64_t> star;       // tets holding v, in VTfull order
    std::vector<LinkFace> faces;      // one per star tet, sorted by vertices
    std::vector<uint32_t> link;       // link vertices (mesh ids), ascending: local vertex i is link[i]
    std::vector<double> xyz;          // #link x 3 their coordinates
    TetMesh local;                    // the Delaunay tets of the link vertices
    std::vector<uint64_t> cavity;     // local tets of the cavity, in queue order
    std::vector<int64_t> queued_at;   // per local tet: its cavity position; -1 = not queued
    std::vector<int64_t> face_link;   // #cavity x 4: the link face met at each face; -1 = inner face
};

thread_local MoveScratch g_scratch;

int64_t find_link_face(const std::vector<LinkFace>& faces, const Triple& key) {
    const auto it = std::lower_bound(faces.begin(), faces.end(), key,
                                     [](const LinkFace& f, const Triple& k) { return f.v < k; });
    return it != faces.end() && it->v == key ? it - faces.begin() : -1;
}

uint32_t local_id(const std::vector<uint32_t>& link, uint32_t w) {
    return uint32_t(std::lower_bound(link.begin(), link.end(), w) - link.begin());
}

// The star of v, its link faces and link vertices.
MoveResult read_star(const TetMesh& mesh, uint32_t v, MoveScratch& s) {
    mesh.VTfull(v, s.star);
    if (s.star.empty()) return MoveResult::NoStar;
    s.faces.clear();
    s.link.clear();
    for (uint64_t t : s.star) {
        if (mesh.isGhost(t)) return MoveResult::OnHull;
        uint32_t c = 0;
        while (mesh.tet_node[4 * t + c] != v) ++c;
        LinkFace face{};
        mesh.getFaceVertices(make_corner(t, c), face.v.data());
        std::sort(face.v.begin(), face.v.end());
        face.link = mesh.tet_neigh[make_corner(t, c)];
        s.faces.push_back(face);
        s.link.insert(s.link.end(), face.v.begin(), face.v.end());
    }
    std::sort(s.link.begin(), s.link.end());
    s.link.erase(std::unique(s.link.begin(), s.link.end()), s.link.end());
    if (s.link.size() < 4) return MoveResult::FewLinkVertices;
    std::sort(s.faces.begin(), s.faces.end(), [](const LinkFace& a, const LinkFace& b) { return a.v < b.v; });
    return MoveResult::Moved;
}

// Whether moving v to p keeps every tet of the star in the kit's
// orientation and every face of the star strictly locally Delaunay.
bool stays_delaunay_in_place(const TetMesh& mesh, uint32_t v, const double p[3], const std::vector<uint64_t>& star) {
    auto at = [&](uint32_t w) { return w == v ? p : mesh.vertices[w].xyz(); };
    for (uint64_t t : star) {
        const uint32_t* n = &mesh.tet_node[4 * t];
        if (orient3d(at(n[0]), at(n[1]), at(n[2]), at(n[3])) >= 0) return false;
    }
    for (uint64_t t : star) {
        const uint32_t* n = &mesh.tet_node[4 * t];
        for (uint32_t f = 0; f < 4; ++f) {
            const uint64_t across = mesh.tet_neigh[make_corner(t, f)];
            const uint64_t u = corner_tet(across);
            if (n[f] != v && u < t) continue;  // a face inside the star, tested from its other side
            const uint32_t q = mesh.tet_node[4 * u + corner_face(across)];
            if (q == kInfinite) continue;  // a hull face: p stays inside it by the orientation test
            if (insphere_exact(at(n[0]), at(n[1]), at(n[2]), at(n[3]), mesh.vertices[q].xyz()) >= 0) return false;
        }
    }
    return true;
}

// A first tet of vertices a, b, c, d (not coplanar) in the kit's layout, with
// a ghost tet on each of its faces.
void seed_tet(TetMesh& m, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    if (m.vOrient3D(a, b, c, d) > 0) std::swap(a, b);
    m.resizeTets(5);
    const uint32_t fin[4] = {a, b, c, d};
    std::memcpy(&m.tet_node[0], fin, sizeof fin);
    for (uint32_t f = 0; f < 4; ++f) {
        // The face seen from outside: two corners swapped.
        const uint32_t* fc = kFaceCorner[f];
        const uint32_t ghost[4] = {fin[fc[1]], fin[fc[0]], fin[fc[2]], kInfinite};
        std::memcpy(&m.tet_node[4 * (f + 1)], ghost, sizeof ghost);
        m.tet_neigh[f] = make_corner(f + 1, 3);
        m.tet_neigh[make_corner(f + 1, 3)] = f;
    }
    // Two ghosts meet across the finite tet's edge that their faces share.
    for (uint64_t g = 1; g < 5; ++g)
        for (uint32_t e = 0; e < 3; ++e) {
            uint32_t key[3];
            m.getFaceVertices(make_corner(g, e), key);
            std::sort(key, key + 3);
            for (uint64_t h = 1; h < 5; ++h)
                for (uint32_t k = 0; k < 3 && h != g; ++k) {
                    uint32_t other[3];
                    m.getFaceVertices(make_corner(h, k), other);
                    std::sort(other, other + 3);
                    if (std::equal(key, key + 3, other)) m.tet_neigh[make_corner(g, e)] = make_corner(h, k);
                }
        }
    for (uint32_t w : fin) m.inc_tet[w] = 0;
}

// The Delaunay tetrahedralization of the link vertices (local vertex i is
// link vertex i); false when they are coplanar, which the link of a vertex
// inside a tetrahedralization never is.
bool build_local(MoveScratch& s) {
    TetMesh& local = s.local;
    const uint32_t n = uint32_t(s.link.size());
    local.init_vertices(s.xyz.data(), n);
    for (uint32_t c = 2; c < n; ++c)
        for (uint32_t d = c + 1; d < n; ++d) {
            if (local.vOrient3D(0, 1, c, d) == 0) continue;
            seed_tet(local, 0, 1, c, d);
            uint64_t hint = 0;
            for (uint32_t i = 2; i < n; ++i)
                if (i != c && i != d) local.insertExistingVertex(i, hint);
            local.removeDelTets();
            return true;
        }
    return false;
}

// The local tetrahedralization of the link and the cavity's first tet, the
// local tet on the first link face that lies on v's side of it.
MoveResult first_cavity_tet(const TetMesh& mesh, uint32_t v, MoveScratch& s, uint64_t& start) {
    s.xyz.resize(3 * s.link.size());
    for (size_t i = 0; i < s.link.size(); ++i) std::copy_n(mesh.vertices[s.link[i]].xyz(), 3, &s.xyz[3 * i]);
    if (!build_local(s)) return MoveResult::NoFirstFace;

    const Triple& f = s.faces.front().v;
    uint64_t t[2];
    if (!s.local.getTetsFromFaceVertices(local_id(s.link, f[0]), local_id(s.link, f[1]), local_id(s.link, f[2]), t[0],
                                         t[1]))
        return MoveResult::NoFirstFace;
    const genericPoint &a = mesh.vertices[f[0]], &b = mesh.vertices[f[1]], &c = mesh.vertices[f[2]];
    const int side = genericPoint::orient3D(a, b, c, mesh.vertices[v]);
    for (uint64_t u : t) {
        if (s.local.isGhost(u)) continue;
        for (int i = 0; i < 4; ++i) {
            const uint32_t w = s.link[s.local.tet_node[4 * u + i]];
            if (w == f[0] || w == f[1] || w == f[2]) continue;
            if (genericPoint::orient3D(a, b, c, mesh.vertices[w]) == side) {
                start = u;
                return MoveResult::Moved;
            }
        }
    }
    return MoveResult::NoCavitySide;
}

// The cavity, flooded breadth-first from `start` over inner faces.
MoveResult flood_cavity(MoveScratch& s, uint64_t start) {
    const TetMesh& local = s.local;
    s.queued_at.assign(local.numTets(), -1);
    s.cavity.assign(1, start);
    s.queued_at[start] = 0;
    s.face_link.clear();
    const size_t cap = 8 * s.star.size() + 64;
    size_t met = 0;
    for (size_t j = 0; j < s.cavity.size(); ++j) {
        const uint64_t t = s.cavity[j];
        for (uint32_t f = 0; f < 4; ++f) {
            uint32_t fv[3];
            local.getFaceVertices(make_corner(t, f), fv);
            Triple key{s.link[fv[0]], s.link[fv[1]], s.link[fv[2]]};
            std::sort(key.begin(), key.end());
            const int64_t k = find_link_face(s.faces, key);
            s.face_link.push_back(k);
            if (k >= 0) {
                if (s.faces[size_t(k)].uses++ > 0) return MoveResult::LinkFaceTwice;
                ++met;
                continue;
            }
            const uint64_t u = corner_tet(local.tet_neigh[make_corner(t, f)]);
            if (local.isGhost(u)) return MoveResult::ReachesGhost;
            if (s.queued_at[u] >= 0) continue;
            if (s.cavity.size() >= cap) return MoveResult::TooLarge;
            s.queued_at[u] = int64_t(s.cavity.size());
            s.cavity.push_back(u);
        }
    }
    return met == s.faces.size() ? MoveResult::Moved : MoveResult::LinkFaceMissed;
}

// The cavity's tets replace the star's in the mesh arrays.
void commit_cavity(TetMesh& mesh, const MoveScratch& s) {
    const uint64_t star_size = s.star.size(), cavity_size = s.cavity.size(), old_count = mesh.numTets();
    if (cavity_size > star_size) mesh.resizeTets(old_count + cavity_size - star_size);
    auto slot = [&](uint64_t j) { return j < star_size ? s.star[j] : old_count + (j - star_size); };
    for (uint64_t j = 0; j < cavity_size; ++j) {
        const uint64_t t = s.cavity[j], m = slot(j);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t w = s.link[s.local.tet_node[4 * t + i]];
            mesh.tet_node[4 * m + i] = w;
            mesh.inc_tet[w] = m;
        }
        mesh.tet_mark[m] = 0;
        for (uint32_t f = 0; f < 4; ++f) {
            const int64_t k = s.face_link[4 * j + f];
            if (k >= 0) {
                const uint64_t outer = s.faces[size_t(k)].link;
                mesh.tet_neigh[make_corner(m, f)] = outer;
                mesh.tet_neigh[outer] = make_corner(m, f);
            } else {
                const uint64_t across = s.local.tet_neigh[make_corner(t, f)];
                mesh.tet_neigh[make_corner(m, f)] =
                    make_corner(slot(uint64_t(s.queued_at[corner_tet(across)])), corner_face(across));
            }
        }
    }
    for (uint64_t j = cavity_size; j < star_size; ++j) {
        mesh.tet_mark[s.star[j]] |= kDeletedBit;
        mesh.deleted_tets.push_back(make_corner(s.star[j], 0));
    }
    mesh.removeDelTets();
}

}  // namespace

MoveResult move_vertex(TetMesh& mesh, uint32_t v, const double p[3]) {
    MoveScratch& s = g_scratch;
    MoveResult r = read_star(mesh, v, s);
    if (r != MoveResult::Moved) return r;
    if (stays_delaunay_in_place(mesh, v, p, s.star)) {
        mesh.vertices[v].set(p[0], p[1], p[2]);
        return MoveResult::Moved;
    }
    uint64_t start = 0;
    r = first_cavity_tet(mesh, v, s, start);
    if (r != MoveResult::Moved) return r;
    r = flood_cavity(s, start);
    if (r != MoveResult::Moved) return r;

    // From here on the mesh changes.
    commit_cavity(mesh, s);
    mesh.inc_tet[v] = kNoTet;
    mesh.vertices[v].set(p[0], p[1], p[2]);
    uint64_t hint = make_corner(mesh.inc_tet[s.link.front()], 0);
    mesh.insertExistingVertex(v, hint);
    mesh.removeDelTets();
    return MoveResult::Moved;
}

}  // namespace tess

bool dt_move_vertex(TetMesh& mesh, uint32_t v, const double p[3]) {
    return tess::move_vertex(mesh, v, p) == tess::MoveResult::Moved;
}

}  // namespace tn

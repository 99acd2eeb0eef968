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
// The commit writes the TetMesh arrays directly: cavity tet j takes the slot
// of star tet j (new slots at the end for a surplus), its links inside the
// cavity are remapped to those slots, each link face keeps its outer
// neighbour (whose back link is pointed at the new tet), leftover star slots
// are deleted and compacted away.
#include <algorithm>
#include <array>
#include <vector>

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

// Steps 1-3: the star, its link faces and link vertices.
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

// Steps 4-6: the local tetrahedralization and the cavity's first tet, the
// local tet on the first link face that lies on v's side of it.
MoveResult first_cavity_tet(const TetMesh& mesh, uint32_t v, MoveScratch& s, uint64_t& start) {
    s.xyz.resize(3 * s.link.size());
    for (size_t i = 0; i < s.link.size(); ++i) std::copy_n(mesh.vertices[s.link[i]].xyz(), 3, &s.xyz[3 * i]);
    s.local.init_vertices(s.xyz.data(), uint32_t(s.link.size()));
    s.local.tetrahedrize();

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

// Steps 7-8: the cavity, flooded breadth-first from `start` over inner faces.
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

// Steps 9-10: the cavity's tets replace the star's in the mesh arrays.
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

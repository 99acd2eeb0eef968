// Points of the kit. A genericPoint is a 32-byte value: an explicit point
// (three doubles), or an implicit point defined exactly by an intersection
// of explicit points:
//   implicitPoint3D_LPI  the line through p, q meets the plane through r, s, t;
//   implicitPoint3D_TPI  the planes through (v1, v2, v3), (w1, w2, w3) and
//                        (u1, u2, u3) meet.
// An implicit point keeps only its kind, an index into a side table
// (ImplicitTable, which holds the defining points and cached filter values)
// and a double estimate of its coordinates; it is never rounded for a
// predicate. Explicit points stay as small as before, so the tessellation's
// millions of them are read through xyz() directly.
//
// Predicates on any mix of kinds take the side table that holds the implicit
// ones. Each is exact: a double evaluation with a running error bound, then
// CGAL's interval arithmetic, then exact homogeneous coordinates on CGAL's
// Mpzf; 0 only when the configuration is exactly degenerate. orient3D first
// tries the points' stored Cartesian coordinates, whose distance from the
// exact ones is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tn {

class ImplicitTable;
class explicitPoint3D;

class genericPoint {
public:
    enum class Kind : uint32_t { Explicit3D = 0, LPI = 1, TPI = 2 };

    genericPoint() = default;
    genericPoint(double x, double y, double z) : xyz_{x, y, z} {}

    Kind kind() const { return kind_; }
    bool isExplicit3D() const { return kind_ == Kind::Explicit3D; }
    bool isLPI() const { return kind_ == Kind::LPI; }
    bool isTPI() const { return kind_ == Kind::TPI; }
    bool isImplicit() const { return kind_ == Kind::LPI || kind_ == Kind::TPI; }
    // An implicit point's entry among the table's points of its kind.
    uint32_t implicitIndex() const { return index_; }

    // An explicit point's coordinates; an implicit point's estimate (see
    // getApproxXYZCoordinates). Exact predicates never read the estimate.
    const double* xyz() const { return xyz_; }
    double X() const { return xyz_[0]; }
    double Y() const { return xyz_[1]; }
    double Z() const { return xyz_[2]; }
    void set(double x, double y, double z) {
        xyz_[0] = x;
        xyz_[1] = y;
        xyz_[2] = z;
    }

    // Explicit: its coordinates. Implicit: the estimate made when the point
    // was built (the double evaluation of its coordinates, or apapExplicit
    // when that evaluation is not finite). Any other kind: ip_error.
    void getApproxXYZCoordinates(double& x, double& y, double& z) const;

    // The point's exact coordinates each rounded to the nearest double
    // (ties to even); two calls on one point agree bit for bit. An explicit
    // point is returned as it is. A coordinate beyond the double range
    // becomes an infinity.
    explicitPoint3D apapExplicit(const ImplicitTable& table) const;

    // Exact sign of det[b - a, c - a, d - a] (the sign of orient3d_exact);
    // 0 only when the four points are coplanar. This form takes explicit
    // points only (an implicit one fails through ip_error).
    static int orient3D(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                        const genericPoint& d);
    // The same on any mix of kinds, the implicit points being in table.
    static int orient3D(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                        const genericPoint& d, const ImplicitTable& table);

    // Exact order of two points along one axis: the sign of a.x - b.x
    // (-1 when a lies before b, 0 when level, +1 after).
    static int lessThanOnX(const genericPoint& a, const genericPoint& b, const ImplicitTable& table);
    static int lessThanOnY(const genericPoint& a, const genericPoint& b, const ImplicitTable& table);
    static int lessThanOnZ(const genericPoint& a, const genericPoint& b, const ImplicitTable& table);

    // Exact orientation of the projections onto the xy, yz and zx planes:
    // the sign of det[b - a, c - a] in (x, y), (y, z) and (z, x) (the sign
    // of orient2d_exact on those coordinates; +1 counter-clockwise).
    static int orient2Dxy(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                          const ImplicitTable& table);
    static int orient2Dyz(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                          const ImplicitTable& table);
    static int orient2Dzx(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                          const ImplicitTable& table);

protected:
    // Makes this a point of the given kind at index of the side table, with
    // an estimate of its coordinates.
    void assignImplicit(Kind kind, uint32_t index, const double estimate[3]);

private:
    double xyz_[3] = {0.0, 0.0, 0.0};  // explicit: x, y, z; implicit: the estimate
    Kind kind_ = Kind::Explicit3D;
    uint32_t index_ = 0;  // implicit: entry in the side table's list of its kind
};

static_assert(sizeof(genericPoint) == 32, "the tessellation holds millions of points");

// An explicit point: a genericPoint made from three coordinates.
class explicitPoint3D : public genericPoint {
public:
    explicitPoint3D() = default;
    explicitPoint3D(double x, double y, double z) : genericPoint(x, y, z) {}
};

// The line through p and q meets the plane through r, s and t. All five must
// be explicit with finite coordinates, and the line must cross the plane in
// one point (else ip_error). The definition goes into table.
class implicitPoint3D_LPI : public genericPoint {
public:
    implicitPoint3D_LPI(ImplicitTable& table, const genericPoint& p, const genericPoint& q,
                        const genericPoint& r, const genericPoint& s, const genericPoint& t);
};

// The planes through (v1, v2, v3), (w1, w2, w3) and (u1, u2, u3) meet in one
// point. All nine must be explicit with finite coordinates, and the planes
// must meet in exactly one point (else ip_error).
class implicitPoint3D_TPI : public genericPoint {
public:
    implicitPoint3D_TPI(ImplicitTable& table, const genericPoint& v1, const genericPoint& v2,
                        const genericPoint& v3, const genericPoint& w1, const genericPoint& w2,
                        const genericPoint& w3, const genericPoint& u1, const genericPoint& u2,
                        const genericPoint& u3);
};

// The exact homogeneous coordinates of a table's points, made once per point
// when it is added (kit/generic_point.cpp owns the number type). A copy
// starts empty: the exact stage then evaluates the points' formulas again.
class ImplicitExact {
public:
    struct Store;
    ImplicitExact();
    ~ImplicitExact();
    ImplicitExact(const ImplicitExact&);
    ImplicitExact& operator=(const ImplicitExact&);
    ImplicitExact(ImplicitExact&&) noexcept;
    ImplicitExact& operator=(ImplicitExact&&) noexcept;
    Store& store() const { return *store_; }

private:
    std::unique_ptr<Store> store_;
};

// The side table of implicit points: their defining coordinates and, per
// point, its homogeneous coordinates (lx, ly, lz, d), the point being
// (lx / d, ly / d, lz / d), evaluated in doubles with a proven error bound
// and as intervals, with the exact sign of d, and its Cartesian coordinates
// within a proven radius. Appending is not thread-safe;
// predicates only read it.
class ImplicitTable {
public:
    struct Homogeneous {
        double value[4];  // lx, ly, lz, d evaluated in doubles
        double error[4];  // proven bounds on |value - exact|
        double lo[4];     // an interval holding each exact value
        double hi[4];
        int d_sign;       // exact sign of d (never 0)
    };
    // Cartesian coordinates for the first filter of orient3D: each within
    // radius of the exact coordinate (radius infinite when unknown).
    struct Approx {
        double xyz[3];
        double radius;
    };
    struct LpiDefinition {
        double p[3], q[3], r[3], s[3], t[3];  // line p q, plane r s t
    };
    struct TpiDefinition {
        double plane[3][3][3];  // three planes, each through three points
    };

    std::vector<LpiDefinition> lpi;     // #LPI definitions
    std::vector<Homogeneous> lpi_h;     // #LPI their homogeneous coordinates
    std::vector<Approx> lpi_a;          // #LPI their approximate coordinates
    std::vector<TpiDefinition> tpi;     // #TPI definitions
    std::vector<Homogeneous> tpi_h;     // #TPI their homogeneous coordinates
    std::vector<Approx> tpi_a;          // #TPI their approximate coordinates
    ImplicitExact exact;                // their exact homogeneous coordinates

    std::size_t size() const { return lpi.size() + tpi.size(); }
    void clear() {
        lpi.clear();
        lpi_h.clear();
        lpi_a.clear();
        tpi.clear();
        tpi_h.clear();
        tpi_a.clear();
        exact = ImplicitExact();
    }
};

}  // namespace tn

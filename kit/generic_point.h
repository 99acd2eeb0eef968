// Points of the kit. A genericPoint is a value: today always an explicit
// point (three doubles); the kind tag leaves room for points defined
// implicitly by intersections, which the constrained recovery adds.
#pragma once

#include <cstdint>

namespace tn {

class genericPoint {
public:
    enum class Kind : uint32_t { Explicit3D = 0 };

    genericPoint() = default;
    genericPoint(double x, double y, double z) : xyz_{x, y, z} {}

    Kind kind() const { return kind_; }
    bool isExplicit3D() const { return kind_ == Kind::Explicit3D; }

    // The explicit coordinates (x, y, z).
    const double* xyz() const { return xyz_; }
    double X() const { return xyz_[0]; }
    double Y() const { return xyz_[1]; }
    double Z() const { return xyz_[2]; }
    void set(double x, double y, double z) {
        xyz_[0] = x;
        xyz_[1] = y;
        xyz_[2] = z;
    }

    // Exact sign of det[b - a, c - a, d - a] (the sign of orient3d_exact);
    // 0 only when the four points are coplanar.
    static int orient3D(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                        const genericPoint& d);

private:
    double xyz_[3] = {0.0, 0.0, 0.0};  // x, y, z of an explicit point
    Kind kind_ = Kind::Explicit3D;
};

// An explicit point: a genericPoint made from three coordinates.
class explicitPoint3D : public genericPoint {
public:
    explicitPoint3D() = default;
    explicitPoint3D(double x, double y, double z) : genericPoint(x, y, z) {}
};

}  // namespace tn

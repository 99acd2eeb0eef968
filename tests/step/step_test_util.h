// Helpers of the STEP and geometry-kernel tests: peers that must be present
// under CI, the scipy B-spline reference cases, and small surface builders.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "step/kor_sg.h"
#include "support/kor_test_support.h"

namespace step_test {

using tn::sg::Curve;
using tn::sg::Surf;
using tn::sg::Vec3;

// One case of the scipy reference: a curve (is_surface false) or a surface,
// and the parameters with the points scipy computed there.
struct Reference {
    bool is_surface = false;
    Curve curve;
    Surf surf;
    std::vector<double> params;  // t, or u v pairs
    std::vector<Vec3> points;
};

inline std::vector<double> numbers_of(const std::string& line, std::string* head = nullptr) {
    std::istringstream in(line);
    std::string word;
    if (head) in >> *head;
    std::vector<double> out;
    double x;
    while (in >> x) out.push_back(x);
    return out;
}

inline std::vector<Vec3> points_of(const std::vector<double>& xyz) {
    std::vector<Vec3> out;
    for (size_t k = 0; k + 2 < xyz.size(); k += 3) out.push_back(Vec3{xyz[k], xyz[k + 1], xyz[k + 2]});
    return out;
}

// Parses the output of bspline_reference.py.
inline std::vector<Reference> parse_reference(const std::string& text) {
    std::vector<Reference> cases;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string head;
        std::vector<double> nums = numbers_of(line, &head);
        if (head != "curve" && head != "surface") continue;
        Reference ref;
        ref.is_surface = head == "surface";
        bool rational = false;
        if (ref.is_surface) {
            Surf& s = ref.surf;
            s.type = Surf::BSpline;
            s.deg_u = int(nums[0]), s.deg_v = int(nums[1]), s.nu = int(nums[2]), s.nv = int(nums[3]);
            rational = nums[4] != 0;
            std::getline(in, line), s.knots_u = numbers_of(line, &head);
            std::getline(in, line), s.knots_v = numbers_of(line, &head);
            std::getline(in, line), s.ctrl = points_of(numbers_of(line, &head));
            if (rational) std::getline(in, line), s.weights = numbers_of(line, &head);
            s.umin = s.knots_u[s.deg_u], s.umax = s.knots_u[s.nu];
            s.vmin = s.knots_v[s.deg_v], s.vmax = s.knots_v[s.nv];
        } else {
            Curve& c = ref.curve;
            c.type = Curve::BSpline;
            c.degree = int(nums[0]);
            rational = nums[2] != 0;
            std::getline(in, line), c.knots = numbers_of(line, &head);
            std::getline(in, line), c.ctrl = points_of(numbers_of(line, &head));
            if (rational) std::getline(in, line), c.weights = numbers_of(line, &head);
        }
        std::getline(in, line);
        const int count = int(numbers_of(line, &head)[0]);
        for (int k = 0; k < count && std::getline(in, line); ++k) {
            const std::vector<double> row = numbers_of(line);
            const size_t np = ref.is_surface ? 2 : 1;
            for (size_t j = 0; j < np; ++j) ref.params.push_back(row[j]);
            ref.points.push_back(Vec3{row[np], row[np + 1], row[np + 2]});
        }
        cases.push_back(std::move(ref));
    }
    return cases;
}

// Runs the committed scipy script once per test program; empty when
// python3 with scipy is missing.
inline const std::vector<Reference>& scipy_reference() {
    static const std::vector<Reference> cases = [] {
        const std::string script = std::string(KOR_STEP_TEST_DIR) + "/bspline_reference.py";
        const kor_test::RunResult r = kor_test::run_command({KOR_PYTHON, script});
        return r.exit_code == 0 ? parse_reference(r.out) : std::vector<Reference>{};
    }();
    return cases;
}

inline double dist(const Vec3& a, const Vec3& b) { return tn::sg::norm(a - b); }

// A clamped bicubic 6 x 5 net over [0, 3] x [0, 2] with gentle heights,
// about 10 x 8 mm.
inline Surf wavy_bspline(bool periodic_u) {
    Surf s;
    s.type = Surf::BSpline;
    s.deg_u = s.deg_v = 3;
    s.nu = 6, s.nv = 5;
    s.knots_u = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3};
    s.knots_v = {0, 0, 0, 0, 1, 2, 2, 2, 2};
    for (int i = 0; i < s.nu; ++i)
        for (int j = 0; j < s.nv; ++j) s.ctrl.push_back(Vec3{2.0 * i, 2.0 * j, std::sin(i + 2.0 * j)});
    s.umin = 0, s.umax = 3, s.vmin = 0, s.vmax = 2;
    s.periodic_u = periodic_u;
    return s;
}

}  // namespace step_test

// Random well-formed signed-distance programs for the evaluator tests: label
// codes built as random expression trees over every opcode and primitive,
// with the stack depth each needs worked out from the tree (an operand needs
// one entry, "x y op" max(depth x, depth y + 1)), optional culling boxes, a
// blend and gap radius, and optionally a brick table with its own codes.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/sdf_host.h"

namespace kor_test {

struct RandomCode {
    std::vector<float> code;  // without its end mark
    int depth = 0;            // stack entries it needs, from the tree
};

struct RandomProgram {
    std::vector<float> prog;
    std::vector<int> depth;  // per label, of its own code (not the bricks')
    int labels = 0;
    bool bricks = false;
};

class SdfGenerator {
public:
    explicit SdfGenerator(unsigned seed) : rng_(seed) {}

    float uni(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // A tree of at most `levels` levels whose depth stays within `max_depth`.
    RandomCode code(int levels, int max_depth)
    {
        for (;;) {
            RandomCode c = node(levels);
            if (c.depth <= max_depth) return c;
        }
    }

    // n operands, then n - 1 operators: a code that needs all n entries.
    RandomCode chain(int n)
    {
        RandomCode r;
        for (int i = 0; i < n; ++i) {
            RandomCode x = leaf();
            r.code.insert(r.code.end(), x.code.begin(), x.code.end());
        }
        static const int ops[] = {KOR_SDF_MAX, KOR_SDF_MIN, KOR_SDF_CMAX, KOR_SDF_CMIN, KOR_SDF_ADD};
        for (int i = 1; i < n; ++i) {
            if (pick(4) == 0) r.code.push_back(KOR_SDF_NEG);
            r.code.push_back((float)ops[pick(5)]);
        }
        r.depth = n;
        return r;
    }

    // N labels over a 16^3 mm raster (voxel 1); with `bricks` a 2 x 2 x 2
    // brick table whose bricks carry codes of their own.
    RandomProgram program(int N, bool bricks, bool cull, bool blend)
    {
        RandomProgram r;
        r.labels = N;
        r.bricks = bricks;
        std::vector<float>& p = r.prog;
        p = {(float)N, 1.5f, uni(-1, 1), uni(-1, 1), uni(-1, 1)};
        p.resize(5 + N);
        p.push_back(blend ? 0.6f : 0.0f);
        p.push_back(blend ? 0.5f : 0.0f);
        p.push_back(cull ? 1.5f : 1e30f);
        p.push_back(0.0f);
        for (int l = 0; l < N; ++l) {
            RandomCode c = l == 0 ? chain(1 + pick(KOR_SDF_STACK)) : code(1 + pick(7), KOR_SDF_STACK);
            p[5 + l] = (float)p.size();
            p.insert(p.end(), c.code.begin(), c.code.end());
            p.push_back(KOR_SDF_END);
            r.depth.push_back(c.depth);
        }
        if (bricks) {
            std::vector<float> offsets;
            for (int b = 0; b < 8; ++b) {
                offsets.push_back((float)p.size());
                size_t table = p.size();
                p.resize(p.size() + N);
                for (int l = 0; l < N; ++l) {
                    RandomCode c = code(1 + pick(5), KOR_SDF_STACK);
                    p[table + l] = (float)p.size();
                    p.insert(p.end(), c.code.begin(), c.code.end());
                    p.push_back(KOR_SDF_END);
                }
            }
            p[8 + N] = (float)p.size();
            p.insert(p.end(), {2, 2, 2, 1.0f});
            p.insert(p.end(), offsets.begin(), offsets.end());
        }
        return r;
    }

private:
    std::mt19937 rng_;

    std::vector<float> unit()
    {
        std::normal_distribution<float> n01;
        float x = n01(rng_), y = n01(rng_), z = n01(rng_), l = std::sqrt(x * x + y * y + z * z);
        if (l < 1e-3f) return {0, 0, 1};
        return {x / l, y / l, z / l};
    }
    std::vector<float> point(float lo = 1, float hi = 15) { return {uni(lo, hi), uni(lo, hi), uni(lo, hi)}; }

    std::vector<float> primitive()
    {
        int type = 1 + pick(9);
        std::vector<float> c = {(float)KOR_SDF_PRIM, (float)type};
        auto add = [&c](const std::vector<float>& v) { c.insert(c.end(), v.begin(), v.end()); };
        switch (type) {
        case KOR_SDF_SPHERE: add(point()), add({uni(1, 6)}); break;
        case KOR_SDF_BOX: add(point()), add(point()); break;
        case KOR_SDF_CYL: add(point()), add(point()), add({uni(0.5f, 3)}); break;
        case KOR_SDF_PLANE: add(point()), add(unit()); break;
        case KOR_SDF_SLAB: add(point()), add(unit()), add({uni(-3, 0), uni(0.5f, 3)}); break;
        case KOR_SDF_TORUS: add(point()), add(unit()), add({uni(2, 5), uni(0.5f, 1.5f)}); break;
        case KOR_SDF_ELLIPSOID: {
            add(point()), add({uni(1, 4), uni(1, 4), uni(1, 4)});
            std::vector<float> a = unit(), b = unit();  // rows: a, b made orthogonal to a, a x b
            float d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
            for (int i = 0; i < 3; ++i) b[i] -= d * a[i];
            float l = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
            for (float& v : b) v /= l;
            add(a), add(b), add({a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]});
            break;
        }
        case KOR_SDF_CONE: add(point()), add(point()), add({uni(0.2f, 3), uni(0.2f, 3)}); break;
        case KOR_SDF_INFCYL: add(point()), add(unit()), add({uni(0.5f, 3)}); break;
        }
        return c;
    }

    RandomCode leaf()
    {
        int kind = pick(10);
        if (kind < 7) return {primitive(), 1};
        if (kind < 9) return {{(float)KOR_SDF_CONST, uni(-5, 5)}, 1};
        return {{(float)KOR_SDF_MCONST, kind == 9 ? -1.0f : 0.5f}, 1};
    }

    RandomCode node(int levels)
    {
        if (levels <= 1 || pick(10) < 2) return leaf();
        int kind = pick(12);
        if (kind < 3) {  // unary: NEG, SCALE, a culling box
            RandomCode x = node(levels - 1);
            if (kind == 0) x.code.push_back(KOR_SDF_NEG);
            if (kind == 1) x.code.insert(x.code.end(), {(float)KOR_SDF_SCALE, uni(-2, 2)});
            if (kind == 2) {
                std::vector<float> lo = point(-2, 12), box = {(float)KOR_SDF_BBOX};
                box.insert(box.end(), lo.begin(), lo.end());
                box.insert(box.end(), {lo[0] + uni(1, 8), lo[1] + uni(1, 8), lo[2] + uni(1, 8)});
                box.insert(box.end(), {(float)x.code.size(), pick(2) ? -1.0f : 1.0f});
                x.code.insert(x.code.begin(), box.begin(), box.end());
            }
            return x;
        }
        // binary; right-heavy trees now and then, so deep stacks occur
        RandomCode a = node(levels - 1), b = node(kind == 11 ? levels : levels - 1);
        static const int ops[] = {KOR_SDF_MAX, KOR_SDF_MIN, KOR_SDF_CMAX, KOR_SDF_CMIN, KOR_SDF_ADD};
        RandomCode r;
        r.code = a.code;
        r.code.insert(r.code.end(), b.code.begin(), b.code.end());
        if (pick(4) == 0) r.code.push_back(KOR_SDF_NEG);
        r.code.push_back((float)ops[pick(5)]);
        r.depth = std::max(a.depth, b.depth + 1);
        return r;
    }
};

}  // namespace kor_test

// Host entry points of the signed-distance evaluator for the shape
// subsystem, on its own compilation of the shared body (tn::sdf_host, with
// its own evaluator counters), and the stack-depth measure of a label code.
#include "shapes/kor_sdfshape.h"

#include "kernels/sdf_host.h"

namespace tn {

float sdf_eval(const std::vector<float>& prog, int l, const float* p) {
    if (prog.empty()) return -1e30f;
    return sdf_host::kor_sdf_evalv(prog.data(), l, p[0], p[1], p[2], 0).v;
}

double scene_sdf(const ShapeScene& scene, int l, const double* p) {
    const std::vector<float>& prog = scene.program;
    if (prog.size() < 5) return -1e30;
    const float g[3] = {static_cast<float>(p[0] - static_cast<double>(prog[2])),
                        static_cast<float>(p[1] - static_cast<double>(prog[3])),
                        static_cast<float>(p[2] - static_cast<double>(prog[4]))};
    return static_cast<double>(sdf_eval(prog, l, g));
}

int sdf_depth(const std::vector<float>& prog, size_t offset) {
    int depth = 0, deepest = 0;
    size_t pc = offset;
    while (pc < prog.size()) {
        const int op = static_cast<int>(prog[pc]);
        size_t step = 1;
        switch (op) {
        case KOR_SDF_END:
            return deepest;
        case KOR_SDF_PRIM:
            ++depth;
            step = 2;
            if (pc + 1 < prog.size()) step += static_cast<size_t>(sdf_host::kor_sdf_nparam(static_cast<int>(prog[pc + 1])));
            break;
        case KOR_SDF_CONST:
        case KOR_SDF_MCONST:
            ++depth;
            step = 2;
            break;
        case KOR_SDF_BBOX:
            step = 9;
            break;
        case KOR_SDF_SCALE:
            step = 2;
            break;
        case KOR_SDF_MAX:
        case KOR_SDF_MIN:
        case KOR_SDF_ADD:
        case KOR_SDF_CMAX:
        case KOR_SDF_CMIN:
            --depth;
            break;
        default:  // KOR_SDF_NEG and unknown codes
            break;
        }
        if (depth > deepest) deepest = depth;
        pc += step;
    }
    return deepest;
}

}  // namespace tn

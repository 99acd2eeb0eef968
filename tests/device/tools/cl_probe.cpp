// Runs one device-context action per process, so the loader's and the
// shared context's once-per-process state starts fresh for each test:
//   api | list | shared A B | builds N | selftest D | init D
// Prints what it found on stdout, one fact a line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "device/kor_cl_ctx.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 64;
    const char* what = argv[1];
    const int a = argc > 2 ? std::atoi(argv[2]) : 0, b = argc > 3 ? std::atoi(argv[3]) : 0;
    try {
        if (!std::strcmp(what, "api")) {
            const tn::cl_dyn::Api& t = tn::cl_dyn::api();
            std::printf("ok %d\ntext %s\nsame %d\n", t.ok ? 1 : 0, t.text.c_str(), &t == &tn::cl_dyn::api() ? 1 : 0);
        } else if (!std::strcmp(what, "list")) {
            for (const tn::ClDeviceInfo& d : tn::cl_list_devices())
                std::printf("%d|%s|%s|%d\n", d.index, d.platform.c_str(), d.name.c_str(), d.is_gpu ? 1 : 0);
            tn::cl_print_devices();
        } else if (!std::strcmp(what, "shared")) {
            tn::ClCtx* x = tn::cl_shared_ctx(a);
            tn::ClCtx* y = tn::cl_shared_ctx(b);
            std::printf("same %d\nname %s\n", x == y ? 1 : 0, y->name.c_str());
        } else if (!std::strcmp(what, "builds")) {
            tn::ClCtx* cx = tn::cl_shared_ctx(0);
            for (int k = 0; k < a; ++k) {
                cl_program p = cx->build("__kernel void k(__global int* x) { x[0] = 1; }\n", "");
                tn::cl_dyn::api().clReleaseProgram(p);
            }
            std::printf("built %d\n", a);
        } else if (!std::strcmp(what, "selftest")) {
            return tn::cl_selftest(a);
        } else if (!std::strcmp(what, "init")) {
            tn::ClCtx cx;
            cx.init(a);
            std::printf("name %s\n", cx.name.c_str());
        } else {
            return 64;
        }
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    return 0;
}

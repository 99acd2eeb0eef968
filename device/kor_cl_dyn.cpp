// Run-time binding of the OpenCL library (dlopen, never closed: the shared
// device context releases its handles at exit through these pointers).
#include "device/kor_cl_dyn.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tn::cl_dyn {

namespace {

Api load()
{
    Api a;
    const char* env = std::getenv("KOR_OPENCL_LIB");
    const bool named = env != nullptr && *env != '\0';
    const char* name = named ? env : "libOpenCL.so.1";
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        a.text = named ? std::string(name) + " not found" : "no OpenCL loader found";
        return a;
    }
    a.text = name;
#define KOR_CL_RESOLVE(fn) a.fn = reinterpret_cast<decltype(a.fn)>(dlsym(lib, #fn));
    KOR_CL_ENTRY_POINTS(KOR_CL_RESOLVE)
#undef KOR_CL_RESOLVE
    a.ok = true;
    return a;
}

}  // namespace

const Api& api()
{
    static const Api table = load();
    return table;
}

}  // namespace tn::cl_dyn

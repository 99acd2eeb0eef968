// Binding of the system zlib at run time with dlopen/dlsym, once per process
// under a once-flag, and the owner of one zlib deflate stream.
#include "codec/zlib_binding.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace orbasu::zlib::detail {
namespace {

// Guards only the process-wide record through libz_load; libz_bind itself takes no lock.
std::once_flag g_once;

// Looks up one entry point. A failed lookup leaves slot as it was and adds the name to missing, so
// a single error can list them all, as in "deflate, inflateEnd".
template <class F>
void bind_symbol(void* module, const char* name, F& slot, std::string& missing) {
    void* p = dlsym(module, name);
    if (p) {
        slot = reinterpret_cast<F>(p);
    } else {
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
}

}  // namespace

const std::vector<std::string>& libz_candidates() {
    static const std::vector<std::string> names = {"libz.so.1", "libz.so"};
    return names;
}

Libz& libz() {
    static Libz record;
    return record;
}

void libz_bind(Libz& rec, const std::vector<std::string>& candidates) {
    for (const std::string& name : candidates) {
        // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
        // keeps the library's symbols from serving other modules' lookups.
        rec.module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (rec.module) break;
    }
    if (!rec.module) {
        rec.error = "no system zlib";
        return;
    }
    std::string missing;
    bind_symbol(rec.module, "zlibVersion", rec.zlibVersion, missing);
    bind_symbol(rec.module, "deflateInit2_", rec.deflateInit2_, missing);
    bind_symbol(rec.module, "deflate", rec.deflate, missing);
    bind_symbol(rec.module, "deflateEnd", rec.deflateEnd, missing);
    bind_symbol(rec.module, "deflateReset", rec.deflateReset, missing);
    bind_symbol(rec.module, "deflateBound", rec.deflateBound, missing);
    bind_symbol(rec.module, "inflateInit2_", rec.inflateInit2_, missing);
    bind_symbol(rec.module, "inflate", rec.inflate, missing);
    bind_symbol(rec.module, "inflateEnd", rec.inflateEnd, missing);
    bind_symbol(rec.module, "inflateSetDictionary", rec.inflateSetDictionary, missing);
    bind_symbol(rec.module, "inflatePrime", rec.inflatePrime, missing);
    // Must precede the version check, which calls through a pointer that may still be null. On
    // this path module stays set, so callers test ok, not module.
    if (!missing.empty()) {
        rec.error = "the system zlib lacks " + missing;
        return;
    }
    const char* v = rec.zlibVersion();
    std::string text = v ? v : "?";
    if (!text.empty() && text[0] == '1') {
        rec.version = text;
        rec.ok = true;
    } else {
        rec.error = "system zlib version " + text + " is not 1.x";
    }
}

void libz_load() {
    std::call_once(g_once, [] { libz_bind(libz(), libz_candidates()); });
}

bool libz_disabled() {
    const char* v = std::getenv("ORBA_NO_LIBZ");
    // Only the exact text "0" counts as unset; "00" or "no" disables the library.
    return v && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0');
}

// The environment is tested before loading, so a disabled process never opens the library. Being
// read on each call, the variable also takes effect after binding.
Engine resolve_engine(Engine requested) {
    if (requested == Engine::own || libz_disabled()) return Engine::own;
    libz_load();
    return libz().ok ? Engine::system : Engine::own;
}

LibzDeflater::~LibzDeflater() {
    if (live) libz().deflateEnd(&stream);
}

// Needs a successful libz_load first, since the pointer is otherwise null. The library compares
// the version text and stream size with its own; passing back its own version satisfies the first,
// and kStreamSize reports the layout compiled here.
bool LibzDeflater::init(int level) {
    const Libz& z = libz();
    live = z.deflateInit2_(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY,
                           z.version.c_str(), kStreamSize) == Z_OK;
    return live;
}

}  // namespace orbasu::zlib::detail

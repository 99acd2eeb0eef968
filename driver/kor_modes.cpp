// Stand-in mode bodies: each refuses with a message that names the mode,
// so the run ends "korvane: fatal: ..." with exit code 1. They are weak
// definitions; the file that implements a mode defines the same function
// and replaces its stand-in at link time.
#include <stdexcept>
#include <string>

#include "driver/kor_modes.h"
#include "meshio/kor_meshio.h"

namespace tn {

namespace {
[[noreturn]] void not_available(const std::string& what) {
    throw std::runtime_error(what + ": not available in this build");
}
}  // namespace

// The inflation prints its own lines and writes its own file.
__attribute__((weak)) int run_inflate_mode(const Config& cfg) {
    write_inflated(cfg, read_mesh(cfg.input));
    return 0;
}

__attribute__((weak)) int run_cdt_mode(const Config&) { not_available("--mode cdt"); }

__attribute__((weak)) void write_inflated(const Config&, Mesh) {
    not_available("inflate: the surface inflation");
}

}  // namespace tn

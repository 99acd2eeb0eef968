// korvane: a command-line multi-label tetrahedral mesher.
#include "driver/kor_modes.h"
#include "pool/huge_pages.h"
#include "pool/parallel_for.h"

int main(int argc, char** argv) {
    tn::pool::prepare_heap();
    // Every loop of the run asks for "every core": KOR_THREADS and the
    // affinity mask are read here once, not by each loop (two system calls
    // a loop).
    tn::pool::set_default_threads(tn::pool::resolve_threads(0));
    return tn::korvane_main(argc, argv);
}

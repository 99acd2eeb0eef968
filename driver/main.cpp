// korvane: a command-line multi-label tetrahedral mesher.
#include "driver/kor_modes.h"
#include "pool/huge_pages.h"

int main(int argc, char** argv) {
    tn::pool::prepare_heap();
    return tn::korvane_main(argc, argv);
}

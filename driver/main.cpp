// korvane: a command-line multi-label tetrahedral mesher.
#include "driver/kor_modes.h"

int main(int argc, char** argv) { return tn::korvane_main(argc, argv); }

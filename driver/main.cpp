// Placeholder entry point; the command line arrives with the run driver.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvane %s\n", "0.5.0");
        return 0;
    }
    return 2;
}

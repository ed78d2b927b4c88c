/*
 * Prints the version and build time when run bare or with -v, else returns 244.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 1 || std::strcmp(argv[1], "-v") == 0) {
        std::printf("Version 1.0.0.8. Build on %s %s.\n", __DATE__, __TIME__);
        return 0;
    }
    std::printf("Too few args.\n");
    return 244;
}

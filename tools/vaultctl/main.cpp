// Start-up placeholder until the option parser and event loop land.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && (!std::strcmp(argv[1], "-v") || !std::strcmp(argv[1], "--version"))) {
        std::printf("1.21.204-7.kq9\n");
        return 0;
    }
    std::fprintf(stderr, "ERROR: not implemented yet\nTo show usage run %s --help\n", argv[0]);
    return 255;
}

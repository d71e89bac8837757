// Writes an archive from a fixture script (the engine's test builder):
// powercut_fixture DIR NAME SCRIPT-FILE.  The sweep's archives that only
// the builder can make (damaged, orphaned, stored twice) come from here.
#include <fstream>
#include <iostream>
#include <sstream>

#include "ar_archive.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: powercut_fixture DIR NAME SCRIPT-FILE\n";
        return 2;
    }
    std::ifstream in(argv[3]);
    std::stringstream script;
    script << in.rdbuf();
    if (!in) {
        std::cerr << "cannot read " << argv[3] << "\n";
        return 2;
    }
    ar_io_local_dir_params params{};
    ar_io_dir *d = nullptr;
    if (ar_io_open_local_dir(argv[1], &params, &d, nullptr) != 0) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    ar_error e{};
    const int rc = ar_fixture_build(d, argv[2], script.str().c_str(), &e);
    if (rc)
        std::cerr << "fixture: " << rc << " " << (e.text ? e.text : "") << "\n";
    ar_error_fini(&e);
    ar_io_dir_put(d);
    return rc ? 1 : 0;
}

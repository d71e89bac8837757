// vault-snapshot: takes a snapshot of an archive on the simulated
// snapshotting storage, for trials by hand.
//
//   vault-snapshot [--s3 ROOT] [--lifetime HOURS [--suffix]] PATH/ARCHIVE
//
// PATH is a local directory, or with --s3 a directory of the object-storage
// stand-in kept under ROOT (as vaultctl's --s3 root=ROOT).  --lifetime
// writes the snapshot area's settings first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillon.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: vault-snapshot [--s3 ROOT] [--lifetime HOURS [--suffix]] PATH/ARCHIVE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *s3_root = nullptr, *target = nullptr;
    long lifetime = -1;
    bool suffix = false;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--s3") && i + 1 < argc)
            s3_root = argv[++i];
        else if (!std::strcmp(argv[i], "--lifetime") && i + 1 < argc)
            lifetime = std::strtol(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--suffix"))
            suffix = true;
        else if (argv[i][0] != '-' && !target)
            target = argv[i];
        else
            return usage();
    }
    if (!target || lifetime < -1 || lifetime > 0xFFFFFFFFL)
        return usage();
    const std::string full = target;
    const size_t slash = full.rfind('/');
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    std::string path = slash == std::string::npos ? "" : full.substr(0, slash);
    ar_error err{};
    ar_io_dir *dir = nullptr;
    int rc;
    if (s3_root) {
        const ar_io_nimbus_param root{"root", s3_root};
        rc = ar_io_open_nimbus_dir(2, &root, 1, path.c_str(), &dir, &err);
    } else {
        rc = ar_io_open_local_dir(path.empty() ? "." : path.c_str(), nullptr, &dir, &err);
    }
    if (!rc && lifetime >= 0)
        rc = ar_snapshot_set_settings(dir, static_cast<uint32_t>(lifetime), suffix, &err);
    if (!rc)
        rc = ar_snapshot_take(dir, name.c_str(), &err);
    if (rc)
        std::fprintf(stderr, "vault-snapshot: %s: %d %s%s%s\n", target, rc, ar_strerror(rc), err.text ? ": " : "",
                     err.text ? err.text : "");
    ar_error_fini(&err);
    if (dir)
        ar_io_dir_put(dir);
    return rc ? 1 : 0;
}

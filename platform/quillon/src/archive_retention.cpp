// Object retention of an archive's volumes on the storages that keep it.
#include "archive_engine.hpp"
#include "retention.hpp"

using namespace qln;

// Sets one expiry time on each volume by its name, and hands the same time to the volumes that
// already have an open file. The open check and the commit tail come first; a failure or a cancel
// midway leaves the earlier volumes already set.
extern "C" int archive_update_object_retention(archive *a, ar_progress *progress, uint32_t days)
{
    if (int rc = check_open(a))
        return rc;
    if (int rc = finish_commit_tail(a))
        return rc;
    // Taken once before the loop, so all volumes get the same end; one day adds 86400000000000 ns.
    const uint64_t until = quillon::wall_ns() + uint64_t{days} * 86400ull * 1000000000ull;
    if (progress) {
        progress->total = a->st.volumes;
        progress->read = progress->written = 0;
    }
    for (uint32_t vol = 0; vol < a->st.volumes; vol++) {
        if (int rc = check_cancel(a))
            return rc;
        char *vname = vol ? vol_add_index(a->name.c_str(), vol) : nullptr;
        int rc = quillon::dir_set_retention(a->dir, vname ? vname : a->name.c_str(), until, &a->io_error);
        vrx_free(vname);
        if (rc < 0)
            return ar_vrx_error(rc);
        ar_io_file *f = vol == 0 ? a->file : vol < a->vols.size() ? a->vols[vol] : nullptr;
        if (f)
            quillon::local_file_set_retention(f, until);
        ar_progress_report(progress, vol + 1);
    }
    return 0;
}

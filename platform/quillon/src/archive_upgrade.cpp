// Format upgrade: an archive of the older table layout is rewritten at the
// current version, every tree whole, by one commit.
#include "archive_engine.hpp"

using namespace qln;

namespace qln {

// The fixture builder's "format 3" and "format 6": the archive's next
// commit writes every tree whole at that table version.
int write_previous_format(archive *a, uint32_t version)
{
    if (int rc = check_writable(a))
        return rc;
    for (auto load : {load_all_items, load_all_names, load_all_segs})
        if (int rc = load(a))
            return rc;
    a->write_version = version;
    a->dirty = a->all_dirty = true;
    int rc = commit(a);
    a->write_version = kFormatVersion;
    return rc;
}

}  // namespace qln

extern "C" int archive_format_upgrade(archive *a)
{
    if (int rc = check_open(a))
        return rc;
    if (a->format_version >= kFormatTrees)
        return 0;  // the current layout: written on as it is
    if (!a->allow_upgrade)
        return fail(a, AR_EACCESS, "upgrade",
                    "archive format version %u is older than this library writes (%u): the upgrade needs "
                    "the permission (--upgrade or --allow-upgrade)",
                    a->format_version, kFormatVersion);
    if (int rc = check_writable(a))
        return rc;
    // The older table was read whole: its maps are all in memory.
    a->dirty = a->all_dirty = true;
    return commit(a);
}

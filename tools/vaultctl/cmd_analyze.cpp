// --analyze: the archive library's problem records in words.
#include "cmd_handlers.h"
#include "progress.h"

namespace {

// Runs the library's analysis on the main archive and logs the problems it returns, one line each.
// cmd_analyze has the library fill a linked list and hands the records one at a time to
// log_problem, which picks the wording by the record's code and converts sizes to whole mebibytes
// on the way. The list is initialised before the analysis and finalised only after its last record
// has been read.
constexpr unsigned mb_shift = 20;

// The shift drops the remainder: 1048575 bytes give 0 and 3145727 give 2, so a small total can
// read as 0 MB.
unsigned long long mb(uint64_t bytes)
{
    return static_cast<unsigned long long>(bytes >> mb_shift);
}

void log_problem(const ar_problem &p)
{
    // Set by the cases that break, which share the line on unused extents after the switch; a case
    // with wording of its own returns instead. A new case that breaks has to set it, or a null
    // pointer reaches %s.
    const char *unused_tail = nullptr;
    switch (p.code) {
    case 0:
        return;
    case AR_PROBLEM_FREEABLE:
        unused_tail = "can be freed. Run --punch-holes command";
        break;
    case AR_PROBLEM_PREV_CHAIN:
        unused_tail = "in previous chain. Delete older slices to free space.";
        break;
    case AR_PROBLEM_TOO_SMALL:
        unused_tail = "is too small to punch hole.";
        break;
    case AR_PROBLEM_IN_USE:
        unused_tail = "cannot be punched becaue archive is used for read. Stop all archive readers and run "
                      "--punch-holes command";
        break;
    case AR_PROBLEM_NO_SPARSE:
        vrx_log(3072, "problem: sparse files are not supported. To free unused space use --compact command.");
        return;
    case AR_PROBLEM_VOL_SMALLER:
    case AR_PROBLEM_VOL_BIGGER:
        vrx_log(3072, "problem: volume %u size %llu (%llu on disk) MB is %s than used %llu MB", p.volume, mb(p.size),
                mb(p.size_on_disk), p.code == AR_PROBLEM_VOL_SMALLER ? "smaller" : "bigger", mb(p.used));
        return;
    case AR_PROBLEM_VOL_EXTRA:
        vrx_log(3072, "problem: volume %u should be deleted, but is actually %llu (%llu on disk) MB", p.volume,
                mb(p.size), mb(p.size_on_disk));
        return;
    case AR_PROBLEM_VOL_MISSING:
        vrx_log(3072, "problem: volume %u does not exist; %llu MB of archive data is missing", p.volume, mb(p.used));
        return;
    case AR_PROBLEM_TEXT:
        vrx_log(3072, "problem: %s", p.text ? p.text : "");
        return;
    case AR_PROBLEM_IO:
        if (p.error.code)
            vrx_log(3072, "problem: io error %d (%s err %d %s)", p.io_code, p.error.origin ? p.error.origin : "",
                    p.error.code, p.error.text ? p.error.text : "");
        else
            vrx_log(3072, "problem: io error %d", p.io_code);
        return;
    default:
        vrx_log(3072, "unknown problem: %d", p.code);
        return;
    }
    vrx_log(3072, "problem: %llu MB in %llu unused extents %s", mb(p.size), static_cast<unsigned long long>(p.count),
            unused_tail);
}

}  // namespace

int cmd_analyze(archive_cmd *)
{
    ar_analyze_opts opts{common_options.temp_dir, setup_progress()};
    ar_problem_list list;
    archive_analyze_init(&list);
    const int rc = archive_analyze(main_archive, &opts, &list);
    if (!list.first)
        vrx_log(3072, "No problems found");
    for (const ar_problem *p = list.first; p; p = p->next)
        log_problem(*p);
    archive_analyze_fini(&list);
    return rc;
}

// Helpers the checks and repairs share.
#pragma once

#include <functional>
#include <set>

#include "archive_engine.hpp"

namespace qln {

// A progress report of done out of total; p may be null.
inline void check_report(ar_progress *p, uint64_t done, uint64_t total)
{
    if (!p)
        return;
    p->total = total;
    ar_progress_report(p, done);
}

// Collects the faults of a validation: each is logged, the first is the
// result and keeps its detail in the archive's error record; with stop on
// error the walk ends there.
class Faults {
public:
    Faults(archive *a, int level, bool stop) : a_(a), level_(level), stop_(stop) {}
    ~Faults()
    {
        // The first fault's detail is what the caller reads.
        if (kept_.code) {
            ar_error_fini(&a_->io_error);
            ar_error_move(&a_->io_error, &kept_);
        }
    }
    Faults(const Faults &) = delete;
    Faults &operator=(const Faults &) = delete;
    int first() const { return first_; }
    uint64_t count() const { return count_; }
    // true when the walk is to end
    bool add(int rc, const char *what)
    {
        ar_error &e = a_->io_error;
        vrx_log(level_, "%s: %s: %d (%s)", a_->path.c_str(), what, rc, e.text ? e.text : ar_strerror(rc));
        count_++;
        if (!first_) {
            first_ = rc;
            ar_error_move(&kept_, &e);
        }
        ar_error_fini(&e);
        return stop_ || rc == AR_ECANCELED || ar_error_is_io(rc);
    }

private:
    archive *a_;
    int level_;
    bool stop_;
    int first_ = 0;
    uint64_t count_ = 0;
    ar_error kept_{};
};

// 0, or AR_EPASSWORD (recorded) when the archive's key was not given.
inline int check_needs_key(archive *a, const char *origin)
{
    return a->locked ? fail(a, AR_EPASSWORD, origin, "the archive is encrypted: its key is needed") : 0;
}

// What an edit of the extents does to one: leaves it, changed it in place,
// or drops it (a hole then).
enum class ExtentEdit { keep, changed, drop };
// Every item in memory, each extent edited; an item with an extent changed
// or dropped is marked for the next commit, which counts every segment's
// references afresh (all items in memory) and so drops the segments no
// extent names any more.
int edit_extents(archive *a, const std::function<ExtentEdit(Extent &)> &edit);

// Every extent that names one of the segments becomes a hole and the
// segments go at the next commit, which the caller makes.  Every item is
// in memory afterwards.
int segments_to_holes(archive *a, const std::set<uint64_t> &gone);

// The directory's record of volume v: 0, -VRX_ENOTFOUND when it has none, or
// the stat's failure (its record into *err).
int stat_volume(archive *a, uint32_t v, ar_io_stat *st, ar_error *err);

}  // namespace qln

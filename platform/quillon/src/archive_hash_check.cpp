// Segment hashes against the segments' bytes.  The calling thread, which
// keeps the archive to itself, walks the segments in id order and hands
// each to a worker thread that reads it where its file allows, checks it
// and hashes it; the verdicts are taken in id order, so that the log, the
// result and where a failure ends the walk are those of one segment after
// the other.
#include <openssl/sha.h>
#include <sched.h>

#include <cinttypes>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "ar_checks.h"
#include "archive_checks.hpp"
#include "local_file.hpp"

using namespace qln;

namespace {

// Segments taken between two progress reports.
constexpr uint64_t kHashReportSegs = 256;
// Copies out of the page cache and hashing share the memory bandwidth:
// past a few workers more only contend.
constexpr unsigned kMaxHashWorkers = 8;

// How a segment is read: on the calling thread, or on the worker where its
// file allows; as its pages (stored as they are: the hash check makes
// their checks), or as its bytes the segment reader opens.
enum class SlotRead : uint8_t { pages, worker_pages, bytes, worker_stored };

// One segment on its way: read, then checked on a worker.
struct HashSlot {
    uint64_t id = 0;
    const Segment *g = nullptr;
    SlotRead how = SlotRead::pages;
    const archive *a = nullptr;  // its key, for the worker's opening of stored bytes
    ar_io_file *file = nullptr;  // the worker reads from it
    const PCache *pc = nullptr;  // for the worker's read
    bool ignore_crc = false;     // the archive's: stored bytes failing their checks are opened still
    PagesRead read;              // the worker's read of pages
    StoredRead stored;           // the worker's read of stored bytes
    SegDecode decoded = SegDecode::ok;
    int enc_rc = 0;
    std::vector<uint8_t> buf, scratch;
    uint32_t len = 0;  // bytes to hash
    int rc = 0;        // of a read on the calling thread
    ar_error err{};    // its failure detail
    SegVerdict verdict = SegVerdict::ok;
    bool sha_ok = false;

    HashSlot() = default;
    HashSlot(const HashSlot &) = delete;
    HashSlot &operator=(const HashSlot &) = delete;
    ~HashSlot()
    {
        ar_error_fini(&err);
        ar_error_fini(&stored.err);
    }
};

// Touches nothing of the archive but its key: runs on any thread.
void check_slot(HashSlot &s)
{
    const Segment &g = *s.g;
    const uint8_t *data = s.buf.data();
    switch (s.how) {
    case SlotRead::worker_pages:
        if (read_volume_pages(s.file, s.pc, s.buf.data(), g.npages, g.page, &s.read, &s.err))
            return;
        [[fallthrough]];
    case SlotRead::pages:
        if ((s.verdict = inspect_segment(s.id, g, data)) != SegVerdict::ok)
            return;
        data += kPage;
        break;
    case SlotRead::worker_stored:
        s.buf.resize(uint64_t{g.npages - 1} * kPage);
        read_stored(s.file, s.pc, s.id, g, s.buf.data(), &s.stored);
        if (s.stored.rc && !(s.stored.rc == 1 && s.ignore_crc))
            return;
        if ((s.decoded = decode_stored(s.a, s.id, g, s.buf, s.scratch, &s.enc_rc)) != SegDecode::ok)
            return;
        data = s.buf.data();
        break;
    case SlotRead::bytes:
        break;
    }
    std::array<uint8_t, 20> sha{};
    SHA1(data, s.len, sha.data());
    s.sha_ok = sha == g.sha1;
}

// Threads that check slots handed to them; with none the caller checks
// each slot as it hands it over.
class HashWorkers {
public:
    HashWorkers(std::vector<HashSlot> &slots, unsigned n) : slots_(slots), done_(slots.size(), 0)
    {
        try {
            for (unsigned i = 0; i < n; i++)
                threads_.emplace_back([this] { run(); });
        } catch (const std::system_error &) {
            // As many as could start; none is a walk on this thread.
        }
    }
    ~HashWorkers()
    {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }
    HashWorkers(const HashWorkers &) = delete;
    HashWorkers &operator=(const HashWorkers &) = delete;

    // The slot is filled; a read that failed has nothing to check.
    void submit(size_t slot, bool check)
    {
        if (threads_.empty() || !check) {
            if (check)
                check_slot(slots_[slot]);
            std::lock_guard lk(mu_);
            done_[slot] = 1;
            return;
        }
        {
            std::lock_guard lk(mu_);
            done_[slot] = 0;
            queue_.push_back(slot);
        }
        work_.notify_one();
    }
    // Until the slot is checked; it is free for the next segment then.
    void wait(size_t slot)
    {
        std::unique_lock lk(mu_);
        finished_.wait(lk, [&] { return done_[slot] != 0; });
        done_[slot] = 0;
    }

private:
    void run()
    {
        std::unique_lock lk(mu_);
        for (;;) {
            work_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (stop_)
                return;
            const size_t slot = queue_.front();
            queue_.pop_front();
            lk.unlock();
            check_slot(slots_[slot]);
            lk.lock();
            done_[slot] = 1;
            finished_.notify_all();
        }
    }

    std::vector<HashSlot> &slots_;
    std::mutex mu_;
    std::condition_variable work_, finished_;
    std::deque<size_t> queue_;
    std::vector<char> done_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// As many workers as the CPUs the process may run on (not the machine's):
// more only take turns.  One CPU checks on the calling thread.
unsigned hash_workers(size_t segs)
{
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus <= 1)
        return 0;
    return static_cast<unsigned>(std::min<size_t>({static_cast<size_t>(cpus), kMaxHashWorkers, segs}));
}

// The file of the segment's volume when its reads may run on any thread,
// else null; or the failure to open it.
int worker_file(archive *a, const Segment &g, ar_io_file **out)
{
    *out = nullptr;
    ar_io_file *f = nullptr;
    if (int rc = vol_file(a, static_cast<uint32_t>(g.page >> kVolShift), &f))
        return rc;
    if (quillon::is_local_file(f))
        *out = f;
    return 0;
}

// Reads a segment into the slot, or leaves its read to the worker: its
// pages when stored as they are, else its bytes as the segment reader gives
// them.  0, or the failure with its detail in the slot.
int fill_slot(archive *a, HashSlot &s, uint64_t id, const Segment &g, const PCache *pc)
{
    s.id = id, s.g = &g, s.a = a, s.file = nullptr, s.pc = nullptr, s.ignore_crc = a->ignore_crc;
    s.read = {}, s.stored.rc = 0, s.stored.reqs = 0, s.stored.joined = false, s.decoded = SegDecode::ok;
    s.rc = 0, s.verdict = SegVerdict::ok, s.sha_ok = false;
    s.len = g.raw;
    if (g.flags == 0 && g.stored == g.raw) {
        // A record whose page count is wrong is refused by the read on this
        // thread.
        s.how = SlotRead::pages;
        if (g.npages >= 1 && g.npages == seg_pages(g.stored) && (s.rc = worker_file(a, g, &s.file)) == 0 && s.file) {
            if (int rc = fault_check("read", &a->cancelled)) {
                s.rc = io_fail(a, rc, "read");
            } else {
                s.how = SlotRead::worker_pages;
                s.pc = (g.page >> kVolShift) == 0 ? pc : nullptr;
                s.buf.resize(uint64_t{g.npages} * kPage);
            }
        } else if (!s.rc) {
            s.rc = read_segment_pages(a, id, g, s.buf);
        }
    } else if (id != a->pack_seg && !(id == a->cache_seg && !a->cache_data.empty()) &&
               (s.rc = worker_file(a, g, &s.file)) == 0 && s.file) {
        s.how = SlotRead::worker_stored;
        s.pc = pc;
    } else if (!s.rc) {
        s.how = SlotRead::bytes;
        const uint8_t *data = nullptr;
        s.rc = read_segment(a, id, &data, &s.len);
        if (!s.rc) {
            if (data == a->cache_data.data()) {
                // The reader's buffer taken over; it gets the slot's last
                // one to fill next time.
                s.buf.swap(a->cache_data);
                a->cache_data.clear();
                a->cache_seg = 0;
            } else {
                s.buf.assign(data, data + s.len);
            }
        }
    }
    if (s.rc)
        ar_error_move(&s.err, &a->io_error);
    return s.rc;
}

// The slot's outcome as the archive records it: 0, or the failure.
int settle_slot(archive *a, HashSlot &s)
{
    ar_error_fini(&a->io_error);
    ar_error_move(&a->io_error, &s.err);
    if (s.rc)
        return s.rc;
    if (s.how == SlotRead::worker_pages)
        if (int rc = settle_pages_read(a, s.read))
            return rc;
    if (s.how == SlotRead::worker_stored) {
        if (int rc = settle_stored(a, s.id, *s.g, s.stored))
            return rc;
        if (int rc = decode_fault(a, s.id, s.decoded, s.enc_rc))
            return rc;
    }
    if (s.verdict != SegVerdict::ok)
        return segment_fault(a, s.id, *s.g, s.verdict);
    if (!s.sha_ok)
        return fail(a, AR_EINCONSISTENT, "validate_hashes", "segment %" PRIu64 ": its data does not match its SHA-1",
                    s.id);
    return 0;
}

}  // namespace

extern "C" {

int archive_validate_hashes(int level, archive *a, ar_progress *progress)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    if (int rc = check_needs_key(a, "validate_hashes"))
        return rc;
    if (int rc = load_all_segs(a))
        return rc;
    // Read in id order; the records are copied, since reading a segment may
    // trim the map.
    std::vector<std::pair<uint64_t, Segment>> segs;
    segs.reserve(a->st.segs.size());
    uint64_t unhashed = 0;
    for (auto &[id, g] : a->st.segs) {
        if (g.sha1 == std::array<uint8_t, 20>{})
            unhashed++;
        else
            segs.emplace_back(id, g);
    }
    const unsigned workers = hash_workers(segs.size());
    // A slot per segment being checked, and as many again read ahead.
    std::vector<HashSlot> slots(workers ? 2 * size_t{workers} + 1 : 1);
    const size_t nslots = slots.size();
    const auto pc = pcache_of(a);
    Faults faults(a, level, false);
    HashWorkers pool(slots, workers);
    size_t next_read = 0;
    bool reading = true;
    for (size_t i = 0; i < segs.size(); i++) {
        if (int rc = check_cancel(a))
            return rc;
        // No read after one that ends the walk: as if each segment were
        // read after the one before it was checked.
        while (reading && next_read < segs.size() && next_read < i + nslots) {
            if (check_cancel(a))
                break;
            const size_t k = next_read % nslots;
            const int rc = fill_slot(a, slots[k], segs[next_read].first, segs[next_read].second, pc.get());
            reading = !(rc == AR_ECANCELED || ar_error_is_io(rc));
            pool.submit(k, rc == 0);
            next_read++;
        }
        if (i >= next_read)
            return AR_ECANCELED;  // the reads stopped for it
        pool.wait(i % nslots);
        if (int rc = settle_slot(a, slots[i % nslots])) {
            char what[40];
            std::snprintf(what, sizeof what, "segment %" PRIu64, segs[i].first);
            if (faults.add(rc, what))
                return faults.first();
        }
        if ((i + 1) % kHashReportSegs == 0)
            check_report(progress, i + 1, segs.size());
    }
    check_report(progress, segs.size(), segs.size());
    vrx_log(level, "%s: %zu segment hashes checked, %" PRIu64 " failed, %" PRIu64 " segments without a hash",
            a->path.c_str(), segs.size(), faults.count(), unhashed);
    return faults.first();
}

}  // extern "C"

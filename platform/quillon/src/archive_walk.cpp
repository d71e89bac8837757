// Walks of a tree's records as stored, for the dumps: each run read a batch
// of leaves at a time and parsed in place, the runs merged in key order.
// Memory stays at a few batches whatever the tree's size.
#include "archive_engine.hpp"

namespace qln {

namespace {

// Leaves read at once (128 KiB): a buffer this small stays in the cache
// while the walk parses it, and takes few page faults to set up.
constexpr uint32_t kBatch = 32;

// The leaves of one run, a batch at a time, into one buffer.
class LeafReader {
public:
    LeafReader(archive *a, const Level &lv) : a_(a), lv_(lv) {}

    // The next batch: n pages from leaf *first at *pages, valid until the
    // next call; n is 0 past the last leaf.
    int next(const uint8_t **pages, uint32_t *n, uint64_t *first)
    {
        *n = 0;
        if (next_leaf_ >= lv_.leaves)
            return 0;
        if (int rc = check_cancel(a_))
            return rc;
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(lv_.leaves - next_leaf_, kBatch));
        // Left uninitialised: the read fills it.
        if (!buf_)
            buf_.reset(new uint8_t[size_t{kBatch} * kPage]);
        if (int rc = io_read_pages_cached(a_, buf_.get(), count, lv_.first + next_leaf_))
            return rc;
        *pages = buf_.get();
        *n = count;
        *first = next_leaf_;
        next_leaf_ += count;
        return 0;
    }

private:
    archive *a_;
    const Level lv_;
    uint64_t next_leaf_ = 0;
    std::unique_ptr<uint8_t[]> buf_;
};

// Bytes a record begun in p (n bytes) still lacks: positive, or -1 when its
// head is malformed.
int64_t record_lacks(const uint8_t *p, size_t n)
{
    constexpr size_t kHead = 9;
    if (n < kHead)
        return static_cast<int64_t>(kHead - n);
    uint8_t del;
    std::string_view k, v;
    if (record_at(p, n, &del, &k, &v) < 0)
        return -1;
    uint32_t kl, vl;
    std::memcpy(&kl, p + 1, 4);
    std::memcpy(&vl, p + 5, 4);
    return static_cast<int64_t>(kHead + kl + vl - n);
}

// One run's records in key order.  Records are parsed where their leaf
// holds them; one that runs on into the next leaf is put together apart.
class RunWalk {
public:
    RunWalk(archive *a, int tree, const Level &lv) : a_(a), tree_(tree), lv_(lv), reader_(a, lv) {}

    std::string_view key, val;
    bool live = false;  // else a deletion
    bool done() const { return done_; }

    // The next record into key and val (valid until the next call), or done.
    int next()
    {
        if (carried_) {
            carry_.clear();
            carried_ = false;
        }
        for (;;) {
            uint8_t del = 0;
            if (carry_.empty()) {
                if (pos_ < end_) {
                    const int64_t len = record_at(pos_, static_cast<size_t>(end_ - pos_), &del, &key, &val);
                    if (len < 0)
                        return malformed();
                    if (len > 0) {
                        pos_ += len;
                        return found(del);
                    }
                    carry_.assign(pos_, end_);
                    pos_ = end_;
                }
            } else {
                while (pos_ < end_) {
                    const int64_t lacks = record_lacks(carry_.data(), carry_.size());
                    if (lacks < 0)
                        return malformed();
                    const size_t take = std::min(static_cast<size_t>(lacks), static_cast<size_t>(end_ - pos_));
                    carry_.insert(carry_.end(), pos_, pos_ + take);
                    pos_ += take;
                    const int64_t len = record_at(carry_.data(), carry_.size(), &del, &key, &val);
                    if (len < 0)
                        return malformed();
                    if (len > 0) {
                        carried_ = true;
                        return found(del);
                    }
                }
            }
            if (view_ == views_.size()) {
                if (int rc = load_batch())
                    return rc;
                if (views_.empty())
                    return at_end();
            }
            pos_ = reinterpret_cast<const uint8_t *>(views_[view_].data());
            end_ = pos_ + views_[view_].size();
            view_++;
        }
    }

private:
    int malformed() { return fail(a_, AR_EINCONSISTENT, "read", "%s run is malformed", kTreeNames[tree_]); }

    int found(uint8_t del)
    {
        records_++;
        live = del == 0;
        return 0;
    }

    // The run's counts, checked once its last leaf is walked.
    int at_end()
    {
        if (!carry_.empty() || records_ != lv_.records)
            return malformed();
        if (stored_ != lv_.bytes)
            return fail(a_, AR_EINCONSISTENT, "read", "%s run of %llu bytes instead of %llu", kTreeNames[tree_],
                        static_cast<unsigned long long>(stored_), static_cast<unsigned long long>(lv_.bytes));
        done_ = true;
        return 0;
    }

    // The next batch of leaves, every page checked before any record of
    // it is handed out; none left past the last.
    int load_batch()
    {
        views_.clear();
        view_ = 0;
        const uint8_t *pages = nullptr;
        uint32_t n = 0;
        uint64_t first = 0;
        if (int rc = reader_.next(&pages, &n, &first))
            return rc;
        const bool sealed = a_->hdr.enc_alg != 0;
        std::vector<size_t> ends;
        opened_all_.clear();
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *pg = pages + size_t{i} * kPage;
            uint16_t len;
            std::memcpy(&len, pg + offsetof(PageHdr, payload_len), 2);
            stored_ += std::min<uint32_t>(len, kPayload);
            std::string_view bytes;
            bool cont = false;
            if (int rc = leaf_records(a_, tree_, lv_, first + i, pg, opened_, &bytes, &cont))
                return rc;
            if (sealed) {
                opened_all_.insert(opened_all_.end(), bytes.begin(), bytes.end());
                ends.push_back(opened_all_.size());
            } else {
                views_.push_back(bytes);
            }
        }
        // Opened leaves lie in one buffer, placed once it has stopped growing.
        for (size_t i = 0, at = 0; i < ends.size(); at = ends[i++])
            views_.emplace_back(reinterpret_cast<const char *>(opened_all_.data()) + at, ends[i] - at);
        return 0;
    }

    archive *a_;
    int tree_;
    const Level lv_;  // a copy: a callback may commit and move the levels
    LeafReader reader_;
    std::vector<std::string_view> views_;  // the record bytes of the batch's leaves
    size_t view_ = 0;                       // the next of them
    std::vector<uint8_t> opened_, opened_all_;
    const uint8_t *pos_ = nullptr, *end_ = nullptr;  // in the leaf being walked
    std::vector<uint8_t> carry_;  // a record across leaves
    bool carried_ = false;        // key and val lie in carry_
    uint64_t records_ = 0, stored_ = 0;
    bool done_ = false;
};

// Key order, eight bytes compared at a time as numbers: keys of the maps
// share long heads (a slice id, the same name start).
int key_cmp(std::string_view x, std::string_view y)
{
    const size_t n = std::min(x.size(), y.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, x.data() + i, 8);
        std::memcpy(&b, y.data() + i, 8);
        if (a != b)
            return __builtin_bswap64(a) < __builtin_bswap64(b) ? -1 : 1;
    }
    for (; i < n; i++)
        if (x[i] != y[i])
            return static_cast<uint8_t>(x[i]) < static_cast<uint8_t>(y[i]) ? -1 : 1;
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

int emit(WalkFn fn, void *ctx, const RunWalk &r)
{
    // Records are bounded well below 4 GiB by their format.
    return fn(reinterpret_cast<const uint8_t *>(r.key.data()), static_cast<uint32_t>(r.key.size()),
              reinterpret_cast<const uint8_t *>(r.val.data()), static_cast<uint32_t>(r.val.size()), ctx);
}

}  // namespace

int walk_tree(archive *a, int tree, WalkFn fn, void *ctx)
{
    const std::vector<Level> levels = a->trees[static_cast<size_t>(tree)].levels;
    std::vector<std::unique_ptr<RunWalk>> runs;
    runs.reserve(levels.size());
    for (const Level &lv : levels) {
        runs.push_back(std::make_unique<RunWalk>(a, tree, lv));
        if (int rc = runs.back()->next())
            return rc;
    }
    if (runs.size() == 1) {
        for (RunWalk &r = *runs[0]; !r.done();) {
            if (r.live)
                if (int rc = emit(fn, ctx, r))
                    return rc;
            if (int rc = r.next())
                return rc;
        }
        return 0;
    }
    // Of equal keys the newest run (the first) wins; deletions hide the key.
    for (;;) {
        RunWalk *pick = nullptr, *second = nullptr;
        bool tie = false;
        for (auto &c : runs) {
            if (c->done())
                continue;
            const int cmp = pick ? key_cmp(c->key, pick->key) : -1;
            if (cmp < 0)
                second = pick, pick = c.get(), tie = false;
            else if (cmp == 0)
                tie = true;
            else if (!second || key_cmp(c->key, second->key) < 0)
                second = c.get();
        }
        if (!pick)
            return 0;
        // The others step past the key first: the pick's record stays put.
        if (tie)
            for (auto &c : runs)
                if (c.get() != pick && !c->done() && key_cmp(c->key, pick->key) == 0)
                    if (int rc = c->next())
                        return rc;
        // The pick's records below every other run's next key follow at once.
        do {
            if (pick->live)
                if (int rc = emit(fn, ctx, *pick))
                    return rc;
            if (int rc = pick->next())
                return rc;
        } while (!tie && !pick->done() && (!second || key_cmp(pick->key, second->key) < 0));
    }
}

}  // namespace qln

// A mixed workload of puts, overwrites, removes, re-puts of removed names,
// slice finishes and removals with a commit every few operations, and the
// checks an archive must pass after it.
#pragma once

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace qtest {

// validate_all, and the orphan check: items no name carries, segments no
// extent names.
inline std::string every_check(archive *a)
{
    std::string out = validate_all(a);
    if (int rc = archive_validate_orphan_exts(0, a))
        out += "orphans " + std::to_string(rc) + "; ";
    return out;
}

inline int close_archive(Handle &a)
{
    int rc = archive_close(a.get(), nullptr);
    a.reset();
    return rc;
}

// Dedup of the workloads: hash_bits 0 is off, kDedupDefaults on with the
// default cuts, any other value on with chunks of about 4 KiB << bits.
constexpr uint32_t kDedupDefaults = ~0u;

struct Workload {
    const char *what;
    int mode;
    bool slices;         // slices finished, begun and removed along the way
    uint32_t hash_bits;  // see kDedupDefaults
    uint32_t seed;
    uint32_t hash_width = 0, hash_step = 0;  // 0: the defaults
    uint64_t split = 0;                      // bytes a volume grows to, 0: one volume
};

inline void PrintTo(const Workload &w, std::ostream *os)
{
    *os << w.what;
}

// The items of the newest view: name -> data seed and size.
using Model = std::map<std::string, std::pair<uint32_t, size_t>>;

// Each slice's view: name -> the slice that holds its data, and its size.
// A slice's user size is the data of its view that it holds.
using SliceViews = std::map<uint32_t, std::map<std::string, std::pair<uint32_t, size_t>>>;

inline std::map<uint32_t, uint64_t> user_sizes(const SliceViews &views)
{
    std::map<uint32_t, uint64_t> out;
    for (auto &[id, view] : views) {
        uint64_t &n = out[id];
        for (auto &[name, held] : view)
            if (held.first == id)
                n += held.second;
    }
    return out;
}

// The workload's dedup and volume split on a handle.
inline int set_dedup(archive *a, const Workload &w)
{
    if (w.split)
        archive_set_split_size(a, w.split);
    if (!w.hash_bits)
        return 0;
    int rc = archive_set_dedup(a, 1);
    if (!rc && w.hash_bits != kDedupDefaults)
        rc = archive_set_hash_bits(a, w.hash_bits);
    if (!rc && w.hash_width)
        rc = archive_set_hash_window_width(a, w.hash_width);
    if (!rc && w.hash_step)
        rc = archive_set_hash_window_step(a, w.hash_step);
    return rc;
}

// Runs `ops` operations of items of a few pages into a new slice (over the
// last one, when there is one), a commit
// every five: 0, or the first failure (the model then holds what the
// operations before it did).  Removed names are put again now and then;
// with slices, the oldest finished slice is removed once three are
// finished.  max_size: the largest item.  views, when given, follows
// every slice's view (begun empty, or as the last one it holds).
inline int mixed_run(archive *a, const Workload &w, int ops, Model &model, size_t max_size = 61000,
                     SliceViews *views = nullptr)
{
    SliceViews ignored;
    SliceViews &v = views ? *views : ignored;
    uint32_t cur = 0;
    auto begun = [&] {
        cur = ar_slice_current_id(a);
        if (!v.empty() && !v.count(cur))
            v[cur] = v.rbegin()->second;
        v[cur];
    };
    // What a removed slice held goes to the next one: every later view
    // that shows it finds it there.
    auto removed_slice = [&](uint32_t id) {
        auto next = v.upper_bound(id);
        if (next != v.end())
            for (auto it = next; it != v.end(); ++it)
                for (auto &[name, held] : it->second)
                    if (held.first == id)
                        held.first = next->first;
        v.erase(id);
    };
    std::mt19937 rng(w.seed);
    archive_set_autocommit(a, false);
    if (int rc = set_dedup(a, w))
        return rc;
    // Over what an earlier run left, when there is one.
    ar_slice last{};
    if (int rc = archive_slice_create(a, archive_slice_get_last(a, &last) == 1 ? AR_SLICE_INC : AR_SLICE_FULL))
        return rc;
    begun();
    std::vector<std::string> removed;
    uint32_t finished = 0;
    auto any_name = [&] {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        return it->first;
    };
    for (int op = 1; op <= ops; op++) {
        const uint32_t pick = rng() % 10;
        int rc = 0;
        if (pick < 6 || model.size() < 4) {
            // A new name, a removed one again, or new data for a name held.
            std::string name = "i" + std::to_string(op);
            if (pick == 2 && !removed.empty()) {
                name = removed[rng() % removed.size()];
            } else if (pick >= 3 && !model.empty()) {
                name = any_name();
            }
            const uint32_t seed = w.seed * 100000 + static_cast<uint32_t>(op);
            const size_t size = 1000 + rng() % (max_size - 1000);
            if ((rc = try_put(a, name, pattern(size, seed))) == 0) {
                model[name] = {seed, size};
                v[cur][name] = {cur, size};
            }
        } else if (pick < 9 || !w.slices) {
            const std::string name = any_name();
            ar_name n = nm(name);
            if ((rc = archive_item_del(a, &n, false)) == 0) {
                model.erase(name);
                v[cur].erase(name);
                removed.push_back(name);
            }
        } else {
            rc = archive_slice_finish(a);
            uint32_t gone = 0;
            if (!rc && ++finished >= 3 && (rc = archive_slice_rm_first(a, &gone, nullptr)) == 0) {
                finished--;
                removed_slice(gone);
            }
            if (!rc && (rc = archive_slice_create(a, AR_SLICE_INC)) == 0)
                begun();
        }
        if (!rc && op % 5 == 0)
            rc = archive_commit(a);
        if (rc)
            return rc;
    }
    return archive_slice_finish(a);
}

}  // namespace qtest

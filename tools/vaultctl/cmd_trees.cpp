// Sizes of the archive's trees: the page extents of each stored level,
// each tree and the whole index, walked page by page.
#include <cstdio>
#include <map>

#include "cmd_handlers.h"
#include "common_opts.h"
#include "progress.h"
#include "rewrite_check.h"

namespace {


// Pages merged into extents (first page -> page count).
class extent_set {
public:
    // Adds a page range and joins it with the ranges it overlaps or touches, so stored extents
    // stay separate with a gap between them. With 10..15 stored as (10, 5), adding (12, 8) gives
    // (10, 10).
    void add(uint64_t offs, uint64_t npages)
    {
        // Finds the first extent starting at or after offs; the one before it is the only earlier
        // extent that can reach the new range.
        auto next = ext_.lower_bound(offs);
        if (next != ext_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second >= offs) {
                // Grows the earlier extent only if the new range ends past it; a range lying fully
                // inside changes nothing.
                if (prev->first + prev->second < offs + npages)
                    prev->second = offs + npages - prev->first;
                merge_after(prev);
                return;
            }
        }
        auto it = ext_.emplace(offs, npages).first;
        merge_after(it);
    }
    // Adds ranges one by one, so pages present in both sets are counted once.
    void add(const extent_set &other)
    {
        for (auto &[o, n] : other.ext_)
            add(o, n);
    }
    size_t count() const { return ext_.size(); }
    uint64_t pages() const
    {
        uint64_t n = 0;
        for (auto &e : ext_)
            n += e.second;
        return n;
    }
    const std::map<uint64_t, uint64_t> &extents() const { return ext_; }

private:
    // Swallows the following extents that the one at it now reaches. With (0, 10) and (10, 10) the
    // end 10 touches the next start, so the result is (0, 20). The max keeps the length when the
    // next extent lies wholly inside.
    void merge_after(std::map<uint64_t, uint64_t>::iterator it)
    {
        for (auto next = std::next(it); next != ext_.end() && it->first + it->second >= next->first;
             next = ext_.erase(next))
            it->second = std::max(it->second, next->first + next->second - it->first);
    }
    std::map<uint64_t, uint64_t> ext_;
};

// What the two callbacks below gather for one tree level: the pages it occupies and the bytes held
// in its leaves.
struct level_stat {
    extent_set set;
    uint64_t leaf_bytes = 0;
};

// Only leaf and directory pages belong to a tree.
int lsm_stat_cb(const lsm_page *page, void *ctx)
{
    auto *s = static_cast<level_stat *>(ctx);
    // A missing page or one with a size of 0 or 1 is reported as an inconsistent tree and is not
    // counted.
    if (!page || page->size <= 1)
        return AR_EINCONSISTENT;
    if (page->kind == LSM_PAGE_LEAF)
        s->leaf_bytes += page->size;
    else if (page->kind != LSM_PAGE_DIR)
        return AR_EINCONSISTENT;
    s->set.add(page->offs, page->npages);
    return 0;
}

// Golomb extents are added to the occupied pages but not to leaf_bytes.
int lsm_stat_golomb_cb(const lsm_golomb_ext *ext, void *ctx)
{
    static_cast<level_stat *>(ctx)->set.add(ext->offs, ext->npages);
    return 0;
}

}  // namespace

// Compares the addresses of the tree calls with null, which is what an absent optional function
// has. Returns 0 if those listed are present, else names the first absent one and gives
// AR_ENOTSUP. Run it before calling them, as a call through a null address would crash.
int archive_trees_readable()
{
    const struct {
        bool present;
        const char *name;
    } calls[] = {
        {archive_get_lsm != nullptr, "archive_get_lsm"}, {lsm_get_name != nullptr, "lsm_get_name"},
        {lsm_get_level != nullptr, "lsm_get_level"},     {lsm_get_nr_levels != nullptr, "lsm_get_nr_levels"},
        {lsm_walk != nullptr, "lsm_walk"},               {lsm_umap_last_index != nullptr, "lsm_umap_last_index"},
    };
    for (const auto &c : calls)
        if (!c.present) {
            output_gate::say_unchecked(tool_name(), "archive", c.name, "the archive's trees are not read");
            return AR_ENOTSUP;
        }
    return 0;
}

// Visits each tree level, prints its extents and merges them upwards: level into tree, tree into
// the whole index. An error ends both loops, but the JSON is still closed and the error returned.
int cmd_dump_ctrees(archive_cmd *cmd)
{
    if (int rc = archive_trees_readable())
        return rc;
    archive *a = main_archive;
    extent_set all;
    uint64_t leaf_bytes = 0;
    bool printed = false;
    int rc = 0;
    // Every tree the archive has, up to the first absent one.
    for (unsigned i = 0; rc == 0; i++) {
        lsm_tree *t = archive_get_lsm(a, i);
        if (!t)
            break;
        if (cmd->name && std::strcmp(cmd->name, lsm_get_name(t)) != 0)
            continue;
        // The opening of the document is held back until a tree matches, so an unknown name
        // produces a log message and no partial JSON.
        std::printf(printed ? ",\n" : "{\"lsm\": [\n");
        printed = true;
        const unsigned levels = lsm_get_nr_levels(t);
        std::printf("{\"name\": \"%s\", \"nr_ctree\": %d, \"ctree\": [", lsm_get_name(t), static_cast<int>(levels) - 2);
        // Too few levels to hold a stored one, so the tree is listed with an empty array.
        if (levels < 3) {
            std::printf("]}");
            continue;
        }
        extent_set tree_set;
        const char *sep = "\n";
        for (unsigned lvl = LSM_FIRST_LEVEL; lvl < levels && rc == 0; lvl++) {
            lsm_level rec{};
            if ((rc = lsm_get_level(t, lvl, &rec)))
                break;
            // A level without a root has no pages to visit and is left out of the output.
            if (rec.root == LSM_ROOT_NONE)
                continue;
            level_stat st;
            if ((rc = lsm_visit_pgs(t, lvl, rec.root, lsm_stat_cb, &st)) ||
                (rc = lsm_visit_golomb(t, lvl, lsm_stat_golomb_cb, &st)))
                break;
            leaf_bytes += st.leaf_bytes;
            std::printf("%s{\"lvl\": %u, \"nr_exts\": %u%s", sep, lvl, static_cast<unsigned>(st.set.count()),
                        cmd->verbose ? " , \"exts\": [" : "");
            sep = ",\n";
            uint64_t total = 0, min = 0, max = 0;
            const char *esep = "";
            for (auto &[o, n] : st.set.extents()) {
                const uint64_t bytes = n * kPageSize;
                total += bytes;
                // Zero stands for no minimum yet, so the first extent sets it: sizes 8192, 4096
                // and 12288 give 8192, 4096 and 4096.
                min = min && min < bytes ? min : bytes;
                max = std::max(max, bytes);
                if (cmd->verbose)
                    std::printf("%s\n{\"offs\": %llu, \"len\": %u}", esep, static_cast<unsigned long long>(o * kPageSize),
                                static_cast<unsigned>(bytes));
                esep = ",";
            }
            std::printf("%s, \"total\": %llu, \"min\": %u, \"max\": %u}", cmd->verbose ? "]\n" : "",
                        static_cast<unsigned long long>(total), static_cast<unsigned>(min),
                        static_cast<unsigned>(max));
            // Extents of different levels that touch are joined here, so the tree's nr_exts can be
            // lower than the sum over its levels.
            tree_set.add(st.set);
        }
        if (tree_set.count())
            std::printf("\n], \"nr_exts\": %u, \"size\": %llu, \"pages\": %llu}", static_cast<unsigned>(tree_set.count()),
                        static_cast<unsigned long long>(tree_set.pages() * kPageSize),
                        static_cast<unsigned long long>(tree_set.pages()));
        else
            std::printf("]}");
        all.add(tree_set);
    }
    // Also reached when no tree was found at all, in which case there may be no name to show.
    if (!printed) {
        vrx_log(0, "vaultctl: Invalid lsm name '%s'", cmd->name ? cmd->name : "");
        return AR_EINVAL;
    }
    // Taken from the merged set, so the total can be smaller than the sum of the tree sizes if
    // trees share pages.
    const uint64_t total = all.pages() * kPageSize, size = archive_get_size(a);
    // dirs_size is what remains after the leaf bytes, so it also covers Golomb extents and unused
    // room in leaf pages. An archive of size 0 prints 0 percent instead of dividing by it.
    std::printf("],\n\"nr_exts\": %u, \"size\": %llu, \"percent\": %.2f, \"leaf_size\": %llu, \"dirs_size\": %llu}\n",
                static_cast<unsigned>(all.count()), static_cast<unsigned long long>(total),
                size ? 100.0 * static_cast<double>(total) / static_cast<double>(size) : 0.0,
                static_cast<unsigned long long>(leaf_bytes), static_cast<unsigned long long>(total - leaf_bytes));
    std::fflush(stdout);
    return rc;
}

// Passes one named tree to the library's dump, with cmd->count as its selector and the run's
// progress, temporary directory and error mode.
int cmd_dump_ctree(archive_cmd *cmd)
{
    ar_dump_ctree_opts opts{};
    opts.progress = setup_progress();
    opts.temp_dir = common_options.temp_dir;
    opts.stop_on_error = cmd->stop_on_error;
    return archive_dump_ctree(main_archive, cmd->name, cmd->count, &opts);
}

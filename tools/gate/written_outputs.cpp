// Records in blocks that never move, names in a store of their own, and two
// tables of record numbers: growing copies no record, and an output costs
// its 32 bytes, its name and a few slots.
#include "written_outputs.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace output_gate {

namespace {

// The product wraps modulo the word size, and its low bits depend only on low bits of the input.
// Both hashes therefore fold high bits down with a shift afterwards.
size_t mix(uint64_t h, uint64_t v)
{
    return static_cast<size_t>((h ^ v) * 0x9e3779b97f4a7c15ull);
}

}  // namespace

size_t written_outputs::file_hash(dev_t dev, ino_t ino)
{
    const size_t h = mix(mix(0, dev), ino);
    return h ^ (h >> 29);
}

size_t written_outputs::name_hash(uint32_t folder, std::string_view stem)
{
    const size_t h = mix(folder, std::hash<std::string_view>()(stem));
    return h ^ (h >> 29);
}

// Probes on to the first empty slot and does not look for duplicates. The caller must have made
// room first, as a full table would keep the loop running forever.
void written_outputs::table::insert(size_t hash, uint32_t n)
{
    size_t i = start(hash);
    while (slots_[i] != empty)
        i = next(i);
    slots_[i] = n;
    count_++;
}

void written_outputs::table::reset(size_t slots)
{
    // The old slots freed first: the records rebuild the table, and the
    // two at once would be the run's peak.
    std::vector<uint32_t>().swap(slots_);
    slots_.assign(slots, empty);
    count_ = 0;
}

// Each half starts as known when there is nothing to record for it: no folder for the name, no
// stat for the file. add then stores just the half still missing.
bool written_outputs::known(uint32_t folder, const std::string &leaf, const struct stat *st, uint16_t what,
                            bool *by_name, bool *by_file) const
{
    *by_name = folder == no_folder;
    *by_file = st == nullptr;
    if (!*by_name)
        for (size_t i = names_.start(name_hash(folder, leaf)); names_.at(i) != empty && !*by_name; i = names_.next(i)) {
            // Different names can share a hash, so the fields are compared too. what is part of
            // the match: the same file noted under two descriptions gets a record for each.
            const record &r = at(names_.at(i));
            *by_name = r.folder == folder && r.what == what && leaf_of(r) == leaf;
        }
    if (!*by_file)
        for (size_t i = files_.start(file_hash(st->st_dev, st->st_ino)); files_.at(i) != empty && !*by_file;
             i = files_.next(i)) {
            const record &r = at(files_.at(i));
            *by_file = r.dev == st->st_dev && r.ino == st->st_ino && r.what == what;
        }
    return *by_name && *by_file;
}

void written_outputs::add(const dev_t *folder_dev, const ino_t *folder_ino, const std::string &leaf,
                          const struct stat *st, const std::string &what)
{
    // Stays no_folder when the folder's identity is missing or the name is empty or longer than
    // 255 bytes, the most leaf_len can hold. Such an output is then known by its file identity
    // alone.
    uint32_t folder = no_folder;
    if (folder_dev && folder_ino && !leaf.empty() && leaf.size() <= UINT8_MAX) {
        // A new folder gets the count so far as its number, 0 for the first and 1 for the second;
        // a folder met before keeps its number.
        folder = folder_ids_.try_emplace(folder_key{*folder_dev, *folder_ino}, static_cast<uint32_t>(folder_ids_.size()))
                     .first->second;
    }
    const auto w = std::find(whats_.begin(), whats_.end(), what);
    // For a new description this is the size of whats_, the very index push_back is about to give
    // it. It is taken first because push_back may invalidate w.
    const uint16_t what_n = static_cast<uint16_t>(w - whats_.begin());
    if (w == whats_.end())
        whats_.push_back(what);
    bool by_name, by_file;
    if (known(folder, leaf, st, what_n, &by_name, &by_file))
        return;
    // An existing file met under a new name, its identity already recorded, gives a record with
    // the name only and there false.
    record r{};
    r.folder = by_name ? no_folder : folder;
    r.what = what_n;
    r.there = !by_file;
    if (r.there) {
        r.dev = st->st_dev;
        r.ino = st->st_ino;
    }
    push(r, r.folder == no_folder ? std::string() : leaf);
}

void written_outputs::push(const record &r, const std::string &leaf)
{
    // Blocks are added, not resized, so references to earlier records stay valid while new ones
    // are pushed.
    if (records_ % block_records == 0)
        blocks_.push_back(std::make_unique<record[]>(block_records));
    record &kept = blocks_.back()[records_ % block_records];
    kept = r;
    // A name never spans two blocks; the unused end of the old one is left. The test for no blocks
    // also covers forget and clear, which drop the blocks without resetting leaf_end_.
    if (leaves_.empty() || leaf_end_ + leaf.size() > leaf_block) {
        leaves_.push_back(std::make_unique_for_overwrite<char[]>(leaf_block));
        leaf_end_ = 0;
    }
    // The position counts as if the blocks lay end to end: offset 10 in the third block is 2 *
    // leaf_block + 10. It must be set before index_name, which reads the name back through it.
    kept.leaf_at = static_cast<uint32_t>((leaves_.size() - 1) * leaf_block + leaf_end_);
    kept.leaf_len = static_cast<uint8_t>(leaf.size());
    std::memcpy(leaves_.back().get() + leaf_end_, leaf.data(), leaf.size());
    leaf_end_ += static_cast<uint32_t>(leaf.size());
    // Indexed before it counts, so that a table grown meanwhile does not
    // take it twice.
    if (kept.folder != no_folder)
        index_name(records_, kept);
    if (kept.there)
        index_file(records_, kept);
    records_++;
}

void written_outputs::index_name(uint32_t n, const record &r)
{
    // One entry per stem, all leading to the same record. Room for all of them is made before the
    // first insert, which does not grow the table itself.
    const std::vector<std::string> stems = stems_(std::string(leaf_of(r)));
    if (names_.full_for(stems.size()))
        grow(names_, true, stems.size());
    for (const std::string &stem : stems)
        names_.insert(name_hash(r.folder, stem), n);
}

void written_outputs::index_file(uint32_t n, const record &r)
{
    if (files_.full_for(1))
        grow(files_, false, 1);
    files_.insert(file_hash(r.dev, r.ino), n);
}

// Twice the slots (or more, for more entries to come), every record put in
// again where it belongs.
void written_outputs::grow(table &t, bool names, size_t more)
{
    // Keeps the table at most half full after the growth: an empty table asked for 40 entries goes
    // from 64 to 128 slots, as 80 exceeds 64.
    size_t slots = std::max<size_t>(64, t.size() * 2);
    while ((t.count() + more) * 2 > slots)
        slots *= 2;
    // Sets the count to 0, so the size has to be worked out before this.
    t.reset(slots);
    for (uint32_t n = 0; n < records_; n++) {
        const record &r = at(n);
        if (names && r.folder != no_folder)
            for (const std::string &stem : stems_(std::string(leaf_of(r))))
                t.insert(name_hash(r.folder, stem), n);
        else if (!names && r.there)
            t.insert(file_hash(r.dev, r.ino), n);
    }
}

void written_outputs::forget(const std::string &what)
{
    const auto w = std::find(whats_.begin(), whats_.end(), what);
    if (w == whats_.end())
        return;
    // The description stays in whats_: removing it would shift the numbers that the remaining
    // records carry.
    const uint16_t gone = static_cast<uint16_t>(w - whats_.begin());
    // Kept in their order, the others put in again.
    std::vector<std::pair<record, std::string>> kept;
    // Records and names are copied out because their blocks are freed next; push then gives each
    // name a new position and rebuilds both tables. Folder numbers stay valid, as folder_ids_ is
    // kept.
    for (uint32_t n = 0; n < records_; n++)
        if (const record &r = at(n); r.what != gone)
            kept.push_back({r, std::string(leaf_of(r))});
    blocks_.clear();
    leaves_.clear();
    records_ = 0;
    files_.reset(0);
    names_.reset(0);
    for (const auto &[r, leaf] : kept)
        push(r, leaf);
}

void written_outputs::clear()
{
    // Descriptions and folder numbers can go here, unlike in forget, because no record that refers
    // to them remains.
    whats_.clear();
    folder_ids_.clear();
    blocks_.clear();
    leaves_.clear();
    records_ = 0;
    files_.reset(0);
    names_.reset(0);
}

}  // namespace output_gate

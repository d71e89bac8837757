// The outputs a run has written in its turn, held compactly: a restore
// script may write millions of files, and each costs the run's memory until
// it ends.  An archive read later is checked against every one of them, by
// identity and by the names of its files, in one look-up each.
#ifndef VAULT_GATE_WRITTEN_OUTPUTS_H
#define VAULT_GATE_WRITTEN_OUTPUTS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace output_gate {

class written_outputs {
public:
    // The names a file name may be an archive file of (itself among them).
    using stems_fn = std::vector<std::string> (*)(const std::string &leaf);
    explicit written_outputs(stems_fn stems) : stems_(stems) {}

    // An output, by its name (leaf in the folder folder_dev/folder_ino),
    // where named, and by identity, where st is given; once for each of
    // the two with what names it.
    void add(const dev_t *folder_dev, const ino_t *folder_ino, const std::string &leaf, const struct stat *st,
             const std::string &what);

    // f(what, order) for each output that is the file dev/ino; order is
    // the order added, as seq is elsewhere.
    template <class F>
    void each_file(dev_t dev, ino_t ino, F &&f) const
    {
        for (size_t i = files_.start(file_hash(dev, ino)); files_.at(i) != empty; i = files_.next(i)) {
            const record &r = at(files_.at(i));
            if (r.dev == dev && r.ino == ino)
                f(whats_[r.what], static_cast<uint64_t>(files_.at(i)));
        }
    }

    // f(leaf, what, order) for each output named in the folder dev/ino
    // whose name starts with stem (a name stems_ gave stem of, and
    // possibly others: the caller reads the name).
    template <class F>
    void each_named(dev_t dev, ino_t ino, std::string_view stem, F &&f) const
    {
        const auto folder = folder_ids_.find(folder_key{dev, ino});
        if (folder == folder_ids_.end())
            return;
        for (size_t i = names_.start(name_hash(folder->second, stem)); names_.at(i) != empty; i = names_.next(i)) {
            const record &r = at(names_.at(i));
            if (r.folder == folder->second && std::string_view(leaf_of(r)).starts_with(stem))
                f(leaf_of(r), whats_[r.what], static_cast<uint64_t>(names_.at(i)));
        }
    }

    // Drops the outputs what names.
    void forget(const std::string &what);
    void clear();

private:
    static constexpr uint32_t empty = UINT32_MAX;
    static constexpr uint32_t no_folder = UINT32_MAX;

    struct folder_key {
        dev_t dev;
        ino_t ino;
        bool operator==(const folder_key &) const = default;
    };
    struct folder_hash {
        size_t operator()(const folder_key &k) const { return file_hash(k.dev, k.ino); }
    };

    // 32 bytes: the file, its folder's number, and where its name is.
    struct record {
        dev_t dev;
        ino_t ino;
        uint32_t folder;   // no_folder: known by identity only
        uint32_t leaf_at;  // in the name store
        uint16_t what;
        uint8_t leaf_len;  // a file name is at most 255 bytes
        bool there;        // known by identity
    };

    // Open addressing, linear probing, of record numbers: four bytes a
    // slot, at most half of them taken.
    class table {
    public:
        size_t start(size_t hash) const { return slots_.empty() ? 0 : hash & (slots_.size() - 1); }
        size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
        uint32_t at(size_t i) const { return slots_.empty() ? empty : slots_[i]; }
        // Whether more entries would take over half the slots.
        bool full_for(size_t more) const { return (count_ + more) * 2 > slots_.size(); }
        void insert(size_t hash, uint32_t n);
        void reset(size_t slots);
        size_t size() const { return slots_.size(); }
        size_t count() const { return count_; }

    private:
        std::vector<uint32_t> slots_;
        size_t count_ = 0;
    };

    static size_t file_hash(dev_t dev, ino_t ino);
    static size_t name_hash(uint32_t folder, std::string_view stem);

    static constexpr size_t block_records = 4096;
    static constexpr size_t leaf_block = 1 << 20;

    const record &at(uint32_t n) const { return blocks_[n / block_records][n % block_records]; }
    std::string_view leaf_of(const record &r) const
    {
        if (!r.leaf_len)
            return {};
        return {leaves_[r.leaf_at / leaf_block].get() + r.leaf_at % leaf_block, r.leaf_len};
    }
    bool known(uint32_t folder, const std::string &leaf, const struct stat *st, uint16_t what, bool *by_name,
               bool *by_file) const;
    void push(const record &r, const std::string &leaf);
    void index_name(uint32_t n, const record &r);
    void index_file(uint32_t n, const record &r);
    void grow(table &t, bool names, size_t more);

    stems_fn stems_;
    std::vector<std::string> whats_;
    std::unordered_map<folder_key, uint32_t, folder_hash> folder_ids_;
    std::vector<std::unique_ptr<record[]>> blocks_;
    uint32_t records_ = 0;
    std::vector<std::unique_ptr<char[]>> leaves_;
    uint32_t leaf_end_ = 0;  // in the last block
    table files_, names_;
};

}  // namespace output_gate

#endif

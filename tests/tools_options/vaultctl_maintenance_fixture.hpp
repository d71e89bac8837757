// Fixture of the vaultctl maintenance tests: archives of known items and
// the checks every maintenance change is followed by.
#pragma once

#include <gtest/gtest.h>

#include <jansson.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/vaultctl_process.h"
#include "vaultctl_test_data.hpp"

namespace vaultctl_test {

// "space_usage" of --info, and the sums of the --dump-unused listing.
struct SpaceUsage {
    uint64_t total = 0, unused = 0, deallocated = 0;
    uint64_t listed_unused = 0, listed_deallocated = 0;
};

class VaultctlMaintenance : public ArchiveDirTest {
protected:
    // Item fk holds data(k): item_base + item_step x k pseudo-random bytes.
    size_t item_base = 20000, item_step = 7001;
    std::string data(int k) const
    {
        return random_bytes(item_base + item_step * static_cast<size_t>(k), static_cast<unsigned>(k));
    }
    // One full slice with items f1..fn, contents data(k).
    void make_items(int n, const std::string &archive = "a.vlt", std::vector<std::string> extra = {}) const
    {
        make_slice(1, n, archive, std::move(extra));
    }
    // A full slice with items f<first>..f<last>, contents data(k).
    void make_slice(int first, int last, const std::string &archive = "a.vlt", std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"-m", "rewrite", "-C", "full"});
        for (int k = first; k <= last; k++) {
            const std::string src = path("src" + std::to_string(k));
            write_file(src, data(k));
            args.insert(args.end(), {"-p", "f" + std::to_string(k), "--src-file", src});
        }
        args.push_back("-F");
        ok(args, archive);
    }
    // The JSON that a successful run of args prints, held by h.
    json_t *json_output(json_ref &h, const std::vector<std::string> &args, const std::string &archive) const
    {
        Outcome r = ok(args, archive);
        json_error_t e;
        h.j = json_loads(r.out.c_str(), 0, &e);
        EXPECT_NE(h.j, nullptr) << e.text << " in " << r.out;
        return h.j;
    }
    std::vector<std::string> item_names(const std::string &archive, std::vector<std::string> extra = {}) const
    {
        extra.push_back("-l");
        json_ref h;
        json_output(h, extra, archive);
        std::vector<std::string> names;
        size_t i;
        json_t *it;
        json_array_foreach(json_object_get(h.j, "items"), i, it)
            names.push_back(json_string_value(json_object_get(it, "name")));
        std::sort(names.begin(), names.end());
        return names;
    }
    // The space counters as --info shows them, and the unused-extent map as
    // --dump-unused lists it, whose cross-check with the counters passes.
    SpaceUsage space_usage(const std::string &archive, std::vector<std::string> extra = {}) const
    {
        SpaceUsage s;
        std::vector<std::string> info = extra;
        info.push_back("--info");
        json_ref h;
        json_t *u = json_object_get(json_output(h, info, archive), "space_usage");
        s.total = num(u, "total"), s.unused = num(u, "unused"), s.deallocated = num(u, "deallocated");
        extra.push_back("--dump-unused");
        json_ref hd;
        json_output(hd, extra, archive);
        size_t i;
        json_t *x;
        json_array_foreach(hd.j, i, x)
            (num(x, "deallocated") ? s.listed_deallocated : s.listed_unused) += num(x, "len");
        EXPECT_EQ(s.listed_unused, s.unused) << archive;
        EXPECT_EQ(s.listed_deallocated, s.deallocated) << archive;
        return s;
    }
    // Every page of the volume checks, every check of --validate-all passes,
    // the unused-extent map adds up to the counters, and item fk reads back
    // as data(k).
    void expect_intact(const std::string &archive, const std::vector<int> &items,
                       std::vector<std::string> extra = {}) const
    {
        Outcome v = vaultctl({"--validate-pages"}, archive);
        EXPECT_EQ(v.exit_code(), 0) << v.err;
        std::vector<std::string> all = extra;
        all.push_back("--validate-all");
        Outcome va = vaultctl(all, archive);
        EXPECT_EQ(va.exit_code(), 0) << archive << ": " << va.out << va.err;
        space_usage(archive, extra);
        for (int k : items) {
            const std::string out = path("out" + std::to_string(k));
            std::vector<std::string> args = extra;
            args.insert(args.end(), {"-g", "f" + std::to_string(k), "-o", out});
            ok(args, archive);
            EXPECT_TRUE(read_file(out) == data(k)) << archive << " f" << k;
        }
    }
    uint64_t allocated(const std::string &name) const
    {
        struct stat st{};
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
        return static_cast<uint64_t>(st.st_blocks) * 512;
    }
    uint64_t size_of(const std::string &name) const
    {
        struct stat st{};
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
        return static_cast<uint64_t>(st.st_size);
    }
};

}  // namespace vaultctl_test

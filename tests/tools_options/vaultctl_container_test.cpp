// vaultctl --container-info as a process on containers made with vaultctl:
// an inner archive put as the item "qlf" of an outer archive of the
// gateway's type and producer.
#include <gtest/gtest.h>

#include <jansson.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"
#include "vaultctl_test_data.hpp"

namespace {

using namespace vaultctl_test;

constexpr uint64_t kPage = 4096;

struct counts {
    uint64_t nr, bytes;
};

class VaultctlContainer : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string &name) const { return (dir / name).string(); }

    Outcome vaultctl(const std::vector<std::string> &args) const { return run(args, Options(dir.path())); }
    void ok(const std::vector<std::string> &args) const
    {
        Outcome r = vaultctl(args);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
    }

    // An inner archive of two items.
    void SetUp() override
    {
        write_file(path("a.bin"), random_bytes(1300 * 1000, 1));
        write_file(path("b.bin"), random_bytes(7000, 2));
        ok({"-f", path("inner.vlt"), "-m", "rewrite", "-C", "full", "-p", "a", "--src-file", path("a.bin"), "-p", "b",
            "--src-file", path("b.bin"), "-F"});
    }

    // A container of the file src as "qlf"; storage and layout options
    // (dedup, chunking) in extra.
    void make_container(const std::string &name, std::vector<std::string> extra,
                        const std::string &type = "zolt.nfs.0", const std::string &src = "inner.vlt") const
    {
        std::vector<std::string> args{"-f", path(name), "-m", "rewrite", "--set", "type=" + type,
                                      "--set", "producer=Corvane Backup Gateway", "-C", "full", "-p",
                                      "qlf", "--src-file", path(src), "-F"};
        extra.insert(extra.end(), args.begin(), args.end());
        ok(extra);
    }

    // --container-info of the container; the output must parse.
    Outcome info(const std::string &name, json_ref &h, std::vector<std::string> extra = {}) const
    {
        extra.insert(extra.end(), {"-f", path(name), "--container-info"});
        Outcome r = vaultctl(extra);
        json_error_t e;
        h.j = json_loads(r.out.c_str(), 0, &e);
        EXPECT_NE(h.j, nullptr) << e.text << " in " << r.out << r.err;
        EXPECT_EQ(r.term_signal(), 0) << r.err;
        return r;
    }
    static counts part(json_t *root, const char *name)
    {
        json_t *p = json_object_get(json_object_get(root, "segments"), name);
        return {num(p, "nr"), num(p, "bytes")};
    }
    static uint64_t seg(json_t *root, const char *key) { return num(json_object_get(root, "segments"), key); }
    static uint64_t ondisk(json_t *root, const char *key)
    {
        return num(json_object_get(json_object_get(root, "segments"), "ondisk"), key);
    }
};

// Deduplicated chunks, and the plain layout of the longest segments the
// library writes: every extent uses its whole segment.
TEST_F(VaultctlContainer, WholeSegmentExtentsOnlyWasteNothing)
{
    const std::vector<std::string> layouts[] = {{"--dedup", "--hash-bits", "3"}, {}};
    for (const std::vector<std::string> &layout : layouts) {
        const std::string name = layout.empty() ? "plain.arc" : "dedup.arc";
        SCOPED_TRACE(name);
        make_container(name, layout);
        json_ref h;
        Outcome r = info(name, h);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        json_t *root = h.j;
        ASSERT_NE(root, nullptr);
        const uint64_t inner_size = std::filesystem::file_size(path("inner.vlt"));
        EXPECT_STREQ(json_string_value(json_object_get(root, "name")), name.c_str());
        EXPECT_EQ(num(root, "size"), inner_size);
        EXPECT_EQ(part(root, "partial").nr, 0u);
        EXPECT_EQ(part(root, "invisible").nr, 0u);
        EXPECT_EQ(seg(root, "wasted_bytes"), 0u);
        const counts normal = part(root, "normal");
        EXPECT_GT(normal.nr, 1u);
        EXPECT_EQ(normal.nr, seg(root, "total_nr"));
        EXPECT_EQ(normal.bytes, inner_size);
        EXPECT_EQ(seg(root, "total_bytes"), inner_size);
        EXPECT_EQ(seg(root, "used_bytes"), inner_size);
        // The histogram counts every extent once, by its length.
        uint64_t listed = 0, bytes = 0;
        size_t i;
        json_t *pair;
        json_array_foreach(json_object_get(root, "chunks"), i, pair)
        {
            listed += static_cast<uint64_t>(json_integer_value(json_array_get(pair, 1)));
            bytes += static_cast<uint64_t>(json_integer_value(json_array_get(pair, 0)) *
                                           json_integer_value(json_array_get(pair, 1)));
        }
        EXPECT_EQ(listed, normal.nr);
        EXPECT_EQ(bytes, inner_size);
        EXPECT_EQ(json_object_get(json_object_get(root, "segments"), "error"), nullptr);
        EXPECT_EQ(json_object_get(json_object_get(root, "segments"), "damaged"), nullptr);
        EXPECT_EQ(ondisk(root, "equal") + ondisk(root, "bigger") + ondisk(root, "smaller"), normal.nr);
        for (const char *usage : {"external", "internal"}) {
            json_t *u = json_object_get(root, usage);
            ASSERT_NE(u, nullptr) << usage;
            EXPECT_GT(num(u, "total"), 0u) << usage;
            EXPECT_GE(num(u, "total"), num(u, "data")) << usage;
        }
        EXPECT_EQ(num(json_object_get(root, "internal"), "total"), inner_size);
    }
}

TEST_F(VaultctlContainer, OverwrittenRangesCountAsInvisible)
{
    make_container("c.arc", {"--dedup", "--hash-bits", "3"});
    // The same bytes again over a middle range, in a newer slice: the inner
    // archive stays whole, the older extents of that range are hidden.
    ok({"-f", path("c.arc"), "-m", "append", "-C", "inc", "-p", "qlf", "--src-file", path("inner.vlt"), "--offset",
        "300000", "--length", "400000", "-F"});
    json_ref h;
    Outcome r = info("c.arc", h);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    json_t *root = h.j;
    ASSERT_NE(root, nullptr);
    const counts invisible = part(root, "invisible");
    EXPECT_GT(invisible.nr, 0u);
    EXPECT_GT(invisible.bytes, 0u);
    // Whole segments the view no longer uses at all, partly used ones
    // where the range cut an old extent.
    EXPECT_EQ(seg(root, "used_bytes") + seg(root, "wasted_bytes"), seg(root, "total_bytes"));
    EXPECT_EQ(seg(root, "wasted_bytes"), invisible.bytes + part(root, "partial").bytes);
    EXPECT_EQ(seg(root, "total_nr"), invisible.nr + part(root, "normal").nr + part(root, "partial").nr);
    EXPECT_GE(seg(root, "used_bytes"), std::filesystem::file_size(path("inner.vlt")));
    EXPECT_NE(json_object_get(root, "internal"), nullptr);
}

// Small chunks give more segment references than one batch holds: the
// counters over all batches equal what the dumps of the same container say.
TEST_F(VaultctlContainer, ManyReferencesAddUpOverTheBatches)
{
    make_container("c.arc", {"--dedup", "--hash-width", "32", "--hash-step", "32", "--hash-bits", "1"});
    // The dumps print an object a line; read the few numbers wanted
    // directly (a JSON tree of them would take long under the sanitizers).
    auto lines = [&](const std::vector<std::string> &args) {
        std::vector<std::string> all{"-f", path("c.arc")};
        all.insert(all.end(), args.begin(), args.end());
        Outcome r = vaultctl(all);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        std::vector<std::string> v;
        for (size_t at = 0, nl; at < r.out.size(); at = nl + 1) {
            nl = r.out.find('\n', at);
            if (nl == std::string::npos)
                nl = r.out.size();
            if (r.out.compare(at, 1, "{") == 0)
                v.push_back(r.out.substr(at, nl - at));
        }
        return v;
    };
    auto field = [](const std::string &line, const std::string &key) {
        const size_t at = line.find("\"" + key + "\": ");
        return at == std::string::npos ? ~uint64_t{0} : std::stoull(line.substr(at + key.size() + 4));
    };
    std::map<uint64_t, uint64_t> seg_pages;
    for (const std::string &l : lines({"--dump-segments"}))
        seg_pages[field(l, "seg_id")] = field(l, "seg_sz") / kPage;
    uint64_t refs = 0, bytes = 0, stored = 0, equal = 0, bigger = 0, smaller = 0;
    for (const std::string &l : lines({"--dump-data-map", "-S", "1"})) {
        if (field(l, "hole") != 0)
            continue;
        refs++;
        const uint64_t len = field(l, "len");
        bytes += len;
        const uint64_t pages = (len + 36 + 4087) / 4088;
        const uint64_t have = seg_pages.at(field(l, "seg_id"));
        stored += have;
        equal += have == pages, bigger += have > pages, smaller += have < pages;
    }
    ASSERT_GT(refs, 20480u);

    json_ref h;
    Outcome r = info("c.arc", h);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    json_t *root = h.j;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(seg(root, "total_nr"), refs);
    EXPECT_EQ(part(root, "normal").nr + part(root, "partial").nr, refs);
    EXPECT_EQ(seg(root, "total_bytes"), bytes);
    EXPECT_EQ(ondisk(root, "bytes"), stored * kPage);
    EXPECT_EQ(ondisk(root, "equal"), equal);
    EXPECT_EQ(ondisk(root, "bigger"), bigger);
    EXPECT_EQ(ondisk(root, "smaller"), smaller);
}

// The descriptor's type follows the main storage: the gateway's object
// storage type there, its file type elsewhere.
TEST_F(VaultctlContainer, TypeFollowsTheStorage)
{
    std::filesystem::create_directories(dir / "objects");
    const std::vector<std::string> s3{"--s3", "root=" + path("objects")};
    std::vector<std::string> s3_dedup = s3;
    s3_dedup.insert(s3_dedup.end(), {"--dedup", "--hash-bits", "3"});
    make_container("n.arc", s3_dedup, "zolt.nimbus.0");
    make_container("f.arc", s3_dedup, "zolt.nfs.0");
    make_container("l.arc", {"--dedup", "--hash-bits", "3"}, "zolt.nimbus.0");

    json_ref h;
    Outcome r = info("n.arc", h, s3);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(json_object_get(h.j, "internal"), nullptr);

    struct refusal {
        const char *name;
        std::vector<std::string> storage;
        const char *log;
    };
    const refusal refused[] = {
        {"f.arc", s3, "type is 'zolt.nfs.0' instead of 'zolt.nimbus.0'"},
        {"l.arc", {}, "type is 'zolt.nimbus.0' instead of 'zolt.nfs.0'"},
    };
    for (const refusal &c : refused) {
        std::vector<std::string> args = c.storage;
        args.insert(args.end(), {"-f", path(c.name), "--container-info"});
        Outcome no = vaultctl(args);
        EXPECT_EQ(no.exit_code(), AR_EINVAL & 0xFF) << c.name << no.err;
        EXPECT_TRUE(no.said(c.log)) << no.err;
        EXPECT_EQ(no.out, "") << c.name;
    }
}

TEST_F(VaultctlContainer, InnerThatDoesNotOpenStillClosesTheJson)
{
    write_file(path("junk.bin"), random_bytes(300 * 1000, 3));
    make_container("j.arc", {"--dedup", "--hash-bits", "3"}, "zolt.nfs.0", "junk.bin");
    json_ref h;
    Outcome r = info("j.arc", h);
    ASSERT_NE(h.j, nullptr);
    EXPECT_NE(json_object_get(h.j, "external"), nullptr);
    EXPECT_EQ(json_object_get(h.j, "internal"), nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("inner archive does not open: (-[0-9]+)"))) << r.err;
    const int code = std::stoi(m[1]);
    EXPECT_EQ(r.exit_code(), code & 0xFF);
    EXPECT_NE(r.exit_code(), 0);
}

// A container as older versions of the library wrote it without dedup, in
// segments of 1 MiB: it still reads whole, and the analysis counts its
// extents as longer than a segment can be instead of trusting them: the
// JSON closes, the result is AR_EINCONSISTENT.
TEST_F(VaultctlContainer, OverlongExtentsFailTheAnalysisWithoutAborting)
{
    const std::string inner = vault_test::read_file(path("inner.vlt"));
    ASSERT_GT(inner.size(), 1u << 20);
    {
        ar_io_dir *d = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), nullptr, &d, nullptr), 0);
        archive *a = archive_alloc();
        ASSERT_EQ(archive_open(a, d, "d.arc", AR_MODE_REWRITE, nullptr), 0);
        ar_fixture_set_segment_max(a, 1u << 20);
        ASSERT_EQ(archive_set_meta(a, 0, "zolt.nfs.0"), 0);
        ASSERT_EQ(archive_set_meta(a, 5, "Corvane Backup Gateway"), 0);
        ASSERT_EQ(archive_slice_create(a, AR_SLICE_FULL), 0);
        const ar_name name{"qlf", 3};
        ar_item *item = nullptr;
        ASSERT_GE(archive_item_add(a, &name, 0, &item), 0);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        EXPECT_EQ(archive_stream_write(s, 0, inner.data(), static_cast<uint32_t>(inner.size()), 0), 0);
        EXPECT_EQ(archive_stream_close(s), 0);
        EXPECT_EQ(archive_item_complete(item), 0);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(archive_close(a, nullptr), 0);
        archive_free(a);
        ar_io_dir_put(d);
    }
    ok({"-f", path("d.arc"), "-g", "qlf", "-o", path("got.vlt")});
    EXPECT_TRUE(vault_test::read_file(path("got.vlt")) == inner);

    json_ref h;
    Outcome r = info("d.arc", h);
    EXPECT_EQ(r.exit_code(), 20) << r.err;
    EXPECT_EQ(AR_EINCONSISTENT & 0xFF, 20);
    ASSERT_NE(h.j, nullptr);
    EXPECT_GT(num(json_object_get(h.j, "segments"), "damaged"), 0u);
    EXPECT_NE(json_object_get(h.j, "internal"), nullptr);
    EXPECT_TRUE(r.said("damaged extents")) << r.err;
}

}  // namespace

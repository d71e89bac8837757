// Shared helpers of the archive engine tests and benchmark.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ar_archive.h"
#include "ar_checks.h"

namespace qtest {

struct Free {
    void operator()(archive *a) const
    {
        if (archive_is_opened(a))
            archive_close(a, nullptr);
        archive_free(a);
    }
};
using Handle = std::unique_ptr<archive, Free>;

// A file's bytes, or "" when it cannot be read.
inline std::string bytes_of(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline ar_name nm(const std::string &s)
{
    return ar_name{s.data(), s.size()};
}

// Literals stay alive, unlike a temporary std::string.
inline ar_name nm(const char *s)
{
    return ar_name{s, std::strlen(s)};
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = ar_fixture_byte(seed, i);
    return v;
}

inline uint32_t crc32c_soft(const uint8_t *p, size_t n)
{
    uint32_t c = ~0u;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
}

// Recomputes the checksum of the 4096-byte volume page at p (field at 8).
inline void page_reseal(uint8_t *p)
{
    std::memset(p + 8, 0, 4);
    uint32_t crc = crc32c_soft(p, 4096);
    std::memcpy(p + 8, &crc, 4);
}

// Writes data at off into stream 0 of name (created when missing).
inline void put(archive *a, const std::string &name, const std::vector<uint8_t> &data, uint64_t off = 0,
                bool set_size = true)
{
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name n = nm(name);
    ASSERT_EQ(archive_item_open(a, &n, 0, 0x42, &it), 0);
    ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
    for (size_t done = 0; done < data.size();) {
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(data.size() - done, 8u << 20));
        ASSERT_EQ(archive_stream_write(s, off + done, data.data() + done, chunk, 0), 0);
        done += chunk;
    }
    if (set_size) {
        ASSERT_EQ(archive_stream_truncate(s, off + data.size()), 0);
    }
    ASSERT_EQ(archive_stream_close(s), 0);
    ASSERT_EQ(archive_item_complete(it), 0);
    ASSERT_EQ(archive_item_close(it), 0);
}

// A put that reports its first failure instead of asserting; the data
// goes in writes of at most `piece` bytes.
inline int try_put(archive *a, const std::string &name, const std::vector<uint8_t> &data,
                   size_t piece = UINT32_MAX)
{
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name n = nm(name);
    int rc = archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &it);
    if (rc)
        return rc;
    rc = archive_item_get_write_stream(it, 0, &s);
    for (size_t off = 0; !rc && off < data.size(); off += piece)
        rc = archive_stream_write(s, off, data.data() + off,
                                  static_cast<uint32_t>(std::min(piece, data.size() - off)), 0);
    if (!rc)
        rc = archive_stream_truncate(s, data.size());
    if (s)
        if (int c = archive_stream_close(s); !rc)
            rc = c;
    if (!rc)
        rc = archive_item_complete(it);
    if (int c = archive_item_close(it); !rc)
        rc = c;
    return rc;
}

// The checks `vaultctl --validate-all` runs, in its order: the faults found,
// "" when every check passes.
inline std::string validate_all(archive *a)
{
    ar_validate_opts o{};
    ar_space_usage_opts so{};
    ar_slice_validate_result res{};
    const std::pair<const char *, int> checks[] = {
        {"trees", archive_validate_trees(0, a, &o)},
        {"segment refs", archive_validate_segment_refs(a)},
        {"space usage", archive_validate_space_usage(a, &so)},
        {"holes size", archive_validate_holes_size(a, 0)},
        {"slices", archive_validate_slices(0, a, AR_SLICE_LAST, &o, &res)},
    };
    archive_slice_validate_result_free(&res);
    std::string out;
    for (auto &[what, rc] : checks)
        if (rc)
            out += std::string(what) + " " + std::to_string(rc) + "; ";
    return out;
}

inline ar_stream *open_read(archive *a, const std::string &name, uint32_t slice)
{
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name n = nm(name);
    if (archive_item_query(a, &n, slice, &it) != 1)
        return nullptr;
    archive_item_get_read_stream(it, 0, &s);
    archive_item_close(it);
    return s;
}

// The whole stream with holes as zeros.
inline std::vector<uint8_t> read_all(archive *a, const std::string &name, uint32_t slice)
{
    ar_stream *s = open_read(a, name, slice);
    if (!s)
        return {};
    std::vector<uint8_t> out(archive_stream_get_size(s));
    for (size_t done = 0; done < out.size();) {
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(out.size() - done, 1u << 20));
        int n = archive_stream_read_simple(s, done, out.data() + done, chunk);
        if (n <= 0) {
            ADD_FAILURE() << "read " << name << " at " << done << ": " << n;
            break;
        }
        done += static_cast<size_t>(n);
    }
    archive_stream_close(s);
    return out;
}

// The newest intact headers whose commits load, newest first: at most
// count, from the end.  The search runs on the I/O context of a handle
// that names the archive.
inline int find_last_good(ar_io_dir *d, const char *n, ar_last_good_req *req, ar_good_header *h, uint32_t *found)
{
    archive *a = archive_alloc();
    ar_io *io = archive_get_io(a);
    int rc = ar_io_init(io);
    if (!rc)
        rc = ar_io_set_dir(io, d, n, AR_MODE_READONLY);
    if (!rc)
        rc = archive_find_last_good_header(2, io, req, h, found, nullptr);
    ar_io_fini(io, 0);
    archive_free(a);
    return rc;
}

inline std::vector<ar_good_header> last_good_headers(ar_io_dir *d, const char *n, uint32_t count)
{
    ar_last_good_req req{};
    req.count = count;
    req.length = ~0ull;
    req.open_offset = ~0ull;
    req.open_volume = ~0u;
    std::vector<ar_good_header> h(count);
    uint32_t found = 0;
    EXPECT_EQ(find_last_good(d, n, &req, h.data(), &found), 0);
    h.resize(found);
    return h;
}

// A split archive (1 MiB volumes) whose newest commit reuses space that
// removes freed in volume 0: small and large puts, overwrites, removes of
// large and small items, two small commits, then puts, overwrites, removes
// and a link.  Its script for ar_fixture_build, and the size and seed
// (ar_fixture_byte) of what each name then holds.
struct ReusedSpaceArchive {
    std::string script;
    std::map<std::string, std::pair<size_t, uint32_t>> items;
};

inline ReusedSpaceArchive reused_space_archive()
{
    ReusedSpaceArchive f{"split 1048576\nslice full\n", {}};
    uint32_t seed = 1;
    auto put = [&](const std::string &n, size_t size) {
        f.script += "put " + n + " " + std::to_string(size) + " " + std::to_string(seed) + "\n";
        f.items[n] = {size, seed++};
    };
    auto rm = [&](const std::string &n) {
        f.script += "rm " + n + "\n";
        f.items.erase(n);
    };
    for (int i = 0; i < 40; i++)
        put("s" + std::to_string(i), 2000 + 997 * static_cast<size_t>(i));
    put("b0", 600000), put("b1", 900000), put("b2", 1200000);
    f.script += "commit\n";
    for (int i = 0; i < 8; i++)
        put("s" + std::to_string(i), 3000 + 1511 * static_cast<size_t>(i));
    f.script += "commit\n";
    rm("b0"), rm("b1");
    for (int i = 10; i < 20; i++)
        rm("s" + std::to_string(i));
    f.script += "commit\n";
    put("t0", 3000);
    f.script += "commit\n";
    put("t1", 5000);
    f.script += "commit\n";
    for (int i = 0; i < 10; i++)
        put("n" + std::to_string(i), 4000 + 8000 * static_cast<size_t>(i));
    for (int i = 20; i < 23; i++)
        put("s" + std::to_string(i), 6000 + 2003 * static_cast<size_t>(i));
    for (int i = 23; i < 26; i++)
        rm("s" + std::to_string(i));
    f.script += "link l s30\nfinish\ncommit\n";
    f.items["l"] = f.items["s30"];
    return f;
}

// Points the slots of a wrapping file (a File whose first members are
// `ar_io_file f` and `ar_io_file *inner`) at the inner file, except the
// writing ones the wrapper sets itself; page vectors and punching are left
// out to exercise the fallbacks.
template <class File>
void forward_to_inner(File *x)
{
    static auto me = [](ar_io_file *f) { return reinterpret_cast<File *>(f); };
    x->f.preadv = nullptr;
    x->f.pwritev = nullptr;
    x->f.trunc = nullptr;
    x->f.punch_holes = nullptr;
    x->f.get_file_size = [](ar_io_file *f, uint64_t *sz, ar_error *e) {
        return me(f)->inner->get_file_size(me(f)->inner, sz, e);
    };
    x->f.pread = [](ar_io_file *f, void *b, uint32_t l, uint64_t o, ar_error *e) {
        return me(f)->inner->pread(me(f)->inner, b, l, o, e);
    };
    x->f.lock = [](ar_io_file *, int, ar_error *) { return 0; };
    x->f.stat = [](ar_io_file *f, ar_io_stat *st, ar_error *e) { return me(f)->inner->stat(me(f)->inner, st, e); };
    x->f.close = [](ar_io_file *f, ar_error *e) {
        File *x = me(f);
        int rc = x->inner->close(x->inner, e);
        delete x;
        return rc;
    };
}

// A directory wrapper whose files refuse writes (write_rc) or stop short at
// limit bytes, like the write protection and size-limit layers; without
// sync, syncs are taken as done (for tests that commit often and check
// nothing of what reached the disk).
struct LimitDir {
    struct File {
        ar_io_file f;
        ar_io_file *inner;
        int write_rc;
        uint64_t limit;
        bool sync;
    };
    ar_io_dir *inner;
    ar_io_dir *dir;
    int write_rc;
    uint64_t limit;
    bool sync;

    static File *me(ar_io_file *f) { return reinterpret_cast<File *>(f); }
    static int clip(File *x, uint64_t len, uint64_t off)
    {
        if (x->write_rc)
            return x->write_rc;
        return static_cast<int>(off >= x->limit ? 0 : std::min<uint64_t>(len, x->limit - off));
    }
    LimitDir(ar_io_dir *d, int rc, uint64_t lim, bool sync_files = true)
        : inner(ar_io_dir_get(d)), write_rc(rc), limit(lim), sync(sync_files)
    {
        dir = ar_io_dir_create(d->path);
        dir->priv = this;
        dir->open_file = [](ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err) {
            auto *self = static_cast<LimitDir *>(d->priv);
            ar_io_file *in = nullptr;
            int rc = self->inner->open_file(self->inner, name, flags, &in, err);
            if (rc)
                return rc;
            auto *x = new File{*in, in, self->write_rc, self->limit, self->sync};
            forward_to_inner(x);
            x->f.pwrite = [](ar_io_file *f, uint8_t lv, const void *b, uint32_t l, uint64_t o, ar_error *e) {
                int n = clip(me(f), l, o);
                return n <= 0 ? n : me(f)->inner->pwrite(me(f)->inner, lv, b, static_cast<uint32_t>(n), o, e);
            };
            x->f.sync = [](ar_io_file *f, int fl, ar_error *e) {
                return me(f)->write_rc ? me(f)->write_rc : !me(f)->sync ? 0 : me(f)->inner->sync(me(f)->inner, fl, e);
            };
            *out = &x->f;
            return 0;
        };
        // Volumes, their status and removal as the directory wrapped has them.
        dir->flags = d->flags;
        dir->stat = [](ar_io_dir *d, const char *name, uint32_t fl, ar_io_stat *out, ar_error *err) {
            auto *in = static_cast<LimitDir *>(d->priv)->inner;
            return in->stat ? in->stat(in, name, fl, out, err) : -VRX_ENOTSUP;
        };
        dir->unlink_file = [](ar_io_dir *d, const char *name, ar_error *err) {
            auto *self = static_cast<LimitDir *>(d->priv);
            if (self->write_rc)
                return self->write_rc;
            return self->inner->unlink_file ? self->inner->unlink_file(self->inner, name, err) : -VRX_ENOTSUP;
        };
        dir->close = [](ar_io_dir *d) { ar_io_dir_destroy(d); };
    }
    ~LimitDir()
    {
        ar_io_dir_put(dir);
        ar_io_dir_put(inner);
    }
};

class QuillonArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.empty());
        ar_error e{};
        ASSERT_EQ(ar_io_open_local_dir(tmp_.c_str(), nullptr, &dir_, &e), 0);
        ar_error_fini(&e);
    }
    void TearDown() override
    {
        ar_io_dir_put(dir_);
    }
    ar_io_dir *dir() { return dir_; }
    // Empties the fixture's folder, which stays the one the directory
    // handle was opened on: a folder made anew at its path is another.
    void empty_folder()
    {
        for (const auto &e : std::filesystem::directory_iterator(tmp_))
            std::filesystem::remove_all(e.path());
    }
    const char *name() { return "test.vlt"; }
    std::filesystem::path tmp() { return tmp_; }
    std::filesystem::path path() { return tmp_ / name(); }
    std::string file_bytes()
    {
        std::ifstream f(path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // On the fixture's directory, or on another handle of it (a directory
    // handle belongs to the thread that opened it).
    Handle open_archive(int mode, ar_io_dir *in = nullptr)
    {
        Handle a(archive_alloc());
        ar_error e{};
        int rc = archive_open(a.get(), in ? in : dir_, name(), mode | AR_MODE_FLAG_TOOL, &e);
        EXPECT_EQ(rc, 0) << (e.text ? e.text : "");
        ar_error_fini(&e);
        return a;
    }
    void make_fixture(const char *script)
    {
        ar_error e{};
        ASSERT_EQ(ar_fixture_build(dir_, name(), script, &e), 0) << (e.text ? e.text : "");
        ar_error_fini(&e);
    }

private:
    vault_test::TempDir dir_tmp_{"quillon-archive"};
    const std::filesystem::path &tmp_ = dir_tmp_.path();
    ar_io_dir *dir_ = nullptr;
};

}  // namespace qtest

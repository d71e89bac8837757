// The tape cache directory over a fixture cache location.
#include "io_tape.h"
#include "storage_fixture.hpp"

#include <cstdlib>
#include <cstring>

namespace {

using namespace storage_test;

// Directory GUID text and its binary layout (first three groups little-endian).
const char kDirA[] = "01234567-89AB-CDEF-0123-456789ABCDEF";
const char kDirB[] = "FEDCBA98-7654-3210-FEDC-BA9876543210";

// One cached node: its file holds length copies of fill and stands for the archive bytes [start,
// start + length).
struct NodeSpec {
    const char *guid;  // text form
    uint64_t start, length;
    char fill;
};

// Drops the dashes, reads the 32 hex digits left as 16 bytes, then reverses the first three groups
// in place. For kDirA the text bytes 01 23 45 67, 89 AB, CD EF become 67 45 23 01, AB 89, EF CD,
// and the last eight bytes keep their order.
std::string guid_binary(const char *text)
{
    // Expects a GUID with 32 hex digits; with fewer, substr or stoi throws in the loop below.
    std::string hex;
    for (const char *p = text; *p; p++)
        if (*p != '-')
            hex += *p;
    std::string b;
    for (size_t i = 0; i < 32; i += 2)
        b += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    std::swap(b[4], b[5]);
    std::swap(b[6], b[7]);
    return b;
}

// Lowest byte first, whatever the host's byte order: 4096 (0x1000) becomes 00 10 followed by six
// zero bytes.
std::string le64(uint64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Writes the slice directory with its node list (plus trailing bytes) and
// one node file per node.
void write_slice(const TempDir &loc, const char *dir, const std::vector<NodeSpec> &nodes, size_t trailing = 0)
{
    // The directory has to exist before the files go into it. A failed ASSERT leaves just this
    // helper, so the caller goes on with its next line.
    ASSERT_EQ(mkdir((loc / dir).c_str(), 0755), 0);
    std::string list;
    for (const NodeSpec &n : nodes) {
        // A list record takes 34 bytes: 16 of GUID, 8 of start, 8 of length and 2 zero bytes.
        // Records follow each other with no header or count.
        list += guid_binary(n.guid) + le64(n.start) + le64(n.length) + std::string(2, '\0');
        write_file(loc / (std::string(dir) + "/" + n.guid + ".vlt"), std::string(n.length, n.fill));
    }
    // Fewer than 34 extra bytes cannot form another record, so they test how a partial tail is
    // handled.
    list += std::string(trailing, '\x7f');
    write_file(loc / (std::string(dir) + "/cache_metadata.bin"), list);
}

// Owns a page-aligned block. Copying is deleted because two owners would free the same memory
// twice.
struct AlignedPages {
    char *data;
    // aligned_alloc wants a size that is a multiple of the alignment, which whole pages give.
    explicit AlignedPages(size_t pages) : data(static_cast<char *>(aligned_alloc(4096, pages * 4096)))
    {
        // No node holds '?' once its fixture is set up, so a '?' left after a read marks a byte
        // the read did not touch.
        memset(data, '?', pages * 4096);
    }
    ~AlignedPages() { free(data); }
    AlignedPages(const AlignedPages &) = delete;
    AlignedPages &operator=(const AlignedPages &) = delete;
};

// Nodes [0, 4096) in one slice, [4096, 8192) and [12288, 16384) in another
// whose node list has two stray bytes; [8192, 12288) is a gap.
struct TapeCache : ::testing::Test {
    // Declared before dir and so destroyed after it: the cache directory is closed while its files
    // still exist.
    TempDir loc;
    DirPtr dir;

    void SetUp() override
    {
        write_slice(loc, kDirA, {{"11111111-1111-1111-1111-111111111111", 0, 4096, 'a'}});
        // This list is 2 * 34 + 2 = 70 bytes long; both whole records must still be taken.
        write_slice(loc, kDirB,
                    {{"22222222-2222-2222-2222-222222222222", 4096, 4096, 'b'},
                     {"33333333-3333-3333-3333-333333333333", 12288, 4096, 'c'}},
                    2);
        // Skipped: a GUID name without a node list, a 35-character name.
        ASSERT_EQ(mkdir((loc / "44444444-4444-4444-4444-444444444444").c_str(), 0755), 0);
        // If this slice were scanned, its node would end at 99999, far past the 16384 the tests
        // expect as the end of the archive.
        write_slice(loc, "5555555-5555-5555-5555-555555555555", {{"55555555-5555-5555-5555-555555555555", 0, 99999, 'x'}});
        ar_io_dir *d = nullptr;
        ar_io_local_dir_params params{};
        ASSERT_EQ(tape_cache_open(loc.path().c_str(), &params, &d, nullptr), 0);
        // From here the fixture owns the directory; the ASSERT above returns first if the open
        // failed.
        dir.reset(d);
    }
};

TEST_F(TapeCache, DirectoryIsReadOnly)
{
    EXPECT_EQ(std::string(dir->path), "cache://" + loc.path().string());
    EXPECT_EQ(dir->flags, tape_dir_flags);
    ar_io_dirent *ent = nullptr;
    ar_io_stat st{};
    EXPECT_EQ(dir->find_first(dir.get(), 0, &ent, nullptr), -VRX_ENOTSUP);
    EXPECT_EQ(dir->stat(dir.get(), "a.vlt", 0, &st, nullptr), -VRX_ENOTSUP);
    EXPECT_EQ(dir->unlink_file(dir.get(), "a.vlt", nullptr), -VRX_ENOTSUP);
    // A null pointer, unlike unlink_file, which can be called and answers with an error. Code that
    // commits unlinks has to test the pointer first.
    EXPECT_EQ(dir->unlink_commit, nullptr);
    for (int flags : {O_WRONLY, O_RDWR, O_RDWR | O_CREAT})
        open_in(dir.get(), "a.vlt", flags, -VRX_ENOTSUP);
}

TEST_F(TapeCache, FileIsTheWholeArchive)
{
    // No file in the cache has this name: the name given to open does not choose what is read.
    FilePtr f = open_in(dir.get(), "any-name.vlt", O_RDONLY);
    ASSERT_TRUE(f);
    uint64_t size = 0;
    EXPECT_EQ(f->get_file_size(f.get(), &size, nullptr), 0);
    // The end of the highest node, 12288 + 4096. The gap at [8192, 12288) counts towards the size.
    EXPECT_EQ(size, 16384u);
    ar_io_stat st;
    // Set to a nonzero value first, so the zero seen afterwards must have been written by stat.
    st.size = 1;
    EXPECT_EQ(f->stat(f.get(), &st, nullptr), 0);
    EXPECT_EQ(st.size, 0u) << "stat knows nothing";
}

TEST_F(TapeCache, TailReadsComeFromTheLastNodeOnly)
{
    FilePtr f = open_in(dir.get(), "a.vlt", O_RDONLY);
    AlignedPages buf(4);
    // pread takes the length before the offset, and the range has to end exactly at the end of the
    // archive: 12288 + 4096 = 16384.
    EXPECT_EQ(f->pread(f.get(), buf.data, 4096, 12288, nullptr), 4096);
    EXPECT_EQ(std::string(buf.data, 4096), std::string(4096, 'c'));

    // Neither the length nor the offset is a multiple of a page, yet 16284 + 100 = 16384, so the
    // read is accepted.
    EXPECT_EQ(f->pread(f.get(), buf.data, 100, 16284, nullptr), 100);
    EXPECT_EQ(std::string(buf.data, 100), std::string(100, 'c'));

    // A read of the whole archive also ends at 16384. Its first 12288 bytes come back as zeros
    // even though nodes 'a' and 'b' cover [0, 8192), and the '?' fill shows that those zeros were
    // really written.
    std::vector<char> whole(16384, '?');
    EXPECT_EQ(f->pread(f.get(), whole.data(), 16384, 0, nullptr), 16384);
    EXPECT_EQ(std::string(whole.data(), 12288), std::string(12288, '\0')) << "only the last node is read";
    EXPECT_EQ(std::string(whole.data() + 12288, 4096), std::string(4096, 'c'));

    testing::internal::CaptureStderr();
    // [0, 4096) stops short of the end, so the read is refused, although a node covers exactly
    // that range.
    EXPECT_EQ(f->pread(f.get(), buf.data, 4096, 0, nullptr), -VRX_EINVAL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("expected read at file end 0x4000, got [0; 0x1000) instead"),
              std::string::npos);
}

TEST_F(TapeCache, PageReadsSpanNodes)
{
    FilePtr f = open_in(dir.get(), "a.vlt", O_RDONLY);
    AlignedPages buf(3);
    iovec pages[3];
    for (int i = 0; i < 3; i++)
        pages[i] = {buf.data + i * 4096, 4096};
    // Unlike pread, preadv serves pages from the start of the archive. Page 0 comes from the slice
    // in kDirA and page 1 from the one in kDirB, so a single call crosses slices.
    EXPECT_EQ(f->preadv(f.get(), 2, pages, 0, nullptr), 8192);
    EXPECT_EQ(std::string(buf.data, 4096), std::string(4096, 'a'));
    EXPECT_EQ(std::string(buf.data + 4096, 4096), std::string(4096, 'b'));
    // Zero pages is a valid request that reads nothing, not an error.
    EXPECT_EQ(f->preadv(f.get(), 0, pages, 0, nullptr), 0);

    testing::internal::CaptureStderr();
    // 8192 is the first byte of the gap. The node named as nearest is the one before it, whose
    // exclusive end is that same 0x2000.
    EXPECT_EQ(f->preadv(f.get(), 1, pages, 8192, nullptr), -VRX_ENOTFOUND);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("failed to find node at 8192 (0x2000), nearest is " + std::string(kDirB) +
                       "/22222222-2222-2222-2222-222222222222.vlt [0x1000; 0x2000)"),
              std::string::npos)
        << log;
}

// A node of several pages whose pages differ: a vector read inside it must
// land each page of the node in its own buffer.
struct MultiPageNode : ::testing::Test {
    TempDir loc;
    DirPtr dir;

    // Pages 0 to 3 give 'k', 'l', 'm' and 'n', the letters the expected strings below are made of.
    static char page_fill(int page) { return static_cast<char>('k' + page); }

    void SetUp() override
    {
        // [0, 4096) in one node, [4096, 20480) in four pages of the next,
        // [20480, 24576) in a node of another slice.
        write_slice(loc, kDirA,
                    {{"11111111-1111-1111-1111-111111111111", 0, 4096, 'a'},
                     {"22222222-2222-2222-2222-222222222222", 4096, 16384, '?'}});
        write_slice(loc, kDirB, {{"33333333-3333-3333-3333-333333333333", 20480, 4096, 'z'}});
        std::string pages;
        for (int p = 0; p < 4; p++)
            pages += std::string(4096, page_fill(p));
        // Replaces the '?' file that write_slice made. The node list already gives this node 16384
        // bytes, so the four pages must add up to exactly that.
        write_file(loc / (std::string(kDirA) + "/22222222-2222-2222-2222-222222222222.vlt"), pages);
        ar_io_dir *d = nullptr;
        ar_io_local_dir_params params{};
        ASSERT_EQ(tape_cache_open(loc.path().c_str(), &params, &d, nullptr), 0);
        dir.reset(d);
    }
};

TEST_F(MultiPageNode, PageReadsInsideOneNode)
{
    FilePtr f = open_in(dir.get(), "a.vlt", O_RDONLY);
    // The read starts at offset, covers count pages and should give the letters of expect in
    // order.
    struct Case {
        uint64_t offset;
        uint32_t count;
        std::string expect;  // one letter per page
    };
    const Case cases[] = {
        {4096, 4, "klmn"},   // the whole node
        {8192, 2, "lm"},     // its middle
        {12288, 2, "mn"},    // up to its end
        {0, 3, "akl"},       // one page from the first node, two from this one
        {16384, 1, "n"},     // its last page alone
        {12288, 3, "mnz"},   // two pages of this node, then the next node
    };
    for (const Case &c : cases) {
        AlignedPages buf(5);  // one page more, to see nothing lands past the pages
        iovec pages[4];
        for (int i = 0; i < 4; i++)
            pages[i] = {buf.data + i * 4096, 4096};
        EXPECT_EQ(f->preadv(f.get(), c.count, pages, c.offset, nullptr), static_cast<int>(c.count * 4096))
            << c.offset;
        std::string got;
        for (uint32_t i = 0; i < c.count; i++) {
            std::string page(buf.data + i * 4096, 4096);
            // A page of one repeated byte adds that byte, and a mixed page adds '*', which no
            // expected string contains.
            got += page == std::string(4096, page[0]) ? page[0] : '*';
        }
        EXPECT_EQ(got, c.expect) << c.offset;
        // The page right after the last one requested must still hold its '?' fill.
        EXPECT_EQ(std::string(buf.data + c.count * 4096, 4096), std::string(4096, '?')) << c.offset;
    }
}

TEST_F(MultiPageNode, PagesPastTheLastNodeAreNotFound)
{
    FilePtr f = open_in(dir.get(), "a.vlt", O_RDONLY);
    AlignedPages buf(3);
    iovec pages[3];
    for (int i = 0; i < 3; i++)
        pages[i] = {buf.data + i * 4096, 4096};
    testing::internal::CaptureStderr();
    // The pages at 16384 and 20480 exist and the one at 24576 does not. The whole call fails
    // instead of returning a short count of 8192.
    EXPECT_EQ(f->preadv(f.get(), 3, pages, 16384, nullptr), -VRX_ENOTFOUND) << "a page of each node, then past the end";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("failed to find node at 24576 (0x6000), nearest is " + std::string(kDirB) +
                       "/33333333-3333-3333-3333-333333333333.vlt [0x5000; 0x6000)"),
              std::string::npos)
        << log;
}

TEST_F(TapeCache, WritesThroughAReadOnlyFileAreDropped)
{
    FilePtr f = open_in(dir.get(), "a.vlt", O_RDONLY);
    // The write claims both bytes were stored; the read below shows that the node still holds 'c'.
    EXPECT_EQ(f->pwrite(f.get(), 0, "zz", 2, 12288, nullptr), 2);
    EXPECT_EQ(f->punch_holes, nullptr);
    AlignedPages buf(1);
    EXPECT_EQ(f->pread(f.get(), buf.data, 4096, 12288, nullptr), 4096);
    EXPECT_EQ(std::string(buf.data, 2), "cc");
}

TEST(TapeCacheScan, RefusesCachesItCannotServe)
{
    struct Case {
        const char *what;
        std::vector<NodeSpec> nodes;
        int expect;
    };
    // The wrapping node ends at UINT64_MAX - 10 + 100, which overflows to 89. In the last case the
    // node with the highest start, 100, ends at 110 while the one before it reaches 8192.
    const Case cases[] = {
        {"no node at all", {}, -VRX_ENOTFOUND},
        {"a node that wraps around", {{"11111111-1111-1111-1111-111111111111", UINT64_MAX - 10, 100, 'a'}},
         -VRX_EINVAL},
        {"the last node does not reach the end",
         {{"11111111-1111-1111-1111-111111111111", 0, 8192, 'a'},
          {"22222222-2222-2222-2222-222222222222", 100, 10, 'b'}},
         -VRX_EINVAL},
    };
    for (const Case &c : cases) {
        // A new location for each case, so no slice is left over from the one before.
        TempDir loc;
        ASSERT_EQ(mkdir((loc / kDirA).c_str(), 0755), 0);
        std::string list;
        for (const NodeSpec &n : c.nodes)
            list += guid_binary(n.guid) + le64(n.start) + le64(n.length) + std::string(2, '\0');
        // Only the list is written, without node files, so each refusal has to follow from the
        // list alone.
        write_file(loc / (std::string(kDirA) + "/cache_metadata.bin"), list);
        ar_io_dir *d = nullptr;
        ar_io_local_dir_params params{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(tape_cache_open(loc.path().c_str(), &params, &d, nullptr), c.expect) << c.what;
        // Ends the capture and drops the text; googletest allows one stderr capture at a time, so
        // the next case could not start its own otherwise.
        testing::internal::GetCapturedStderr();
        // A failed open must leave the caller's pointer as it was, so there is nothing to close.
        EXPECT_EQ(d, nullptr) << c.what;
    }
}

}  // namespace

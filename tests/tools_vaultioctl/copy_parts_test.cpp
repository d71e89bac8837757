// Parts of the copy engine on their own: the ring its chunk buffers come
// from, and the data map of a sparse local source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "chunk_ring.h"
#include "local_map.h"

namespace {

// A buffer handed out by the ring and not yet given back: the bytes [p, p + n).
struct Taken {
    unsigned char *p;
    size_t n;
};

bool overlaps(const Taken &a, const Taken &b)
{
    // Both ranges exclude their end, so buffers that merely touch do not count as overlapping.
    return a.p < b.p + b.n && b.p < a.p + a.n;
}

TEST(VaultioctlChunkRing, BuffersNeverOverlapAndComeBackInOrder)
{
    constexpr size_t capacity = 1 << 20;
    chunk_ring ring(capacity);
    // A fixed seed gives the same sequence on every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    std::deque<Taken> out;
    size_t wrapped = 0, refused = 0;
    // About three quarters of the requests are for 131072 bytes, an eighth of the ring, and the
    // rest for 1 to 131072.
    for (int step = 0; step < 20000; ++step) {
        // Chunk sizes as the copy makes them: mostly whole, some cut short.
        const size_t n = rng() % 4 ? capacity / 8 : 1 + rng() % (capacity / 8);
        unsigned char *p = ring.take(n);
        if (!p) {
            // With nothing outstanding, a refusal could never be cured by giving a buffer back,
            // and a copy waiting for space would hang.
            ASSERT_FALSE(out.empty()) << "an empty ring refused " << n << " bytes";
            ++refused;
            // Buffers go back oldest first, with the same pointer and size they were taken with.
            // The refused request is dropped, and the next step draws a new size.
            ring.give_back(out.front().p, out.front().n);
            out.pop_front();
            continue;
        }
        const Taken t{p, n};
        ASSERT_GE(p, ring.base());
        ASSERT_LE(p + n, ring.base() + capacity);
        for (const Taken &o : out)
            ASSERT_FALSE(overlaps(t, o)) << "step " << step;
        // An address below the newest outstanding buffer means the ring went back to its start.
        if (!out.empty() && p < out.back().p)
            ++wrapped;
        p[0] = p[n - 1] = 1;  // the memory is there
        out.push_back(t);
        // Give back at random, oldest first, as the queue drains.
        while (!out.empty() && rng() % 3 == 0) {
            ring.give_back(out.front().p, out.front().n);
            out.pop_front();
        }
    }
    // Guards the test itself: without enough wraps and refusals, the checks above would have
    // passed without meeting the hard cases.
    EXPECT_GT(wrapped, 100u);
    EXPECT_GT(refused, 100u);
    // Full: a ring of eight whole chunks holds eight of them, and one more
    // once the oldest is back.
    while (!out.empty()) {
        // The ring must be empty before the exact fill below, or eight chunks of an eighth each
        // would not fit.
        ring.give_back(out.front().p, out.front().n);
        out.pop_front();
    }
    std::vector<unsigned char *> whole;
    for (int i = 0; i < 8; ++i)
        whole.push_back(ring.take(capacity / 8));
    // Even one byte is refused, so the eight chunks use the full capacity with nothing held back.
    EXPECT_EQ(ring.take(1), nullptr);
    ring.give_back(whole[0], capacity / 8);
    // The space freed by the oldest chunk is handed out again at the same address.
    EXPECT_EQ(ring.take(capacity / 8), whole[0]);
}

// Owns an open temporary file; the destructor closes it and removes its name.
class TempFile {
public:
    TempFile()
    {
        // mkstemp replaces the X characters in place, so this must be a writable array, and the
        // path is saved after the call.
        char name[] = "/tmp/vaultioctl-map-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
    }
    ~TempFile()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string path_;
};

TEST(VaultioctlLocalMap, DataExtentsOfASparseFile)
{
    constexpr uint64_t K = 1024, M = 1024 * K;
    TempFile f;
    const std::string data(64 * K, 'd');
    // The blocks at 1 MiB and 1 MiB + 64 KiB touch, so the map should report them as a single
    // extent of 128 KiB.
    for (uint64_t at : {uint64_t{0}, 1 * M, 1 * M + 64 * K, 5 * M})
        ASSERT_EQ(pwrite(f.fd(), data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
    // Extends the file without writing, which leaves a hole from 5 MiB + 64 KiB up to 8 MiB.
    ASSERT_EQ(ftruncate(f.fd(), 8 * M), 0);
    struct stat st{};
    ASSERT_EQ(fstat(f.fd(), &st), 0);
    // Only 256 KiB were written. If the blocks in use still cover all 8 MiB, the holes were filled
    // and there is no sparse map to test.
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= 8 * M)
        GTEST_SKIP() << "this file system keeps no holes";

    // mapped is the offset up to which the list is complete. It equals the requested end, except
    // when max cuts the list short, where it is the end of the last extent, and when the end lies
    // past what a signed offset can hold, where it is INT64_MAX.
    struct Row {
        const char *what;
        uint64_t from, to;
        uint32_t max;
        std::vector<std::pair<uint64_t, uint64_t>> extents;
        uint64_t mapped;
    } rows[] = {
        {"whole file", 0, 8 * M, 16, {{0, 64 * K}, {1 * M, 1 * M + 128 * K}, {5 * M, 5 * M + 64 * K}}, 8 * M},
        {"inside data and past the size", 32 * K, ~uint64_t{0}, 16,
         {{32 * K, 64 * K}, {1 * M, 1 * M + 128 * K}, {5 * M, 5 * M + 64 * K}}, INT64_MAX},
        {"cut at the end asked for", 1 * M + 32 * K, 5 * M + 16 * K, 16, {{1 * M + 32 * K, 1 * M + 128 * K}, {5 * M, 5 * M + 16 * K}},
         5 * M + 16 * K},
        {"full list: complete up to its last extent", 0, 8 * M, 2, {{0, 64 * K}, {1 * M, 1 * M + 128 * K}},
         1 * M + 128 * K},
        {"only a hole", 6 * M, 8 * M, 16, {}, 8 * M},
    };
    for (const Row &row : rows) {
        // Sixteen entries match the largest max in the rows, so the call cannot write past the
        // array.
        cirro_extent out[16];
        uint64_t mapped = 0;
        const int n = local_data_map(f.fd(), row.from, row.to, out, row.max, &mapped);
        ASSERT_EQ(n, static_cast<int>(row.extents.size())) << row.what;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(out[i].start, row.extents[i].first) << row.what << " extent " << i;
            EXPECT_EQ(out[i].end, row.extents[i].second) << row.what << " extent " << i;
        }
        EXPECT_EQ(mapped, row.mapped) << row.what;
    }
    // A bad descriptor comes back as a negative errno. Both output pointers are null here, so the
    // error path must not write through them.
    EXPECT_EQ(local_data_map(-1, 0, 8 * M, nullptr, 16, nullptr), -EBADF);
}

}  // namespace

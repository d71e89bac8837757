// The archive engine over the tools' storage layers and inside a real
// event loop, where a cancel arrives from another coroutine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "archive_fixture.hpp"
#include "io_layers.h"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

void run_in_loop(const std::function<void()> &body)
{
    vrx_process p{};
    p.workers = 2;
    ASSERT_EQ(vrx_process_init_(&p), 0);
    ASSERT_EQ(vrx_process_start(&p, "archive_test_loop"), 0);
    ASSERT_EQ(vrx_move_to_coroutine(&p), 0);
    body();
    EXPECT_EQ(vrx_move_from_coroutine(), 0);
    vrx_process_terminate(&p);
    vrx_process_wait(&p);
    vrx_process_fini(&p);
}

// Size limit outermost, then latency and the cache writer, as the tools
// stack them; the archive round trip holds, and index pages (level 2)
// reach the page cache file.
TEST_F(QuillonArchiveTest, RoundTripOverStorageLayers)
{
    run_in_loop([&] {
        ar_io_dir *d = ar_io_dir_get(dir()), *cw = nullptr, *lat = nullptr, *lim = nullptr;
        ASSERT_EQ(ar_io_dir_add_cache_writer(d, 2, &cw), 0);
        ASSERT_EQ(ar_io_dir_add_latency(cw, 0, 1, &lat), 0);
        ASSERT_EQ(ar_io_dir_limit_size(lat, 64ull << 20, &lim), 0);
        ar_error e{};
        ASSERT_EQ(ar_fixture_build(lim, name(), "slice full\nput a 3000000 1\nhole a 8192 100000\nput b 10 2\n"
                                                "finish\nslice inc\nlink c a\nrm b\nfinish\n", &e), 0)
            << (e.text ? e.text : "");
        Handle r(archive_alloc());
        ASSERT_EQ(archive_open(r.get(), lim, name(), AR_MODE_READONLY, &e), 0);
        std::vector<uint8_t> a = pattern(3000000, 1);
        std::fill(a.begin() + 8192, a.begin() + 8192 + 100000, 0);
        EXPECT_EQ(read_all(r.get(), "c", 2), a);
        EXPECT_EQ(read_all(r.get(), "b", 1), pattern(10, 2));
        archive_close(r.get(), nullptr);
        ar_io_dir_put(lim);
        ar_error_fini(&e);
        EXPECT_TRUE(fs::exists(tmp() / "test.vlt.pcache"));
    });
}

struct CancelArg {
    archive *a;
};

void cancel_later(void *arg)
{
    uint64_t ms = 50;
    vrx_co_wait_timeout(&ms);
    archive_cancel(static_cast<CancelArg *>(arg)->a);
}

// A delayed call yields to the loop, so a cancel from the loop ends it.
TEST_F(QuillonArchiveTest, CancelFromTheLoopEndsADelayedCall)
{
    make_fixture("slice full\nput a 1000 1\nfinish\n");
    run_in_loop([&] {
        setenv("QUILLON_FAULTS", "commit:1:0:1:20000", 1);
        Handle a = open_archive(AR_MODE_REWRITE);
        CancelArg arg{a.get()};
        vrx_co *co = vrx_co_create(nullptr, cancel_later, &arg);
        EXPECT_EQ(archive_commit(a.get()), AR_ECANCELED);
        vrx_co_join(co);
        unsetenv("QUILLON_FAULTS");
    });
}

}  // namespace

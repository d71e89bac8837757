// The RedadEdiz backend library's entry points as the backend choice
// reaches them.
#include "archive_io_redadediz.h"
#include "storage_fixture.hpp"
#include "storage_open.h"

namespace {

using namespace storage_test;

struct RedadedizLib : ::testing::Test {
    EnvGuard env{{"XDG_STATE_HOME"}};
    TempDir tmp;
    storage_options rec;

    void SetUp() override
    {
        set_tool("vaultctl", nullptr);
        setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
        rec.redadediz.host = "rz";
        rec.redadediz.user = "u";
        rec.redadediz.password = "p";
        rec.redadediz.store = "s";
    }

    int open_logged(std::string &log)
    {
        ar_io_dir *d = nullptr;
        testing::internal::CaptureStderr();
        int r = archive_dir_open("vault", &rec, &d, nullptr);
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d, nullptr);
        return r;
    }
};

TEST_F(RedadedizLib, IncompleteRecordIsRefused)
{
    using Field = const char *ar_io_redadediz_options::*;
    for (Field f : {&ar_io_redadediz_options::user, &ar_io_redadediz_options::password,
                    &ar_io_redadediz_options::store}) {
        ar_io_redadediz_options saved = rec.redadediz;
        rec.redadediz.*f = nullptr;
        std::string log;
        EXPECT_EQ(open_logged(log), ar_vrx_error(-VRX_EINVAL));
        EXPECT_NE(log.find("io: incomplete RedadEdiz options"), std::string::npos) << log;
        rec.redadediz = saved;
    }
    ar_io_dir *d = nullptr;
    EXPECT_EQ(ar_io_open_redadediz_dir(nullptr, "/", &d), -VRX_EINVAL);
}

TEST_F(RedadedizLib, CompleteRecordOpensADirectoryWithoutServerContact)
{
    run_in_loop([&] {
        ar_io_dir *d = nullptr;
        testing::internal::CaptureStderr();
        // No server listens there: the open must not try.
        rec.redadediz.host = "127.0.0.1";
        EXPECT_EQ(archive_dir_open("vault/arc", &rec, &d, nullptr), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("incomplete"), std::string::npos) << log;
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->flags & 0x3801u, 0x3801u);
        EXPECT_EQ(d->mkdir(d, "x", nullptr), -VRX_ENOTSUP);
        // A file opens a data session of its own: with no server there, the
        // open fails and the record keeps the Lodestar code.
        ar_io_file *f = nullptr;
        ar_error e{};
        EXPECT_EQ(d->open_file(d, "a.vlt", 0, &f, &e), -VRX_EFAILED);
        EXPECT_EQ(f, nullptr);
        EXPECT_LT(e.code, -1000);
        ar_error_fini(&e);
        ar_io_dir_put(d);
    });
}

// The hooks go into a handle that is not opened yet; the copies themselves
// are tried against the loopback server by the backend's tests.
TEST_F(RedadedizLib, PageCopyHooksInstallOnAnUnopenedHandle)
{
    archive *a = archive_alloc();
    ASSERT_NE(a, nullptr);
    ar_io_redadediz_enable_page_copy(a);
    EXPECT_EQ(archive_io_copy_pages_completed(a), AR_EINVAL);
    archive_free(a);
}

}  // namespace

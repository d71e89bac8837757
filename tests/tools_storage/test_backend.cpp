// Backend choice, flag word, write protection and the RedadEdiz record as
// the backend receives it.
#include "cirro_client.h"
#include "io_nowrite.h"
#include "redadediz_double.hpp"
#include "storage_fixture.hpp"
#include "storage_open.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>

namespace {

using namespace storage_test;

// Shared set-up for opening a directory through each backend. A test fills rec, usually with the
// use_ helpers, calls open() and inspects the result. Members are destroyed in reverse order, so
// the temporary tree goes first and the environment is restored last.
struct Backend : ::testing::Test {
    EnvGuard env{{"TMPDIR", "HOME", "XDG_STATE_HOME", CIRRO_STANDIN_ROOT_ENV}};
    TempDir tmp;
    storage_options rec;
    std::string path;  // of the storage to open
    ar_io_nimbus_param nimbus_root{"root", nullptr};
    char jwt[8] = "token";

    void SetUp() override
    {
        set_tool("vaultctl", nullptr);
        // The double's record is global to the process, and calls left over from an earlier test
        // would make backend_of answer wrongly.
        g_redadediz = RedadedizCall{};
        ASSERT_EQ(mkdir((tmp / "store").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp / "objects").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp / "gateway").c_str(), 0755), 0);
        // backend_of looks this file up to tell a dirfd directory from a plain local one.
        write_file(tmp / "store/f", "data");
        setenv(CIRRO_STANDIN_ROOT_ENV, (tmp / "gateway").c_str(), 1);
        setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
        // The path expression is a temporary, so its text is duplicated; TearDown frees it.
        nimbus_root.value = strdup((tmp / "objects").c_str());
        path = tmp / "store";
    }
    void TearDown() override
    {
        // Still null if SetUp stopped early, which free accepts.
        free(const_cast<char *>(nimbus_root.value));
    }

    // A fresh store and record for the next case.
    void reset()
    {
        // Removes what a case left in the store, such as the directory made by use_tape, whose
        // mkdir would fail the second time. The objects and gateway directories are kept.
        std::filesystem::remove_all(tmp / "store");
        ASSERT_EQ(mkdir((tmp / "store").c_str(), 0755), 0);
        write_file(tmp / "store/f", "data");
        rec = storage_options{};
        path = tmp / "store";
        g_redadediz = RedadedizCall{};
    }

    void use_nimbus()
    {
        rec.nimbus_type = NIMBUS_S3;
        // The record points into the fixture, so nimbus_root has to outlive every open that uses
        // it.
        rec.nimbus_params = &nimbus_root;
        rec.nimbus_param_count = 1;
    }
    // Gateway directories are one level deep: its root.
    void use_cirro()
    {
        path = "/";
        rec.cirro_host = "gw:443";
        rec.jwt = jwt;
    }
    void use_redadediz()
    {
        rec.redadediz.host = "rz";
        rec.redadediz.user = "u";
        rec.redadediz.password = "p";
        rec.redadediz.store = "s";
    }
    // Needs an existing store directory without an earlier tape entry; call reset() before using
    // it again.
    void use_tape()
    {
        rec.tape_cache = true;
        const char dir[] = "01234567-89AB-CDEF-0123-456789ABCDEF";
        ASSERT_EQ(mkdir((tmp / (std::string("store/") + dir)).c_str(), 0755), 0);
        std::string list(34, '\0');
        list[24] = 16;  // one node of 16 bytes at 0
        write_file(tmp / (std::string("store/") + dir + "/cache_metadata.bin"), list);
    }

    // Opens path with the current record and checks the result code. After an expected failure the
    // returned pointer is empty, so it can be tested as a boolean.
    DirPtr open(int expect = 0)
    {
        ar_io_dir *d = nullptr;
        ar_error e{};
        EXPECT_EQ(archive_dir_open(path.c_str(), &rec, &d, &e), expect) << (e.text ? e.text : "");
        ar_error_fini(&e);
        return DirPtr(d);
    }

    // Which backend serves d.
    std::string backend_of(ar_io_dir *d)
    {
        // Has to come first: the double hands out a null directory, which says nothing about the
        // backend, so the call counter decides. It must have been zeroed before the open.
        if (g_redadediz.calls)
            return "redadediz";
        if (ar_io_cirro_get_dir_client(d, nullptr))
            return "cirro";
        // The cache layer is recognised by its path prefix before the descriptor query below gets
        // to classify the directory.
        if (strncmp(d->path, "cache://", 8) == 0)
            return "tape";
        if (ar_io_local_dir_get_fd(d, nullptr) < 0)
            return "nimbus";
        // A dirfd directory still finds its files after the directory moved.
        EXPECT_EQ(rename((tmp / "store").c_str(), (tmp / "moved").c_str()), 0);
        ar_io_stat st{};
        // The store has been renamed at this point, so a lookup by path fails, while one through
        // an open descriptor still finds f.
        int r = d->stat(d, "f", 0, &st, nullptr);
        // Moved back before returning, so that path is valid again for the caller.
        EXPECT_EQ(rename((tmp / "moved").c_str(), (tmp / "store").c_str()), 0);
        return r == 0 ? "dirfd" : "local";
    }
};

// Rows that test precedence switch on the expected backend together with lower ones. The third
// sets RedadEdiz, tape cache and dirfd at once and expects RedadEdiz to win.
TEST_F(Backend, ChoiceOrder)
{
    struct Case {
        const char *what;
        std::function<void(Backend &)> set;
        const char *expect;
    };
    const Case cases[] = {
        {"object storage over all", [](Backend &b) { b.use_nimbus(), b.use_cirro(), b.use_redadediz(), b.use_tape(); },
         "nimbus"},
        {"gateway over RedadEdiz", [](Backend &b) { b.use_cirro(), b.use_redadediz(), b.use_tape(); }, "cirro"},
        {"RedadEdiz over tape cache", [](Backend &b) { b.use_redadediz(), b.use_tape(), b.rec.dirfd = true; },
         "redadediz"},
        {"tape cache over dirfd", [](Backend &b) { b.use_tape(), b.rec.dirfd = true; }, "tape"},
        {"dirfd over local", [](Backend &b) { b.rec.dirfd = true; }, "dirfd"},
        {"local by default", [](Backend &) {}, "local"},
    };
    for (const Case &c : cases) {
        // Has to precede the case's own settings: it clears the record and also undoes the path
        // change made by use_cirro.
        reset();
        c.set(*this);
        DirPtr d = open();
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(backend_of(d.get()), c.expect) << c.what;
    }
}

// Compares whole flag words, so a missing bit and an unexpected extra one both fail. An option may
// set several bits: 0x830 contains the 0x800 of append_emulate and the 0x10 of no_read_ahead.
TEST_F(Backend, FlagWordFromTheEmulationOptions)
{
    struct Case {
        bool storage_options::*option;
        uint32_t set;
    };
    const Case cases[] = {
        {&storage_options::append_emulate, 0x800},  {&storage_options::reopen_emulate, 0x200},
        {&storage_options::sequential_emulate, 0x830}, {&storage_options::nimbus_emulate, 0x882},
        {&storage_options::mossdisk, 0x100},        {&storage_options::no_read_ahead, 0x10},
    };
    DirPtr plain = open();
    // The bits a local directory has without options. Expectations are built on top of them rather
    // than on fixed totals.
    const uint32_t base = plain->flags;
    for (const Case &c : cases) {
        // A fresh record per row keeps the bits of one option from leaking into the next.
        rec = storage_options{};
        rec.*c.option = true;
        DirPtr d = open();
        EXPECT_EQ(d->flags, base | c.set) << std::hex << c.set;
    }
    rec = storage_options{};
    rec.disable_multivolumes = true;
    // Unlike the options in the table, this one takes a bit away from the base word.
    EXPECT_EQ(open()->flags, base & ~AR_IO_DIR_MULTIVOLUME);
}

// What counts is where the data lives: with nimbus_emulate the storage is still a local directory
// and stays protected, while real object storage, the gateway and RedadEdiz are left alone.
TEST_F(Backend, WriteProtectionOnLocalStorageOnly)
{
    struct Case {
        const char *what;
        std::function<void(Backend &)> set;
        bool protect;
    };
    const Case cases[] = {
        {"local", [](Backend &) {}, true},
        {"local with --nimbus-emulate", [](Backend &b) { b.rec.nimbus_emulate = true; }, true},
        {"object storage", [](Backend &b) { b.use_nimbus(); }, false},
        {"gateway", [](Backend &b) { b.use_cirro(); }, false},
        {"RedadEdiz", [](Backend &b) { b.use_redadediz(); }, false},
    };
    for (const Case &c : cases) {
        reset();
        // Set after reset(), which would wipe it, and before the case adds its backend.
        rec.nowrite_emulate = true;
        c.set(*this);
        DirPtr d = open();
        ASSERT_TRUE(d) << c.what;
        // Compared with the whole mask, so a directory carrying just some of the protection bits
        // counts as unprotected.
        EXPECT_EQ((d->flags & nowrite_dir_flags) == nowrite_dir_flags, c.protect) << c.what;
    }
}

// Which directory type is protected is decided once per process: the body
// runs in a process of its own.
TEST_F(Backend, WriteProtectionOfTheOutermostLayer)
{
    // In this style the child process runs the test again from the start, so it does not inherit
    // the state of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The size limit adds a layer over the local directory, and the first open ties protection to
    // that outer type. With the limit gone, the bare local directory is a second type and its open
    // fails. Expectations that fail in the child reach the parent only through the exit code.
    // Since exit() does not unwind the stack, the file and then the directory are released by
    // hand.
    EXPECT_EXIT(
        {
            rec.nowrite_emulate = true;
            rec.nospace_limit = 100;
            DirPtr layered = open();
            EXPECT_EQ(layered->flags & nowrite_dir_flags, nowrite_dir_flags);
            FilePtr f = open_in(layered.get(), "f", O_RDWR);
            EXPECT_EQ(f->pwrite(f.get(), 0, "x", 1, 0, nullptr), -VRX_EACCESS);
            EXPECT_EQ(layered->unlink_file(layered.get(), "f", nullptr), -VRX_EACCESS);
            EXPECT_EQ(read_file(tmp / "store/f"), "data");

            // A plain local directory is now refused rather than left writable.
            rec.nospace_limit = 0;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(open(ar_vrx_error(VRX_EINVAL)));
            EXPECT_NE(testing::internal::GetCapturedStderr().find("nowrite: can wrap only single dir type, vrx_err=30"),
                      std::string::npos);
            f.reset();
            layered.reset();
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Backend, LayersOverTheDirectoryAndLatencyOnlyOverASingleFile)
{
    // An ASSERT inside the lambda leaves the lambda only.
    run_in_loop([this] {
        rec.nospace_limit = 10000;
        rec.clone_dir = strdup((tmp / "objects").c_str());
        DirPtr d = open();
        std::string big(4096, 'x');
        {
            FilePtr f = open_in(d.get(), "f", O_RDWR);
            // The write would end at 8192 + 4096 = 12288, past the limit of 10000, so it is cut
            // short: 10000 - 8192 = 1808 bytes.
            EXPECT_EQ(f->pwrite(f.get(), 0, big.data(), 4096, 8192, nullptr), 1808);
        }
        // Checked after the inner scope has closed the file.
        EXPECT_TRUE(exists(tmp / "objects/f")) << "clone writer below the size limit";
        free(const_cast<char *>(rec.clone_dir));
        // Cleared so that the single-file open below does not see the freed pointer.
        rec.clone_dir = nullptr;

        // nospace_limit stays at 10000 on purpose: the same write that was cut short above must
        // now be accepted in full.
        rec.latency_min_ms = rec.latency_max_ms = 5;
        ar_io_file *f = nullptr;
        ASSERT_EQ(archive_file_open((tmp / "store/f").c_str(), O_RDWR, &rec, &f, nullptr), 0);
        FilePtr file(f);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(f->pwrite(f, 0, big.data(), 4096, 8192, nullptr), 4096) << "no size limit on a single file";
        // Only a lower bound is checked, as a busy machine may take longer than the configured 5
        // ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
    });
}

TEST_F(Backend, FailureIsLoggedWithThePath)
{
    testing::internal::CaptureStderr();
    ar_io_dir *d = nullptr;
    EXPECT_EQ(archive_dir_open((tmp / "missing").c_str(), &rec, &d, nullptr), ar_vrx_error(-VRX_ENOTFOUND));
    std::string log = testing::internal::GetCapturedStderr();
    // The space after -8 keeps the match from accepting a longer number such as -80.
    EXPECT_NE(log.find("open_dir(" + (tmp / "missing").string() + ") failed: -8 "), std::string::npos) << log;
    EXPECT_EQ(d, nullptr);
}

// ---- the RedadEdiz record ----

struct RedadedizRecord : Backend {
    // Opens the store and checks each recorded field. The host, user, password, store and
    // immutability come from this test; the version, timeout and log settings are filled in by the
    // tools. The timeout of 3600000 ms is one hour, and the log size of 104857600 bytes is 100 *
    // 1024 * 1024.
    void open_and_expect_log(const std::string &log_file)
    {
        use_redadediz();
        rec.redadediz.immutability_s = 86400;
        DirPtr d = open();
        ASSERT_EQ(g_redadediz.calls, 1);
        const RedadedizCall &c = g_redadediz;
        EXPECT_EQ(c.host, "rz");
        EXPECT_EQ(c.user, "u");
        EXPECT_EQ(c.password, "p");
        EXPECT_EQ(c.store, "s");
        EXPECT_EQ(c.product_version, "vaultctl-1.21.204-7.kq9");
        EXPECT_EQ(c.inactivity_timeout_ms, 3600000u);
        EXPECT_EQ(c.immutability_s, 86400u);
        EXPECT_EQ(c.session_log_id, "vaultctl");
        EXPECT_EQ(c.log_file, log_file);
        EXPECT_EQ(c.log_max_size, 104857600u);
        EXPECT_EQ(c.log_rotations, 1u);
        EXPECT_EQ(c.log_level_preset, 2u);
        EXPECT_EQ(c.path, tmp / "store");
        // The double creates no file, so the log must already have been made, with private
        // permissions, before the backend was called.
        EXPECT_EQ(mode_of(log_file), 0600u);
    }
};

TEST_F(RedadedizRecord, LogUnderXdgStateHome)
{
    setenv("XDG_STATE_HOME", (tmp / "xdg/state").c_str(), 1);
    open_and_expect_log(tmp / "xdg/state/redadediz.log");
    // Neither xdg nor xdg/state exists beforehand, so the missing parent has to be created too,
    // and privately.
    EXPECT_EQ(mode_of(tmp / "xdg"), 0700u);
}

TEST_F(RedadedizRecord, LogUnderHomeWhenXdgIsEmpty)
{
    // SetUp gave this variable a usable directory; an empty value has to be treated like an unset
    // one.
    setenv("XDG_STATE_HOME", "", 1);
    setenv("HOME", (tmp / "home").c_str(), 1);
    open_and_expect_log(tmp / "home/.local/state/redadediz.log");
    EXPECT_EQ(mode_of(tmp / "home/.local"), 0700u);
    EXPECT_EQ(mode_of(tmp / "home/.local/state"), 0700u);
}

TEST_F(RedadedizRecord, PerUserFallbackWhenNoStateDirectoryCanBeMade)
{
    // A plain file in the place of a parent directory makes creation fail even for root, which
    // permission bits would not.
    write_file(tmp / "file", "");
    setenv("XDG_STATE_HOME", (tmp / "file/state").c_str(), 1);
    setenv("TMPDIR", (tmp / "tmp").c_str(), 1);
    ASSERT_EQ(mkdir((tmp / "tmp").c_str(), 0777), 0);
    // With an effective user id of 1000 this is tmp/vault-1000 below the test's directory.
    const std::string fallback = tmp / ("tmp/vault-" + std::to_string(geteuid()));
    open_and_expect_log(fallback + "/redadediz.log");
    EXPECT_EQ(mode_of(fallback), 0700u);
}

TEST_F(RedadedizRecord, LogThroughASymbolicLinkIsNotUsed)
{
    ASSERT_EQ(mkdir((tmp / "xdg").c_str(), 0700), 0);
    // The target does not exist. Opening the log through the link would create it, so its absence
    // at the end shows that the link was not followed.
    ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (tmp / "xdg/redadediz.log").c_str()), 0);
    setenv("XDG_STATE_HOME", (tmp / "xdg").c_str(), 1);
    setenv("TMPDIR", tmp.path().c_str(), 1);
    testing::internal::CaptureStderr();
    open_and_expect_log(tmp / ("vault-" + std::to_string(geteuid()) + "/redadediz.log"));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists(tmp / "elsewhere"));
}

// A state directory that other users could change is not used.  Nor is a
// "vault-UID" that is not private: a private directory beside it is, and a
// later run finds that same one again.
TEST_F(RedadedizRecord, SharedDirectoriesAreNotUsed)
{
    const std::string xdg = tmp / "xdg", base = tmp / "tmp", uid_dir = base + "/vault-" + std::to_string(geteuid());
    for (const std::string &d : {xdg, base, uid_dir})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // Set with chmod because the umask may strip group and other bits from the mode given to
    // mkdir.
    ASSERT_EQ(chmod(xdg.c_str(), 0770), 0);
    ASSERT_EQ(chmod(uid_dir.c_str(), 0755), 0);
    setenv("XDG_STATE_HOME", xdg.c_str(), 1);
    setenv("TMPDIR", base.c_str(), 1);
    use_redadediz();
    std::string first;
    // The first run has to make the private directory beside the rejected one; the second has to
    // arrive at the same log path instead of making another.
    for (int run = 0; run < 2; run++) {
        g_redadediz = RedadedizCall{};
        DirPtr d = open();
        ASSERT_EQ(g_redadediz.calls, 1);
        const std::string log = g_redadediz.log_file;
        // rfind with position 0 is a prefix test: the name must be the rejected directory's name
        // followed by a dash and some suffix.
        EXPECT_EQ(log.rfind(uid_dir + "-", 0), 0u) << log;
        EXPECT_EQ(mode_of(log.substr(0, log.rfind('/'))), 0700u);
        if (run == 0)
            first = log;
        else
            EXPECT_EQ(log, first);
    }
    // Neither rejected directory may have received a log, not even one abandoned later.
    EXPECT_FALSE(exists(xdg + "/redadediz.log"));
    EXPECT_FALSE(exists(uid_dir + "/redadediz.log"));
}

TEST_F(RedadedizRecord, MissingTmpdirFallsBackToTmp)
{
    write_file(tmp / "file", "");
    setenv("XDG_STATE_HOME", (tmp / "file/state").c_str(), 1);
    setenv("TMPDIR", (tmp / "missing").c_str(), 1);
    use_redadediz();
    DirPtr d = open();
    ASSERT_EQ(g_redadediz.calls, 1);
    // This case uses the real /tmp, where vault-UID may already exist and be unsuitable. Only the
    // prefix is compared, so a suffixed directory passes as well.
    EXPECT_EQ(g_redadediz.log_file.rfind("/tmp/vault-" + std::to_string(geteuid()), 0), 0u) << g_redadediz.log_file;
}

TEST_F(RedadedizRecord, SingleFileOpensTheStoreRoot)
{
    use_redadediz();
    ar_io_file *f = nullptr;
    ASSERT_EQ(archive_file_open("vol.vlt", O_RDONLY, &rec, &f, nullptr), 0);
    FilePtr file(f);
    // The volume name is not part of the directory path handed to the backend.
    EXPECT_EQ(g_redadediz.path, "/");
}

}  // namespace

// Global set-up and shut-down: what reaches the archive library and the
// statistics library, run on an event loop as the tools do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "archive_io_utils.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sets the tools' option globals, runs global set-up and shut-down inside a coroutine of an event
// loop, and judges them by the settings the library prints, the two registry pointers and the
// metrics file. on_loop starts a process, moves the caller into a coroutine, runs the checks and
// moves back out before it terminates, waits for and frees the process. A fatal assertion in the
// checks leaves only their lambda, so the loop is still wound down.
void on_loop(const std::function<void()> &fn)
{
    vrx_process p{};
    ASSERT_EQ(vrx_process_init_(&p), 0);
    ASSERT_EQ(vrx_process_start(&p, "setup_test"), 0);
    ASSERT_EQ(vrx_move_to_coroutine(&p), 0);
    fn();
    vrx_move_from_coroutine();
    vrx_process_terminate(&p);
    vrx_process_wait(&p);
    vrx_process_fini(&p);
}

// What the archive library reports of its process-wide settings.
std::string library_settings()
{
    ::testing::internal::CaptureStdout();
    // The dump goes to standard output, which allows one capture at a time, so this cannot be
    // called inside another stdout capture.
    archive_cache_dump(VRX_LOG_USER_OUT);
    return ::testing::internal::GetCapturedStdout();
}

class GlobalSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_tool("vaulttest", nullptr);
    }
    void TearDown() override
    {
        // The globals hold c_str() pointers into strings local to the test body, already gone
        // here; clearing them keeps the next test from reading them.
        common_options = {};
        network_timeout_ms = 0;
        prometheus_push.gateway = nullptr;
        prometheus_log_file = nullptr;
    }
    vault_test::TempDir dir_{"vault-setup"};
};

TEST_F(GlobalSetup, SettingsMetricsFileAndShutdown)
{
    const std::string cache = (dir_ / "pcache").string();
    const std::string metrics = (dir_ / "m.prom").string();
    network_timeout_ms = 5000;
    common_options.page_cache = 1048576;
    common_options.persist_cache_dir = cache.c_str();
    common_options.pcache.min_level = 2;
    common_options.temp_no_flush = true;
    prometheus_log_file = metrics.c_str();
    on_loop([&] {
        global_setup();
        const std::string on = library_settings();
        // The single value of 5000 ms has to reach all five time-outs.
        EXPECT_NE(on.find("gateway time-outs 5000/5000/5000/5000/5000 ms"), std::string::npos) << on;
        EXPECT_NE(on.find("page cache limit 1048576, decommit cache limit unset"), std::string::npos) << on;
        EXPECT_NE(on.find("persistent cache " + cache), std::string::npos) << on;
        EXPECT_NE(on.find("temporary tree flush off, metrics on"), std::string::npos) << on;
        ASSERT_NE(metrics_registry, nullptr);
        EXPECT_EQ(stats_registry, metrics_registry);
        EXPECT_TRUE(fs::exists(metrics));

        global_shutdown();
        const std::string off = library_settings();
        EXPECT_NE(off.find("persistent cache off"), std::string::npos) << off;
        EXPECT_NE(off.find("metrics off"), std::string::npos) << off;
        EXPECT_EQ(metrics_registry, nullptr);
        EXPECT_EQ(stats_registry, nullptr);
    });
    // Read once the loop has ended, so this is the text that outlasts shut-down.
    std::ifstream in(metrics);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("process_open_fds"), std::string::npos);
}

TEST_F(GlobalSetup, InfiniteTimeoutsAndFailedMetricsStart)
{
    network_timeout_ms = -1;
    prometheus_push.gateway = "not a gateway";
    const std::string file = (dir_ / "unused.prom").string();
    prometheus_log_file = file.c_str();  // the gateway wins, even a bad one
    on_loop([&] {
        ::testing::internal::CaptureStderr();
        // A failed metrics start is only reported: set-up still returns, and the shut-down below
        // has to cope with no registry.
        global_setup();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vaulttest: failed to init Prometheus (err -22)"), std::string::npos) << err;
        EXPECT_EQ(metrics_registry, nullptr);
        const std::string on = library_settings();
        EXPECT_EQ(on.find("gateway time-outs"), std::string::npos) << on;
        EXPECT_NE(on.find("metrics off"), std::string::npos) << on;
        global_shutdown();
    });
    // No file means that the refused gateway did not fall back to the metrics file.
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace

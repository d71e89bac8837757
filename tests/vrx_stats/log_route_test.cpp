// In a process that has the runtime, export failures go to the runtime's
// log, and so to the tool's log file.
#include "support/temp_dir.h"
#include "stats_test_util.h"
#include "vrx_io.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

TEST(VrxStatsLog, PushFailuresReachTheRuntimeLogFile) {
    vault_test::TempDir dir("vrx-stats-log");
    ASSERT_FALSE(dir.path().empty());
    const std::string log = dir.file("tool.log");
    ASSERT_EQ(vrx_set_logfile(log.c_str()), 0);

    // A port nobody listens on: bound, never listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    Registry reg = make_registry();
    const vrx_prometheus_push params{addr.c_str(), "vaultctl", 10};
    ASSERT_EQ(vrx_prometheus_start_push(reg.get(), &params), 0);
    vrx_prometheus_stop(reg.get());
    ::close(fd);
    vrx_log_terminate();

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Prometheus push to " + addr + " failed: cannot connect"), std::string::npos)
        << text.str();
}

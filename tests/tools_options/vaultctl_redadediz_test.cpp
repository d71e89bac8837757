// vaultctl as a process on a RedadEdiz store served by the loopback test
// server program: an archive put in one run is listed and read back in
// others, and its volumes are objects of the store.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "vaultctl_process.hpp"

namespace {

using namespace vaultctl_test;

const std::string kUser = "vault-backup", kPassword = "correct horse battery", kStore = "archives";

class TestServer : public lodestar_test::LoopbackServer {
public:
    TestServer() : LoopbackServer(kUser, kPassword, kStore) {}
};

class VaultctlRedadediz : public ::testing::Test {
protected:
    TempDir dir;
    TestServer server;

    void SetUp() override { ASSERT_FALSE(server.address().empty()) << "no loopback address with 9387 and 9388 free"; }

    Outcome vaultctl(std::vector<std::string> args) const
    {
        std::vector<std::string> all{"--redadediz", server.address(), "--redadediz-user", kUser,
                                     "--redadediz-password", kPassword, "--redadediz-store", kStore};
        all.insert(all.end(), args.begin(), args.end());
        Options o(dir.path());
        // The client's session log goes to the state directory.
        o.env = {{"XDG_STATE_HOME", (dir / "state").string()}};
        return run(all, o);
    }
};

TEST_F(VaultctlRedadediz, PutListGetEndToEnd)
{
    std::mt19937 gen(24);
    std::string data(3 * (1u << 20) + 12345, '\0');
    for (char &c : data)
        c = static_cast<char>(gen());
    write_file((dir / "data.bin").string(), data);

    Outcome put = vaultctl({"-f", "/arc/a.vlt", "-m", "append", "-C", "full", "-p", "f1", "--src-file", "data.bin",
                            "-F"});
    ASSERT_EQ(put.exit_code(), 0) << put.err << read_file((dir / "state/redadediz.log").string());

    Outcome list = vaultctl({"-f", "/arc/a.vlt", "-l"});
    ASSERT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_NE(list.out.find("\"f1\""), std::string::npos) << list.out;

    Outcome get = vaultctl({"-f", "/arc/a.vlt", "-g", "f1", "-o", "out"});
    ASSERT_EQ(get.exit_code(), 0) << get.err;
    EXPECT_TRUE(read_file((dir / "out").string()) == data);

    // The password never reaches the session log.
    EXPECT_EQ(read_file((dir / "state/redadediz.log").string()).find(kPassword), std::string::npos);

    // The volumes are objects of the store named after the archive ("/" is
    // "|" in object keys).
    uint64_t stored = 0;
    size_t volumes = 0;
    const std::string prefix = "object " + kStore + "/arc|a.vlt";
    for (const std::string &l : server.stop()) {
        if (l.rfind(prefix, 0) != 0)
            continue;
        volumes++;
        stored += std::stoull(l.substr(l.rfind(' ') + 1));
    }
    EXPECT_GT(volumes, 0u);
    EXPECT_GE(stored, data.size());
}

TEST_F(VaultctlRedadediz, IncompleteOptionsAreRefused)
{
    Options o(dir.path());
    o.env = {{"XDG_STATE_HOME", (dir / "state").string()}};
    Outcome r = run({"--redadediz", server.address(), "--redadediz-user", kUser, "--redadediz-store", kStore, "-f",
                     "/arc/a.vlt", "-l"},
                    o);
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.err.find("io: incomplete RedadEdiz options"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("open_dir(/arc) failed: -30 "), std::string::npos) << r.err;
    // Nothing was created on the store.
    for (const std::string &l : server.stop())
        EXPECT_EQ(l.rfind("object ", 0), std::string::npos) << l;
}

}  // namespace

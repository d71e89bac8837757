// vaultctl as a process on a RedadEdiz store served by the loopback test
// server program: an archive put in one run is listed and read back in
// others, and its volumes are objects of the store; an item put twice is
// stored once by the appliance's deduplication.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_server_program.h"
#include "support/vaultctl_process.h"

namespace {

using namespace vaultctl_test;

const std::string kUser = "vault-backup", kPassword = "correct horse battery", kStore = "archives";

// What the test server program reports of kStore: "chunks.count",
// "chunks.bytes" (its chunk index) and "jobs.<name>" for the totals of its
// ended data jobs ("jobs.count", "jobs.new-chunk-bytes", ...).
using Figures = std::map<std::string, uint64_t>;

Figures figures(const std::vector<std::string> &lines)
{
    Figures f;
    for (const std::string &l : lines) {
        std::string prefix;
        if (l.rfind("chunks " + kStore + " ", 0) == 0)
            prefix = "chunks.";
        else if (l.rfind("data jobs " + kStore + " ", 0) == 0)
            prefix = "jobs.";
        else
            continue;
        std::istringstream in(l.substr(l.find(kStore) + kStore.size()));
        std::string name;
        uint64_t value = 0;
        while (in >> name >> value)
            f[prefix + name] = value;
    }
    return f;
}

class TestServer : public lodestar_test::LoopbackServer {
public:
    TestServer() : LoopbackServer(kUser, kPassword, kStore) {}
    Figures figures_so_far() { return figures(report()); }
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

// The archives of a directory of the store, as a user lists them after
// writing two: the objects of their volumes are found through the store's
// own listing, and nothing else in the directory counts.
TEST_F(VaultctlRedadediz, ListArchivesOfAStore)
{
    write_file((dir / "data.bin").string(), std::string(70000, 'x'));
    for (const char *name : {"/arc/a.vlt", "/arc/b.vlt"}) {
        Outcome put = vaultctl({"-f", name, "-m", "append", "-C", "full", "-p", "f", "--src-file", "data.bin", "-F"});
        ASSERT_EQ(put.exit_code(), 0) << put.err;
    }
    Outcome list = vaultctl({"--list-archives", "/arc"});
    ASSERT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_TRUE(list.said("List of archives in /arc:")) << list.err;
    EXPECT_TRUE(list.said("  a.vlt\n") && list.said("  b.vlt\n")) << list.err;
    EXPECT_TRUE(list.said("Total: 2")) << list.err;
}

// With the archive's own dedup, compression and encryption off, the archive
// engine stores a segment's payload unaltered, so the appliance's chunker
// finds the second item's chunks in its index: only their hashes cross.
TEST_F(VaultctlRedadediz, SameFilePutTwiceIsStoredOnce)
{
    const uint64_t size = 100u << 20;
    std::string data(size, '\0');
    std::mt19937_64 gen(241);
    for (size_t at = 0; at < data.size(); at += 8) {
        const uint64_t v = gen();
        data.replace(at, 8, reinterpret_cast<const char *>(&v), 8);
    }
    write_file((dir / "data.bin").string(), data);
    auto put = [&](const char *slice, const char *name) {
        Outcome r = vaultctl({"-f", "/arc/d.vlt", "-m", "append", "--compression", "none", "-C", slice, "-p", name,
                              "--src-file", "data.bin", "-F"});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
    };

    put("full", "first");
    const Figures once = server.figures_so_far();
    put("inc", "second");
    Outcome get = vaultctl({"-f", "/arc/d.vlt", "-g", "second", "-o", "out"});
    ASSERT_EQ(get.exit_code(), 0) << get.err;
    EXPECT_TRUE(read_file((dir / "out").string()) == data);
    const Figures twice = figures(server.stop());

    // The first put stored every byte of the item as new chunks.
    ASSERT_GE(once.at("chunks.bytes"), size);
    ASSERT_GE(once.at("jobs.chunk-data-received"), size / 2);  // chunk data may be compressed on the wire
    // The second put wrote the whole item into the volume, but what it added
    // to the index and sent as chunk data is only what differs: the archive's
    // metadata and the chunks at the 512 KiB segments' edges, where the
    // segment's header page joins its payload (measured about 0.6%). 2% of
    // the item leaves room for other chunk boundaries there.
    const uint64_t bound = size / 50;
    EXPECT_GE(twice.at("jobs.bytes-written") - once.at("jobs.bytes-written"), size);
    EXPECT_LE(twice.at("chunks.bytes") - once.at("chunks.bytes"), bound);
    EXPECT_LE(twice.at("jobs.new-chunk-bytes") - once.at("jobs.new-chunk-bytes"), bound);
    EXPECT_LE(twice.at("jobs.chunk-data-received") - once.at("jobs.chunk-data-received"), bound);
    EXPECT_EQ(twice.at("jobs.byte-data-received"), 0u);
    // What did cross is the manifest: a 20-byte hash and a size per chunk,
    // chunks at most 64 KiB.
    const uint64_t manifest = twice.at("jobs.manifest-data-received") - once.at("jobs.manifest-data-received");
    EXPECT_GE(manifest, size / 65536 * 22);
    EXPECT_LE(manifest, bound);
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

// --update-object-lock stamps the volumes immutable for the store's period
// (--redadediz-immutability): all of them when the archive is open read
// only, all but the last (still being appended to) in append mode; a period
// of 0 changes nothing.
TEST_F(VaultctlRedadediz, UpdateObjectLockAppliesTheImmutabilityPeriod)
{
    write_file((dir / "data.bin").string(), std::string(300000, 'v'));
    auto retained_until = [&](const std::string &object) -> uint64_t {
        std::vector<std::string> args{"--redadediz", server.address(), "--redadediz-user", kUser,
                                      "--redadediz-password", kPassword, "--redadediz-store", kStore, "--stat", object};
        Options o(dir.path());
        o.env = {{"XDG_STATE_HOME", (dir / "state").string()}};
        Outcome r = vault_test::run(VAULTIOCTL_PATH, args, o);
        EXPECT_EQ(r.exit_code(), 0) << object << r.err;
        const size_t at = r.out.find("retain_until_ns=");
        return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 16));
    };
    auto now_ns = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    };
    struct Case {
        const char *name;
        const char *period;
        std::vector<std::string> mode;
        bool last_too;
    };
    const Case cases[] = {{"a.vlt", "10", {}, true}, {"b.vlt", "10", {"-m", "append"}, false}, {"c.vlt", "0", {}, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = std::string("/arc/") + c.name;
        Outcome put = vaultctl({"-f", archive, "-m", "append", "--split", "65536", "-C", "full", "-p", "f",
                                "--src-file", "data.bin", "-F"});
        ASSERT_EQ(put.exit_code(), 0) << put.err;
        std::vector<std::string> args{"--redadediz-immutability", c.period, "-f", archive};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        args.push_back("--update-object-lock");
        const uint64_t before = now_ns();
        Outcome lock = vaultctl(args);
        const uint64_t after = now_ns();
        ASSERT_EQ(lock.exit_code(), 0) << lock.err;
        std::vector<std::string> volumes{std::string("arc/") + c.name};
        // Volumes after the first are numbered from 1; the first missing one ends them.
        for (int v = 1; v < 16; v++) {
            Outcome st = vault_test::run(VAULTIOCTL_PATH,
                                         {"--redadediz", server.address(), "--redadediz-user", kUser,
                                          "--redadediz-password", kPassword, "--redadediz-store", kStore, "--stat",
                                          volumes[0] + "." + std::to_string(v)},
                                         Options(dir.path()));
            if (st.exit_code() != 0)
                break;
            volumes.push_back(volumes[0] + "." + std::to_string(v));
        }
        ASSERT_GE(volumes.size(), 2u);
        for (size_t i = 0; i < volumes.size(); i++) {
            const bool last = i + 1 == volumes.size();
            const bool stamped = std::string(c.period) != "0" && (!last || c.last_too);
            const uint64_t until = retained_until(volumes[i]);
            if (!stamped) {
                EXPECT_EQ(until, 0u) << volumes[i];
                continue;
            }
            EXPECT_GE(until + 1000000000ull, before + 10000000000ull) << volumes[i];
            EXPECT_LE(until, after + 11000000000ull) << volumes[i];
        }
    }
}

// Volumes stamped by --update-object-lock are protected on the store while
// the stamp holds: appending to the archive and removing it, through either
// tool, are refused, and the archive still reads whole.
TEST_F(VaultctlRedadediz, UpdateObjectLockProtectsTheVolumes)
{
    const std::string data(300000, 'p');
    write_file((dir / "data.bin").string(), data);
    const std::string archive = "/arc/p.vlt";
    Outcome put = vaultctl({"-f", archive, "-m", "append", "--split", "65536", "-C", "full", "-p", "f", "--src-file",
                            "data.bin", "-F"});
    ASSERT_EQ(put.exit_code(), 0) << put.err;
    Outcome lock = vaultctl({"--redadediz-immutability", "3600", "-f", archive, "--update-object-lock"});
    ASSERT_EQ(lock.exit_code(), 0) << lock.err;
    const std::string listing = vaultctl({"-f", archive, "-l"}).out;

    Outcome append = vaultctl({"-f", archive, "-m", "append", "-C", "inc", "-p", "g", "--src-file", "data.bin", "-F"});
    EXPECT_NE(append.exit_code(), 0) << append.err;
    Outcome rm = vaultctl({"--archive-rm", archive});
    EXPECT_NE(rm.exit_code(), 0) << rm.err;
    Outcome unlink = vault_test::run(VAULTIOCTL_PATH,
                                     {"--redadediz", server.address(), "--redadediz-user", kUser, "--redadediz-password",
                                      kPassword, "--redadediz-store", kStore, "--rm", "arc/p.vlt"},
                                     Options(dir.path()));
    EXPECT_NE(unlink.exit_code(), 0) << unlink.err;

    EXPECT_EQ(vaultctl({"-f", archive, "-l"}).out, listing);
    Outcome get = vaultctl({"-f", archive, "-g", "f", "-o", (dir / "out").string()});
    EXPECT_EQ(get.exit_code(), 0) << get.err;
    EXPECT_TRUE(read_file((dir / "out").string()) == data);
}

}  // namespace

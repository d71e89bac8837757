// vaultctl's notary commands as a process: notarized puts, completed trees,
// roots, statuses and proofs checked by a verifier that follows the Merkle
// rule of the archive format's description alone, validation of the stored
// hashes, refusals of bad input and a process killed while notarizing.
#include <gtest/gtest.h>

#include <jansson.h>
#include <openssl/sha.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"
#include "vaultctl_test_data.hpp"

namespace {

using namespace vaultctl_test;

// Two lowercase digits per byte, high nibble first, so byte 0x0a gives "0a". Lowercase matters,
// because the results are compared as text with the hashes vaultctl prints.
std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += digits[p[i] >> 4], s += digits[p[i] & 15];
    return s;
}

// The inverse of hex(): each pair of digits becomes one raw byte, so "0a0b" gives the two bytes
// 0x0a 0x0b. The bound i + 1 < size drops a last odd digit, and an empty text gives an empty
// string. A pair that does not start as a number makes std::stoi throw.
std::string unhex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Returns the 32 raw digest bytes, not text. The length is passed to the string constructor
// because a digest may contain zero bytes, at which a plain C string would end.
std::string sha256(const std::string &data)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

std::string sha256_hex(const std::string &data)
{
    std::string d = sha256(data);
    return hex(reinterpret_cast<const unsigned char *>(d.data()), d.size());
}

// The verifier of the archive format's notary rule: leaf = SHA-256(0x00 ||
// item hash); going up, SHA-256(0x01 || lo || hi) with the node and the
// sibling ordered byte-wise; the proof holds when the result is the root.
std::string recompute_root(const std::string &item_hash_hex, const std::vector<std::string> &siblings_hex)
{
    // The prefix is built with a count of 1 because the literal "\0" would convert to an empty
    // string and the leaf tag would be lost.
    std::string h = sha256(std::string(1, '\0') + unhex(item_hash_hex));
    // The siblings are consumed from the leaf upwards, so their order matters. With none, as in a
    // tree of a single leaf, the loop is skipped and the leaf hash itself is the root.
    for (const std::string &s_hex : siblings_hex) {
        std::string s = unhex(s_hex);
        // std::string compares its characters as unsigned bytes, which is the byte-wise order the
        // rule asks for. Since the pair is sorted here, a proof need not say whether a sibling
        // stands left or right.
        h = sha256(std::string(1, '\1') + (h <= s ? h + s : s + h));
    }
    return hex(reinterpret_cast<const unsigned char *>(h.data()), h.size());
}

// One parsed line of --notary-proof output, with the raw line kept in text for byte-equal
// comparisons. A default-constructed Proof does not verify: its root is empty, while
// recompute_root() returns 64 digits.
struct Proof {
    std::string text, alg, item_hash, root, tx_info;
    uint64_t hash_size = 0, status = 0;
    std::vector<std::string> siblings;
    // Checks the proof only against the root it carries itself. Tests that need to know it is the
    // archive's root compare that field with root() as well.
    bool verifies() const { return recompute_root(item_hash, siblings) == root; }
};

// Each test gets its own temporary directory with the archive a.vlt in it. file() writes sources
// there while put_args() passes bare names, so the process has to run with that directory as its
// working directory.
class VaultctlNotary : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string &name) const { return (dir / name).string(); }

    // Leaves the exit code to the caller, so this is the call for expected failures; ok() is the
    // one for runs that must succeed.
    Outcome vaultctl(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const
    {
        args.insert(args.begin(), {"-f", path("a.vlt")});
        Options o(dir.path());
        o.env = std::move(env);
        return run(args, o);
    }
    // A non-zero exit is recorded with EXPECT, which does not stop the test. Callers therefore go
    // on with whatever output there is, and root() and proofs() have to cope with an empty one.
    Outcome ok(std::vector<std::string> args) const
    {
        Outcome r = vaultctl(std::move(args));
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r;
    }
    // A source file of the given bytes; its SHA-256 in hex.
    std::string file(const std::string &name, const std::string &data) const
    {
        write_file(path(name), data);
        return sha256_hex(data);
    }
    // Arguments that put each name from the file of the same name with
    // its hash.
    static void put_args(std::vector<std::string> &args, const std::string &name, const std::string &hash)
    {
        // Item and source file share the name, but the hash comes separately, so a test can store
        // one that does not belong to the data.
        args.insert(args.end(), {"-p", name, "--src-file", name, "--hash", hash});
    }

    std::string root() const
    {
        Outcome r = ok({"--notary-root"});
        EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\{"hash": "[0-9a-f]{64}"\})"))) << r.out;
        // The text before the digits, {"hash": ", is 10 characters long and "} closes it, so 12
        // characters are the wrapper around an empty hash. The size check also keeps substr from
        // throwing on shorter output.
        return r.out.size() > 12 ? r.out.substr(10, 64) : "";
    }

    // The proofs of the names, printed by one run.
    std::vector<Proof> proofs(const std::vector<std::string> &names) const
    {
        std::vector<std::string> args;
        for (const std::string &n : names)
            args.insert(args.end(), {"--notary-proof", n});
        std::string out = ok(args).out;
        std::vector<Proof> all;
        // One proof per line. The newline stays in the piece, so Proof::text equals the whole
        // output of a run that prints a single proof, and the two can be compared directly.
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            all.push_back(parse_proof(out.substr(at, nl + 1 - at)));
        EXPECT_EQ(all.size(), names.size()) << out;
        // Pads with empty proofs when lines were missing, so that proof() and the callers can
        // index by name position; the padding then fails verifies() instead of reading out of
        // bounds.
        all.resize(names.size());
        return all;
    }
    Proof proof(const std::string &name) const { return proofs({name})[0]; }

    static Proof parse_proof(const std::string &text)
    {
        Proof p;
        p.text = text;
        json_ref holder;
        json_error_t e;
        holder.j = json_loads(p.text.c_str(), 0, &e);
        EXPECT_NE(holder.j, nullptr) << p.text;
        // Text that is not JSON has already failed the expectation; the result then has only its
        // text set and does not verify.
        if (!holder.j)
            return p;
        auto str = [&](const char *key) {
            const char *s = json_string_value(json_object_get(holder.j, key));
            return std::string(s ? s : "<none>");
        };
        p.alg = str("hash_alg"), p.item_hash = str("item_hash"), p.root = str("merkle_root"), p.tx_info = str("tx_info");
        p.hash_size = num(holder.j, "hash_size"), p.status = num(holder.j, "status");
        size_t i;
        json_t *s;
        // jansson treats a missing array as one of size zero, so a proof without siblings leaves
        // the list empty.
        json_array_foreach(json_object_get(holder.j, "merkle_siblings"), i, s)
            p.siblings.push_back(json_string_value(s));
        return p;
    }
};

TEST_F(VaultctlNotary, NotarizedPutsGiveRootsStatusesAndProofsThatVerify)
{
    std::vector<std::string> args{"-m", "append", "-C", "full"}, hashes;
    for (int i = 1; i <= 5; i++) {
        hashes.push_back(file("f" + std::to_string(i), random_bytes(1000 * i + 7, static_cast<uint32_t>(i))));
        put_args(args, "f" + std::to_string(i), hashes.back());
    }
    args.push_back("-F");
    ok(args);
    // Completion is a run of its own, so it has to find the tree that the put run left open in the
    // archive. The status and transaction info given here come back in the proof of every item of
    // the tree.
    ok({"-m", "append", "--notary-complete", "--status", "3", "--tx-info", "0a0b"});
    const std::string first_root = root();
    EXPECT_EQ(ok({"--notary-status", "f2"}).out, "{\"status\": 3}\n");
    Proof p = proof("f2");
    EXPECT_EQ(p.alg, "sha2-256");
    EXPECT_EQ(p.hash_size, 32u);
    EXPECT_EQ(p.item_hash, hashes[1]);
    EXPECT_EQ(p.status, 3u);
    EXPECT_EQ(p.root, first_root);
    EXPECT_EQ(p.tx_info, "0a0b");
    for (const Proof &each : proofs({"f1", "f2", "f3", "f4", "f5"}))
        EXPECT_TRUE(each.verifies()) << each.text;
    Outcome v = ok({"--validate-notary"});
    EXPECT_TRUE(v.said("nr_skip: 0, nr_valid: 5, nr_invalid: 0")) << v.err;

    // A second tree, completed without transaction info, has its own root;
    // the first tree's items keep their proofs.
    const std::string g = file("g1", "second tree");
    std::vector<std::string> more{"-m", "append", "-C", "inc"};
    put_args(more, "g1", g);
    more.insert(more.end(), {"-F", "--notary-complete"});
    ok(more);
    // With two trees in the archive, --notary-root reports the newer one, so first_root had to be
    // saved before the second tree was made.
    const std::string second_root = root();
    EXPECT_NE(second_root, first_root);
    Proof pg = proof("g1");
    EXPECT_EQ(pg.tx_info, "");
    EXPECT_EQ(pg.root, second_root);
    EXPECT_TRUE(pg.verifies());
    // Comparing the whole line covers siblings, root, status and transaction info at once.
    EXPECT_EQ(proof("f2").text, p.text);

    json_ref dump;
    Outcome d = ok({"--dump-notary"});
    json_error_t e;
    dump.j = json_loads(d.out.c_str(), 0, &e);
    ASSERT_NE(dump.j, nullptr) << d.out;
    json_t *trees = json_object_get(dump.j, "trees");
    ASSERT_EQ(json_array_size(trees), 2u) << d.out;
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(trees, 0), "root")), first_root.c_str());
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(trees, 1), "root")), second_root.c_str());
    EXPECT_EQ(json_array_size(json_object_get(json_array_get(trees, 0), "items")), 5u);
    EXPECT_EQ(json_array_size(json_object_get(json_array_get(trees, 1), "items")), 1u);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(json_object_get(json_array_get(trees, 1), "items"), 0),
                                                   "hash")),
                 g.c_str());
}

TEST_F(VaultctlNotary, ProofsOfTreesOfOneToEightLeavesVerify)
{
    // The counter runs on across the rounds because they share one archive: t0, then t1 and t2,
    // then t3 to t5, and so on up to t18. No name is put twice, so each proof belongs to the tree
    // of its own round.
    int n = 0;
    for (int leaves : {1, 2, 3, 5, 8}) {
        std::vector<std::string> args{"-m", "append", "-C", "full"}, names;
        for (int i = 0; i < leaves; i++, n++) {
            names.push_back("t" + std::to_string(n));
            put_args(args, names.back(), file(names.back(), "item " + std::to_string(n)));
        }
        // The leaf count doubles as the status, so a proof taken from another round's tree would
        // show a wrong status below.
        args.insert(args.end(), {"-F", "--notary-complete", "--status", std::to_string(leaves)});
        ok(args);
        const std::string r = root();
        const std::vector<Proof> all = proofs(names);
        for (size_t i = 0; i < names.size(); i++) {
            const std::string &name = names[i];
            const Proof &p = all[i];
            EXPECT_EQ(p.root, r) << name;
            EXPECT_TRUE(p.verifies()) << leaves << " leaves: " << name << " " << p.text;
            EXPECT_EQ(p.status, static_cast<uint64_t>(leaves));
            // Eight leaves make a full binary tree of three levels above the leaves, so each proof
            // must carry exactly three siblings.
            if (leaves == 8) {
                EXPECT_TRUE(std::regex_search(
                    p.text, std::regex(R"("merkle_siblings": \["[0-9a-f]{64}","[0-9a-f]{64}","[0-9a-f]{64}"\])")))
                    << p.text;
            }
        }
    }
}

TEST_F(VaultctlNotary, ValidationComparesTheItemDataWithTheStoredHash)
{
    std::vector<std::string> args{"-m", "append", "-C", "full"};
    std::string h3;
    for (int i = 1; i <= 5; i++) {
        std::string name = "f" + std::to_string(i), h = file(name, random_bytes(3000 + i, static_cast<uint32_t>(i)));
        // Both assignments belong to the if, joined by the comma operator. h3 keeps the real hash
        // of the data for the expected message, while the put stores the hash of other bytes; the
        // put still succeeds, and the mismatch shows only in validation.
        if (i == 3)
            h3 = h, h = sha256_hex("something else");
        put_args(args, name, h);
    }
    put_args(args, "e", file("e", ""));
    // x is put without a hash. It counts in none of the three totals below: f1, f2, f4, f5 and the
    // empty e are the 5 valid ones, and f3 is the invalid one.
    args.insert(args.end(), {"-p", "x", "--src-file", "f1", "-F"});
    ok(args);

    Outcome all = vaultctl({"--validate-notary"});
    EXPECT_EQ(all.exit_code(), 117) << all.err;
    EXPECT_TRUE(std::regex_search(all.err, std::regex("ar#[0-9]+: item 'f3' hash " + h3 + " should be " +
                                                      sha256_hex("something else"))))
        << all.err;
    EXPECT_TRUE(all.said("nr_skip: 0, nr_valid: 5, nr_invalid: 1")) << all.err;

    // A mismatch exits with 1 when one item is named but with 117 when the whole archive is
    // checked. The 119 for the unknown name is the low byte of the error: 5001 is 19 * 256 + 137,
    // and 256 - 137 is 119.
    struct Case {
        const char *name;
        int exit_code;
        const char *said;
    } cases[] = {
        {"f3", 1, "nr_skip: 0, nr_valid: 0, nr_invalid: 1"},
        {"f1", 0, "nr_skip: 0, nr_valid: 1, nr_invalid: 0"},
        {"e", 0, "nr_skip: 0, nr_valid: 1, nr_invalid: 0"},
        {"x", 21, "vaultctl: item 'x' is not notarized"},
        {"nope", 119, "vaultctl: Command 'validate notarization hash matches item(s) data (--validate-notary)' "
                      "failed with error -5001"},
    };
    for (const Case &c : cases) {
        Outcome r = vaultctl({std::string("--validate-notary=") + c.name});
        EXPECT_EQ(r.exit_code(), c.exit_code) << c.name << ": " << r.err;
        EXPECT_TRUE(r.said(c.said)) << c.name << ": " << r.err;
    }

    // A notary map of another algorithm is refused before any item is read.
    {
        // The change is made through the library inside the test process, with the archive closed
        // again before vaultctl is started to read it.
        ar_io_dir *d = nullptr;
        ar_error e{};
        ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), nullptr, &d, &e), 0);
        archive *a = archive_alloc();
        ASSERT_EQ(archive_open(a, d, "a.vlt", AR_MODE_APPEND | AR_MODE_FLAG_TOOL, &e), 0);
        EXPECT_EQ(archive_notary_test_set_hash_alg(a, 1), 0);
        EXPECT_EQ(archive_close(a, &e), 0);
        archive_free(a);
        ar_io_dir_put(d);
        ar_error_fini(&e);
    }
    Outcome other = vaultctl({"--validate-notary"});
    EXPECT_EQ(other.exit_code(), 21);
    EXPECT_TRUE(other.said("vaultctl: unsupported notary alg 1")) << other.err;
    // The missing summary line shows that the run stopped before it counted any item.
    EXPECT_FALSE(other.said("nr_skip")) << other.err;
}

TEST_F(VaultctlNotary, BadInputIsRefusedAndNothingIsNotarized)
{
    const std::string h1 = file("f1", "first"), h2 = file("f2", "second");
    ok({"-m", "append", "-C", "full", "-p", "f1", "--src-file", "f1", "-p", "f2", "--src-file", "f2"});

    // Too short, or pairs that are not two hex digits (a sign, a blank, a
    // prefix): never handed to the archive.
    for (const std::string &bad : {h1.substr(1), "+1" + h1.substr(2), " 1" + h1.substr(2), "-1" + h1.substr(2),
                                   "0x" + h1.substr(2), h1.substr(0, 62) + "1 "}) {
        // Except for the first text, which has 63 characters, all of these are 64 characters long,
        // so a length check alone would let them pass. Number parsers such as strtol accept a
        // leading sign or blank, which is why each pair has to be checked digit by digit.
        Outcome r = vaultctl({"-m", "append", "--notarize", "f1", "--hash", bad});
        EXPECT_EQ(r.exit_code(), 21) << bad;
        EXPECT_TRUE(r.said("vaultctl: invalid hash '" + bad + "', it must be hex string of 32 bytes")) << r.err;
        // 119 is the not-found code, so the refused call left no notary state on f1.
        EXPECT_EQ(vaultctl({"--notary-status", "f1"}).exit_code(), 119) << "notarized with '" << bad << "'";
    }
    Outcome r;

    r = vaultctl({"-m", "append", "--notarize", "f1"});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_TRUE(r.said("Specify item hash for notarize operation")) << r.err;

    r = vaultctl({"-m", "append", "--notarize", "nope", "--hash", h1});
    EXPECT_EQ(r.exit_code(), 119);
    EXPECT_TRUE(r.said("vaultctl: item 'nope' is not found")) << r.err;

    // A put with a bad hash stores and completes the item, fails, and the
    // commands after it do not run (the slice stays unfinished).
    r = vaultctl({"-m", "append", "-p", "f9", "--src-file", "f1", "--hash", "zz" + h1.substr(2), "-F"});
    // The first pair "zz" spoils the hash while its length stays at 64.
    EXPECT_EQ(r.exit_code(), 21) << r.err;
    json_ref list;
    Outcome l = ok({"-l"});
    list.j = json_loads(l.out.c_str(), 0, nullptr);
    ASSERT_NE(list.j, nullptr) << l.out;
    bool seen = false;
    size_t i;
    json_t *it;
    json_array_foreach(json_object_get(list.j, "items"), i, it) {
        if (std::string(json_string_value(json_object_get(it, "name"))) != "f9")
            continue;
        seen = true;
        // The item is complete, yet its listing has no notary_item_id: the data was stored and
        // only the notarization failed.
        EXPECT_EQ(num(it, "complete"), 1u);
        EXPECT_EQ(json_object_get(it, "notary_item_id"), nullptr);
    }
    EXPECT_TRUE(seen) << l.out;

    ok({"-m", "append", "--notarize", "f1", "--hash", h1});
    // An odd length fails the decode of half its length (the last digit
    // left over), a one-character text too, and the tree stays open.
    for (const auto &[text, bytes] : {std::pair{"0a0b0", 2}, std::pair{"a", 0}}) {
        // The byte count in the message is half the text length rounded down: 5 characters give 2,
        // and 1 character gives 0.
        r = vaultctl({"-m", "append", "--notary-complete", "--tx-info", text});
        EXPECT_EQ(r.exit_code(), 21) << r.err;
        EXPECT_TRUE(r.said(std::string("vaultctl: invalid hash '") + text + "', it must be hex string of " +
                           std::to_string(bytes) + " bytes"))
            << r.err;
    }
    EXPECT_EQ(ok({"--notary-status", "f1"}).out, "{\"status\": 0}\n");
    ok({"-m", "append", "--notarize", "f2", "--hash", h2});
    // Had one of the failed completions closed the tree, f2 would have started a new one and the
    // roots would differ. Proofs are also available here while the tree is still open.
    EXPECT_EQ(proof("f2").root, proof("f1").root) << "f2 went into another tree";

    // A second notarization of the same version is refused; the hash stays.
    r = vaultctl({"-m", "append", "--notarize", "f1", "--hash", h2});
    EXPECT_EQ(r.exit_code(), 111) << r.err;
    // The refused call carried h2, so finding h1 here shows that the stored hash was not replaced.
    EXPECT_EQ(proof("f1").item_hash, h1);
    EXPECT_TRUE(proof("f1").verifies());
}

TEST_F(VaultctlNotary, KilledWhileNotarizingReopensAtItsLastCommit)
{
    std::vector<std::string> put{"-m", "append", "-C", "full"}, hashes;
    for (int i = 1; i <= 4; i++) {
        hashes.push_back(file("k" + std::to_string(i), "kept " + std::to_string(i)));
        put.insert(put.end(), {"-p", "k" + std::to_string(i), "--src-file", "k" + std::to_string(i)});
    }
    put.push_back("-F");
    // Held in the third notarization, or in the commit after it before its
    // header is written.
    for (const char *fault : {"notary_add:3:0:1:30000", "commit_header:3:0:1:30000"}) {
        SCOPED_TRACE(fault);
        // Each fault starts from a fresh archive; otherwise k1 to k3 would already be notarized
        // from the round before.
        std::filesystem::remove(path("a.vlt"));
        ok(put);
        // Each notarization is followed by its own commit, so k1 and k2 are already durable when
        // the process is held at k3.
        std::vector<std::string> args{"-f", path("a.vlt"), "-m", "append"};
        for (int i = 1; i <= 4; i++)
            args.insert(args.end(), {"--notarize", "k" + std::to_string(i), "--hash", hashes[i - 1], "--commit"});
        Options o(dir.path());
        o.env = {{"QUILLON_FAULTS", fault}};
        {
            Child child(args, o);
            ASSERT_TRUE(child.wait_for_err("Notarize item k3"));
            // The message only tells that work on k3 has begun. The pause gives the process time
            // to reach the point where the fault holds it, which for the second fault lies in the
            // commit that follows.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // SIGKILL cannot be caught, so the process gets no chance to finish the commit or tidy
            // up.
            child.signal(SIGKILL);
            EXPECT_EQ(child.finish_within(10000).term_signal(), SIGKILL);
        }
        // The tree is still open with two leaves, and both proofs must lead to the root that the
        // reopened archive reports.
        const std::string r = root();
        for (int i = 1; i <= 2; i++) {
            Proof p = proof("k" + std::to_string(i));
            EXPECT_EQ(p.root, r);
            EXPECT_TRUE(p.verifies());
        }
        // In the second round k3 had been notarized in the process, but without its commit header
        // that must not be visible after reopening.
        EXPECT_EQ(vaultctl({"--notary-status", "k3"}).exit_code(), 119);
        // The archive goes on from there.
        ok({"-m", "append", "--notarize", "k3", "--hash", hashes[2]});
        EXPECT_TRUE(proof("k3").verifies());
        // k3 joins the tree left open by k1 and k2, so the proof of k1 changes as well and is
        // checked again.
        EXPECT_TRUE(proof("k1").verifies());
    }
}

// A replica keeps the proofs of the notarized items it receives: their
// completed tree arrives whole, beside the target's own open tree (which
// stays the one that grows); an item of a tree the source has not
// completed arrives without notary state.
TEST_F(VaultctlNotary, ReplicatedItemsKeepTheirProofs)
{
    std::vector<std::string> args{"-m", "append", "-C", "full"};
    for (int i = 1; i <= 3; i++)
        put_args(args, "f" + std::to_string(i), file("f" + std::to_string(i), random_bytes(2000 + i, i)));
    args.insert(args.end(), {"-F", "--notary-complete", "--status", "3", "--tx-info", "0a0b"});
    ok(args);
    std::vector<std::string> inc{"-m", "append", "-C", "inc"};
    put_args(inc, "g1", file("g1", "in a tree left open"));
    inc.push_back("-F");
    ok(inc);
    // Taken before replication as the reference for byte-equal comparison. g1 is left out because
    // its proof is not expected to arrive.
    const std::vector<Proof> source = proofs({"f1", "f2", "f3"});

    // The counterpart of ok() for the second archive, t.vlt. It expects success, so the two calls
    // for g1 that must fail go through run() directly.
    auto target = [&](std::vector<std::string> a) {
        a.insert(a.begin(), {"-f", path("t.vlt")});
        Outcome r = run(a, Options(dir.path()));
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r;
    };
    std::vector<std::string> own{"-m", "append", "-C", "full"};
    put_args(own, "x", file("x", "the target's own"));
    own.push_back("-F");
    // x is notarized and its tree stays open, so the target has a growing tree of its own when the
    // completed one arrives.
    target(own);
    Outcome replicated = target({"-m", "append", "--replicate-from", path("a.vlt")});
    EXPECT_TRUE(replicated.said("1 notarized items of slice 2 arrive without notary state") &&
                replicated.said("a later replication never carries those proofs"))
        << replicated.err;

    for (int i = 1; i <= 3; i++) {
        const std::string name = "f" + std::to_string(i);
        Proof p = parse_proof(target({"--notary-proof", name}).out);
        EXPECT_EQ(p.text, source[i - 1].text) << name;
        EXPECT_TRUE(p.verifies()) << p.text;
    }
    // Only f1 to f3 count: g1 came without notary state, and x is hidden by the replicated full
    // slice.
    EXPECT_TRUE(target({"--validate-notary"}).said("nr_skip: 0, nr_valid: 3, nr_invalid: 0"));
    Outcome g = run({"-f", path("t.vlt"), "--notary-status", "g1"}, Options(dir.path()));
    EXPECT_NE(g.exit_code(), 0) << g.out;
    Outcome g_proof = run({"-f", path("t.vlt"), "--notary-proof", "g1"}, Options(dir.path()));
    EXPECT_EQ(g_proof.exit_code(), -5001 & 0xFF) << g_proof.out;
    EXPECT_TRUE(g_proof.said("has no notary state") && g_proof.said("before its notary tree was complete"))
        << g_proof.err;
    // The target's own tree is still the open one: completing it gives x
    // (in the target's first slice, which the replicated full one hides) a proof.
    target({"-m", "append", "--notary-complete", "--status", "5"});
    // -S 1 selects the target's first slice, where x can be seen.
    Proof x = parse_proof(target({"--notary-proof", "x", "-S", "1"}).out);
    EXPECT_TRUE(x.verifies()) << x.text;
    EXPECT_EQ(x.status, 5u);
    EXPECT_TRUE(target({"--validate-notary", "-S", "1"}).said("nr_skip: 0, nr_valid: 1, nr_invalid: 0"));
    // Completing the target's own tree must not disturb the replicated one, so the default view
    // still counts 3 and the proof of f2 is still the source's, byte for byte.
    EXPECT_TRUE(target({"--validate-notary"}).said("nr_skip: 0, nr_valid: 3, nr_invalid: 0"));
    EXPECT_EQ(parse_proof(target({"--notary-proof", "f2"}).out).text, source[1].text);
    target({"--validate-all"});
}

}  // namespace

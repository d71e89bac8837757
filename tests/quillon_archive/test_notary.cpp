// The notary map: leaves, trees, roots and proofs checked by a verifier
// that follows FORMAT.md's Merkle rule, their persistence, and refusals.
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "ar_notary.h"
#include "archive_fixture.hpp"

namespace qtest {
namespace {

using Hash = std::array<uint8_t, 32>;

// The one-shot SHA256 call writes its 32 bytes straight into h, which is why Hash is exactly 32
// bytes long.
Hash sha256(const void *p, size_t n)
{
    Hash h;
    SHA256(static_cast<const uint8_t *>(p), n, h.data());
    return h;
}

// Hashes the raw bytes of the int, so a test can work out item n's hash again from its number
// alone, also after a reopen.
Hash item_hash(int n)
{
    return sha256(&n, sizeof n);
}

// FORMAT.md: leaf = SHA-256(0 || hash), inner = SHA-256(1 || lo || hi).
Hash verify_root(const ar_notary_proof &p)
{
    // The initializer sets the prefix byte to 0; the copy below fills the other 32 bytes.
    uint8_t leaf[33] = {0};
    std::memcpy(leaf + 1, p.item_hash, 32);
    Hash h = sha256(leaf, sizeof leaf);
    // Climbs from the leaf to the root, one sibling a level. With no siblings the loop is skipped
    // and the leaf hash is itself the root.
    for (unsigned i = 0; i < p.nr_siblings; i++) {
        const uint8_t *s = p.siblings + 32 * i;
        // The smaller hash goes first, so the proof needs no left or right marks. Equal hashes
        // give the same input in either order.
        const bool h_first = std::memcmp(h.data(), s, 32) <= 0;
        // 65 bytes: the prefix 1, then two hashes of 32. The prefix keeps an inner node from being
        // taken for a leaf.
        uint8_t in[65] = {1};
        std::memcpy(in + 1, h_first ? h.data() : s, 32);
        std::memcpy(in + 33, h_first ? s : h.data(), 32);
        h = sha256(in, sizeof in);
    }
    return h;
}

// Name, data and notarized hash of an item all follow from its number i, so a later handle can
// check it with nothing carried over.
class NotaryTest : public QuillonArchiveTest {
protected:
    // The range is half open: from 3 to 6 puts i3, i4 and i5, with 103, 104 and 105 bytes.
    void put_items(archive *a, int from, int to)
    {
        for (int i = from; i < to; i++)
            put(a, "i" + std::to_string(i), pattern(100 + i, i));
    }
    // Returns -1 when the item is not found, else the code of the add. The item is closed before
    // returning whether or not the add succeeded.
    int notarize(archive *a, int i, const Hash &h)
    {
        ar_item *it = nullptr;
        std::string name = "i" + std::to_string(i);
        ar_name n = nm(name);
        if (archive_item_query(a, &n, AR_SLICE_LAST, &it) != 1)
            return -1;
        int rc = archive_notary_item_add(it, h.data(), 32);
        archive_item_close(it);
        return rc;
    }
    // The proof of item i checked against root; its sibling count.
    unsigned check_proof(archive *a, int i, const Hash &root, uint8_t status)
    {
        std::string name = "i" + std::to_string(i);
        ar_name n = nm(name);
        ar_item_info info;
        ar_item_info_init(&info);
        EXPECT_EQ(archive_item_query_info(a, &n, AR_SLICE_LAST, &info), 0);
        EXPECT_NE(info.notary_item_id, 0u) << name;
        // Stays null when the query fails. The EXPECT does not stop the test, so the fields are
        // read only behind the check below.
        ar_notary_proof *p = nullptr;
        EXPECT_EQ(archive_notary_proof_query(a, &info, &p), 0) << name;
        unsigned sib = 0;
        if (p) {
            EXPECT_EQ(0, std::memcmp(p->item_hash, item_hash(i).data(), 32)) << name;
            EXPECT_EQ(0, std::memcmp(p->root, root.data(), 32)) << name;
            // The root is computed again from the item hash and siblings, so a right p->root
            // beside wrong siblings still fails.
            EXPECT_EQ(verify_root(*p), root) << name;
            EXPECT_EQ(p->status, status);
            EXPECT_EQ(p->hash_alg, AR_NOTARY_ALG_SHA256);
            sib = p->nr_siblings;
        }
        archive_notary_proof_free(p);
        ar_item_info_free(&info);
        return sib;
    }
    // On failure the test is marked failed and the caller still gets a hash.
    Hash root(archive *a)
    {
        Hash r{};
        EXPECT_EQ(archive_notary_tree_root(a, r.data(), 32), 0);
        return r;
    }
};

// Each size makes one tree from the next run of items: i0, then i1 to i2, i3 to i5, i6 to i10, i11
// to i18 and i19 to i27.
TEST_F(NotaryTest, ProofsOfTreesOfEverySizeVerifyAndSurviveReopen)
{
    const int sizes[] = {1, 2, 3, 5, 8, 9};
    std::vector<Hash> roots;
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        Hash none{};
        // Before the first hash is added there is no tree, so both asking for a root and
        // completing one find nothing.
        EXPECT_EQ(archive_notary_tree_root(a.get(), none.data(), 32), AR_ENOTFOUND);
        EXPECT_EQ(archive_notary_tree_complete(a.get(), 1, nullptr, 0), AR_ENOTFOUND);
        int next = 0;
        for (int size : sizes) {
            put_items(a.get(), next, next + size);
            for (int i = next; i < next + size; i++)
                ASSERT_EQ(notarize(a.get(), i, item_hash(i)), 0);
            // Taken while the tree is still open; its proofs must already verify, with status 0.
            Hash open_root = root(a.get());
            for (int i = next; i < next + size; i++)
                check_proof(a.get(), i, open_root, 0);
            const uint8_t tx[] = {0x0a, static_cast<uint8_t>(size)};
            ASSERT_EQ(archive_notary_tree_complete(a.get(), 3, tx, sizeof tx), 0);
            // Completing changes the status, not the hashes. With no tree open, the root asked for
            // is that of the one just completed.
            EXPECT_EQ(root(a.get()), open_root);
            // Completing again finds no open tree; the next size's first notarized item starts a
            // new one.
            EXPECT_EQ(archive_notary_tree_complete(a.get(), 3, tx, sizeof tx), AR_ENOTFOUND);
            roots.push_back(open_root);
            next += size;
        }
        // A version is notarized once: the stored hash stays.
        EXPECT_EQ(notarize(a.get(), 0, item_hash(99)), AR_EEXIST);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    // Of the six trees, the root reported after a reopen is that of the last, the one with nine
    // items.
    EXPECT_EQ(root(r.get()), roots.back());
    int next = 0;
    for (size_t t = 0; t < std::size(sizes); t++) {
        for (int i = next; i < next + sizes[t]; i++) {
            // Each proof must lead to its own tree's root, not the newest, and carry the status 3
            // given at completion.
            unsigned sib = check_proof(r.get(), i, roots[t], 3);
            // Eight leaves fill a binary tree of three levels (8, 4, 2, 1), so every proof has
            // three siblings.
            if (sizes[t] == 8) {
                EXPECT_EQ(sib, 3u);
            }
        }
        next += sizes[t];
    }
    EXPECT_EQ(lsm_notary_map_hash_alg(archive_get_lsm(r.get(), 8)), AR_NOTARY_ALG_SHA256);
}

TEST_F(NotaryTest, TestAidSetsTheAlgorithmAndNothingElseChanges)
{
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        // Two items, but only i0 is notarized: i1 shows below what an item without a notary entry
        // answers.
        put_items(a.get(), 0, 2);
        ASSERT_EQ(notarize(a.get(), 0, item_hash(0)), 0);
        ASSERT_EQ(archive_notary_test_set_hash_alg(a.get(), 1), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(lsm_notary_map_hash_alg(archive_get_lsm(r.get(), 8)), 1);
    Hash h{};
    std::string name = "i0";
    ar_name n = nm(name);
    ar_item_info info;
    ar_item_info_init(&info);
    ASSERT_EQ(archive_item_query_info(r.get(), &n, AR_SLICE_LAST, &info), 0);
    // The tree was never completed, yet the stored hash reads back.
    EXPECT_EQ(archive_notary_item_query(r.get(), &info, h.data(), 32), 0);
    EXPECT_EQ(h, item_hash(0));
    ar_item_info_free(&info);
    name = "i1";
    // n was made from the old string, so it is made again after name changes.
    n = nm(name);
    ar_item_info_init(&info);
    ASSERT_EQ(archive_item_query_info(r.get(), &n, AR_SLICE_LAST, &info), 0);
    EXPECT_EQ(info.notary_item_id, 0u);
    uint8_t status = 9;
    EXPECT_EQ(archive_notary_item_status_query(r.get(), &info, &status), AR_ENOTFOUND);
    ar_item_info_free(&info);
}

// Switching encryption on writes every tree again sealed, the notary map
// with it: its trees, roots and proofs read back the same.
TEST_F(NotaryTest, NotaryMapSurvivesSwitchingEncryptionOn)
{
    Hash before{};
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put_items(a.get(), 0, 5);
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(notarize(a.get(), i, item_hash(i)), 0);
        ASSERT_EQ(archive_notary_tree_complete(a.get(), 7, nullptr, 0), 0);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        // Read after completion, as the value that the later handles must reproduce.
        before = root(a.get());
    }
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        // Set because the archive already exists; the tests that encrypt a fresh one do without
        // it.
        archive_set_allow_upgrade(a.get(), true);
        ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
        // The password has to come before the close: a commit with an algorithm chosen but no key
        // set is refused.
        ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
        EXPECT_EQ(root(a.get()), before);
        // Closed by hand so that a failure while writing the sealed trees shows here.
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    // The password is given before the first query, since the notary map is now sealed too.
    ASSERT_EQ(archive_encr_use_passwd(r.get(), "", "pw", 1), 0);
    EXPECT_EQ(root(r.get()), before);
    for (int i = 0; i < 5; i++)
        check_proof(r.get(), i, before, 7);
}

}  // namespace
}  // namespace qtest

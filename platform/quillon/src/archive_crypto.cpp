// Encryption: a random data key seals segment payloads and index pages;
// each user's password (PBKDF2-HMAC-SHA-256, random salt) or RSA public key
// wraps that key in the header.  Keys and passwords are never logged.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "archive_engine.hpp"

using namespace qln;

namespace {

// Seals and opens byte buffers for an encrypted archive, and manages how its 32-byte data key is
// created, wrapped, unlocked and copied. encr_seal and encr_open choose AES-GCM, or AES-CBC with
// HMAC, by the algorithm code in the header and work with the key held in a->dek. That key arrives
// either from start_encryption or from a password or private key that unwraps a header slot, after
// which unlock_with loads the state of a locked archive. Encryption must be switched on before
// passwords or public keys are added, since adding one wraps the key already in memory. Such
// changes touch the header in memory and mark the archive dirty; they do not commit.
constexpr uint32_t kKdfIter = 100000;
constexpr size_t kDekLen = 32;

// key_len only selects the cipher. The data key is 32 bytes for all codes, so a 16-byte cipher
// reads just its first 16 bytes.
struct Alg {
    const char *name;
    int key_len;
    bool gcm;
};
// Index = code; code 7 is the default (aes-256-gcm).
constexpr Alg kAlgs[] = {
    {nullptr, 0, false},       {"aes-128-gcm", 16, true},  {"aes-192-gcm", 24, true}, {"aes-256-gcm", 32, true},
    {"aes-128-cbc", 16, false}, {"aes-192-cbc", 24, false}, {"aes-256-cbc", 32, false}, {"aes-256-gcm", 32, true},
};

const EVP_CIPHER *cipher_of(const Alg &al)
{
    if (al.gcm)
        return al.key_len == 16 ? EVP_aes_128_gcm() : al.key_len == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    return al.key_len == 16 ? EVP_aes_128_cbc() : al.key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// Frees the context on the early returns of the seal and open functions.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OPENSSL_cleanse is not optimised away, as a memset on a buffer about to go out of scope may be.
void wipe(void *p, size_t n)
{
    OPENSSL_cleanse(p, n);
}

// AES-GCM with a 12-byte iv and a 16-byte tag: iv | ciphertext | tag.  The
// context (a segment id, 0 for the index and key slots) is authenticated too,
// so that sealed payloads cannot be swapped between places.
bool gcm_seal(const EVP_CIPHER *c, const uint8_t *key, uint64_t context, const uint8_t *in, size_t len,
              std::vector<uint8_t> &out)
{
    // The output is 28 bytes longer than the input: 100 bytes in give 12 + 100 + 16 = 128.
    out.resize(12 + len + 16);
    // GCM must not see the same iv twice under one key, so a fresh one is drawn for each call. The
    // length limit is there because OpenSSL takes an int.
    if (RAND_bytes(out.data(), 12) != 1 || len > INT32_MAX)
        return false;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, f = 0, an = 0;
    // The null output pointer marks the context as authenticated but not encrypted data; it has to
    // go in before the payload. Its eight bytes are taken in host byte order, and gcm_open must
    // feed the same ones.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), c, nullptr, key, out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &an, reinterpret_cast<const uint8_t *>(&context), 8) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + 12, &n, in, static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + n, &f) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + len) != 1)
        return false;
    return true;
}

bool gcm_open(const EVP_CIPHER *c, const uint8_t *key, uint64_t context, const uint8_t *in, size_t len,
              std::vector<uint8_t> &out)
{
    // 28 is iv plus tag, the size of a sealed empty payload.
    if (len < 28 || len > INT32_MAX)
        return false;
    size_t clen = len - 28;
    out.resize(clen);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, f = 0, an = 0;
    std::array<uint8_t, 16> tag;
    std::memcpy(tag.data(), in + 12 + clen, 16);
    // The tag must be set before the final call, which is what compares it. Plaintext is written
    // to out before that, so out counts only when the result is true.
    return ctx && EVP_DecryptInit_ex(ctx.get(), c, nullptr, key, in) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &an, reinterpret_cast<const uint8_t *>(&context), 8) == 1 &&
           EVP_DecryptUpdate(ctx.get(), out.data(), &n, in + 12, static_cast<int>(clen)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &f) == 1;
}

// The MAC key of one context: SHA-256 of data key, label and context.
void mac_key(const std::vector<uint8_t> &dek, uint64_t context, uint8_t out[32])
{
    // One fixed buffer: a growing vector would free a copy of the key unwiped.
    static const char kLabel[] = "quillon-mac";
    // 32 key bytes, 11 label bytes without the terminating zero and 8 context bytes make 51.
    std::array<uint8_t, kDekLen + sizeof kLabel - 1 + 8> m;
    if (dek.size() != kDekLen) {
        std::memset(out, 0, 32);
        return;
    }
    std::memcpy(m.data(), dek.data(), kDekLen);
    std::memcpy(m.data() + kDekLen, kLabel, sizeof kLabel - 1);
    std::memcpy(m.data() + kDekLen + sizeof kLabel - 1, &context, 8);
    SHA256(m.data(), m.size(), out);
    wipe(m.data(), m.size());
}

// AES-CBC, then HMAC-SHA-256 (keyed per context) over iv and ciphertext:
// iv | ciphertext | mac.
bool cbc_seal(const EVP_CIPHER *c, const std::vector<uint8_t> &dek, uint64_t context, const uint8_t *in,
              size_t len, std::vector<uint8_t> &out)
{
    // Leaves room for iv, padding and mac, so that the int sums below cannot overflow.
    if (len > INT32_MAX - 64)
        return false;
    // Sized for the largest padding and cut to the real length at the end. With len 100 the buffer
    // is 164 bytes, the padded ciphertext 112, body 128 and the result 160. With len 96 a whole
    // block of padding is added, so the ciphertext is 112 there too.
    out.resize(16 + len + 16 + 32);
    if (RAND_bytes(out.data(), 16) != 1)
        return false;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, f = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), c, nullptr, dek.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + 16, &n, in, static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + n, &f) != 1)
        return false;
    size_t body = 16 + static_cast<size_t>(n + f);
    uint8_t mk[32];
    unsigned ml = 0;
    // The context is not stored in the output. It enters through the mac key, so opening under
    // another context fails the mac check.
    mac_key(dek, context, mk);
    bool ok = HMAC(EVP_sha256(), mk, 32, out.data(), body, out.data() + body, &ml) != nullptr;
    wipe(mk, 32);
    out.resize(body + 32);
    return ok;
}

bool cbc_open(const EVP_CIPHER *c, const std::vector<uint8_t> &dek, uint64_t context, const uint8_t *in,
              size_t len, std::vector<uint8_t> &out)
{
    // Padding adds at least one byte, so even an empty payload has one 16-byte block: 16 + 16 + 32
    // = 64 is the minimum.
    if (len < 16 + 16 + 32 || len > INT32_MAX)
        return false;
    size_t body = len - 32;
    uint8_t mk[32], mac[32];
    unsigned ml = 0;
    mac_key(dek, context, mk);
    // The mac is checked before anything is decrypted, so altered data never reaches the padding
    // check. CRYPTO_memcmp takes the same time wherever the first difference lies.
    bool ok = HMAC(EVP_sha256(), mk, 32, in, body, mac, &ml) != nullptr && CRYPTO_memcmp(mac, in + body, 32) == 0;
    wipe(mk, 32);
    if (!ok)
        return false;
    // OpenSSL asks for room for the input plus one block in a decrypt update; the surplus and the
    // padding are cut off below.
    out.resize(body - 16 + 16);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, f = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), c, nullptr, dek.data(), in) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, in + 16, static_cast<int>(body - 16)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &f) != 1)
        return false;
    out.resize(static_cast<size_t>(n + f));
    return true;
}

// Stretches the password into the 32-byte key that wraps the data key. Salt and iteration count
// must be those the slot was made with, or another key comes out.
bool derive(const char *password, const std::array<uint8_t, 16> &salt, uint32_t iter, uint8_t kek[32])
{
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt.data(), 16,
                             static_cast<int>(iter), EVP_sha256(), 32, kek) == 1;
}

// Tries to unwrap the data key from one password slot.
bool unwrap_slot(const KeySlot &k, const char *password, uint32_t iter, std::vector<uint8_t> &dek)
{
    uint8_t kek[32];
    if (!derive(password, k.salt, iter, kek))
        return false;
    // Rebuilds the layout gcm_open expects from the slot's fields: 12 bytes of iv, then 48 of
    // wrapped key, which are 32 of ciphertext and 16 of tag. A wrong password shows up as a tag
    // mismatch.
    std::vector<uint8_t> in(12 + 48);
    std::memcpy(in.data(), k.iv.data(), 12);
    std::memcpy(in.data() + 12, k.wrapped.data(), 48);
    bool ok = gcm_open(EVP_aes_256_gcm(), kek, 0, in.data(), in.size(), dek) && dek.size() == kDekLen;
    wipe(kek, 32);
    if (!ok) {
        wipe(dek.data(), dek.size());
        dek.clear();
    }
    return ok;
}

// Installs an unwrapped key. An archive that is not locked just takes the key; a locked one also
// loads its state, and if that fails the key is wiped and the lock restored, so another unlock can
// be tried.
int unlock_with(archive *a, std::vector<uint8_t> dek)
{
    a->dek = std::move(dek);
    if (!a->locked)
        return 0;
    a->locked = false;
    if (int rc = load_state_or_older(a)) {
        a->locked = true;
        wipe(a->dek.data(), a->dek.size());
        a->dek.clear();
        return rc;
    }
    return 0;
}

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Hex SHA-256 of the DER public key, 64 characters, or empty on failure. i2d_PUBKEY writes only
// the public half, so a private key gives the same id as its public key; archive_encr_use_priv_key
// finds its slot that way.
std::string key_id(EVP_PKEY *k)
{
    // With a null pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
    unsigned char *der = nullptr;
    int n = i2d_PUBKEY(k, &der);
    if (n <= 0)
        return {};
    uint8_t h[32];
    SHA256(der, static_cast<size_t>(n), h);
    OPENSSL_free(der);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : h)
        s += hex[b >> 4], s += hex[b & 15];
    return s;
}

// Reads PEM blocks one after another until the reader returns none. A block that cannot be read
// ends the list too, and the keys before it are kept.
std::vector<Pkey> load_pub_keys(const char *pem)
{
    std::vector<Pkey> keys;
    Bio bio(BIO_new_mem_buf(pem, -1));
    while (bio) {
        EVP_PKEY *k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
        if (!k)
            break;
        keys.emplace_back(k);
    }
    return keys;
}

// Wraps or unwraps with RSA-OAEP. Both directions need the same padding setting.
bool rsa_crypt(EVP_PKEY *k, bool enc, const uint8_t *in, size_t len, std::vector<uint8_t> &out)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    size_t n = 0;
    if (!ctx || (enc ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1)
        return false;
    auto op = enc ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    // The first call only asks for the buffer size, which is an upper bound. Decrypting a 32-byte
    // key with RSA-2048 may report 256 here; the second call sets n to 32, and the last resize
    // cuts out to that.
    if (op(ctx.get(), nullptr, &n, in, len) != 1)
        return false;
    out.resize(n);
    if (op(ctx.get(), out.data(), &n, in, len) != 1)
        return false;
    out.resize(n);
    return true;
}

// Precondition for adding a password or public key: an open, encrypted, writable archive whose
// data key is in memory. A key not yet unlocked gives AR_EPASSWORD.
int need_key(archive *a)
{
    if (!a || !a->opened)
        return AR_EINVAL;
    if (!a->hdr.enc_alg)
        return fail(a, AR_EINVAL, "encryption", "the archive is not encrypted");
    if (a->dek.empty())
        return AR_EPASSWORD;
    if (a->mode == AR_MODE_READONLY)
        return fail(a, AR_EACCESS, "encryption", "archive is opened read only");
    return 0;
}

}  // namespace

namespace qln {

// Code 0 has no name in the table, so an unencrypted archive is refused here instead of being
// stored plain. Returns 0 or an error code.
int encr_seal(const archive *a, uint64_t context, const uint8_t *in, size_t len, std::vector<uint8_t> &out)
{
    uint8_t alg = a->hdr.enc_alg;
    if (alg >= std::size(kAlgs) || !kAlgs[alg].name || a->dek.size() != kDekLen)
        return AR_EPASSWORD;
    const Alg &al = kAlgs[alg];
    bool ok = al.gcm ? gcm_seal(cipher_of(al), a->dek.data(), context, in, len, out)
                       : cbc_seal(cipher_of(al), a->dek, context, in, len, out);
    return ok ? 0 : AR_EFAILED;
}

// Tells three failures apart: a code not in the table is AR_EINCONSISTENT, a missing key
// AR_EPASSWORD, and data that fails to open, through damage, a wrong key or a wrong context,
// AR_EMISMATCH.
int encr_open(const archive *a, uint64_t context, const uint8_t *in, size_t len, std::vector<uint8_t> &out)
{
    uint8_t alg = a->hdr.enc_alg;
    if (alg >= std::size(kAlgs) || !kAlgs[alg].name)
        return AR_EINCONSISTENT;
    if (a->dek.size() != kDekLen)
        return AR_EPASSWORD;
    const Alg &al = kAlgs[alg];
    bool ok = al.gcm ? gcm_open(cipher_of(al), a->dek.data(), context, in, len, out)
                       : cbc_open(cipher_of(al), a->dek, context, in, len, out);
    return ok ? 0 : AR_EMISMATCH;
}

// Switches encryption on.  Data already stored is encrypted again (only
// with the upgrade permission), so no commit from then on names plain data.
// An append-only volume keeps the plain pages of the commits before.
int start_encryption(archive *a, uint8_t alg, const std::vector<uint8_t> *key)
{
    // Counts unwritten data as well, in the pending list or an unfinished pack segment. An empty
    // archive needs no permission.
    bool holds_data = !a->st.slices.empty() || !a->st.segs.empty() || !a->trees[kTreeSegment].levels.empty() ||
                      !a->pending.empty() || a->pack_seg;
    if (holds_data && !a->allow_upgrade)
        return fail(a, AR_EINVAL, "encryption",
                    "the archive holds data: encrypting it needs the upgrade permission");
    if (holds_data && a->append_only)
        vrx_log(1, "archive %s: append only: the commits before encryption keep their plain pages", a->path.c_str());
    if (int rc = flush_all(a))
        return rc;
    // Every index run is written again sealed: the items are read while
    // the runs are still plain.
    for (auto load : {load_all_items, load_all_names, load_all_segs, load_all_notary, load_dedup_chunks})
        if (int rc = load(a))
            return rc;
    // From here on the trees' pages are not read: they are still plain.
    State &st = a->st;
    derive_links_and_dedup(st);
    a->maps_in_memory = true;
    drop_claimed_space(a);
    // Uses the caller's key when one is given, as archive_copy_encr_setup does to share it between
    // archives; otherwise draws a random one.
    std::vector<uint8_t> dek(kDekLen);
    if (key)
        dek = *key;
    else if (RAND_bytes(dek.data(), kDekLen) != 1)
        return AR_EFAILED;
    a->dek = std::move(dek);
    a->enc_pending = alg;
    a->hdr.enc_alg = alg;
    if (!st.segs.empty())
        if (int rc = reencrypt_all(a)) {
            // Key and algorithm are already switched at this point, so a failure halfway cannot
            // simply be returned: the archive is marked broken with the same code.
            a->broken = rc;
            return rc;
        }
    a->all_dirty = true;
    a->dirty = true;
    return 0;
}

}  // namespace qln

extern "C" {

// Stops before code 7, whose name equals that of code 3, so "aes-256-gcm" gives 3. Null or unknown
// text gives 255.
uint8_t archive_encr_alg_from_str(const char *text)
{
    for (uint8_t i = 1; text && i < 7; i++)
        if (std::strcmp(text, kAlgs[i].name) == 0)
            return i;
    return 255;
}

// Null for code 0 and for codes beyond the table.
const char *archive_encr_alg_get_str(uint8_t alg)
{
    return alg < std::size(kAlgs) ? kAlgs[alg].name : nullptr;
}

// 0 stands for an unencrypted archive and also for a null or unopened one.
uint8_t archive_encr_get_alg(archive *a)
{
    return a && a->opened ? a->hdr.enc_alg : 0;
}

uint64_t archive_encr_get_mtime(archive *a)
{
    return a && a->opened ? a->hdr.enc_mtime : 0;
}

void archive_encr_set_engine(archive *, void *) {}

// Succeeds without looking at the password when the archive is not encrypted.
int archive_encr_use_passwd(archive *a, const char *user, const char *password, int)
{
    if (!a || !a->opened || !password)
        return AR_EINVAL;
    if (!a->hdr.enc_alg)
        return 0;
    std::string u = user ? user : "";
    // If the user has a slot, only that user's slots are tried; otherwise all are. With slots for
    // alice and bob, "alice" tries one and "carol" tries both. Each try costs a full key
    // derivation.
    bool named = false;
    for (auto &k : a->hdr.keys)
        named |= k.user == u;
    for (auto &k : a->hdr.keys) {
        if (named && k.user != u)
            continue;
        std::vector<uint8_t> dek;
        if (unwrap_slot(k, password, a->hdr.kdf_iter, dek))
            return unlock_with(a, std::move(dek));
    }
    return fail(a, AR_EACCESS, "password", "invalid password");
}

int archive_encr_use_priv_key(archive *a, const char *pem, const char *password)
{
    if (!a || !a->opened || !pem)
        return AR_EINVAL;
    if (!a->hdr.enc_alg)
        return 0;
    Bio bio(BIO_new_mem_buf(pem, -1));
    // The passphrase pointer is never null, because with a null one OpenSSL's default callback
    // would prompt on the terminal.
    Pkey k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(password ? password : ""))
               : nullptr);
    if (!k)
        return fail(a, AR_EINVAL, "private key", "invalid private key");
    std::string id = key_id(k.get());
    for (auto &p : a->hdr.pubs) {
        std::vector<uint8_t> dek;
        // The id is compared first, so RSA runs only on slots made for this key. The size check
        // rejects anything that is not a whole data key.
        if (p.key_id == id && rsa_crypt(k.get(), false, p.wrapped.data(), p.wrapped.size(), dek) &&
            dek.size() == kDekLen)
            return unlock_with(a, std::move(dek));
    }
    return fail(a, AR_EACCESS, "private key", "the key does not open this archive");
}

int archive_encr_set_pub_keys(archive *a, const char *pem_text)
{
    if (int rc = need_key(a))
        return rc;
    if (!pem_text)
        return AR_EINVAL;
    auto keys = load_pub_keys(pem_text);
    if (keys.empty())
        return fail(a, AR_EINVAL, "public keys", "no public key in the text");
    for (auto &k : keys) {
        PubSlot p;
        p.key_id = key_id(k.get());
        if (p.key_id.empty() || !rsa_crypt(k.get(), true, a->dek.data(), a->dek.size(), p.wrapped))
            return fail(a, AR_EINVAL, "public keys", "a public key cannot wrap the archive key");
        // Adding a key again replaces its slot instead of leaving two for the same id.
        std::erase_if(a->hdr.pubs, [&](const PubSlot &x) { return x.key_id == p.key_id; });
        a->hdr.pubs.push_back(std::move(p));
    }
    a->hdr.enc_mtime = now_ms(a);
    a->dirty = true;
    return 0;
}

int archive_encr_use_pub_keys(archive *a, const char *pem_text)
{
    return archive_encr_set_pub_keys(a, pem_text);
}

int archive_encr_set_alg(archive *a, uint8_t alg)
{
    if (int rc = check_writable(a))
        return rc;
    if (alg == 0 || alg >= std::size(kAlgs))
        return fail(a, AR_EINVAL, "encryption", "invalid encryption algorithm %u", alg);
    // The default is stored as the concrete code 3, so the comparison below also accepts a second
    // call asking for the default.
    if (alg == AR_ENCR_DEFAULT)
        alg = 3;
    if (a->hdr.enc_alg)
        return a->hdr.enc_alg == alg ? 0 : fail(a, AR_EINVAL, "encryption", "the archive is encrypted already");
    if (int rc = start_encryption(a, alg, nullptr))
        return rc;
    // Kept in the header because all password slots share this count, both when they are made and
    // when they are opened. Changing it while slots exist would make their passwords fail.
    a->hdr.kdf_iter = kKdfIter;
    a->hdr.enc_mtime = now_ms(a);
    a->cache_seg = 0;
    a->all_dirty = true;  // every index run is written again, sealed
    a->dirty = true;
    return 0;
}

int archive_encr_set_passwd(archive *a, const char *user, const char *password)
{
    if (int rc = need_key(a))
        return rc;
    if (!password || !*password)
        return fail(a, AR_EINVAL, "password", "empty password");
    KeySlot k;
    k.user = user ? user : "";
    if (k.user.size() > 255)
        return AR_EINVAL;
    uint8_t kek[32];
    std::vector<uint8_t> sealed;
    if (RAND_bytes(k.salt.data(), 16) != 1 || !derive(password, k.salt, a->hdr.kdf_iter, kek))
        return AR_EFAILED;
    bool ok = gcm_seal(EVP_aes_256_gcm(), kek, 0, a->dek.data(), a->dek.size(), sealed);
    wipe(kek, 32);
    // 12 bytes of iv, 32 of key and 16 of tag: the 60 bytes that the slot's two fields hold and
    // unwrap_slot joins again.
    if (!ok || sealed.size() != 60)
        return AR_EFAILED;
    std::memcpy(k.iv.data(), sealed.data(), 12);
    std::memcpy(k.wrapped.data(), sealed.data() + 12, 48);
    // The user's old slot goes only after the new one is sealed, so a failure above leaves the old
    // password working.
    std::erase_if(a->hdr.keys, [&](const KeySlot &x) { return x.user == k.user; });
    a->hdr.keys.push_back(std::move(k));
    a->hdr.enc_mtime = now_ms(a);
    a->dirty = true;
    return 0;
}

int archive_copy_encr_setup(archive *target, archive *source)
{
    if (!source || !source->opened || !source->hdr.enc_alg)
        return AR_EINVAL;
    if (int rc = check_writable(target))
        return rc;
    if (source->dek.empty())
        return AR_EPASSWORD;
    // An encrypted target still without its key is refused here too, as its empty dek differs from
    // the source's.
    if (target->hdr.enc_alg && target->dek != source->dek)
        return fail(target, AR_EINVAL, "encryption", "the target is encrypted with another key");
    if (!target->hdr.enc_alg)
        if (int rc = start_encryption(target, source->hdr.enc_alg, &source->dek))
            return rc;
    target->hdr.enc_alg = source->hdr.enc_alg;
    target->hdr.kdf_iter = source->hdr.kdf_iter;
    // The slots can be copied as they are because they wrap the same data key. They replace the
    // target's own, so the source's passwords and private keys open the target.
    target->hdr.keys = source->hdr.keys;
    target->hdr.pubs = source->hdr.pubs;
    target->hdr.enc_mtime = source->hdr.enc_mtime;
    target->dek = source->dek;
    target->dirty = true;
    return 0;
}

// Returns what the first step returns: 1 with a name set, 0 when there are no password slots.
int archive_encr_user_list_start(archive *a, ar_encr_user_iter *it)
{
    if (!a || !it)
        return AR_EINVAL;
    it->a = a;
    it->pos = 0;
    return archive_encr_user_list_next(it);
}

int archive_encr_user_list_next(ar_encr_user_iter *it)
{
    if (!it || !it->a)
        return AR_EINVAL;
    const auto &keys = it->a->hdr.keys;
    if (it->pos >= keys.size())
        return 0;
    // The name points into the header's slot, so it is valid only until the slots change.
    it->name = keys[it->pos++].user.c_str();
    return 1;
}

// Frees nothing, as the iterator owns nothing. Clearing the archive pointer makes a later next
// call return AR_EINVAL.
void archive_encr_user_list_release(ar_encr_user_iter *it)
{
    if (it)
        it->a = nullptr, it->name = nullptr;
}

}  // extern "C"

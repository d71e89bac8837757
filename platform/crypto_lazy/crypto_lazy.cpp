// The calls into libcrypto that our libraries and tools make, each loading
// libcrypto at its first use instead of at start-up. The library relocates
// and binds all of itself when it is loaded, which costs a short run more
// than the work it came to do; most runs never hash nor encrypt. Built into
// each user with hidden visibility: no library of ours exports these names.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Defines functions under libcrypto's own names, so callers compile against the normal OpenSSL
// headers and need no changes. A call enters the wrapper, which on its first use asks symbol() for
// the real address; symbol() gets the handle from library(), which loads libcrypto once per copy
// of this code. After that the wrapper jumps straight through its stored pointer. The two
// functions at the end depart from this pattern so that clean-up work does not load the library.
// The file name below is built from the headers' version macro, so the library loaded matches the
// declarations the wrappers were compiled with.
constexpr char kLibrary[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

// Tells whether the library is loaded without loading it, which a call to library() could not do.
// It goes from null to the handle once and never back, as the library is not closed here.
std::atomic<void *> loaded{nullptr};

// Must follow the failed dlopen or dlsym directly, since dlerror() describes the most recent
// failure. It ends the process because the wrappers have different return types, some of them
// void, and so share no value that could report a missing library.
[[noreturn]] void unusable(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", what, dlerror());
    std::abort();
}

void *library()
{
    // The static initialiser runs once; threads that arrive meanwhile wait for it and get the same
    // handle. RTLD_NOW resolves the library's symbols here, so an unusable library fails at load
    // and not in the middle of a later call. RTLD_LOCAL keeps its names out of the global scope,
    // so symbol() has to look them up through the handle.
    static void *const handle = [] {
        void *h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!h)
            unusable(kLibrary);
        // Stored before the handle is returned, so a thread that has been through any wrapper is
        // certain to find it set in OPENSSL_thread_stop.
        loaded.store(h);
        return h;
    }();
    return handle;
}

void *symbol(const char *name)
{
    // Looking up through the handle finds libcrypto's function, not the wrapper of the same name
    // defined here. A null result is taken as missing, since no function has a null address.
    void *p = dlsym(library(), name);
    if (!p)
        unusable(name);
    return p;
}

}  // namespace

// The definition's parameters must match the header's declaration: a
// mismatch is a conflicting declaration of a C function.
#define CRYPTO_LAZY(ret, name, params, args)                                            \
    extern "C" ret name params                                                          \
    {                                                                                   \
        static const auto fn = reinterpret_cast<decltype(&::name)>(symbol(#name));      \
        return fn args;                                                                 \
    }

// As an example, this line defines a BIO_ctrl whose first call looks up "BIO_ctrl", casts the
// address to the pointer type taken from the header and keeps it in a static; later calls go
// through that pointer. Several entries serve header macros and inline helpers, not direct calls:
// BIO_reset ends up in BIO_ctrl, and sk_X509_INFO_num in OPENSSL_sk_num. A newly used libcrypto
// function needs its own line, under the name that remains after macro expansion.
CRYPTO_LAZY(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void *parg), (bp, cmd, larg, parg))
CRYPTO_LAZY(int, BIO_free, (BIO * a), (a))
CRYPTO_LAZY(BIO *, BIO_new_file, (const char *filename, const char *mode), (filename, mode))
CRYPTO_LAZY(BIO *, BIO_new_mem_buf, (const void *buf, int len), (buf, len))
CRYPTO_LAZY(void, CRYPTO_free, (void *ptr, const char *file, int line), (ptr, file, line))
CRYPTO_LAZY(int, CRYPTO_memcmp, (const void *a, const void *b, size_t len), (a, b, len))
CRYPTO_LAZY(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void *ptr), (ctx, type, arg, ptr))
CRYPTO_LAZY(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
CRYPTO_LAZY(EVP_CIPHER_CTX *, EVP_CIPHER_CTX_new, (void), ())
CRYPTO_LAZY(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl), (ctx, out, outl))
CRYPTO_LAZY(int, EVP_DecryptInit_ex,
            (EVP_CIPHER_CTX * ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
             const unsigned char *iv),
            (ctx, cipher, impl, key, iv))
CRYPTO_LAZY(int, EVP_DecryptUpdate,
            (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
            (ctx, out, outl, in, inl))
CRYPTO_LAZY(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char *md, unsigned int *s), (ctx, md, s))
CRYPTO_LAZY(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD *type, ENGINE *impl), (ctx, type, impl))
CRYPTO_LAZY(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void *d, size_t cnt), (ctx, d, cnt))
CRYPTO_LAZY(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl), (ctx, out, outl))
CRYPTO_LAZY(int, EVP_EncryptInit_ex,
            (EVP_CIPHER_CTX * ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
             const unsigned char *iv),
            (ctx, cipher, impl, key, iv))
CRYPTO_LAZY(int, EVP_EncryptUpdate,
            (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
            (ctx, out, outl, in, inl))
CRYPTO_LAZY(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
CRYPTO_LAZY(EVP_MD_CTX *, EVP_MD_CTX_new, (void), ())
CRYPTO_LAZY(EVP_MD *, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char *algorithm, const char *properties),
            (ctx, algorithm, properties))
CRYPTO_LAZY(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))
CRYPTO_LAZY(EVP_PKEY_CTX *, EVP_PKEY_CTX_new, (EVP_PKEY * pkey, ENGINE *e), (pkey, e))
CRYPTO_LAZY(int, EVP_PKEY_CTX_set_rsa_padding, (EVP_PKEY_CTX * ctx, int pad_mode), (ctx, pad_mode))
CRYPTO_LAZY(int, EVP_PKEY_decrypt,
            (EVP_PKEY_CTX * ctx, unsigned char *out, size_t *outlen, const unsigned char *in, size_t inlen),
            (ctx, out, outlen, in, inlen))
CRYPTO_LAZY(int, EVP_PKEY_decrypt_init, (EVP_PKEY_CTX * ctx), (ctx))
CRYPTO_LAZY(int, EVP_PKEY_encrypt,
            (EVP_PKEY_CTX * ctx, unsigned char *out, size_t *outlen, const unsigned char *in, size_t inlen),
            (ctx, out, outlen, in, inlen))
CRYPTO_LAZY(int, EVP_PKEY_encrypt_init, (EVP_PKEY_CTX * ctx), (ctx))
CRYPTO_LAZY(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
CRYPTO_LAZY(const EVP_CIPHER *, EVP_aes_128_cbc, (void), ())
CRYPTO_LAZY(const EVP_CIPHER *, EVP_aes_128_gcm, (void), ())
CRYPTO_LAZY(const EVP_CIPHER *, EVP_aes_192_cbc, (void), ())
CRYPTO_LAZY(const EVP_CIPHER *, EVP_aes_192_gcm, (void), ())
CRYPTO_LAZY(const EVP_CIPHER *, EVP_aes_256_cbc, (void), ())
CRYPTO_LAZY(const EVP_CIPHER *, EVP_aes_256_gcm, (void), ())
CRYPTO_LAZY(const EVP_MD *, EVP_md5, (void), ())
CRYPTO_LAZY(const EVP_MD *, EVP_sha1, (void), ())
CRYPTO_LAZY(const EVP_MD *, EVP_sha256, (void), ())
CRYPTO_LAZY(const EVP_MD *, EVP_sha384, (void), ())
CRYPTO_LAZY(const EVP_MD *, EVP_sha512, (void), ())
CRYPTO_LAZY(unsigned char *, HMAC,
            (const EVP_MD *evp_md, const void *key, int key_len, const unsigned char *data, size_t data_len,
             unsigned char *md, unsigned int *md_len),
            (evp_md, key, key_len, data, data_len, md, md_len))
CRYPTO_LAZY(int, OPENSSL_init_crypto, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings), (opts, settings))
CRYPTO_LAZY(int, OPENSSL_sk_num, (const OPENSSL_STACK *st), (st))
CRYPTO_LAZY(void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, OPENSSL_sk_freefunc func), (st, func))
CRYPTO_LAZY(void *, OPENSSL_sk_value, (const OPENSSL_STACK *st, int i), (st, i))
CRYPTO_LAZY(STACK_OF(X509_INFO) *, PEM_X509_INFO_read_bio,
            (BIO * bp, STACK_OF(X509_INFO) * sk, pem_password_cb *cb, void *u), (bp, sk, cb, u))
CRYPTO_LAZY(EVP_PKEY *, PEM_read_bio_PUBKEY, (BIO * bp, EVP_PKEY **x, pem_password_cb *cb, void *u),
            (bp, x, cb, u))
CRYPTO_LAZY(EVP_PKEY *, PEM_read_bio_PrivateKey, (BIO * bp, EVP_PKEY **x, pem_password_cb *cb, void *u),
            (bp, x, cb, u))
CRYPTO_LAZY(X509 *, PEM_read_bio_X509, (BIO * bp, X509 **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
CRYPTO_LAZY(int, PKCS5_PBKDF2_HMAC,
            (const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter, const EVP_MD *digest,
             int keylen, unsigned char *out),
            (pass, passlen, salt, saltlen, iter, digest, keylen, out))
CRYPTO_LAZY(int, RAND_bytes, (unsigned char *buf, int num), (buf, num))
CRYPTO_LAZY(unsigned char *, SHA1, (const unsigned char *d, size_t n, unsigned char *md), (d, n, md))
CRYPTO_LAZY(unsigned char *, SHA256, (const unsigned char *d, size_t n, unsigned char *md), (d, n, md))
CRYPTO_LAZY(void, X509_INFO_free, (X509_INFO * a), (a))
CRYPTO_LAZY(int, X509_STORE_add_cert, (X509_STORE * ctx, X509 *x), (ctx, x))
CRYPTO_LAZY(int, X509_STORE_add_crl, (X509_STORE * ctx, X509_CRL *x), (ctx, x))
CRYPTO_LAZY(void, X509_STORE_free, (X509_STORE * v), (v))
CRYPTO_LAZY(X509_STORE *, X509_STORE_new, (void), ())
CRYPTO_LAZY(int, X509_STORE_set_default_paths, (X509_STORE * ctx), (ctx))
CRYPTO_LAZY(int, X509_STORE_set_flags, (X509_STORE * ctx, unsigned long flags), (ctx, flags))
CRYPTO_LAZY(int, X509_check_private_key, (const X509 *x509, const EVP_PKEY *pkey), (x509, pkey))
CRYPTO_LAZY(void, X509_free, (X509 * a), (a))
CRYPTO_LAZY(int, i2d_PUBKEY, (const EVP_PKEY *a, unsigned char **pp), (a, pp))

// Wiping needs no library: a password buffer is cleared in runs that never
// load it.
extern "C" void OPENSSL_cleanse(void *ptr, size_t len)
{
    // Unlike a plain memset, explicit_bzero is not removed by the compiler when the buffer is not
    // read again, which is the usual case for a secret about to be freed.
    explicit_bzero(ptr, len);
}

// A thread's libcrypto state exists only once the library is loaded.
extern "C" void OPENSSL_thread_stop(void)
{
    // Without this test, symbol() would load the whole library just to release state that does not
    // exist. A thread that used libcrypto through a wrapper sees a non-null handle, so its state
    // is released. The address is looked up on each call and not kept.
    if (loaded.load())
        reinterpret_cast<decltype(&::OPENSSL_thread_stop)>(symbol("OPENSSL_thread_stop"))();
}

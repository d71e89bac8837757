// Cloud gateway: client set-up from the options, credentials checked with
// OpenSSL, and the gateway directory served by the stand-in.
#include "cirro_client.h"
#include "archive_io_utils.h"
#include "storage_fixture.hpp"
#include "storage_open.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

// What the tools hand the gateway client as its HTTP proxy: the call is
// recorded and passed on to the client library.
namespace {
// The arguments of one call as text, with null pointers written as "(null)" so that they differ
// from empty strings.
struct ProxyCall {
    std::string proxy, user, pass;
};
// Empty until the function is called, which separates no call at all from a call with null
// arguments. It outlives a test, so tests reset it before each check.
std::optional<ProxyCall> g_proxy_call;
}  // namespace

// Takes the place of the library function of the same name for callers that bind to this
// definition.
extern "C" int cirro_client_set_http_proxy(cirro_client *c, const char *proxy, const cirro_proxy_auth *auth)
{
    g_proxy_call = ProxyCall{proxy ? proxy : "(null)", auth && auth->user ? auth->user : "(null)",
                             auth && auth->pass ? auth->pass : "(null)"};
    using Fn = int (*)(cirro_client *, const char *, const cirro_proxy_auth *);
    // RTLD_NEXT finds the next definition after this object in the search order, which avoids
    // calling itself. The lookup runs once; without another definition the call reports
    // -VRX_ENOTSUP.
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "cirro_client_set_http_proxy"));
    return next ? next(c, proxy, auth) : -VRX_ENOTSUP;
}

namespace {

using namespace storage_test;

// A self-signed certificate and its key as one PEM file (key_only: the key
// of another certificate).
void write_cert_pem(const std::string &path, bool matching_key = true)
{
    // The certificate carries the public half of key. With matching_key false the file gets the
    // private half of other instead, so certificate and key do not belong together.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    EVP_PKEY *other = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid for 3600 seconds from its creation, ample for one test run.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("client"), -1, -1, 0);
    // Issuer and subject being equal makes it self-signed. Both must be set before signing,
    // because the signature covers them.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, x);
    PEM_write_PrivateKey(f, matching_key ? key : other, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}

// A CRL of a throw-away authority that revokes serial 1.
void write_crl_pem(const std::string &path)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509_CRL *crl = X509_CRL_new();
    // Version numbers are zero-based in this field, so 1 means a version 2 list.
    X509_CRL_set_version(crl, 1);
    X509_NAME *issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("ca"), -1, -1, 0);
    X509_CRL_set_issuer_name(crl, issuer);
    ASN1_TIME *now = X509_gmtime_adj(nullptr, 0);
    // The set1 call copies the time, so now can be used again for the entry and is freed below.
    X509_CRL_set1_lastUpdate(crl, now);
    X509_REVOKED *revoked = X509_REVOKED_new();
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 1);
    X509_REVOKED_set_serialNumber(revoked, serial);
    X509_REVOKED_set_revocationDate(revoked, now);
    // The add0 call hands the entry over to the list, which frees it; freeing revoked here as well
    // would be a double free. The serial and date were copied into it and still belong to this
    // function.
    X509_CRL_add0_revoked(crl, revoked);
    ASSERT_GT(X509_CRL_sign(crl, key, EVP_sha256()), 0);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509_CRL(f, crl);
    fclose(f);
    ASN1_INTEGER_free(serial);
    ASN1_TIME_free(now);
    X509_NAME_free(issuer);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
}

// Shared set-up for the client tests: configuration files and a certificate in a temporary
// directory that is also the working directory, so options can use short relative names. A test
// fills rec, calls make() and releases the client it gets.
struct Gateway : ::testing::Test {
    EnvGuard env{{CIRRO_STANDIN_ROOT_ENV}};
    TempDir tmp;
    // Taken before SetUp changes directory, so that TearDown can return there.
    std::string cwd = std::filesystem::current_path();
    storage_options rec;

    void SetUp() override
    {
        set_tool("vaultctl", nullptr);
        rec.cirro_host = "gw:443";
        ASSERT_EQ(mkdir((tmp / "cfgdir").c_str(), 0755), 0);
        write_file(tmp / "cfgdir/conf", "[cluster]\nsecret = s3cr3t\n");
        write_file(tmp / "cfgdir/dc_uid", "dc_uid = dc7\n");
        write_cert_pem(tmp / "client.pem");
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time it is removed.
    void TearDown() override { ASSERT_EQ(chdir(cwd.c_str()), 0); }

    // The caller owns the returned client and must put it; the live counts at the end of the tests
    // catch one that was forgotten.
    cirro_client *make(int expect = 0)
    {
        cirro_client *c = nullptr;
        EXPECT_EQ(make_cirro_client(&rec, &c, nullptr), expect);
        return c;
    }
};

TEST_F(Gateway, ClusterSecretAndItsDataCentreId)
{
    struct Case {
        const char *config;
        const char *dc_uid;
        const char *expect;
    };
    write_file(tmp / "conf", "[cluster]\nsecret = top\n");
    write_file(tmp / "dc_uid", "dc_uid = here\n");
    // The id comes from a dc_uid file beside the configuration file unless the option gives one:
    // cfgdir/conf yields dc7, the option dc9 overrides it, and the bare name conf leads to the
    // file in the working directory.
    const Case cases[] = {
        {"cfgdir/conf", nullptr, "dc7"},
        {"cfgdir/conf", "dc9", "dc9"},
        {"conf", nullptr, "here"},
    };
    for (const Case &c : cases) {
        rec.cluster_secret_file = c.config;
        rec.dc_uid = c.dc_uid;
        cirro_client *client = make();
        ASSERT_NE(client, nullptr) << c.config;
        EXPECT_STREQ(cirro_client_get_dc_uid(client), c.expect) << c.config;
        EXPECT_EQ(cirro_client_get_auth(client), CIRRO_AUTH_SECRET);
        cirro_client_put(client);
    }
    // Each client was put once, so a remaining one would mean that set-up took an extra reference.
    EXPECT_EQ(cirro_client_live_count(), 0u);
}

// Each row breaks one part of the set-up and names the expected code and a piece of the log. A
// missing certificate file is reported as not found, while unusable content and any configuration
// file problem are reported as invalid.
TEST_F(Gateway, ConfigurationFailuresReleaseTheClient)
{
    struct Case {
        const char *what;
        std::function<void(Gateway &)> set;
        int expect;
        const char *log;
    };
    write_file(tmp / "nosecret.conf", "other = 1\n");
    write_file(tmp / "wrongkey.pem", "");
    write_cert_pem(tmp / "mismatch.pem", false);
    const Case cases[] = {
        {"missing --cert file", [](Gateway &g) { g.rec.cert_file = "missing.pem"; },
         -VRX_ENOTFOUND, "failed to configure an skyhaven client: vrx_err=8 (nothing found)"},
        {"key of another certificate", [](Gateway &g) { g.rec.cert_file = "mismatch.pem"; },
         -VRX_EINVAL, "failed to configure an skyhaven client: vrx_err=30 (invalid request or data)"},
        {"empty trusted certificate file",
         [](Gateway &g) {
             // Static because the record keeps a pointer to the array after this lambda has
             // returned.
             static const char *files[] = {"wrongkey.pem"};
             g.rec.cert_file = "client.pem";
             g.rec.trusted_certs = files;
             g.rec.trusted_cert_count = 1;
         },
         -VRX_EINVAL, "failed to configure an skyhaven client: vrx_err=30"},
        {"bad digest", [](Gateway &g) { g.rec.srv_cert_digest = "abc"; }, -VRX_EINVAL, "vrx_err=30"},
        {"missing config file", [](Gateway &g) { g.rec.cluster_secret_file = "nowhere/conf"; },
         -VRX_EINVAL, "cannot read config file: nowhere/conf"},
        {"no dc_uid beside the config",
         [](Gateway &g) {
             // The configuration itself is valid here, so the failure must come from the missing
             // file next to it.
             std::filesystem::create_directory(g.tmp / "lonely");
             write_file(g.tmp / "lonely/conf", "[cluster]\nsecret = x\n");
             g.rec.cluster_secret_file = "lonely/conf";
         },
         -VRX_EINVAL, "cannot read config file: lonely/dc_uid"},
        {"no cluster.secret", [](Gateway &g) { g.rec.cluster_secret_file = "nosecret.conf"; },
         -VRX_EINVAL, "cannot get cluster.secret from config file: nosecret.conf"},
    };
    for (const Case &c : cases) {
        // Drops the broken option of the previous row; the host has to be given again because this
        // clears it too.
        rec = storage_options{};
        rec.cirro_host = "gw:443";
        c.set(*this);
        testing::internal::CaptureStderr();
        cirro_client *client = make(c.expect);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(client, nullptr) << c.what;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "the secret is never logged";
        // The caller got no pointer to release, so the failed set-up itself must have freed the
        // half-configured client.
        EXPECT_EQ(cirro_client_live_count(), 0u) << c.what;
    }
}

TEST_F(Gateway, CredentialsAndServerChecks)
{
    // The record is extended from step to step and not reset, so each later check also shows which
    // trust setting wins over those already present.
    rec.cert_file = "client.pem";
    cirro_client *c = make();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cirro_client_get_auth(c), CIRRO_AUTH_CERT);
    EXPECT_TRUE(cirro_client_get_verify_host(c)) << "the server name is checked by default";
    EXPECT_EQ(cirro_client_get_trust(c), CIRRO_TRUST_SYSTEM) << "system trust store without own certificates";
    EXPECT_STREQ(cirro_client_get_ident(c), "vaultctl/1.21.204");
    cirro_client_put(c);

    static const char *trusted[] = {"client.pem"};
    rec.trusted_certs = trusted;
    rec.trusted_cert_count = 1;
    c = make();
    EXPECT_EQ(cirro_client_get_trust(c), CIRRO_TRUST_ADDED);
    cirro_client_put(c);

    // Thirty-two bytes in hex with colons, the last six in upper case, so both cases of letters
    // must be accepted. The trusted certificates are still set, and the digest takes precedence
    // over them.
    rec.srv_cert_digest = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
    c = make();
    EXPECT_EQ(cirro_client_get_trust(c), CIRRO_TRUST_DIGEST);
    cirro_client_put(c);
    EXPECT_EQ(cirro_client_live_count(), 0u);
}

// Every --trusted-crls file is loaded into the client, after the trusted
// certificates: a file without a CRL fails the set-up.
TEST_F(Gateway, CrlFilesReachTheClient)
{
    write_crl_pem(tmp / "revoked.pem");
    rec.cert_file = "client.pem";
    static const char *trusted[] = {"client.pem"};
    rec.trusted_certs = trusted;
    rec.trusted_cert_count = 1;
    // The same list twice: loading a repeated file must not be an error.
    static const char *crls[] = {"revoked.pem", "revoked.pem"};
    rec.trusted_crls = crls;
    rec.trusted_crl_count = 2;
    cirro_client *c = make();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cirro_client_get_trust(c), CIRRO_TRUST_ADDED);
    cirro_client_put(c);

    // The second file holds a certificate, no CRL.
    static const char *mixed[] = {"revoked.pem", "client.pem"};
    // The first file is good, so this fails only if the loader goes on to the second one.
    rec.trusted_crls = mixed;
    testing::internal::CaptureStderr();
    c = make(-VRX_EINVAL);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    // Reached with a client only when the expectation above failed; releasing it keeps the final
    // live count meaningful.
    if (c)
        cirro_client_put(c);
    EXPECT_NE(log.find("failed to configure an skyhaven client: vrx_err=30"), std::string::npos) << log;
    static const char *missing[] = {"nowhere.pem"};
    rec.trusted_crls = missing;
    // Has to shrink with the array: the old count of 2 would read past its single element.
    rec.trusted_crl_count = 1;
    testing::internal::CaptureStderr();
    // A file that is absent gives a different code from one that exists but holds no CRL.
    c = make(-VRX_ENOTFOUND);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    if (c)
        cirro_client_put(c);
    EXPECT_EQ(cirro_client_live_count(), 0u);
}

// The HTTP proxy of the options, with its user and password, is what the
// client is configured with; without one the client is given none.
TEST_F(Gateway, HttpProxyReachesTheClient)
{
    char jwt[] = "token";
    rec.jwt = jwt;
    // An earlier test may have left a recorded call behind.
    g_proxy_call.reset();
    cirro_client_put(make());
    EXPECT_FALSE(g_proxy_call) << "no proxy in the options";

    char pass[] = "proxy-pass";
    rec.http_proxy = "proxy.test:3128";
    rec.http_proxy_user = "proxy-user";
    rec.http_proxy_pass = pass;
    cirro_client_put(make());
    ASSERT_TRUE(g_proxy_call);
    EXPECT_EQ(g_proxy_call->proxy, "proxy.test:3128");
    EXPECT_EQ(g_proxy_call->user, "proxy-user");
    EXPECT_EQ(g_proxy_call->pass, "proxy-pass");

    // Without this the checks below could pass on the proxy recorded by the previous client.
    g_proxy_call.reset();
    rec.http_proxy_user = nullptr;
    rec.http_proxy_pass = nullptr;
    cirro_client_put(make());
    ASSERT_TRUE(g_proxy_call);
    EXPECT_EQ(g_proxy_call->proxy, "proxy.test:3128");
    // The options hold no user now, so the client must receive a null rather than an empty or
    // earlier name.
    EXPECT_EQ(g_proxy_call->user, "(null)") << "no user invented";
    EXPECT_EQ(g_proxy_call->pass, "(null)");
    EXPECT_EQ(cirro_client_live_count(), 0u);
}

// The client keeps its own reference of the request statistics: the global
// object may be released first or last.
TEST_F(Gateway, ClientHoldsTheRequestStatistics)
{
    char jwt[] = "token";
    rec.jwt = jwt;
    vrx_prometheus *registry = vrx_prometheus_alloc();
    // Must precede the first client, which picks up the statistics object when it is made.
    cirro_stats_enable(registry);
    cirro_client *first = make();
    ASSERT_NE(cirro_stats, nullptr);
    cirro_client *second = make();
    cirro_client_put(first);
    // Releases the global reference between the two puts: the first client went before it, and the
    // second must still be able to use the statistics when it goes afterwards. The registry is
    // freed last.
    cirro_stats_enable(nullptr);
    cirro_client_put(second);
    vrx_prometheus_free(registry);
    EXPECT_EQ(cirro_client_live_count(), 0u);
}

TEST_F(Gateway, PathRules)
{
    // At most one directory level is allowed. A lone name such as /d may be a file or a directory,
    // the empty path stands for the root directory, and a leading slash is optional for files.
    // Parent references, doubled or trailing slashes and control characters are refused for both
    // kinds.
    const std::pair<const char *, std::pair<bool, bool>> cases[] = {
        // path, {valid file path, valid directory path}
        {"/", {false, true}},       {"", {false, true}},          {"/d", {true, true}},
        {"/d/a.vlt", {true, false}}, {"d/a.vlt", {true, false}},  {"/d/e/a.vlt", {false, false}},
        {"/../a", {false, false}},  {"/d//a", {false, false}},    {"/d/", {false, false}},
        {"/d/\x01", {false, false}},
    };
    // The checks need a client argument but none of the options, so a bare one is enough.
    cirro_client *c = cirro_client_alloc();
    for (const auto &[path, valid] : cases) {
        EXPECT_EQ(cirro_file_path_is_valid(c, path), valid.first) << path;
        EXPECT_EQ(cirro_dir_path_is_valid(c, path), valid.second) << path;
    }
    // A single name of 256 characters is too long even though its shape is right.
    EXPECT_FALSE(cirro_file_path_is_valid(c, ("/" + std::string(256, 'n')).c_str()));
    cirro_client_put(c);
}

TEST_F(Gateway, DirectoryServedFromTheStandInRoot)
{
    // Everything opened in the lambda is owned there, so it is closed before the live count is
    // taken after the loop.
    run_in_loop([this] {
        char jwt[] = "token";
        rec.jwt = jwt;
        ASSERT_EQ(mkdir((tmp / "gw").c_str(), 0755), 0);
        setenv(CIRRO_STANDIN_ROOT_ENV, (tmp / "gw").c_str(), 1);
        ar_io_dir *root = nullptr;
        ASSERT_EQ(open_cirro_dir("/", &rec, &root, nullptr), 0);
        DirPtr r(root);
        ASSERT_EQ(root->mkdir(root, "d", nullptr), 0);
        ar_io_dir *sub = nullptr;
        ASSERT_EQ(root->open_dir(root, "d", &sub, nullptr), 0);
        DirPtr s(sub);
        ar_io_dir *deeper = nullptr;
        // The handle already stands one level below the root, so neither opening nor making a
        // directory inside it is allowed.
        EXPECT_EQ(sub->open_dir(sub, "e", &deeper, nullptr), -VRX_EINVAL) << "one level deep";
        EXPECT_EQ(sub->mkdir(sub, "e", nullptr), -VRX_EINVAL);
        {
            FilePtr f = open_in(sub, "a.vlt", O_RDWR | O_CREAT);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->pwrite(f.get(), 0, "gateway", 7, 0, nullptr), 7);
            // Borrowed from the open file and valid only while f is; the inner scope ends before
            // the content is read back from disk.
            cirro_file *cf = ar_io_file_cirro_get_file(f.get());
            ASSERT_NE(cf, nullptr);
            cirro_extent ext[4];
            uint64_t mapped = 0;
            // One extent describes the file. Its end is exclusive: bytes 0 to 6 give start 0 and
            // end 7, and 7 mapped bytes.
            EXPECT_EQ(cirro_file_get_alloc_map(cf, 0, 7, ext, 4, &mapped), 1);
            EXPECT_EQ(ext[0].start, 0u);
            EXPECT_EQ(ext[0].end, 7u);
            EXPECT_EQ(mapped, 7u);
        }
        EXPECT_EQ(read_file(tmp / "gw/d/a.vlt"), "gateway");
        ar_io_cirro_file_stat st{};
        EXPECT_EQ(ar_io_cirro_get_file_stat(sub, "a.vlt", &st, nullptr), 0);
        EXPECT_EQ(st.size, 7u);
        EXPECT_NE(ar_io_cirro_get_dir_client(sub, nullptr), nullptr);

        ar_io_file *f = nullptr;
        ASSERT_EQ(open_cirro_file("/d/a.vlt", O_RDONLY, &rec, &f, nullptr), 0);
        FilePtr file(f);
        // One byte longer than the read and zeroed, so the text stays terminated for the string
        // comparison.
        char buf[8] = {};
        EXPECT_EQ(f->pread(f, buf, 7, 0, nullptr), 7);
        EXPECT_STREQ(buf, "gateway");
        // The handle opened above is owned by file, so it does not matter what this failing call
        // does to f.
        EXPECT_EQ(open_cirro_file("/d/e/a.vlt", O_RDONLY, &rec, &f, nullptr), -VRX_EINVAL);
    });
    EXPECT_EQ(cirro_client_live_count(), 0u);
}

TEST_F(Gateway, UnreachableWithoutTheStandInRoot)
{
    // The surrounding environment may define it; the fixture's guard puts it back afterwards.
    unsetenv(CIRRO_STANDIN_ROOT_ENV);
    char jwt[] = "token";
    rec.jwt = jwt;
    ar_io_dir *d = nullptr;
    ar_error e{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_cirro_dir("/", &rec, &d, &e), -VRX_ENETWORK);
    testing::internal::GetCapturedStderr();
    // Compared before ar_error_fini releases the text.
    EXPECT_STREQ(e.text, "gateway unreachable");
    ar_error_fini(&e);
    // Opening made a client before the connection failed, and no directory exists that could own
    // it, so the open must have released it.
    EXPECT_EQ(cirro_client_live_count(), 0u);
}

}  // namespace

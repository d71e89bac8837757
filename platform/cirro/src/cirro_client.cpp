// Cloud gateway client stand-in: real credential handling, storage served
// from a local directory.
#include "cirro_client.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "vrx_io.h"
#include "vrx_stats.h"

namespace {

// Implements the gateway client on top of a local directory. A caller fills a reference-counted
// client with settings and credentials, then cirro_client_connect checks them and opens the
// storage root, which cirro_file_open uses as the base for file paths. Each open file holds a
// client reference, so client and root descriptor outlive the caller's own reference. Reads,
// writes and syncs pass through the fault table, parsed once per process, before they touch the
// descriptor. A sync that reports a rollback blocks further writes and syncs on that file until
// the caller confirms it.
std::atomic<uint32_t> g_live;

// Both limits count bytes. kMaxPath is compared with the whole string, including an optional
// leading "/".
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxPath = 1024;

// A string that is wiped before its memory is released.
struct Secret {
    std::string value;
    ~Secret() { wipe(); }
    // The wipe has to come before clear(), which sets the size to zero and leaves the old bytes in
    // the buffer. set() wipes first for the same reason: assign() may move to a larger buffer and
    // release the old one as it is. The view given to set() must therefore not point into value
    // itself.
    void wipe()
    {
        if (!value.empty())
            OPENSSL_cleanse(value.data(), value.size());
        value.clear();
    }
    void set(std::string_view v)
    {
        wipe();
        value.assign(v);
    }
};

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
    void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct InfoFree {
    // Frees the stack together with its elements. Objects put into an X509_STORE survive this,
    // because the store takes its own reference to each.
    void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

// Must run before another call can change errno. An errno of 0 becomes EIO, so a failure is not
// turned into a success code.
int errno_code()
{
    return -vrx_errno_to_err(errno ? errno : EIO);
}

// Opens a PEM file for reading: 0 with *out, or a negated runtime code.
int open_pem(const char *file, std::unique_ptr<BIO, BioFree> &out)
{
    if (!file || !*file)
        return -VRX_EINVAL;
    // OpenSSL can fail without setting errno; clearing it first keeps a stale value from an
    // earlier call out of the result.
    errno = 0;
    out.reset(BIO_new_file(file, "r"));
    return out ? 0 : errno_code();
}

bool plain_component(std::string_view s)
{
    if (s.empty() || s == "." || s == ".." || s.size() > kMaxComponent)
        return false;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass. As signed chars they
    // would be negative, fall below 0x20 and be refused.
    for (unsigned char ch : s)
        if (ch < 0x20 || ch == 0x7f)
            return false;
    return true;
}

// Components of a gateway path, or false when it is malformed.
bool split_path(const char *path, std::vector<std::string_view> &parts)
{
    // The parts are views into path, so path must outlive them. Both "" and "/" succeed with no
    // parts, which is why callers check the count themselves. "/a/b" gives "a" and "b"; "//a"
    // fails on its empty first component.
    parts.clear();
    if (!path)
        return false;
    std::string_view p(path);
    if (p.size() > kMaxPath)
        return false;
    if (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    while (!p.empty()) {
        size_t slash = p.find('/');
        std::string_view c = p.substr(0, slash);
        if (!plain_component(c))
            return false;
        parts.push_back(c);
        if (slash == std::string_view::npos)
            break;
        p.remove_prefix(slash + 1);
        if (p.empty())
            return false;  // trailing "/"
    }
    return true;
}

// Test aids read once from the environment (see the header).
struct Fault {
    enum Op { READ, WRITE, SYNC } op;
    bool at_offset;    // every call covering offset, else the nth call
    uint64_t where;    // nth call or byte offset
    int code;
    uint32_t delay_ms;
};

struct Aids {
    uint32_t features = CIRRO_FEATURE_ROLLBACK | CIRRO_FEATURE_SINGLE_SOURCE;
    std::vector<Fault> faults;
    // Indexed by Fault::Op, so a new operation needs a further slot here.
    std::atomic<uint64_t> calls[3]{};
};

bool parse_u64(std::string_view text, uint64_t &out)
{
    if (text.empty())
        return false;
    // Base 0 accepts decimal, 0x hex and leading-zero octal: "16" and "0x10" both give 16. The
    // copy supplies the terminator strtoull needs. A leading "-" is refused because strtoull would
    // wrap "-1" to the largest value. out is written on success alone.
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || s[0] == '-')
        return false;
    out = v;
    return true;
}

bool parse_fault(std::string_view entry, Fault &f)
{
    // Splits on ":" and then reads by position. "pread:3:-5:100" has four fields: where is 3, code
    // is -5, the delay 100 ms. "pwrite@4096:-5" carries its offset inside the first field, so the
    // code is already fields[1]. That shift is what first expresses.
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
        size_t colon = entry.find(':', at);
        fields.push_back(entry.substr(at, colon == std::string_view::npos ? colon : colon - at));
        if (colon == std::string_view::npos)
            break;
        at = colon + 1;
    }
    std::string_view op = fields[0];
    size_t sign = op.find('@');
    f.at_offset = sign != std::string_view::npos;
    std::string_view name = op.substr(0, sign);
    if (name == "pread")
        f.op = Fault::READ;
    else if (name == "pwrite")
        f.op = Fault::WRITE;
    else if (name == "sync" && !f.at_offset)
        f.op = Fault::SYNC;
    else
        return false;
    // op@offset:code[:delay] or op:nth:code[:delay]
    size_t first = f.at_offset ? 1 : 2;
    if (fields.size() < first + 1 || fields.size() > first + 2)
        return false;
    if (!parse_u64(f.at_offset ? op.substr(sign + 1) : fields[1], f.where))
        return false;
    std::string code(fields[first]);
    char *end = nullptr;
    // No errno check is needed: on overflow strtol returns LONG_MAX or LONG_MIN, and the range
    // test refuses both. Positive codes are refused because results are negated runtime codes.
    long c = std::strtol(code.c_str(), &end, 10);
    if (code.empty() || *end || c > 0 || c < -100000)
        return false;
    f.code = static_cast<int>(c);
    uint64_t delay = 0;
    if (fields.size() == first + 2 && (!parse_u64(fields[first + 1], delay) || delay > 600000))
        return false;
    f.delay_ms = static_cast<uint32_t>(delay);
    return true;
}

Aids &aids()
{
    // Initialised once even when several threads arrive together, and never freed, so it stays
    // usable while the process shuts down. Later changes to the environment have no effect.
    static Aids *a = [] {
        auto *r = new Aids;
        uint64_t v;
        if (const char *features = getenv("CIRRO_STANDIN_FEATURES"); features && parse_u64(features, v))
            r->features = static_cast<uint32_t>(v);
        std::string_view list(getenv("CIRRO_STANDIN_FAULTS") ? getenv("CIRRO_STANDIN_FAULTS") : "");
        while (!list.empty()) {
            size_t semi = list.find(';');
            std::string_view entry = list.substr(0, semi);
            Fault f{};
            // A malformed entry is logged and skipped while the others still apply. Empty entries,
            // such as the one between two semicolons, are skipped silently.
            if (!entry.empty() && parse_fault(entry, f))
                r->faults.push_back(f);
            else if (!entry.empty())
                vrx_log(0, "cirro: ignoring fault \"%.*s\"", static_cast<int>(entry.size()), entry.data());
            list.remove_prefix(semi == std::string_view::npos ? list.size() : semi + 1);
        }
        return r;
    }();
    return *a;
}

// The injected result of one call of op over [off, off + len): 0 or a code.
int injected(Fault::Op op, uint64_t off, uint64_t len)
{
    Aids &a = aids();
    if (a.faults.empty())
        return 0;
    // Calls are counted per operation across all files, and offset faults do not stop the count.
    // With an empty fault list the function has already returned and nothing is counted.
    const uint64_t nth = ++a.calls[op];
    for (const Fault &f : a.faults) {
        if (f.op != op)
            continue;
        // Written as a subtraction so that off + len cannot overflow. With where 4096, a call at
        // offset 0 of length 4096 misses, since 4096 - 0 is not below 4096; a call at offset 4096
        // hits. Sync passes length 0, and parse_fault refuses an offset for it, so syncs match by
        // number.
        bool hit = f.at_offset ? f.where >= off && f.where - off < len : f.where == nth;
        if (!hit)
            continue;
        if (f.delay_ms) {
            // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the remaining time back into
            // ts, so a signal does not lengthen or cut short the delay.
            struct timespec ts{static_cast<time_t>(f.delay_ms / 1000), static_cast<long>(f.delay_ms % 1000) * 1000000L};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
        // Code 0 falls through to the next fault, so the delays of several matching entries add up
        // until one with a code ends the search.
        if (f.code)
            return f.code;
    }
    return 0;
}

// Numbers clients from 1, so that their closing log lines can be told apart.
std::atomic<uint32_t> g_serial;

}  // namespace

struct cirro_client {
    std::atomic<uint32_t> refs{1};
    std::string host, edge_host, ident, proxy, proxy_user, sni_host, dc_uid;
    Secret jwt, proxy_pass, cluster_secret;
    uint32_t max_connections = 0;
    uint32_t protos = CIRRO_PROTO_HTTP1 | CIRRO_PROTO_HTTP2;
    bool sni = false;
    bool verify_host = true;
    std::unique_ptr<X509, X509Free> cert;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::unique_ptr<X509_STORE, StoreFree> trust;
    uint32_t trusted_certs = 0, crls = 0;
    std::vector<unsigned char> digest;
    zolt_ereq_stat *stats = nullptr;
    bool connected = false;
    int connect_result = 0;
    int root_fd = -1;
    uint32_t serial = ++g_serial;
    // Atomic because files that share this client may be read on several threads.
    std::atomic<uint64_t> reads{0}, read_bytes{0};

    ~cirro_client()
    {
        vrx_log(7, "cirro: client %u served %llu reads, %llu bytes", serial,
                static_cast<unsigned long long>(reads.load()), static_cast<unsigned long long>(read_bytes.load()));
        msr_stat_free(stats);
        if (root_fd >= 0)
            ::close(root_fd);
    }

    // The order decides when several credentials are set: a certificate wins over a JWT, and a JWT
    // over a cluster secret.
    enum cirro_auth auth() const
    {
        if (cert)
            return CIRRO_AUTH_CERT;
        if (!jwt.value.empty())
            return CIRRO_AUTH_JWT;
        if (!cluster_secret.value.empty())
            return CIRRO_AUTH_SECRET;
        return CIRRO_AUTH_NONE;
    }

    // Created on first use, so a client without added certificates or CRLs has no store until it
    // connects with system trust.
    X509_STORE *store()
    {
        if (!trust)
            trust.reset(X509_STORE_new());
        return trust.get();
    }
};

struct cirro_file {
    cirro_client *client;
    int fd;
    std::mutex mu;
    uint64_t durable_size;  // size at the last good sync (or at open)
    // Guarded by mu, as is durable_size once the file is open. While it is set, writes and syncs
    // answer -VRX_EROLLBACK.
    bool rollback_pending = false;
};

namespace {

// Adds the objects of a PEM file that add accepts to the client's trust
// store; at least one must be taken.
template <class Add>
int add_pem_objects(cirro_client *c, int flags, const char *file, Add add, uint32_t &count)
{
    if (flags != 0)
        return -VRX_EINVAL;
    std::unique_ptr<BIO, BioFree> bio;
    if (int r = open_pem(file, bio))
        return r;
    std::unique_ptr<STACK_OF(X509_INFO), InfoFree> infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    uint32_t added = 0;
    // Objects of another kind, such as a key or a CRL in a certificate file, make add return false
    // and are passed over. Of three certificates with one rejected, the other two stay in the
    // store and count grows by 2. A null infos skips the loop and ends as "none added".
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); i++)
        if (add(c->store(), sk_X509_INFO_value(infos.get(), i)))
            added++;
    if (added == 0)
        return -VRX_EINVAL;
    count += added;
    return 0;
}

}  // namespace

extern "C" {

cirro_client *cirro_client_alloc(void)
{
    g_live++;
    return new cirro_client;
}

cirro_client *cirro_client_get(cirro_client *c)
{
    if (c)
        c->refs++;
    return c;
}

void cirro_client_put(cirro_client *c)
{
    if (!c)
        return;
    VRX_BUG_ON(c->refs == 0);
    if (--c->refs > 0)
        return;
    // The live count drops after the delete, so it reaches zero once the last client's destructor
    // has finished.
    delete c;
    g_live--;
}

uint32_t cirro_client_live_count(void)
{
    return g_live;
}

int cirro_client_set_host(cirro_client *c, const char *host_port)
{
    // Null clears the host, which later makes cirro_client_connect refuse the client as
    // incomplete.
    c->host = host_port ? host_port : "";
    return 0;
}

int cirro_client_set_jwt(cirro_client *c, const char *jwt)
{
    c->jwt.set(jwt ? jwt : "");
    return 0;
}

int cirro_client_set_ident(cirro_client *c, const char *tool, int major, int minor, int patch)
{
    c->ident = std::string(tool ? tool : "") + "/" + std::to_string(major) + "." + std::to_string(minor) + "." +
               std::to_string(patch);
    return 0;
}

int cirro_client_set_max_connections(cirro_client *c, uint32_t n)
{
    c->max_connections = n;
    return 0;
}

int cirro_client_set_edge_host(cirro_client *c, const char *host)
{
    c->edge_host = host ? host : "";
    return 0;
}

int cirro_client_set_http_proxy(cirro_client *c, const char *proxy, const cirro_proxy_auth *auth)
{
    c->proxy = proxy ? proxy : "";
    // Without auth, the user and password of an earlier call are cleared, so they cannot go along
    // with a new proxy.
    c->proxy_user = auth && auth->user ? auth->user : "";
    c->proxy_pass.set(auth && auth->pass ? auth->pass : "");
    return 0;
}

int cirro_client_use_sni(cirro_client *c, bool on)
{
    c->sni = on;
    return 0;
}

int cirro_client_set_sni_host(cirro_client *c, const char *host)
{
    c->sni_host = host ? host : "";
    return 0;
}

int cirro_client_set_allowed_protos(cirro_client *c, uint32_t mask)
{
    // Refuses an empty mask and unknown bits: 0x4 fails, 0x3 passes. The previous mask stays in
    // place on failure.
    if (mask == 0 || (mask & ~(CIRRO_PROTO_HTTP1 | CIRRO_PROTO_HTTP2)))
        return -VRX_EINVAL;
    c->protos = mask;
    return 0;
}

int cirro_client_set_server_cert_verify_host(cirro_client *c, bool on)
{
    c->verify_host = on;
    return 0;
}

int cirro_client_set_ereq_stat(cirro_client *c, struct zolt_ereq_stat *st)
{
    msr_stat_free(c->stats);
    c->stats = st ? zolt_ereq_stat_ref(st) : nullptr;
    return 0;
}

int cirro_client_load_auth_from_pem_file(cirro_client *c, const char *file)
{
    std::unique_ptr<BIO, BioFree> bio;
    if (int r = open_pem(file, bio))
        return r;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // Rewinds the file, since the first read stopped after the certificate; the key may therefore
    // stand before or after it.
    if (!cert || BIO_reset(bio.get()) != 0)
        return -VRX_EINVAL;
    // An encrypted key would ask for a pass phrase: refuse instead.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr));
    if (!key || X509_check_private_key(cert.get(), key.get()) != 1)
        return -VRX_EINVAL;
    // Both are replaced together, and after the match check, so a failed load leaves the earlier
    // pair in use.
    c->cert = std::move(cert);
    c->key = std::move(key);
    return 0;
}

int cirro_client_set_server_cert_digest_hex(cirro_client *c, const char *hex)
{
    std::vector<unsigned char> out;
    std::string_view s(hex ? hex : "");
    for (size_t i = 0; i < s.size();) {
        // "AB:CD" takes the pair AB, steps over the colon at index 2 and goes on with CD. A colon
        // at the start or the end falls through to the hex test and is refused, as is one that
        // splits a pair.
        if (s[i] == ':' && i > 0 && i + 1 < s.size()) {
            i++;
            continue;
        }
        if (i + 1 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i])) ||
            !isxdigit(static_cast<unsigned char>(s[i + 1])))
            return -VRX_EINVAL;
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    if (out.size() != 32)
        return -VRX_EINVAL;
    c->digest = std::move(out);
    return 0;
}

int cirro_client_add_trusted_certs_from_pem_file(cirro_client *c, int flags, const char *file)
{
    return add_pem_objects(c, flags, file, [](X509_STORE *store, X509_INFO *info) {
        return info->x509 && X509_STORE_add_cert(store, info->x509) == 1;
    }, c->trusted_certs);
}

int cirro_client_add_crls_from_pem_file(cirro_client *c, int flags, const char *file)
{
    int r = add_pem_objects(c, flags, file, [](X509_STORE *store, X509_INFO *info) {
        return info->crl && X509_STORE_add_crl(store, info->crl) == 1;
    }, c->crls);
    // A store ignores its CRLs during verification unless this flag is set. It is set after a
    // successful load, because checking with no CRL at hand would fail the certificate.
    if (r == 0)
        X509_STORE_set_flags(c->store(), X509_V_FLAG_CRL_CHECK);
    return r;
}

int cirro_client_set_cluster_secret(cirro_client *c, const char *dc_uid, const char *secret)
{
    if (!dc_uid || !plain_component(dc_uid) || !secret || !*secret)
        return -VRX_EINVAL;
    c->dc_uid = dc_uid;
    c->cluster_secret.set(secret);
    return 0;
}

const char *cirro_client_get_host(const cirro_client *c)
{
    return c->host.c_str();
}

const char *cirro_client_get_ident(const cirro_client *c)
{
    return c->ident.c_str();
}

const char *cirro_client_get_dc_uid(const cirro_client *c)
{
    return c->dc_uid.c_str();
}

enum cirro_auth cirro_client_get_auth(const cirro_client *c)
{
    return c->auth();
}

enum cirro_trust cirro_client_get_trust(const cirro_client *c)
{
    // A pinned digest takes precedence over added certificates. CRLs alone leave the mode at the
    // system store.
    if (!c->digest.empty())
        return CIRRO_TRUST_DIGEST;
    return c->trusted_certs ? CIRRO_TRUST_ADDED : CIRRO_TRUST_SYSTEM;
}

bool cirro_client_get_verify_host(const cirro_client *c)
{
    return c->verify_host;
}

uint32_t cirro_client_get_features(const cirro_client *)
{
    return aids().features;
}

bool cirro_file_path_is_valid(const cirro_client *, const char *path)
{
    std::vector<std::string_view> parts;
    return split_path(path, parts) && !parts.empty() && parts.size() <= 2;
}

bool cirro_dir_path_is_valid(const cirro_client *, const char *path)
{
    std::vector<std::string_view> parts;
    return split_path(path, parts) && parts.size() <= 1;
}

int cirro_client_connect(cirro_client *c)
{
    // The first result is final, failures included: a host or credential set after a failed
    // connection does not lead to another attempt.
    if (c->connected)
        return c->connect_result;
    int r = 0;
    if (c->host.empty() || c->auth() == CIRRO_AUTH_NONE) {
        vrx_log(0, "cirro: client needs a gateway host and one authentication");
        r = -VRX_EINVAL;
    } else if (cirro_client_get_trust(c) == CIRRO_TRUST_SYSTEM && X509_STORE_set_default_paths(c->store()) != 1) {
        vrx_log(0, "cirro: cannot load the system trust store");
        r = -VRX_EGENERIC;
    } else {
        const char *root = getenv(CIRRO_STANDIN_ROOT_ENV);
        int fd = root && *root ? open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (fd < 0) {
            vrx_log(0, "cirro: gateway %s unreachable", c->host.c_str());
            r = -VRX_ENETWORK;
        } else {
            c->root_fd = fd;
        }
    }
    c->connected = true;
    c->connect_result = r;
    return r;
}

int cirro_client_root_fd(const cirro_client *c)
{
    if (!c->connected)
        return -VRX_ENETWORK;
    return c->connect_result ? c->connect_result : c->root_fd;
}

int cirro_get_space_usage(cirro_client *c, cirro_space_usage *out)
{
    if (int r = cirro_client_connect(c))
        return r;
    struct statvfs vs;
    if (fstatvfs(c->root_fd, &vs) != 0)
        return errno_code();
    const uint64_t total = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
    // f_bavail leaves out blocks reserved for privileged users, so these count as used. With 1000
    // blocks, 300 available and a fragment size of 4096, total is 4096000, avail 1228800 and used
    // 2867200.
    const uint64_t avail = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    out->hard_quota = total;
    out->soft_quota = total;
    out->used = total > avail ? total - avail : 0;
    return 0;
}

int cirro_file_open(cirro_client *c, const char *path, int flags, cirro_file **out)
{
    if (!cirro_file_path_is_valid(c, path) || !out)
        return -VRX_EINVAL;
    if (int r = cirro_client_connect(c))
        return r;
    // The leading "/" must go, because openat ignores the directory descriptor for an absolute
    // path and would open outside the storage root.
    const char *rel = path[0] == '/' ? path + 1 : path;
    int fd = openat(c->root_fd, rel, (flags & ~O_DIRECT) | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno_code();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int r = errno_code();
        ::close(fd);
        return r;
    }
    *out = new cirro_file{cirro_client_get(c), fd, {}, static_cast<uint64_t>(st.st_size)};
    return 0;
}

cirro_client *cirro_file_client(const cirro_file *f)
{
    return f->client;
}

int cirro_file_fd(const cirro_file *f)
{
    return f->fd;
}

void cirro_file_close(cirro_file *f)
{
    if (!f)
        return;
    ::close(f->fd);
    cirro_client_put(f->client);
    delete f;
}

int cirro_file_get_alloc_map(cirro_file *f, uint64_t from, uint64_t to, cirro_extent *extents, uint32_t max,
                             uint64_t *mapped)
{
    // The upper bound keeps the casts to off_t from turning negative.
    if (from > to || (max && !extents) || to > static_cast<uint64_t>(INT64_MAX))
        return -VRX_EINVAL;
    uint32_t n = 0;
    uint64_t pos = from;
    // Each round finds the next data, then the hole that ends it; the end of the file counts as a
    // hole. If the only data is [4096, 8192), a query from 0 yields that extent and the next seek
    // ends with ENXIO.
    while (pos < to && n < max) {
        off_t data = lseek(f->fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole up to the end
            return errno_code();
        }
        if (static_cast<uint64_t>(data) >= to)
            break;
        off_t hole = lseek(f->fd, data, SEEK_HOLE);
        if (hole < 0)
            return errno_code();
        uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), to);
        extents[n++] = {static_cast<uint64_t>(data), end};
        pos = end;
    }
    // When the array filled up before the range was done, the map is complete up to the last
    // extent's end, and the caller can resume from there. With max 1 and an extent ending at 8192
    // below to, that is 8192; otherwise it is to.
    if (mapped)
        *mapped = n == max && pos < to ? pos : to;
    return static_cast<int>(n);
}

int cirro_file_confirm_rollback(cirro_file *f)
{
    std::lock_guard<std::mutex> g(f->mu);
    if (!f->rollback_pending)
        return -VRX_EINVAL;
    f->rollback_pending = false;
    return 0;
}

int64_t cirro_file_pread(cirro_file *f, void *buf, uint64_t len, uint64_t off)
{
    // len is bounded first, so the subtraction cannot wrap, and off + len stays within off_t.
    if (len > INT32_MAX || off > static_cast<uint64_t>(INT64_MAX) - len || (len && !buf))
        return -VRX_EINVAL;
    if (int r = injected(Fault::READ, off, len))
        return r;
    uint64_t done = 0;
    // pread may return less than asked, so the loop goes on until len bytes or the end of the
    // file. A failure part way returns the error, and the read is left out of the counters.
    while (done < len) {
        ssize_t n = ::pread(f->fd, static_cast<char *>(buf) + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_code();
        if (n == 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    f->client->reads++;
    f->client->read_bytes += done;
    return static_cast<int64_t>(done);
}

int64_t cirro_file_pwrite(cirro_file *f, const void *buf, uint64_t len, uint64_t off)
{
    if (len > INT32_MAX || off > static_cast<uint64_t>(INT64_MAX) - len || (len && !buf))
        return -VRX_EINVAL;
    {
        // The lock covers the check alone, so writers do not wait for each other's I/O. A write
        // refused here is not counted as a call for the faults.
        std::lock_guard<std::mutex> g(f->mu);
        if (f->rollback_pending)
            return -VRX_EROLLBACK;
    }
    if (int r = injected(Fault::WRITE, off, len))
        return r;
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(f->fd, static_cast<const char *>(buf) + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes already written take priority: an error after partial progress returns the shorter
        // count, and the error code is returned just when nothing was written.
        if (n < 0)
            return done ? static_cast<int64_t>(done) : errno_code();
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int cirro_file_sync(cirro_file *f)
{
    // Held through the whole sync, so two syncs of one file cannot interleave their updates of
    // durable_size and rollback_pending.
    std::lock_guard<std::mutex> g(f->mu);
    if (f->rollback_pending)
        return -VRX_EROLLBACK;
    if (int r = injected(Fault::SYNC, 0, 0)) {
        if (r == -VRX_EROLLBACK) {
            // The gateway lost what was written since the last good sync.
            if (ftruncate(f->fd, static_cast<off_t>(f->durable_size)) != 0)
                return errno_code();
            // Set after the truncation succeeded. A file opened at 4096 bytes and grown to 8192 is
            // back at 4096 here; bytes overwritten below that size keep their new contents.
            f->rollback_pending = true;
            vrx_log(1, "cirro: file rolled back to %llu bytes", static_cast<unsigned long long>(f->durable_size));
        }
        return r;
    }
    struct stat st;
    if (fsync(f->fd) != 0 || fstat(f->fd, &st) != 0)
        return errno_code();
    // Moves forward after both calls succeeded, so a failed sync keeps the earlier rollback point.
    f->durable_size = static_cast<uint64_t>(st.st_size);
    return 0;
}

}  // extern "C"

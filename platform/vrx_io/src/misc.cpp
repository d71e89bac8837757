// Small services: time, random numbers, configuration files, shared buffers,
// fatal exits and the start-up extras.
#include "vrx_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Whole microseconds, the rest of the nanoseconds cut off: 2 s and 1,999 ns give 2,000,001. The
// millisecond getters divide once more, so they round down too.
uint64_t clock_us(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000ULL + uint64_t(ts.tv_nsec) / 1000ULL;
}

// k must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined. The
// callers here pass 7 and 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Moves x on by a fixed odd step and returns a scrambled copy, so repeated calls on one variable
// give a sequence.
uint64_t splitmix(uint64_t &x)
{
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

// ---- time -------------------------------------------------------------

extern "C" uint64_t get_abs_time_us(void) { return clock_us(CLOCK_MONOTONIC); }
extern "C" uint64_t get_abs_time_ms(void) { return clock_us(CLOCK_MONOTONIC) / 1000; }
// The wall clock can jump when the system time is set; intervals and deadlines need the monotonic
// pair above.
extern "C" uint64_t get_real_time_us(void) { return clock_us(CLOCK_REALTIME); }
extern "C" uint64_t get_real_time_ms(void) { return clock_us(CLOCK_REALTIME) / 1000; }

// ---- random -----------------------------------------------------------

extern "C" void vrx_srandomdev(vrx_rand_state *st)
{
    uint64_t seed = 0;
    // When the kernel gives no full seed, the time, process id and state address are mixed, so
    // processes and states started together still differ.
    if (getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed))
        seed = get_real_time_us() ^ (uint64_t(getpid()) << 32) ^ uint64_t(uintptr_t(st));
    // Stretches one 64-bit seed over the whole state. Each splitmix step maps distinct inputs to
    // distinct outputs, so at most one word can come out zero.
    for (auto &w : st->s)
        w = splitmix(seed);
}

// One step of the xoshiro256** generator. The state belongs to the caller and is changed without a
// lock, so threads sharing one must serialize their calls.
extern "C" uint64_t vrx_random(vrx_rand_state *st)
{
    uint64_t *s = st->s;
    if ((s[0] | s[1] | s[2] | s[3]) == 0)
        s[0] = 1;  // the all-zero state would stay zero forever
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    // Taken before s[1] changes below. The updates depend on their order, as later lines read
    // words that earlier ones have just altered.
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Both ends are included. An empty or reversed range returns min without a draw, leaving the state
// as it was.
extern "C" uint64_t vrx_rand_range(vrx_rand_state *st, uint64_t min, uint64_t max)
{
    if (max <= min)
        return min;
    uint64_t span = max - min;
    // Here min is 0 and max the largest value, so any draw fits; adding 1 to span would wrap to 0
    // and the modulo would divide by zero.
    if (span == UINT64_MAX)
        return vrx_random(st);
    span += 1;
    // Rejection keeps the draw uniform.
    uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    // limit is a multiple of span, so below it each remainder is equally frequent. For 1 to 10,
    // span is 10 and UINT64_MAX % 10 is 5, so the six highest draws are repeated.
    uint64_t v;
    do {
        v = vrx_random(st);
    } while (v >= limit);
    return min + v % span;
}

// ---- configuration files ------------------------------------------------

struct vrx_config {
    // Pairs in file order, duplicates included; the key already carries its section, as in
    // "net.port".
    std::vector<std::pair<std::string, std::string>> entries;
};

namespace {

// A larger file is refused whole rather than cut short; exactly 1 MiB still passes.
constexpr size_t kMaxConfigSize = 1 << 20;

// The result is a view into the caller's text. Dropping '\r' lets files with CRLF line ends parse
// the same.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Removes one matching pair of quotes and knows no escapes. The size test keeps a lone quote from
// counting as both ends.
std::string_view unquote(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

// Null means a null path, a failed open or read, or too large a file. Lines that are no setting
// are skipped, so the result may be empty; the caller releases it with vrx_config_free.
extern "C" vrx_config *vrx_read_config(const char *path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The sign test must come first: size_t(n) of -1 would be a huge number.
        if (n < 0 || text.size() + size_t(n) > kMaxConfigSize) {
            close(fd);
            return nullptr;
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
    }
    close(fd);

    auto *cfg = new vrx_config;
    std::string section;
    std::string_view rest(text);
    // rest, line and key are views into text, so text must not change during this loop; entries
    // get their own copies.
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        // "[ net ]" selects "net", and "[]" returns to keys without a prefix.
        if (line.front() == '[' && line.back() == ']') {
            section = std::string(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        // '=' is tried first, so "addr=host:80" keeps the colon in its value.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            eq = line.find(':');  // "key: value" files
        if (eq == std::string_view::npos)
            continue;  // not a setting
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty())
            continue;
        std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
        // Trimming comes before unquoting, so blanks inside quotes survive.
        cfg->entries.emplace_back(std::move(full), std::string(unquote(trim(line.substr(eq + 1)))));
    }
    return cfg;
}

// The string stays owned by cfg and is valid until vrx_config_free. When the key is absent, *value
// is left untouched.
extern "C" int vrx_config_getstr(const vrx_config *cfg, const char *key, const char **value)
{
    if (!cfg || !key || !value)
        return -VRX_EINVAL;
    // The last setting of a key wins.
    for (auto it = cfg->entries.rbegin(); it != cfg->entries.rend(); ++it) {
        if (it->first == key) {
            *value = it->second.c_str();
            return 0;
        }
    }
    return -VRX_ENOTFOUND;
}

extern "C" void vrx_config_free(vrx_config *cfg)
{
    if (!cfg)
        return;
    // Config files hold secrets (a cluster secret): leave none in freed memory.
    for (auto &[key, value] : cfg->entries) {
        // A plain memset just before the delete could be optimized away; explicit_bzero is not.
        explicit_bzero(key.data(), key.size());
        explicit_bzero(value.data(), value.size());
    }
    delete cfg;
}

// ---- shared buffers -----------------------------------------------------

extern "C" bufqueue_shbuf *__bufqueue_shbuf_alloc(size_t size, void (*destructor)(bufqueue_shbuf *b),
                                                  vrx_alloc_site *site, const char *where)
{
    // Rounding the record up adds at most 15 bytes, so within this bound head + size cannot wrap.
    if (size > SIZE_MAX - sizeof(bufqueue_shbuf) - 16)
        vrx_fatal("shared buffer too large");
    // One block: the record, then the data, 16-byte aligned.
    size_t head = (sizeof(bufqueue_shbuf) + 15) & ~size_t(15);
    auto *b = static_cast<bufqueue_shbuf *>(__vrx_zmalloc(head + size, site, where));
    b->refs = 1;
    b->data = reinterpret_cast<char *>(b) + head;
    b->size = size;
    b->destructor = destructor;
    return b;
}

// The caller must already hold a reference; a count at or below zero means the buffer was already
// given up.
extern "C" void bufqueue_shbuf_get(bufqueue_shbuf *b)
{
    int32_t old = std::atomic_ref<int32_t>(b->refs).fetch_add(1, std::memory_order_relaxed);
    if (old <= 0)
        vrx_bug_at("bufqueue_shbuf_get: buffer without references");
}

extern "C" void bufqueue_shbuf_put(bufqueue_shbuf *b)
{
    if (!b)
        return;
    // Acquire and release make what other holders wrote visible to the thread that drops the last
    // reference and destroys the buffer.
    int32_t old = std::atomic_ref<int32_t>(b->refs).fetch_sub(1, std::memory_order_acq_rel);
    if (old <= 0)
        vrx_bug_at("bufqueue_shbuf_put: reference count underflow");
    if (old > 1)
        return;
    // A destructor replaces the free, so it takes over the record and the data in the same block.
    if (b->destructor)
        b->destructor(b);
    else
        __vrx_free(b);
}

// ---- fatal exits ----------------------------------------------------------

namespace {

// The message is logged first because abort runs no exit handlers or destructors.
[[noreturn]] void die(const char *what)
{
    // Shown on the terminal whatever the threshold, and kept in the log file.
    vrx_log(VRX_LOG_USER_ERR, "%s", what);
    vrx_log_terminate();
    abort();
}

}  // namespace

extern "C" void vrx_bug(const char *file, int line, const char *func)
{
    // A fixed stack buffer needs no allocation while failing; overlong text is cut.
    char msg[512];
    snprintf(msg, sizeof msg, "BUG at %s:%d (%s)", file ? file : "?", line, func ? func : "?");
    die(msg);
}

extern "C" void vrx_bug_at(const char *location)
{
    char msg[512];
    snprintf(msg, sizeof msg, "BUG at %s", location ? location : "?");
    die(msg);
}

extern "C" void vrx_fatal(const char *msg)
{
    char text[1024];
    snprintf(text, sizeof text, "FATAL: %s", msg ? msg : "?");
    die(text);
}

// ---- start-up extras ----------------------------------------------------

extern "C" void vrx_profile_enable(int) {}
extern "C" void vrx_check_build_version(const char *) {}
extern "C" void vrx_ssl_fini(void) {}

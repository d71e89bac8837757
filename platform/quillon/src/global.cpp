// Process-wide settings of the library and the dumps that report them.
#include "blocking.hpp"
#include "errors.hpp"
#include "process_wide.hpp"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

struct Settings {
    // Guards the fields below; functions here take it before they read or change one.
    std::mutex mu;
    ar_memory_limits limits{AR_MEM_UNSET, AR_MEM_UNSET, AR_MEM_UNSET};
    uint64_t global_memory_limit = 0;  // 0 = none
    // Borrowed from the caller and not freed here.
    vrx_prometheus *registry = nullptr;
    bool stats_on = false;
    bool pcache_open = false;
    std::string pcache_dir;
    ar_pcache_params pcache{};
    bool temp_lsm_no_flush = false;
    bool cirro_timeout_set = false;
    ar_io_cirro_ops_timeout cirro_timeout{};
};

Settings &settings()
{
    // Built on the first call, which C++ makes safe between threads, so code that runs during
    // static initialisation can use it too.
    static Settings s;
    return s;
}

// Kept outside Settings so that counting a read or write takes no lock.
std::atomic<uint64_t> g_reads, g_read_bytes, g_writes, g_write_bytes, g_opens;
// Signed because count_open also receives negative changes.
std::atomic<int64_t> g_open_files;
std::atomic<bool> g_unsafe_locks;

std::string limit_text(uint64_t v)
{
    return v == AR_MEM_UNSET ? std::string("unset") : std::to_string(v);
}

}  // namespace

namespace quillon {

void count_read(uint64_t bytes)
{
    // Relaxed order is enough for statistics, but the two additions are not one step: a dump may
    // see the read counted before its bytes.
    g_reads.fetch_add(1, std::memory_order_relaxed);
    g_read_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void count_write(uint64_t bytes)
{
    g_writes.fetch_add(1, std::memory_order_relaxed);
    g_write_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

bool pcache_settings(std::string &dir, ar_pcache_params &params)
{
    std::lock_guard lock(settings().mu);
    // With the cache closed, dir and params keep what the caller had in them. Otherwise both are
    // copied under one lock, so they belong to the same archive_pcache_open call.
    if (!settings().pcache_open)
        return false;
    dir = settings().pcache_dir;
    params = settings().pcache;
    return true;
}

void count_open(int delta)
{
    // A positive delta adds one to the total of opens, and a negative one lowers the number of
    // open files alone: +1, +1, -1 leaves 2 opens and 1 open file.
    if (delta > 0)
        g_opens.fetch_add(1, std::memory_order_relaxed);
    g_open_files.fetch_add(delta, std::memory_order_relaxed);
}

IoCounters io_counters()
{
    // The counters are loaded one after another, not as one snapshot. A negative number of open
    // files is shown as 0, since the cast would turn -1 into a huge value.
    int64_t open = g_open_files.load();
    return {g_reads.load(), g_read_bytes.load(), g_writes.load(), g_write_bytes.load(), g_opens.load(),
            open > 0 ? static_cast<uint64_t>(open) : 0};
}

bool unsafe_locks_allowed()
{
    return g_unsafe_locks.load();
}

}  // namespace quillon

extern "C" {

const char *archive_library_version(void)
{
    return "1.0.0-standin";
}

void ar_io_local_allow_unsafe_locks(void)
{
    // One-way for the process: nothing in this file sets it back to false.
    g_unsafe_locks = true;
}

void archive_set_memory_limits(const ar_memory_limits *limits)
{
    if (!limits)
        return;
    std::lock_guard lock(settings().mu);
    settings().limits = *limits;
}

void archive_set_global_memory_limit(uint64_t bytes)
{
    std::lock_guard lock(settings().mu);
    settings().global_memory_limit = bytes;
}

void archive_set_stats_registry(struct vrx_prometheus *registry, int enable)
{
    std::lock_guard lock(settings().mu);
    // Enabling without a registry counts as off, so stats_on implies a registry that is not null.
    settings().registry = enable ? registry : nullptr;
    settings().stats_on = enable && registry;
}

int archive_pcache_open(const char *dir, const ar_pcache_params *params, int flags)
{
    (void)flags;
    if (!dir || !*dir || !params)
        return -VRX_EINVAL;
    // Levels 1 to 3 are kept as given, 0 is replaced by 3 further down, and 4 or more is refused
    // before the disk is touched.
    if (params->min_level > 3)
        return -VRX_EINVAL;
    // The directory work runs before the settings lock is taken, so a slow disk does not hold up
    // other users of the settings, and a failure leaves the earlier cache settings in force.
    int r = quillon::run_blocking(__vrx_thread_current(), [&]() -> int {
        struct stat st;
        // Makes the last path component only, so a missing parent is an error. An existing name is
        // accepted here, and the stat below then rejects it if it is not a directory.
        if (::mkdir(dir, 0755) != 0 && errno != EEXIST)
            return quillon::neg_errno();
        if (::stat(dir, &st) != 0)
            return quillon::neg_errno();
        return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
    });
    if (r < 0) {
        // r is a negated errno; callers get a negated runtime code instead.
        int code = -vrx_errno_to_err(-r);
        vrx_log(0, "pcache: cannot use directory %s: %s", dir, vrx_strerror(-code));
        return code;
    }
    std::lock_guard lock(settings().mu);
    auto &s = settings();
    s.pcache_open = true;
    s.pcache_dir = dir;
    s.pcache = *params;
    if (s.pcache.min_level == 0)
        s.pcache.min_level = 3;
    return 0;
}

void archive_dont_flush_temp_lsm(void)
{
    std::lock_guard lock(settings().mu);
    settings().temp_lsm_no_flush = true;
}

void ar_reset_global_page_cache(void)
{
    std::lock_guard lock(settings().mu);
    auto &s = settings();
    // Forgets the settings only; the directory and its files stay on disk.
    s.pcache_open = false;
    s.pcache_dir.clear();
    s.pcache = ar_pcache_params{};
}

void ar_io_cirro_set_ops_timeout(const ar_io_cirro_ops_timeout *t)
{
    std::lock_guard lock(settings().mu);
    // A null pointer withdraws the time-outs set earlier, and the dump then leaves out their line.
    settings().cirro_timeout_set = t != nullptr;
    settings().cirro_timeout = t ? *t : ar_io_cirro_ops_timeout{};
}

void archive_cache_dump(int level)
{
    // Held for the whole dump, so its lines describe one state and the strings passed to vrx_log
    // cannot change meanwhile.
    std::lock_guard lock(settings().mu);
    const auto &s = settings();
    vrx_log(level, "archive: page cache limit %s, decommit cache limit %s, global memory limit %" PRIu64 "%s",
            limit_text(s.limits.page_cache).c_str(), limit_text(s.limits.decommit_cache).c_str(),
            s.global_memory_limit, s.global_memory_limit ? "" : " (none)");
    if (s.pcache_open)
        vrx_log(level,
                "archive: persistent cache %s: size %" PRIu64 ", age %u s, open files %u, memory %" PRIu64
                ", keep free %" PRIu64 ", clean threshold %" PRIu64 ", clean every %u ms, min level %u, locks %s",
                s.pcache_dir.c_str(), s.pcache.size, s.pcache.age_s, s.pcache.open_files, s.pcache.mem,
                s.pcache.free_keep, s.pcache.clean_threshold, s.pcache.clean_ms, s.pcache.min_level,
                s.pcache.use_locks ? "on" : "off");
    else
        vrx_log(level, "archive: persistent cache off");
    vrx_log(level, "archive: temporary tree flush %s, metrics %s", s.temp_lsm_no_flush ? "off" : "on",
            s.stats_on ? "on" : "off");
    if (s.cirro_timeout_set)
        vrx_log(level, "archive: gateway time-outs %u/%u/%u/%u/%u ms", s.cirro_timeout.ms[0], s.cirro_timeout.ms[1],
                s.cirro_timeout.ms[2], s.cirro_timeout.ms[3], s.cirro_timeout.ms[4]);
}

void archive_stats_dump(int level, archive *a, uint32_t mask)
{
    // AR_STATS_DUMP (a number) adds sections to what the caller asked for.
    if (const char *env = getenv("AR_STATS_DUMP")) {
        char *end = nullptr;
        unsigned long extra = strtoul(env, &end, 0);
        // Base 0 accepts decimal, 0x and octal forms. The whole value has to be a number: "0x3"
        // adds two bits, while "3x" or an empty value adds nothing.
        if (end && end != env && *end == '\0')
            mask |= static_cast<uint32_t>(extra);
    }
    // Unknown bits are dropped, so a mask made up of them alone prints nothing.
    mask &= AR_STATS_IO | AR_STATS_ALLOC | AR_STATS_COMMIT | AR_STATS_WRITE | AR_STATS_LSM | AR_STATS_SEG;
    if (!mask)
        return;
    // These totals cover the whole process; the archive pointer merely labels the lines.
    const auto c = quillon::io_counters();
    if (mask & AR_STATS_IO)
        vrx_log(level,
                "archive %p io: reads %" PRIu64 " (%" PRIu64 " bytes), writes %" PRIu64 " (%" PRIu64
                " bytes), opens %" PRIu64 ", open files %" PRIu64,
                static_cast<void *>(a), c.reads, c.read_bytes, c.writes, c.write_bytes, c.opens, c.open_files);
    if (mask & AR_STATS_ALLOC)
        vrx_malloc_dump(level);
    if (mask & (AR_STATS_COMMIT | AR_STATS_WRITE | AR_STATS_LSM | AR_STATS_SEG))
        vrx_log(level, "archive %p: commit, write, lsm and segment statistics are not kept by this library",
                static_cast<void *>(a));
}

}  // extern "C"
